// Requests to a sync hub: its state, its change log, pushes and images. Every request
// carries the hub's key; failures read as the hub's JSON message, its text, or the status.

import { parseSse } from '../native/bridge';
import { failureText, httpFetch } from '../native/http';
import type { PushResult } from './policy';

export const EPOCH_CHANGED = 'sync store epoch changed';
const MAX_EVENT_CHARS = 1 << 20;

export class HubError extends Error {
  constructor(
    message: string,
    readonly status: number | null,
  ) {
    super(message);
  }
}

export interface Change {
  kind: 'workspace' | 'folder' | 'conversation' | 'message';
  id: string;
  seq: number;
  origin: string | null;
  deleted_at: number | null;
  data?: Record<string, unknown>;
  parent_id?: string | null;
}

export interface ChangesPage {
  changes: Change[];
  parents: Change[];
  next: number;
  has_more: boolean;
}

export interface HubState {
  epoch: string;
  maxPushBytes: number | null;
}

async function failure(res: Response): Promise<HubError> {
  return new HubError(await failureText(res), res.status);
}

export function hubTransport(baseUrl: string, apiKey: string | null) {
  const base = baseUrl.replace(/\/+$/, '');
  const auth: Record<string, string> = apiKey ? { Authorization: `Bearer ${apiKey}` } : {};
  async function send(path: string, init: RequestInit = {}): Promise<Response> {
    const res = await httpFetch(`${base}${path}`, { ...init, headers: { ...auth, ...(init.headers as Record<string, string>) } });
    if (!res.ok) throw await failure(res);
    return res;
  }
  const json = (body: unknown): RequestInit => ({ method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });

  return {
    async state(): Promise<HubState> {
      const s = (await (await send('/sync/state')).json()) as { epoch?: unknown; limits?: { max_push_bytes?: unknown } };
      const max = s.limits?.max_push_bytes;
      return { epoch: String(s.epoch ?? ''), maxPushBytes: typeof max === 'number' ? max : null };
    },
    async changes(since: number, epoch: string, limit: number, kinds?: string[]): Promise<ChangesPage> {
      const q = new URLSearchParams({ since: String(since), epoch, limit: String(limit) });
      if (kinds?.length) q.set('kinds', kinds.join(','));
      let res: Response;
      try {
        res = await send(`/sync/changes?${q}`);
      } catch (e) {
        if (e instanceof HubError && e.status === 410) throw new HubError(EPOCH_CHANGED, 410);
        throw e;
      }
      const page = (await res.json()) as Partial<ChangesPage>;
      return {
        changes: Array.isArray(page.changes) ? page.changes : [],
        parents: Array.isArray(page.parents) ? page.parents : [],
        next: typeof page.next === 'number' ? page.next : since,
        has_more: page.has_more === true,
      };
    },
    async push(batch: unknown): Promise<PushResult[]> {
      const r = (await (await send('/sync/push', json(batch))).json()) as { results?: PushResult[] };
      return Array.isArray(r.results) ? r.results : [];
    },
    async missing(hashes: string[]): Promise<string[]> {
      const r = (await (await send('/sync/assets/missing', json({ sha256: hashes }))).json()) as { missing?: unknown };
      return Array.isArray(r.missing) ? r.missing.filter((h): h is string => typeof h === 'string') : [];
    },
    async putAsset(sha256: string, mediaType: string, bytes: Uint8Array): Promise<void> {
      await send(`/sync/assets/${sha256}`, { method: 'PUT', headers: { 'Content-Type': mediaType }, body: bytes as BodyInit });
    },
    async getAsset(sha256: string): Promise<{ bytes: Uint8Array; mediaType: string }> {
      const res = await send(`/sync/assets/${sha256}`);
      return { bytes: new Uint8Array(await res.arrayBuffer()), mediaType: res.headers.get('Content-Type') ?? 'application/octet-stream' };
    },
    /** Follows the hub's event stream until it ends or `signal` aborts; `onEvent` gets each event's name. */
    async events(signal: AbortSignal, onEvent: (name: string) => void): Promise<void> {
      const res = await httpFetch(`${base}/sync/events`, { headers: { ...auth, Accept: 'text/event-stream' }, signal });
      if (!res.ok) throw new HubError(`sync events: HTTP ${res.status}`, res.status);
      const reader = res.body!.getReader();
      const decoder = new TextDecoder();
      let buffer = '';
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        buffer = parseSse(buffer + decoder.decode(value, { stream: true }), (name) => onEvent(name));
        // The hub's events are small; a stream that never ends one is not the hub's.
        if (buffer.length > MAX_EVENT_CHARS) throw new HubError('sync events: an event is too long', null);
      }
    },
  };
}

export type HubTransport = ReturnType<typeof hubTransport>;
