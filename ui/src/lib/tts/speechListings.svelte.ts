// What each speech host offers, as its daemon's `/audio/models` lists it. A host's previous
// lists stay while it is asked again and when the asking fails, so its card keeps its rows.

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

export class SpeechListings {
  entries = $state<Record<string, HostListing>>({});
  #deps: SpeechListingsDeps;

  constructor(deps: SpeechListingsDeps) {
    this.#deps = deps;
  }

  listing = (id: string): HostListing | null => this.entries[id] ?? null;

  ttsModel = (id: string, engine: string): HostTtsEntry | null =>
    (this.entries[id]?.tts ?? []).find((t) => t.engine === engine) ?? null;

  sttModel = (id: string, model: string): SttEntry | null =>
    ((this.entries[id]?.stt ?? []) as SttEntry[]).find((s) => s.id === model) ?? null;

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
          const body = (await res.json()) as { error?: { message?: string } };
          if (body?.error?.message) message = body.error.message;
        } catch {
          // The status says enough.
        }
        throw new Error(message);
      }
      const body = (await res.json()) as { tts?: unknown; stt?: unknown };
      this.#set(id, {
        tts: Array.isArray(body.tts) ? (body.tts as HostTtsEntry[]) : [],
        stt: Array.isArray(body.stt) ? body.stt : [],
        loading: false,
        error: null,
      });
    } catch (e) {
      const now = this.entries[id] ?? before;
      this.#set(id, { ...now, loading: false, error: messageOf(e) });
    }
  }

  refreshAll(): Promise<void> {
    return Promise.all(this.#deps.hosts().map((h) => this.refresh(h.id))).then(() => {});
  }

  recheckFailed(): Promise<void> {
    const failed = this.#deps.hosts().filter((h) => this.entries[h.id]?.error);
    return Promise.all(failed.map((h) => this.refresh(h.id))).then(() => {});
  }

  /** Starts installing the engine on the host; the downloads list follows the job. */
  async installTts(id: string, engine: string, model: string, bytes: number): Promise<string> {
    const jobId = await this.#deps.installEngine(id, engine);
    this.#deps.register(id, jobId, TTS_REPO, model, { total: bytes });
    return jobId;
  }

  resetAll(): void {
    this.entries = {};
  }

  #set(id: string, entry: HostListing): void {
    this.entries = { ...this.entries, [id]: entry };
  }
}
