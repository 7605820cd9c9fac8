// What each speech host offers, as its daemon's `/audio/models` lists it. A host's previous
// lists stay while it is asked again and when the asking fails, so its card keeps its rows.

import { ERROR_BODY_MAX, readCapped } from '../chat/stream';
import { TTS_REPO, type HostListing, type HostTtsEntry } from './engines';

export interface SpeechHostRef {
  id: string;
  name: string;
  baseUrl: string;
  apiKey: string | null;
}

export interface SttEntry {
  id: string;
  engine: string;
  name: string;
  multilingual: boolean;
  canonical_id: string;
  installed: boolean;
  size_bytes: number;
}

export interface SpeechListingsDeps {
  hosts(): SpeechHostRef[];
  fetch(url: string, init: { headers: Record<string, string> }): Promise<Response>;
  installEngine(targetId: string, engine: string): Promise<string>;
  /** Puts a job the host started in the downloads list. */
  register(targetId: string, jobId: string, repo: string, file: string, opts: { total?: number | null }): void;
}

const messageOf = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));
const join = (base: string, path: string) => `${base.replace(/\/+$/, '')}${path}`;

/** A host's listing is a few kilobytes; a body beyond this is no listing. */
export const LISTING_MAX = 1024 * 1024;
/** More entries than any host has models; the rest are not shown. */
const ENTRIES_MAX = 500;

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const size = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : null);

/** The entries of the form a row needs; anything else in the list is left out. */
function ttsEntries(v: unknown): HostTtsEntry[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((e): e is Record<string, unknown> => isRecord(e) && typeof e.engine === 'string' && e.engine !== '')
    .slice(0, ENTRIES_MAX)
    .map((e) => ({ engine: e.engine as string, installed: e.installed === true, size_bytes: size(e.size_bytes) }));
}

function sttEntries(v: unknown): SttEntry[] {
  if (!Array.isArray(v)) return [];
  const text = (x: unknown) => (typeof x === 'string' ? x : '');
  return v
    .filter((e): e is Record<string, unknown> => isRecord(e) && typeof e.id === 'string' && e.id !== '')
    .slice(0, ENTRIES_MAX)
    .map((e) => ({
      id: e.id as string,
      engine: text(e.engine),
      name: text(e.name),
      multilingual: e.multilingual === true,
      canonical_id: text(e.canonical_id),
      installed: e.installed === true,
      size_bytes: size(e.size_bytes) ?? 0,
    }));
}

export class SpeechListings {
  entries = $state<Record<string, HostListing>>({});
  #deps: SpeechListingsDeps;

  constructor(deps: SpeechListingsDeps) {
    this.#deps = deps;
  }

  listing = (id: string): HostListing | null => this.entries[id] ?? null;

  ttsModel = (id: string, engine: string): HostTtsEntry | null =>
    (this.entries[id]?.tts ?? []).find((t) => t.engine === engine) ?? null;

  async refresh(id: string): Promise<void> {
    const host = this.#deps.hosts().find((h) => h.id === id);
    if (!host) return;
    const before = this.entries[id] ?? { tts: [], stt: [], loading: false, error: null };
    this.#set(id, { ...before, loading: true });
    try {
      const headers: Record<string, string> = host.apiKey ? { Authorization: `Bearer ${host.apiKey}` } : {};
      const res = await this.#deps.fetch(join(host.baseUrl, '/audio/models'), { headers });
      if (!res.ok) {
        let message = `HTTP ${res.status}`;
        try {
          const body = JSON.parse(await readCapped(res, ERROR_BODY_MAX)) as { error?: { message?: unknown } };
          if (typeof body?.error?.message === 'string' && body.error.message) message = body.error.message;
        } catch {
          // The status says enough.
        }
        throw new Error(message);
      }
      const text = await readCapped(res, LISTING_MAX + 1);
      if (text.length > LISTING_MAX) throw new Error('the host sent a listing too large to read');
      let body: unknown;
      try {
        body = JSON.parse(text);
      } catch {
        throw new Error('the host sent no model listing');
      }
      if (!isRecord(body)) throw new Error('the host sent no model listing');
      this.#set(id, { tts: ttsEntries(body.tts), stt: sttEntries(body.stt), loading: false, error: null });
    } catch (e) {
      const now = this.entries[id] ?? before;
      this.#set(id, { ...now, loading: false, error: messageOf(e) });
    }
  }

  refreshAll(): Promise<void> {
    return Promise.all(this.#deps.hosts().map((h) => this.refresh(h.id))).then(() => {});
  }

  /** Starts installing the engine on the host; the downloads list follows the job. */
  async installTts(id: string, engine: string, model: string, bytes: number): Promise<string> {
    const jobId = await this.#deps.installEngine(id, engine);
    this.#deps.register(id, jobId, TTS_REPO, model, { total: bytes });
    return jobId;
  }

  #set(id: string, entry: HostListing): void {
    this.entries = { ...this.entries, [id]: entry };
  }
}
