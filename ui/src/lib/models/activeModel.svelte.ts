// The owner's chosen chat connection and model, kept in one place: the pill, the picker,
// the chat engine and the connection editor all read and change the pair here. Choosing a
// model loads a local one into the shared model server (and unloads it when a remote model
// is chosen); ejecting forgets the choice and frees the memory.

import { modelKey, type LoadFlags } from '../chat/capabilities';
import { plainLoadError } from '../chat/openai';
import { EFFORT_LEVELS } from '../chat/types';
import { invoke } from '../native';
import type { Connection } from '../storage/connections';
import type { Prefs } from '../storage/prefs';
import type { LlamaLoad } from './llamaLoad.svelte';

export { modelKey };

export interface LoadResult {
  base_url: string;
  n_ctx: number;
  template_supports_thinking?: boolean | null;
  template_supports_reasoning_effort?: boolean | null;
  template_supports_reasoning_strength?: boolean | null;
  reasoning_effort_levels?: string[] | null;
  supports_vision?: boolean | null;
}

export interface ActiveModelDeps {
  /** The stored connections, in their order. */
  providers(): Connection[];
  /** Merges keys into `prefs.json`. */
  savePrefs(changes: Prefs): Promise<unknown>;
  /** The `model_last_used` map, and how to change it. */
  lastUsed(): Record<string, number>;
  saveLastUsed(map: Record<string, number>): Promise<unknown> | void;
  llama: LlamaLoad;
  /** The context size and flash-attention override of a local model. */
  nCtxFor?(id: string, model: string): number | undefined;
  flashAttnFor?(id: string, model: string): boolean | undefined;
  /** Records what the load reported about the model. */
  recordLoad?(id: string, model: string, flags: LoadFlags): void;
  /** Lets go of what other stores keep about a model whose files are gone (`path`: its file). */
  forgetDeleted?(id: string, model: string, path: string): Promise<void> | void;
}

export function modelPathFor(connection: Connection | undefined, model: string | null | undefined): string | null {
  if (!connection || connection.kind !== 'llama_cpp' || !connection.model_path || !model) return null;
  const folder = connection.model_path;
  return folder.endsWith('/') ? folder + model : `${folder}/${model}`;
}

const KNOWN_LEVELS: readonly string[] = EFFORT_LEVELS;

/** The flags of a load result that say something (nulls mean "not known"). */
export function loadFlags(result: LoadResult): LoadFlags {
  const flags: LoadFlags = {};
  for (const k of [
    'template_supports_thinking',
    'template_supports_reasoning_effort',
    'template_supports_reasoning_strength',
    'supports_vision',
  ] as const) {
    const v = result[k];
    if (typeof v === 'boolean') flags[k] = v;
  }
  const levels = (result.reasoning_effort_levels ?? []).filter((l) => KNOWN_LEVELS.includes(l));
  if (levels.length) flags.reasoning_effort_levels = KNOWN_LEVELS.filter((l) => levels.includes(l));
  return flags;
}

const isStr = (v: unknown): v is string => typeof v === 'string';

export class ActiveModel {
  /** The active connection's id and model; null when none is chosen. */
  providerId = $state<string | null>(null);
  model = $state<string | null>(null);
  /** The stored choice has been read; until then the pair is not yet known. */
  restored = $state(false);
  loadingModelKey = $state<string | null>(null);
  /** The name of the active connection the owner disconnected, until a model is chosen again. */
  disconnected = $state<string | null>(null);
  #generation = 0;
  readonly #deps: ActiveModelDeps;

  constructor(deps: ActiveModelDeps) {
    this.#deps = deps;
  }

  connection(id: string | null | undefined): Connection | undefined {
    return this.#deps.providers().find((p) => p.id === id);
  }

  /** The active connection's record, or null when none is chosen or it is gone. */
  get provider(): Connection | null {
    return this.connection(this.providerId) ?? null;
  }

  modelPathFor(id: string | null | undefined, model: string | null | undefined): string | null {
    return modelPathFor(this.connection(id), model);
  }

  get activePath(): string | null {
    return this.modelPathFor(this.providerId, this.model);
  }

  get hasLocalActiveModel(): boolean {
    return this.activePath !== null;
  }

  get warmLabel(): string {
    return this.model || this.provider?.name || '';
  }

  lastUsedAt(id: string, model: string): number | undefined {
    return this.#deps.lastUsed()[modelKey(id, model)];
  }

  async stampLastUsed(id: string, model: string): Promise<void> {
    const map = { ...this.#deps.lastUsed(), [modelKey(id, model)]: Date.now() };
    await this.#deps.saveLastUsed(map);
  }

  #persist(): Promise<unknown> {
    return this.#deps.savePrefs({ active_provider_id: this.providerId, active_model: this.model });
  }

  /**
   * Takes the stored choice when its connection still exists (with the stored model, else
   * the connection's default); otherwise the first connection and its default model, which
   * is then stored. A pair already chosen in this page stays.
   */
  async restore(prefs: Prefs): Promise<void> {
    try {
      if (this.provider) return;
      const providers = this.#deps.providers();
      const stored = providers.find((p) => p.id === prefs.active_provider_id);
      if (stored) {
        this.providerId = stored.id;
        this.model = isStr(prefs.active_model) ? prefs.active_model : (stored.default_model ?? null);
        return;
      }
      const first = providers[0] ?? null;
      this.providerId = first?.id ?? null;
      this.model = first?.default_model ?? null;
      await this.#persist();
    } finally {
      this.restored = true;
    }
  }

  async setActive(id: string | null, model: string | null): Promise<void> {
    const changed = this.providerId !== id || this.model !== model;
    if (id && model) this.disconnected = null;
    this.providerId = id;
    this.model = model;
    if (id && model) await this.stampLastUsed(id, model).catch((e) => console.warn('[models] model_last_used:', e));
    await this.#persist();
    const path = this.modelPathFor(id, model);
    if (changed && !path) await this.#deps.llama.unload().catch(() => {});
    const connection = this.connection(id);
    if (connection && model && (changed || !this.#deps.llama.isLoaded(path))) {
      await this.loadLlamaModel(connection, id!, model);
    }
  }

  /** A connection is being removed: when it is the active one, its model is unloaded and the choice forgotten. */
  async forget(id: string): Promise<void> {
    if (this.providerId !== id) return;
    this.disconnected = this.provider?.name || 'The connection';
    this.providerId = null;
    this.model = null;
    await this.#deps.llama.unload().catch(() => {});
    await this.#persist();
  }

  /** Loads a local model; what the core refused it with, or null once it runs (or for a remote one). */
  async loadLlamaModel(connection: Connection, id: string, model: string): Promise<unknown> {
    const path = modelPathFor(connection, model);
    if (!path) return null;
    const generation = ++this.#generation;
    const key = modelKey(id, model);
    this.loadingModelKey = key;
    try {
      const args: Record<string, unknown> = { path };
      const nCtx = this.#deps.nCtxFor?.(id, model);
      if (nCtx) args.nCtx = nCtx;
      const flashAttn = this.#deps.flashAttnFor?.(id, model);
      if (flashAttn !== undefined) args.flashAttn = flashAttn;
      const result = await invoke<LoadResult>('llama_load', args);
      this.#deps.recordLoad?.(id, model, loadFlags(result));
      return null;
    } catch (e) {
      console.warn(`llama_load warm-up failed for ${key}: ${typeof e === 'string' ? e : (e as Error)?.message}`);
      return e;
    } finally {
      if (generation === this.#generation) this.loadingModelKey = null;
    }
  }

  /** What the load was refused with, or null. */
  async ensureActiveModelLoaded(): Promise<unknown> {
    const connection = this.provider;
    return connection && this.model ? this.loadLlamaModel(connection, connection.id, this.model) : null;
  }

  /** Throws, in plain words, when the model could not be loaded: the warm-up shows it failed. */
  async warmActiveModel(): Promise<{ status: 'ready' | 'skipped'; detail: string }> {
    if (this.hasLocalActiveModel) {
      const refused = await this.ensureActiveModelLoaded();
      if (refused !== null) throw plainLoadError(refused);
      return { status: 'ready', detail: this.warmLabel };
    }
    return { status: 'skipped', detail: this.provider?.name || 'no model' };
  }

  /**
   * The chosen local model whose file is no longer in its folder's listing, or cannot be
   * opened, is let go: the server stops serving (or trying) a file that is gone or broken,
   * a restart does not bring the choice back, and the pill and the picker agree again.
   */
  async forgetMissing(connectionId: string, listed: ReadonlyArray<{ id: string; openError?: string }>): Promise<void> {
    if (this.providerId !== connectionId || !this.model || !this.activePath) return;
    const row = listed.find((r) => r.id === this.model);
    if (row && !row.openError) return;
    console.warn(
      row ? `[models] ${this.model} cannot be opened (${row.openError}); it is no longer the chat model` : `[models] ${this.model} is no longer in its models folder; it is unloaded`,
    );
    await this.eject();
  }

  /** Moves a local model's files to the Trash and forgets every choice that named it. */
  async deleteLocalModel(id: string, model: string): Promise<void> {
    const connection = this.connection(id);
    const path = modelPathFor(connection, model);
    if (!path) throw new Error('not a local model');
    await invoke('llama_delete_model', { path, root: connection?.model_path ?? null });
    await this.#deps.forgetDeleted?.(id, model, path);
    if (this.providerId === id && this.model === model) await this.eject();
  }

  async eject(): Promise<void> {
    this.providerId = null;
    this.model = null;
    await this.#persist();
    await this.#deps.llama.unload().catch(() => {});
  }
}
