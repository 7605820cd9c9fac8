// The bridge to the assistant hosted by the core on this computer: whether it is open,
// opening it, and keeping its preferences current there.

import { daemons } from '../chat/daemons';
import { errorText } from '../chat/turnSupport';
import type { ContextLibrary } from '../contexts/library.svelte';
import { modelPathFor } from '../models/activeModel.svelte';
import { invoke } from '../native';
import type { Provider } from '../storage/connections';
import type { SearchConfig } from '../tools';
import { ASSISTANT_MODEL_KINDS } from './modelKinds';

/** A push the core refused, after its preference was saved. */
export const refusedText = (e: unknown) => `Saved, but the assistant refused it: ${errorText(e)}`;

export type Phase = 'closed' | 'opening' | 'open' | 'held' | 'error';
export type WaitStatus = 'off' | 'opening' | 'held' | 'error';

export const WAIT_TEXTS: Record<WaitStatus, string> = {
  off: 'Waiting for the assistant — it is switched off (Settings → Assistant)…',
  opening: 'Waiting for the assistant to open…',
  held: 'Waiting for the assistant — another copy of Korvelith holds it…',
  error: 'Waiting for the assistant — it failed to open…',
};

export const REPROBE_MS = 5000;

export type ModelChoice =
  | { kind: 'llama_cpp'; path: string }
  | {
      kind: 'remote';
      provider_id: string;
      base_url: string;
      model: string;
      requires_key: boolean;
      thinking: 'reasoning_effort' | 'reasoning_strength' | 'enable_thinking' | 'none';
    };

export type EmbeddingChoice =
  | { kind: 'llama_cpp'; path: string }
  | { kind: 'remote'; base_url: string; model: string; provider_id: string | null };

export interface AssistantPrefs {
  model: ModelChoice | null;
  embedding: EmbeddingChoice | null;
  heartbeat_every: unknown;
  keep_running: boolean;
  roots: string[] | null;
  mac_calendar: boolean | null;
  mcp_servers: string[] | null;
  search: SearchConfig | null;
  orders: unknown;
  follow_ups: unknown;
  mail: unknown;
  mail_limit: unknown;
  decision: ModelChoice | null;
  decision_screen: boolean;
}

/** What the bridge reads of the settings, the active model and the model capabilities. */
export interface AssistantInputs {
  settings: {
    readonly providers: Provider[];
    readonly assistantProviderId: string | null;
    readonly assistantModel: string | null;
    readonly assistantEmbedding: unknown;
    readonly assistantEmbeddingFollow: boolean | null;
    readonly activeEmbedding: unknown;
    readonly assistantHeartbeat: unknown;
    readonly assistantKeepRunning: boolean;
    readonly searchConfig: SearchConfig | null;
    readonly assistantOrders: unknown;
    readonly assistantFollowUps: unknown;
    readonly assistantMail: unknown;
    readonly assistantMailLimit: unknown;
    readonly activeDecision: unknown;
    readonly decisionScreen: boolean;
  };
  active(): { providerId: string | null; model: string | null };
  capabilities: {
    modelSupportsReasoningEffort(id: string | null, model: string | null): boolean;
    modelSupportsReasoningStrength(id: string | null, model: string | null): boolean;
    modelSupportsThinking(id: string | null, model: string | null): boolean;
  };
  library(): Pick<ContextLibrary, 'stored' | 'loaded'> | null;
}

/** A stored choice of a connection and one of its models (a local model's file, for embeddings). */
export type Ref = { provider_id: string; model: string };

/** A stored choice read back: null unless both names are non-empty texts. */
export function refOf(v: unknown): Ref | null {
  if (!v || typeof v !== 'object') return null;
  const { provider_id, model } = v as Record<string, unknown>;
  return typeof provider_id === 'string' && provider_id && typeof model === 'string' && model ? { provider_id, model } : null;
}

type EmbeddingSettings = Pick<AssistantInputs['settings'], 'assistantEmbedding' | 'assistantEmbeddingFollow' | 'activeEmbedding'>;

/** Whether the assistant embeds with the active embedding model rather than one of its own. */
export function followsActiveEmbedding(s: EmbeddingSettings): boolean {
  // Never having chosen means following, so the first embedding model the owner makes
  // active is the assistant's too.
  return s.assistantEmbeddingFollow === true || (s.assistantEmbeddingFollow === null && s.assistantEmbedding == null);
}

/** The embedding the assistant uses: the active one while it follows it, else its own. */
export function effectiveEmbedding(s: EmbeddingSettings): unknown {
  return followsActiveEmbedding(s) ? s.activeEmbedding : s.assistantEmbedding;
}

export class LocalAssistant {
  #phase = $state<Phase>('closed');
  #watchers = new Set<() => void>();
  error = $state<string | null>(null);
  heldDir = $state<string | null>(null);
  probed = $state(false);
  /** Counts the preferences the core took: what it reports may have changed with each. */
  pushes = $state(0);
  lastPushed: string | null = null;
  #sending: Promise<void> = Promise.resolve();
  #opening: Promise<void> = Promise.resolve();

  constructor(private readonly inputs: AssistantInputs) {}

  get phase(): Phase {
    return this.#phase;
  }
  set phase(next: Phase) {
    if (next === this.#phase) return;
    this.#phase = next;
    for (const w of [...this.#watchers]) w();
  }

  #choice(providerId: string | null, model: string | null): ModelChoice | null {
    if (!providerId || !model) return null;
    const c = this.inputs.settings.providers.find((p) => p.id === providerId);
    if (!c) return null;
    if (c.kind === 'llama_cpp') {
      const path = modelPathFor(c, model);
      return path ? { kind: 'llama_cpp', path } : null;
    }
    if (!ASSISTANT_MODEL_KINDS.has(c.kind)) return null;
    const caps = this.inputs.capabilities;
    const thinking = caps.modelSupportsReasoningEffort(c.id, model)
      ? 'reasoning_effort'
      : caps.modelSupportsReasoningStrength(c.id, model)
        ? 'reasoning_strength'
        : caps.modelSupportsThinking(c.id, model)
          ? 'enable_thinking'
          : 'none';
    return {
      kind: 'remote',
      provider_id: c.id,
      base_url: daemons.reach(c.id, c.base_url),
      model,
      requires_key: c.requires_key === 1,
      thinking,
    };
  }

  /** The assistant's own connection and model when one is set, else the chat's. */
  #model(): { providerId: string | null; model: string | null } {
    const s = this.inputs.settings;
    return s.assistantProviderId ? { providerId: s.assistantProviderId, model: s.assistantModel } : this.inputs.active();
  }

  get modelChoice(): ModelChoice | null {
    const m = this.#model();
    return this.#choice(m.providerId, m.model);
  }

  /** The name of the model the assistant answers with, or null while it has none it can use. */
  get modelName(): string | null {
    return this.modelChoice ? this.#model().model : null;
  }

  #embedding(): EmbeddingChoice | null {
    const ref = refOf(effectiveEmbedding(this.inputs.settings));
    if (!ref) return null;
    const c = this.inputs.settings.providers.find((p) => p.id === ref.provider_id);
    if (!c || !ASSISTANT_MODEL_KINDS.has(c.kind)) return null;
    if (c.kind === 'llama_cpp') return { kind: 'llama_cpp', path: ref.model };
    return { kind: 'remote', base_url: daemons.reach(c.id, c.base_url), model: ref.model, provider_id: c.requires_key === 1 ? c.id : null };
  }

  get prefs(): AssistantPrefs {
    const s = this.inputs.settings;
    const lib = this.inputs.library();
    const items = lib?.loaded ? lib.stored.filter((i) => i.assistant === true) : null;
    const decision = refOf(s.activeDecision);
    return {
      model: this.modelChoice,
      embedding: this.#embedding(),
      heartbeat_every: s.assistantHeartbeat,
      keep_running: s.assistantKeepRunning,
      roots: items ? items.flatMap((i) => (i.kind === 'folder' ? [i.path] : [])) : null,
      mac_calendar: items ? items.some((i) => i.kind === 'calendar' && i.account_id === 'macos') : null,
      mcp_servers: items ? items.flatMap((i) => (i.kind === 'mcp' ? [i.server_id] : [])) : null,
      search: s.searchConfig,
      orders: s.assistantOrders,
      follow_ups: s.assistantFollowUps,
      mail: s.assistantMail,
      mail_limit: s.assistantMailLimit,
      decision: decision ? this.#choice(decision.provider_id, decision.model) : null,
      decision_screen: s.decisionScreen,
    };
  }

  /**
   * Sends the preferences when they changed since the last push, failed or not. Resolves
   * once the core holds the current preferences and rejects with its refusal; when they
   * were sent already, by this caller or another, it answers as that push does, so whoever
   * needs the core to hold them waits for the push still running. Pushes reach the core one
   * after another, in the order they were made.
   */
  push(): Promise<void> {
    const prefs = this.prefs;
    const text = JSON.stringify(prefs);
    if (text === this.lastPushed) return this.#sending;
    // Set first, so a failure is not retried until something changes.
    this.lastPushed = text;
    this.#sending = this.#sending
      .catch(() => {})
      .then(async () => {
        // Keep-running is the window's, not the assistant's: a refused configuration must
        // not leave the window quitting (or staying) against the owner's switch.
        try {
          await invoke('assistant_configure', { prefs });
          this.pushes++;
        } finally {
          await invoke('assistant_set_keep_running', { on: prefs.keep_running });
        }
      });
    return this.#sending;
  }

  /** A push whose failure is only logged, for callers that go on either way. */
  pushQuietly(): Promise<void> {
    return this.push().catch((e) => console.warn('[assistant] configure failed:', e));
  }

  #apply(answer: unknown): void {
    this.probed = true;
    const { state, state_dir } = (answer ?? {}) as { state?: unknown; state_dir?: unknown };
    if (state === 'open') {
      this.phase = 'open';
      this.heldDir = null;
    } else if (state === 'held') {
      this.phase = 'held';
      this.heldDir = typeof state_dir === 'string' ? state_dir : null;
    } else {
      this.phase = 'closed';
      this.heldDir = null;
    }
  }

  /** Opens the assistant; while it is opening already, resolves as that opening does. */
  open(): Promise<void> {
    if (this.phase === 'opening') return this.#opening;
    if (this.phase === 'open') return Promise.resolve();
    this.phase = 'opening';
    this.error = null;
    this.#opening = (async () => {
      await this.pushQuietly();
      try {
        this.#apply(await invoke('assistant_open'));
      } catch (e) {
        this.error = errorText(e);
        this.phase = 'error';
      }
    })();
    return this.#opening;
  }

  async probe(): Promise<void> {
    try {
      this.#apply(await invoke('assistant_state'));
    } catch (e) {
      this.probed = true;
      this.error = errorText(e);
      this.phase = 'error';
    }
  }

  async boot(): Promise<void> {
    await this.probe();
    if (this.phase === 'closed') await this.open();
    else await this.pushQuietly();
  }

  async close(): Promise<void> {
    try {
      await invoke('assistant_close');
    } catch (e) {
      console.warn('[assistant] close failed:', e);
    } finally {
      this.phase = 'closed';
    }
  }

  get waitStatus(): WaitStatus | null {
    if (this.phase === 'open') return null;
    if (this.phase === 'closed') return this.probed ? 'off' : 'opening';
    return this.phase;
  }

  get waitingText(): string {
    return WAIT_TEXTS[this.waitStatus ?? 'opening'];
  }

  /** Resolves once the assistant is open; re-probes while another copy holds it or it failed. */
  waitOpen(signal: AbortSignal): Promise<void> {
    const aborted = () => Object.assign(new Error('Aborted'), { name: 'AbortError' });
    if (signal.aborted) return Promise.reject(aborted());
    if (this.phase === 'open') return Promise.resolve();
    return new Promise<void>((resolve, reject) => {
      let pending = true;
      let stopWatch = () => {};
      const finish = (ok: boolean) => {
        if (!pending) return;
        pending = false;
        clearInterval(timer);
        stopWatch();
        signal.removeEventListener('abort', onAbort);
        if (ok) resolve();
        else reject(aborted());
      };
      const onAbort = () => finish(false);
      const timer = setInterval(() => {
        if (this.phase !== 'held' && this.phase !== 'error') return;
        void this.probe().then(() => {
          if (pending && this.phase === 'closed') return this.open();
        });
      }, REPROBE_MS);
      signal.addEventListener('abort', onAbort, { once: true });
      const watch = () => this.phase === 'open' && finish(true);
      this.#watchers.add(watch);
      stopWatch = () => this.#watchers.delete(watch);
    });
  }
}
