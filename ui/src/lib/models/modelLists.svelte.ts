// The models of every connection, refreshed on demand, with unreachable connections
// noticed and retried. Refreshes are single-flight: calls while one runs share exactly one
// follow-up.

import { modelKey } from '../chat/capabilities';
import { daemons } from '../chat/daemons';
import type { ChatClient, ModelCaps, ModelEntry } from '../chat/types';
import type { Connection } from '../storage/connections';

export type { Connection };

export const OFFLINE_TEXT = "Can't reach this connection. Retrying automatically.";
export const OFFLINE_RECHECK_MS = 30_000;

/** A listed model (ids are the `canonicalId` when the list gives one that differs). */
export type ListedModel = ModelEntry;

/** What a refresh needs of a connection's chat client. */
export type ListingClient = Pick<ChatClient, 'listModels' | 'listModelsDetailed' | 'serverSoftware' | 'probeCapabilities' | 'detectCapabilities' | 'warmModel'>;

export interface ModelListEntry {
  provider: Connection;
  models: string[];
  embeddingModels: string[];
  /** The listed rows by id, for the picker's facts. */
  details: Record<string, ListedModel>;
  loading: boolean;
  error: string | null;
  offline: boolean;
  software: 'vllm' | 'llamacpp' | null;
}

export type RefreshMode = 'all' | 'remote' | 'offline';

export interface ModelListDeps {
  connections(): Connection[];
  client(connection: Connection): Promise<ListingClient>;
  /** Told of each successful listing, with its chat model ids (capabilities, daemon probes, default embedding). */
  listed?(connection: Connection, rows: ListedModel[], client: ListingClient, models: string[]): void;
  /** Probes the active model's capabilities after a refresh. */
  probeActive?(): void;
}

/** What probing and warming need of the active choice and the capabilities. */
export interface WarmDeps {
  active(): { id: string | null; model: string | null };
  capabilitiesKnown(id: string, model: string): boolean;
  recordProbed(id: string, model: string, caps: ModelCaps): void;
}

function identity(c: Connection): string {
  return [c.id, c.kind, c.base_url ?? '', c.model_path ?? '', c.requires_key ? 1 : 0].join(':');
}

function statusOf(e: unknown): number | undefined {
  const s = (e as { status?: unknown } | null)?.status;
  return typeof s === 'number' ? s : undefined;
}

/** A listing failure that means "cannot reach" rather than "answered wrongly". */
export function isOfflineFailure(e: unknown, kind: string): boolean {
  if (kind === 'llama_cpp') return false;
  if (e instanceof SyntaxError) return false;
  const status = statusOf(e);
  if ((e as { name?: string } | null)?.name === 'HttpError' || status !== undefined) return (status ?? 0) >= 500;
  return true;
}

function message(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

export class ModelLists {
  entries = $state<ModelListEntry[]>([]);
  loaded = $state(false);
  readonly #deps: ModelListDeps;
  #identities = new Map<string, string>();
  #running: Promise<void> | null = null;
  #followUp: Promise<void> | null = null;
  #followUpAll = false;

  constructor(deps: ModelListDeps) {
    this.#deps = deps;
  }

  refresh(mode: RefreshMode = 'all'): Promise<void> {
    if (this.#running) {
      if (mode === 'all') this.#followUpAll = true;
      if (!this.#followUp) {
        this.#followUp = this.#running.then(() => {
          const next: RefreshMode = this.#followUpAll ? 'all' : 'remote';
          this.#followUp = null;
          this.#followUpAll = false;
          return this.#start(next);
        });
      }
      return this.#followUp;
    }
    return this.#start(mode);
  }

  refreshRemote(): Promise<void> {
    return this.refresh(this.loaded ? 'remote' : 'all');
  }

  recheckOffline(): Promise<void> {
    if (!this.entries.some((e) => e.offline)) return Promise.resolve();
    return this.refresh('offline');
  }

  ensureLoaded(): Promise<void> {
    return this.loaded ? Promise.resolve() : this.refresh('all');
  }

  /** The entries of connections that manage models or list embedding models. */
  get embeddingEntries(): ModelListEntry[] {
    return this.entries.filter(
      (e) => e.provider.kind === 'llama_cpp' || daemons.isDaemon(e.provider.id) || e.embeddingModels.length > 0,
    );
  }

  entry(id: string | null | undefined): ModelListEntry | undefined {
    return this.entries.find((e) => e.provider.id === id);
  }

  softwareFor(id: string): 'vllm' | 'llamacpp' | null {
    return this.entry(id)?.software ?? null;
  }

  isOffline(id: string): boolean {
    return this.entry(id)?.offline ?? false;
  }

  errorFor(id: string): string | null {
    const e = this.entry(id);
    return !e || e.loading ? null : e.error;
  }

  modelOptionsFor(id: string, current?: string | null): string[] {
    const models = this.entry(id)?.models ?? [];
    return current && !models.includes(current) ? [current, ...models] : models;
  }

  pickDefaultModel(id: string): string {
    const e = this.entry(id);
    const models = e?.models ?? [];
    const preferred = e?.provider.default_model ?? '';
    if (preferred && (models.length === 0 || models.includes(preferred))) return preferred;
    return models[0] ?? preferred ?? '';
  }

  #lastWarmed: string | null = null;

  /** Asks a remote server for the capabilities it reports, once they are unknown. */
  async probeActiveCapabilities(warm: WarmDeps, id?: string | null, model?: string | null): Promise<void> {
    const active = warm.active();
    const cid = id ?? active.id;
    const m = model ?? active.model;
    const connection = this.#deps.connections().find((c) => c.id === cid);
    if (!cid || !m || !connection || connection.kind === 'llama_cpp' || warm.capabilitiesKnown(cid, m)) return;
    try {
      const client = await this.#deps.client(connection);
      const caps = await client.probeCapabilities?.(m);
      if (caps && !warm.capabilitiesKnown(cid, m)) warm.recordProbed(cid, m, caps);
    } catch (e) {
      console.warn(`capability probe failed for ${m}: ${message(e)}`);
    }
  }

  /** An Ollama model is loaded as soon as it is chosen, once per choice. */
  async warmSelected(id: string | null, model: string | null): Promise<void> {
    const connection = this.#deps.connections().find((c) => c.id === id);
    if (!connection || !model || connection.kind !== 'ollama') return;
    const mark = modelKey(connection.id, model);
    if (this.#lastWarmed === mark) return;
    this.#lastWarmed = mark;
    try {
      const client = await this.#deps.client(connection);
      await client.warmModel?.(model);
      await this.refresh('remote');
    } catch (e) {
      this.#lastWarmed = null;
      console.warn(`[models] warming ${model} on ${connection.name} failed:`, e);
    }
  }

  #start(mode: RefreshMode): Promise<void> {
    const run = this.#run(mode).finally(() => {
      this.#running = null;
    });
    this.#running = run;
    return run;
  }

  async #run(mode: RefreshMode): Promise<void> {
    const connections = this.#deps.connections();
    const old = new Map(this.entries.map((e) => [e.provider.id, e]));
    const chosen = (c: Connection) => {
      const e = old.get(c.id);
      if (!e) return true;
      if (mode === 'all') return true;
      if (mode === 'remote') return c.kind !== 'llama_cpp';
      return e.offline;
    };
    const targets = connections.filter(chosen);
    const wasOffline = new Set(targets.filter((c) => old.get(c.id)?.offline).map((c) => c.id));
    this.entries = connections.map((c) => {
      const e = old.get(c.id);
      const sameIdentity = this.#identities.get(c.id) === identity(c);
      if (e && (!targets.includes(c) || (e.error !== null && sameIdentity))) return { ...e, provider: c };
      return {
        provider: c,
        models: e?.models ?? [],
        embeddingModels: e?.embeddingModels ?? [],
        details: e?.details ?? {},
        loading: true,
        error: null,
        offline: false,
        software: e?.software ?? null,
      };
    });
    for (const c of connections) this.#identities.set(c.id, identity(c));

    let recovered = false;
    await Promise.all(
      targets.map(async (c) => {
        const result = await this.#list(c);
        if (wasOffline.has(c.id) && !result.offline) recovered = true;
        this.entries = this.entries.map((e) => (e.provider.id === c.id ? { ...e, ...result, loading: false } : e));
      }),
    );
    this.loaded = true;
    if (mode !== 'offline' || recovered) this.#deps.probeActive?.();
  }

  async #list(c: Connection): Promise<Partial<ModelListEntry>> {
    let client: ListingClient;
    try {
      client = await this.#deps.client(c);
    } catch (e) {
      return { models: [], embeddingModels: [], details: {}, error: message(e), offline: false };
    }
    try {
      const rows: ListedModel[] = client.listModelsDetailed
        ? await client.listModelsDetailed()
        : (await client.listModels()).map((id) => ({ id }));
      const details: Record<string, ListedModel> = {};
      const models: string[] = [];
      const embeddingModels: string[] = [];
      for (const row of rows) {
        const id = row.canonicalId && row.canonicalId !== row.id ? row.canonicalId : row.id;
        details[id] = row;
        (row.facts?.embedding ? embeddingModels : models).push(id);
      }
      try {
        this.#deps.listed?.(c, rows, client, models);
      } catch (e) {
        console.warn('[models] recording the list failed:', e);
      }
      return { models, embeddingModels, details, error: null, offline: false, software: client.serverSoftware?.() ?? null };
    } catch (e) {
      return { models: [], embeddingModels: [], details: {}, error: message(e), offline: isOfflineFailure(e, c.kind) };
    }
  }
}
