// What each connection's models can do (images, tools, thinking, effort and strength
// levels, context size) and which reasoning options a turn sends. Facts are keyed by
// "{connection id}::{model}" and gathered from model lists, the local catalogue, detection,
// probing and local loads; where nothing is known, the model's name decides.

import { SvelteMap } from 'svelte/reactivity';
import { invoke } from '../native';
import type { Connection } from '../storage/connections';
import type { ChatClient, ChatRequest, ModelCaps, ModelEntry, ModelFacts } from './types';

export const DEFAULT_LOCAL_CONTEXT = 100_000;
/** The answer cap of a local model whose owner set none; the settings pane shows it as the default. */
export const DEFAULT_MAX_TOKENS = 4096;

/** The context of a local model without an override: the default, capped at what it was trained for. */
export function defaultLocalContext(trained: number | null | undefined): number {
  return trained && trained > 0 ? Math.min(DEFAULT_LOCAL_CONTEXT, trained) : DEFAULT_LOCAL_CONTEXT;
}
const DEFAULT_LEVELS = ['low', 'medium', 'high'];
const STRENGTH_LEVELS = ['low', 'medium', 'high', 'xhigh'];

export const modelKey = (connectionId: string, model: string) => `${connectionId}::${model}`;

export interface LlamaOverrides {
  n_ctx?: number;
  flash_attn?: boolean;
  temperature?: number;
  max_tokens?: number;
  top_p?: number;
  top_k?: number;
  enable_thinking?: boolean;
  reasoning_effort?: string;
}

/** The request options a model's overrides set, each only when set. */
export function overrideOptions(o: LlamaOverrides | null): Pick<ChatRequest, 'temperature' | 'maxTokens' | 'topP' | 'topK' | 'flashAttn'> {
  const out: Pick<ChatRequest, 'temperature' | 'maxTokens' | 'topP' | 'topK' | 'flashAttn'> = {};
  if (o?.temperature !== undefined) out.temperature = o.temperature;
  if (o?.max_tokens !== undefined) out.maxTokens = o.max_tokens;
  if (o?.top_p !== undefined) out.topP = o.top_p;
  if (o?.top_k !== undefined) out.topK = o.top_k;
  if (o?.flash_attn !== undefined) out.flashAttn = o.flash_attn;
  return out;
}

export interface LocalEmbeddingModel {
  providerId: string;
  path: string;
  name: string;
  ready: boolean;
}


interface LocalCatalogueModel {
  path: string;
  name: string;
  size_bytes?: number;
  template_supports_thinking?: boolean | null;
  template_supports_reasoning_effort?: boolean | null;
  template_supports_reasoning_strength?: boolean | null;
  supports_vision?: boolean | null;
  template_supports_tools?: boolean | null;
  supports_audio?: boolean | null;
  arch?: string;
  size_label?: string;
  organization?: string;
  modified_ms?: number;
  is_embedding?: boolean;
  ready?: boolean;
}

/** The flags a local load reports. */
export interface LoadFlags {
  template_supports_thinking?: boolean;
  template_supports_reasoning_effort?: boolean;
  template_supports_reasoning_strength?: boolean;
  /** Known levels only, in their usual order. */
  reasoning_effort_levels?: string[];
  supports_vision?: boolean;
}

function visionByName(kind: string, name: string): boolean {
  const n = name.toLowerCase();
  if (kind === 'anthropic') return ['claude-3', 'claude-4', 'claude-opus', 'claude-sonnet', 'claude-haiku'].some((p) => n.startsWith(p));
  if (kind === 'openai_compat')
    return (
      ['gpt-4o', 'gpt-4.1', 'gpt-4-turbo', 'gpt-5', 'o3', 'o4'].some((p) => n.startsWith(p)) ||
      ['gemini', 'vision', 'llava', 'vl'].some((p) => n.includes(p))
    );
  if (kind === 'ollama') return ['llava', 'vision', 'bakllava', 'moondream', 'minicpm-v', 'vl'].some((p) => n.includes(p));
  return false;
}

function contextByName(name: string): number {
  const n = name.toLowerCase();
  if (!n) return 128_000;
  if (n.startsWith('claude-')) return 200_000;
  if (['gpt-4o', 'gpt-4-turbo', 'o1', 'o3', 'o4'].some((p) => n.startsWith(p))) return 128_000;
  if (n.startsWith('gpt-4')) return 8_192;
  if (n.startsWith('gpt-3.5')) return 16_385;
  if (n.startsWith('gemini-1.5') || n.startsWith('gemini-2')) return 1_000_000;
  if (n.startsWith('gemini-')) return 32_000;
  return 128_000;
}

export class ModelCapabilities {
  readonly thinkingSupport = new SvelteMap<string, boolean>();
  readonly effortSupport = new SvelteMap<string, boolean>();
  readonly strengthSupport = new SvelteMap<string, boolean>();
  readonly visionSupport = new SvelteMap<string, boolean>();
  readonly toolsSupport = new SvelteMap<string, boolean>();
  readonly effortLevels = new SvelteMap<string, string[]>();
  readonly readySupport = new SvelteMap<string, boolean>();
  readonly modelFacts = new SvelteMap<string, ModelFacts>();
  readonly modelContexts = new SvelteMap<string, number>();
  readonly modelContextsTrain = new SvelteMap<string, number>();
  readonly listedCaps = new Set<string>();
  /** Where the per-model overrides live: the preferences (`llama_model_overrides`) in the app, memory in tests. */
  readonly overrides: OverridesStore;
  // In a reactive map, so what reads the list (the assistant's embedding notice) follows it.
  readonly #embedding = new SvelteMap<'models', LocalEmbeddingModel[]>();
  get localEmbeddingModels(): LocalEmbeddingModel[] {
    return this.#embedding.get('models') ?? [];
  }
  set localEmbeddingModels(models: LocalEmbeddingModel[]) {
    this.#embedding.set('models', models);
  }

  constructor(overrides: OverridesStore = memoryOverrides()) {
    this.overrides = overrides;
  }


  modelSupportsThinking(id: string | null, model: string | null): boolean {
    return !!id && !!model && this.thinkingSupport.get(modelKey(id, model)) === true;
  }
  modelSupportsReasoningEffort(id: string | null, model: string | null): boolean {
    return !!id && !!model && this.effortSupport.get(modelKey(id, model)) === true;
  }
  modelSupportsReasoningStrength(id: string | null, model: string | null): boolean {
    return !!id && !!model && this.strengthSupport.get(modelKey(id, model)) === true;
  }
  modelSupportsTools(id: string | null, model: string | null): boolean {
    if (!id || !model) return false;
    const k = modelKey(id, model);
    return this.toolsSupport.get(k) ?? this.modelFacts.get(k)?.tools === true;
  }
  modelSupportsVision(id: string | null, model: string | null, kind: string | null): boolean {
    if (!id || !model || !kind) return false;
    return this.visionSupport.get(modelKey(id, model)) ?? visionByName(kind, model);
  }
  reasoningEffortLevels(id: string | null, model: string | null): string[] {
    const recorded = id && model ? this.effortLevels.get(modelKey(id, model)) : undefined;
    if (recorded?.length) return recorded;
    if (this.modelSupportsReasoningStrength(id, model) && !this.modelSupportsReasoningEffort(id, model)) return STRENGTH_LEVELS;
    return DEFAULT_LEVELS;
  }
  reasoningLevelField(id: string | null, model: string | null): 'reasoning_effort' | 'reasoning_strength' | null {
    if (this.modelSupportsReasoningEffort(id, model)) return 'reasoning_effort';
    if (this.modelSupportsReasoningStrength(id, model)) return 'reasoning_strength';
    return null;
  }
  modelReady(id: string, model: string): boolean {
    return this.readySupport.get(modelKey(id, model)) !== false;
  }
  capabilitiesKnown(id: string, model: string): boolean {
    return this.thinkingSupport.has(modelKey(id, model));
  }
  getLlamaOverrides(id: string, model: string | null): LlamaOverrides | null {
    if (!model) return null;
    return this.overrides.read()[modelKey(id, model)] ?? null;
  }
  /**
   * The context a local model is loaded with and budgeted for: the owner's override, else
   * the default capped at what the model was trained for (beyond that answers degrade, and
   * the cache of a long default would be allocated for nothing).
   */
  llamaNCtx(id: string, model: string): number {
    const n = this.getLlamaOverrides(id, model)?.n_ctx;
    if (typeof n === 'number' && n > 0) return n;
    return defaultLocalContext(this.modelContextTrain(id, model));
  }
  /**
   * What a request that may have to start a local model loads it with: the context size and
   * flash attention the owner's chats use, so it neither starts at the server's default nor
   * forces a reload at the next chat. Other connections load nothing.
   */
  loadOptions(connection: Connection, model: string): Pick<ChatRequest, 'nCtx' | 'flashAttn'> {
    if (String(connection.kind) !== 'llama_cpp') return {};
    const options: Pick<ChatRequest, 'nCtx' | 'flashAttn'> = { nCtx: this.llamaNCtx(connection.id, model) };
    const flashAttn = this.getLlamaOverrides(connection.id, model)?.flash_attn;
    if (typeof flashAttn === 'boolean') options.flashAttn = flashAttn;
    return options;
  }
  modelContextTrain(id: string, model: string): number | undefined {
    return this.modelContextsTrain.get(modelKey(id, model));
  }
  contextLimitFor(id: string, model: string | null, kind: string): number {
    if (kind === 'llama_cpp') return this.llamaNCtx(id, model ?? '');
    const recorded = model ? this.modelContexts.get(modelKey(id, model)) : undefined;
    if (recorded && recorded > 0) return recorded;
    return contextByName(model ?? '');
  }

  async seedLlamaCapabilities(connection: Connection): Promise<void> {
    if (connection.kind !== 'llama_cpp' || !connection.model_path) return;
    try {
      const models = await invoke<LocalCatalogueModel[]>('llama_list_models', { modelPath: connection.model_path });
      this.localEmbeddingModels = [
        ...this.localEmbeddingModels.filter((m) => m.providerId !== connection.id),
        ...models
          .filter((m) => m.is_embedding)
          .map((m) => ({ providerId: connection.id, path: m.path, name: m.name, ready: m.ready !== false })),
      ];
      for (const m of models) {
        const k = modelKey(connection.id, m.name);
        const set = (map: SvelteMap<string, boolean>, v: boolean | null | undefined) => {
          if (v !== null && v !== undefined) map.set(k, v);
        };
        set(this.thinkingSupport, m.template_supports_thinking);
        set(this.effortSupport, m.template_supports_reasoning_effort);
        set(this.strengthSupport, m.template_supports_reasoning_strength);
        set(this.visionSupport, m.supports_vision);
        if (typeof m.ready === 'boolean') this.readySupport.set(k, m.ready);
        this.modelFacts.set(k, {
          sizeBytes: m.size_bytes,
          arch: m.arch,
          sizeLabel: m.size_label,
          organization: m.organization,
          modifiedMs: m.modified_ms,
          tools: m.template_supports_tools,
          audio: m.supports_audio,
        });
      }
    } catch (e) {
      console.warn(`llama capability probe failed: ${e instanceof Error ? e.message : String(e)}`);
    }
  }

  recordModelCapabilities(id: string, entries: ModelEntry[]): void {
    for (const e of entries) {
      const k = modelKey(id, e.id);
      let listed = false;
      const flags: Array<[SvelteMap<string, boolean>, boolean | undefined]> = [
        [this.visionSupport, e.vision],
        [this.thinkingSupport, e.thinking],
        [this.effortSupport, e.reasoningEffort],
        [this.strengthSupport, e.reasoningStrength],
      ];
      for (const [map, v] of flags)
        if (typeof v === 'boolean') {
          map.set(k, v);
          listed = true;
        }
      if (e.reasoningEffortLevels?.length) this.effortLevels.set(k, [...e.reasoningEffortLevels]);
      if (typeof e.ready === 'boolean') this.readySupport.set(k, e.ready);
      if (e.facts) {
        const f = e.facts;
        this.modelFacts.set(k, {
          sizeBytes: f.sizeBytes ?? 0,
          arch: f.arch ?? null,
          sizeLabel: f.sizeLabel ?? null,
          organization: f.organization ?? null,
          modifiedMs: f.modifiedMs ?? null,
          tools: f.tools ?? null,
          audio: f.audio ?? null,
          format: f.format ?? null,
          quant: f.quant ?? null,
        });
      }
      if (listed) this.listedCaps.add(k);
    }
  }

  async seedDetectedCapabilities(connection: Connection, client: Pick<ChatClient, 'detectCapabilities'>, models: string[]): Promise<void> {
    if (!client.detectCapabilities) return;
    try {
      for (const model of models) {
        if (this.listedCaps.has(modelKey(connection.id, model))) continue;
        const caps = await client.detectCapabilities(model);
        if (caps) this.recordProbedCapabilities(connection.id, model, caps);
      }
    } catch (e) {
      console.warn(`capability probe failed for ${connection.id}: ${e instanceof Error ? e.message : String(e)}`);
    }
  }

  recordProbedCapabilities(id: string, model: string, caps: ModelCaps): void {
    const k = modelKey(id, model);
    this.thinkingSupport.set(k, caps.thinking);
    this.effortSupport.set(k, caps.reasoningEffort);
    this.strengthSupport.set(k, caps.reasoningStrength === true);
    if (caps.reasoningEffortLevels?.length) this.effortLevels.set(k, [...caps.reasoningEffortLevels]);
    this.visionSupport.set(k, caps.vision);
    if (caps.tools !== undefined) this.toolsSupport.set(k, caps.tools);
  }

  recordModelContexts(id: string, entries: ModelEntry[]): void {
    const prefix = `${id}::`;
    for (const map of [this.modelContexts, this.modelContextsTrain])
      for (const k of [...map.keys()]) if (k.startsWith(prefix)) map.delete(k);
    for (const e of entries) {
      const k = modelKey(id, e.id);
      if (e.contextLength && e.contextLength > 0) this.modelContexts.set(k, e.contextLength);
      if (e.contextTrain && e.contextTrain > 0) this.modelContextsTrain.set(k, e.contextTrain);
    }
  }

  /** Records what loading a local model reported about it. */
  recordLoadFlags(id: string, model: string, flags: LoadFlags): void {
    const k = modelKey(id, model);
    if (typeof flags.template_supports_thinking === 'boolean') this.thinkingSupport.set(k, flags.template_supports_thinking);
    if (typeof flags.template_supports_reasoning_effort === 'boolean')
      this.effortSupport.set(k, flags.template_supports_reasoning_effort);
    if (typeof flags.template_supports_reasoning_strength === 'boolean')
      this.strengthSupport.set(k, flags.template_supports_reasoning_strength);
    if (flags.reasoning_effort_levels?.length) this.effortLevels.set(k, [...flags.reasoning_effort_levels]);
    if (typeof flags.supports_vision === 'boolean') this.visionSupport.set(k, flags.supports_vision);
  }

  /**
   * Sets (patch) or clears (null) a model's overrides and saves the whole map (null when
   * empty). The new values apply at once; the promise tells whether they reached the disk.
   */
  setLlamaOverrides(id: string, model: string, patch: Partial<Record<keyof LlamaOverrides, unknown>> | null): Promise<void> {
    const k = modelKey(id, model);
    const all: Record<string, LlamaOverrides> = { ...this.overrides.read() };
    if (patch === null) delete all[k];
    else {
      const next: Record<string, unknown> = { ...(all[k] ?? {}) };
      for (const [field, v] of Object.entries(patch)) {
        if (v === undefined) delete next[field];
        else next[field] = v;
      }
      if (Object.keys(next).length) all[k] = next as LlamaOverrides;
      else delete all[k];
    }
    return Promise.resolve(this.overrides.write(Object.keys(all).length ? all : null)).then(() => {});
  }
}

export interface OverridesStore {
  read(): Record<string, LlamaOverrides>;
  /** Replaces the whole map; null when no model has overrides. */
  write(all: Record<string, LlamaOverrides> | null): Promise<unknown> | void;
}

function memoryOverrides(): OverridesStore {
  let map: Record<string, LlamaOverrides> = {};
  return {
    read: () => map,
    write: (all) => void (map = all ?? {}),
  };
}

/** The owner's reasoning choices that a turn's options come from. */
export interface ReasoningChoice {
  /** The chat's own choices (null: follow the defaults). */
  chatThinking: boolean | null;
  chatEffort: string | null;
  /** The owner's last choice in any chat. */
  thinkingDefault: boolean | null;
  reasoningEffortDefault: string | null;
}

export interface ReasoningOptions {
  enableThinking?: boolean;
  reasoningEffort?: string;
  reasoningStrength?: string;
}

/** Thinking as the composer shows it. */
export function shownThinking(c: ReasoningChoice, overrides: LlamaOverrides | null): boolean {
  return c.chatThinking ?? c.thinkingDefault ?? overrides?.enable_thinking ?? true;
}

/** Effort as the composer shows it. */
export function shownEffort(c: ReasoningChoice, overrides: LlamaOverrides | null): string | null {
  return c.chatEffort ?? c.reasoningEffortDefault ?? overrides?.reasoning_effort ?? null;
}

/** The reasoning options a turn sends to connection `id`, model `model`. */
export function reasoningOptions(
  caps: ModelCapabilities,
  id: string,
  model: string,
  c: ReasoningChoice,
): ReasoningOptions {
  const overrides = caps.getLlamaOverrides(id, model);
  const out: ReasoningOptions = {};
  const thinkingOn = shownThinking(c, overrides);
  if (caps.modelSupportsThinking(id, model)) out.enableThinking = thinkingOn;
  else if (overrides?.enable_thinking !== undefined) out.enableThinking = overrides.enable_thinking;
  const field = caps.reasoningLevelField(id, model);
  const level = shownEffort(c, overrides);
  if (field === 'reasoning_effort') {
    if (!thinkingOn) out.reasoningEffort = 'none';
    else if (level !== null) out.reasoningEffort = level;
  } else if (field === 'reasoning_strength' && level !== null && level !== 'none') out.reasoningStrength = level;
  return out;
}
