// Requests to a sync hub: its state, its change log, pushes and images. Every request
// carries the hub's key; failures read as the hub's JSON message, its text, or the status.

import { parseSse } from '../native/bridge';
import { CANCELLED, failureText, httpFetch } from '../native/http';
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

export const CONNECT_TIMEOUT_MS = 5_000;
export const REQUEST_TIMEOUT_MS = 60_000;

export interface HubTransportOptions {
  /** Aborts every request of this transport (the hub was switched or sync stopped). */
  signal?: AbortSignal;
  /** The time a request and the read of its answer may take; pictures get three times as long. */
  timeoutMs?: number;
}

export function hubTransport(baseUrl: string, apiKey: string | null, options: HubTransportOptions = {}) {
  const base = baseUrl.replace(/\/+$/, '');
  const auth: Record<string, string> = apiKey ? { Authorization: `Bearer ${apiKey}` } : {};
  const timeoutMs = options.timeoutMs ?? REQUEST_TIMEOUT_MS;
  /**
   * One request and the read of its answer, within `limitMs`: a hub that stops answering
   * fails the request as timed out instead of holding the cycle, and the transport's signal
   * cancels it at once.
   */
  async function request<T>(path: string, init: RequestInit, read: (res: Response) => Promise<T>, limitMs = timeoutMs): Promise<T> {
    const outer = options.signal;
    if (outer?.aborted) throw new HubError(CANCELLED, null);
    const abort = new AbortController();
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      abort.abort();
    }, limitMs);
    const cancel = () => abort.abort();
    outer?.addEventListener('abort', cancel, { once: true });
    try {
      const res = await httpFetch(`${base}${path}`, {
        ...init,
        headers: { ...auth, ...(init.headers as Record<string, string>) },
        connectTimeout: CONNECT_TIMEOUT_MS,
        signal: abort.signal,
      });
      if (!res.ok) throw await failure(res);
      return await read(res);
    } catch (e) {
      if (timedOut) throw new HubError(`${path.split('?')[0]}: the hub timed out after ${Math.round(limitMs / 1000)} s`, null);
      throw e;
    } finally {
      clearTimeout(timer);
      outer?.removeEventListener('abort', cancel);
    }
  }
  const send = <T>(path: string, read: (res: Response) => Promise<T>, init: RequestInit = {}) => request(path, init, read);
  const json = (body: unknown): RequestInit => ({ method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });

  return {
    async state(): Promise<HubState> {
      const s = (await send('/sync/state', (r) => r.json())) as { epoch?: unknown; limits?: { max_push_bytes?: unknown } };
      const max = s.limits?.max_push_bytes;
      return { epoch: String(s.epoch ?? ''), maxPushBytes: typeof max === 'number' ? max : null };
    },
    async changes(since: number, epoch: string, limit: number, kinds?: string[]): Promise<ChangesPage> {
      const q = new URLSearchParams({ since: String(since), epoch, limit: String(limit) });
      if (kinds?.length) q.set('kinds', kinds.join(','));
      let page: Partial<ChangesPage>;
      try {
        page = (await send(`/sync/changes?${q}`, (r) => r.json())) as Partial<ChangesPage>;
      } catch (e) {
        if (e instanceof HubError && e.status === 410) throw new HubError(EPOCH_CHANGED, 410);
        throw e;
      }
      return {
        changes: Array.isArray(page.changes) ? page.changes : [],
        parents: Array.isArray(page.parents) ? page.parents : [],
        next: typeof page.next === 'number' ? page.next : since,
        has_more: page.has_more === true,
      };
    },
    async push(batch: unknown): Promise<PushResult[]> {
      const r = (await send('/sync/push', (res) => res.json(), json(batch))) as { results?: PushResult[] };
      return Array.isArray(r.results) ? r.results : [];
    },
    async missing(hashes: string[]): Promise<string[]> {
      const r = (await send('/sync/assets/missing', (res) => res.json(), json({ sha256: hashes }))) as { missing?: unknown };
      return Array.isArray(r.missing) ? r.missing.filter((h): h is string => typeof h === 'string') : [];
    },
    async putAsset(sha256: string, mediaType: string, bytes: Uint8Array): Promise<void> {
      await request(`/sync/assets/${sha256}`, { method: 'PUT', headers: { 'Content-Type': mediaType }, body: bytes as BodyInit }, async () => {}, timeoutMs * 3);
    },
    async getAsset(sha256: string): Promise<{ bytes: Uint8Array; mediaType: string }> {
      return request(
        `/sync/assets/${sha256}`,
        {},
        async (res) => ({ bytes: new Uint8Array(await res.arrayBuffer()), mediaType: res.headers.get('Content-Type') ?? 'application/octet-stream' }),
        timeoutMs * 3,
      );
    },
    /** Follows the hub's event stream until it ends or `signal` aborts; `onEvent` gets each event's name. */
    async events(signal: AbortSignal, onEvent: (name: string) => void): Promise<void> {
      const res = await httpFetch(`${base}/sync/events`, { headers: { ...auth, Accept: 'text/event-stream' }, connectTimeout: CONNECT_TIMEOUT_MS, signal });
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
