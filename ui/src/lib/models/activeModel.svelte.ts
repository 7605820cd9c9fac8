// The owner's chosen chat connection and model: choosing one loads a local model into the
// shared model server (and unloads it when a remote model is chosen); ejecting forgets the
// choice and frees the memory.

import { invoke } from '../native';
import type { LlamaLoad } from './llamaLoad.svelte';
import type { Connection } from './modelLists.svelte';

export const modelKey = (id: string, model: string) => `${id}::${model}`;

/** What choosing a model needs of the settings store. */
export interface ActiveSettings {
  activeProviderId: string | null;
  activeModel: string | null;
  providers: Connection[];
  /** Writes `active_provider_id` and `active_model`. */
  persistActive(): Promise<void> | void;
  /** The `model_last_used` map, and how to write it. */
  lastUsed(): Record<string, number>;
  saveLastUsed(map: Record<string, number>): Promise<void> | void;
}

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
  settings: ActiveSettings;
  llama: LlamaLoad;
  /** The context size and flash-attention override of a local model. */
  nCtxFor?(id: string, model: string): number | undefined;
  flashAttnFor?(id: string, model: string): boolean | undefined;
  /** Records the template flags the load reported. */
  recordLoad?(id: string, model: string, result: LoadResult): void;
}

export function modelPathFor(connection: Connection | undefined, model: string | null | undefined): string | null {
  if (!connection || connection.kind !== 'llama_cpp' || !connection.model_path || !model) return null;
  const folder = connection.model_path;
  return folder.endsWith('/') ? folder + model : `${folder}/${model}`;
}

export class ActiveModel {
  loadingModelKey = $state<string | null>(null);
  #generation = 0;
  // Replaced at boot, after views have read it.
  #deps = $state.raw<ActiveModelDeps>() as ActiveModelDeps;

  constructor(deps: ActiveModelDeps) {
    this.#deps = deps;
  }

  setDeps(deps: ActiveModelDeps): void {
    this.#deps = deps;
  }

  get settings(): ActiveSettings {
    return this.#deps.settings;
  }

  connection(id: string | null | undefined): Connection | undefined {
    return this.settings.providers.find((p) => p.id === id);
  }

  modelPathFor(id: string | null | undefined, model: string | null | undefined): string | null {
    return modelPathFor(this.connection(id), model);
  }

  get activePath(): string | null {
    return this.modelPathFor(this.settings.activeProviderId, this.settings.activeModel);
  }

  get hasLocalActiveModel(): boolean {
    return this.activePath !== null;
  }

  get warmLabel(): string {
    return this.settings.activeModel || this.connection(this.settings.activeProviderId)?.name || '';
  }

  lastUsedAt(id: string, model: string): number | undefined {
    return this.settings.lastUsed()[modelKey(id, model)];
  }

  async stampLastUsed(id: string, model: string): Promise<void> {
    const map = { ...this.settings.lastUsed(), [modelKey(id, model)]: Date.now() };
    await this.settings.saveLastUsed(map);
  }

  async setActive(id: string | null, model: string | null): Promise<void> {
    const s = this.settings;
    const changed = s.activeProviderId !== id || s.activeModel !== model;
    s.activeProviderId = id;
    s.activeModel = model;
    if (id && model) await this.stampLastUsed(id, model).catch((e) => console.warn('[models] model_last_used:', e));
    await s.persistActive();
    const path = this.modelPathFor(id, model);
    if (changed && !path) await this.#deps.llama.unload().catch(() => {});
    const connection = this.connection(id);
    if (connection && model && (changed || !this.#deps.llama.isLoaded(path))) {
      await this.loadLlamaModel(connection, id!, model);
    }
  }

  async loadLlamaModel(connection: Connection, id: string, model: string): Promise<void> {
    const path = modelPathFor(connection, model);
    if (!path) return;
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
      this.#deps.recordLoad?.(id, model, result);
    } catch (e) {
      console.warn(`llama_load warm-up failed for ${key}: ${typeof e === 'string' ? e : (e as Error)?.message}`);
    } finally {
      if (generation === this.#generation) this.loadingModelKey = null;
    }
  }

  async ensureActiveModelLoaded(): Promise<void> {
    const s = this.settings;
    const connection = this.connection(s.activeProviderId);
    if (connection && s.activeModel) await this.loadLlamaModel(connection, connection.id, s.activeModel);
  }

  async warmActiveModel(): Promise<{ status: 'ready' | 'skipped'; detail: string }> {
    if (this.hasLocalActiveModel) {
      await this.ensureActiveModelLoaded();
      return { status: 'ready', detail: this.warmLabel };
    }
    return { status: 'skipped', detail: this.connection(this.settings.activeProviderId)?.name || 'no model' };
  }

  /**
   * The chosen local model whose file is no longer in its folder's listing is let go: the
   * server stops serving a file that is gone, and the pill and the picker agree again.
   */
  async forgetMissing(connectionId: string, listed: string[]): Promise<void> {
    const s = this.settings;
    if (s.activeProviderId !== connectionId || !s.activeModel || !this.activePath) return;
    if (listed.includes(s.activeModel)) return;
    console.warn(`[models] ${s.activeModel} is no longer in its models folder; it is unloaded`);
    await this.eject();
  }

  async eject(): Promise<void> {
    const s = this.settings;
    s.activeProviderId = null;
    s.activeModel = null;
    await s.persistActive();
    await this.#deps.llama.unload().catch(() => {});
  }
}
