// OpenAI-style chat completions: any compatible server (the program's own daemons,
// llama.cpp, vLLM, hosted providers) and the app's own local models, which the core loads
// into the shared llama-server before each chat.

import { httpFetch, invoke } from '../native';
import { DEFAULT_MAX_TOKENS } from './capabilities';
import {
  checkResponse,
  checkStreamError,
  HttpError,
  listingFetch,
  openAiStopReason,
  parseArguments,
  parseObject,
  readEvents,
  readUsage,
  SharedCache,
  StreamCutOff,
  stripSlashes,
} from './stream';
import {
  EFFORT_LEVELS,
  type ChatChunk,
  type ChatClient,
  type ChatMessage,
  type ChatRequest,
  type CountOptions,
  type ModelCaps,
  type ModelEntry,
  type ProviderConfig,
  type StopReason,
  type ToolDef,
  type Usage,
} from './types';

type Json = Record<string, unknown>;

export function toOpenAiMessages(messages: ChatMessage[]): Json[] {
  return messages.map((m) => {
    if (m.role === 'tool') return { role: 'tool', content: m.content, tool_call_id: m.toolCallId ?? '' };
    if (m.role === 'assistant' && m.toolCalls?.length)
      return {
        role: 'assistant',
        content: m.content,
        tool_calls: m.toolCalls.map((c) => ({
          id: c.id,
          type: 'function',
          function: { name: c.name, arguments: JSON.stringify(c.input) },
        })),
      };
    if (m.role === 'user' && m.images?.length) {
      const parts: Json[] = [];
      if (m.content) parts.push({ type: 'text', text: m.content });
      for (const img of m.images)
        parts.push({ type: 'image_url', image_url: { url: `data:${img.mediaType};base64,${img.dataBase64}` } });
      return { role: 'user', content: parts };
    }
    return { role: m.role, content: m.content };
  });
}

export function toOpenAiTools(tools: ToolDef[]): Json[] {
  return tools.map((t) => ({ type: 'function', function: { name: t.name, description: t.description, parameters: t.inputSchema } }));
}

interface PartialCall {
  id: string;
  name: string;
  args: string;
}

/**
 * Turns the event payloads of one OpenAI-style stream into chunks, ending with the final
 * chunk whether or not "[DONE]" came. `plainReasoning` also reads the `reasoning` field
 * that some servers use in place of `reasoning_content`.
 */
export async function* openAiChunks(
  payloads: AsyncIterable<string>,
  plainReasoning: boolean,
): AsyncGenerator<ChatChunk, void, undefined> {
  const calls = new Map<number, PartialCall>();
  let stopReason: StopReason | undefined;
  let usage: Usage | undefined;
  let ended = false;
  for await (const payload of payloads) {
    if (payload === '[DONE]') {
      ended = true;
      break;
    }
    const obj = parseObject(payload);
    if (!obj) continue;
    checkStreamError(obj);
    const choice = (Array.isArray(obj.choices) ? obj.choices[0] : undefined) as Json | undefined;
    const delta = (choice?.delta ?? undefined) as Json | undefined;
    if (delta && typeof delta === 'object') {
      if (typeof delta.content === 'string' && delta.content) yield { content: delta.content };
      const reasoning =
        typeof delta.reasoning_content === 'string' && delta.reasoning_content
          ? delta.reasoning_content
          : plainReasoning && typeof delta.reasoning === 'string'
            ? delta.reasoning
            : '';
      if (reasoning) yield { thinking: reasoning };
      if (Array.isArray(delta.tool_calls)) {
        for (const raw of delta.tool_calls as Json[]) {
          if (!raw || typeof raw !== 'object') continue;
          const index = typeof raw.index === 'number' ? raw.index : 0;
          let call = calls.get(index);
          if (!call) calls.set(index, (call = { id: '', name: '', args: '' }));
          if (typeof raw.id === 'string') call.id = raw.id;
          const fn = raw.function as Json | undefined;
          if (fn && typeof fn === 'object') {
            if (typeof fn.name === 'string') call.name = fn.name;
            if (typeof fn.arguments === 'string') call.args += fn.arguments;
          }
        }
      }
    }
    if (choice && typeof choice.finish_reason === 'string') stopReason = openAiStopReason(choice.finish_reason);
    const u = readUsage(obj);
    if (u && (u.inputTokens !== usage?.inputTokens || u.outputTokens !== usage?.outputTokens)) {
      usage = u;
      yield { usage: { ...u } };
    }
  }
  if (!ended && !stopReason) throw new StreamCutOff();
  for (const index of [...calls.keys()].sort((a, b) => a - b)) {
    const c = calls.get(index)!;
    yield { toolCall: { id: c.id, name: c.name, input: parseArguments(c.args) } };
  }
  calls.clear();
  const final: ChatChunk = { done: true };
  if (usage) final.usage = usage;
  if (stopReason) final.stopReason = stopReason;
  yield final;
}

// Page-lifetime knowledge about servers, keyed by the base address without trailing slashes.
const llamaCppServers = new SharedCache<boolean>();
const vllmServers = new Set<string>();
const vllmParents = new Map<string, string>();
const detected = new SharedCache<ModelCaps | null>();
const probed = new SharedCache<ModelCaps | null>();
const defaultNCtx = new SharedCache<number | null>();

function authHeaders(key: string | null): Record<string, string> {
  const h: Record<string, string> = { 'Content-Type': 'application/json' };
  if (key) h.Authorization = `Bearer ${key}`;
  return h;
}

const positive = (v: unknown): number | undefined => (typeof v === 'number' && v > 0 ? v : undefined);

function levelsInOrder(v: unknown): string[] | undefined {
  if (!Array.isArray(v)) return undefined;
  const kept = EFFORT_LEVELS.filter((l) => v.includes(l));
  return kept.length ? [...kept] : undefined;
}

function codeUnitOrder(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

export function createOpenAiClient(config: ProviderConfig): ChatClient {
  const base = stripSlashes(config.baseUrl);
  const headers = authHeaders(config.apiKey);
  const beside = (name: string) => new URL(`../${name}`, `${base}/`).href;

  async function props(model?: string): Promise<Json | null> {
    try {
      const url = beside('props') + (model ? `?model=${encodeURIComponent(model)}` : '');
      const res = await listingFetch(url, { headers });
      if (!res.ok) {
        void res.body?.cancel();
        return null;
      }
      return parseObject(await res.text());
    } catch {
      return null;
    }
  }

  function isLlamaCpp(): Promise<boolean> {
    return llamaCppServers.get(base, async () => {
      const p = await props();
      return !!p && typeof p.default_generation_settings === 'object' && p.default_generation_settings !== null;
    });
  }

  async function serverNCtx(): Promise<number | null> {
    return defaultNCtx.get(base, async () => {
      const p = await props();
      const settings = p?.default_generation_settings as Json | undefined;
      return positive(settings?.n_ctx) ?? null;
    });
  }

  async function listModelsDetailed(): Promise<ModelEntry[]> {
    const res = await checkResponse(await listingFetch(`${base}/models`, { headers }), 'listModels');
    const body = parseObject(await res.text());
    const data = (Array.isArray(body?.data) ? body!.data : []) as Json[];
    const entries = data.filter((e) => e && typeof e === 'object' && typeof e.id === 'string');
    const meta = (e: Json) => (e.meta && typeof e.meta === 'object' ? (e.meta as Json) : {});
    const llama = entries.some((e) => e.owned_by === 'llamacpp' || meta(e).n_ctx_train !== undefined);
    if (llama) llamaCppServers.set(base, true);
    if (entries.some((e) => e.owned_by === 'vllm')) vllmServers.add(base);
    for (const e of entries)
      if (e.owned_by === 'vllm' && typeof e.parent === 'string' && e.parent) vllmParents.set(`${base} ${e.id}`, e.parent);

    const declared = (e: Json) =>
      positive(e.context_length) ??
      positive(e.context_window) ??
      positive(e.max_context_length) ??
      positive(e.max_model_len) ??
      positive((e.top_provider as Json | undefined)?.context_length);
    const anyOwn = entries.some((e) => e.korvelith && typeof e.korvelith === 'object');
    const needServerCtx =
      (llama || llamaCppServers.peek(base) === true) &&
      !anyOwn &&
      entries.some((e) => declared(e) === undefined && positive(meta(e).n_ctx) === undefined);
    const serverCtx = needServerCtx ? await serverNCtx() : null;

    const out = entries.map((e): ModelEntry => {
      const m = meta(e);
      const entry: ModelEntry = { id: e.id as string };
      const ctx = declared(e) ?? positive(m.n_ctx) ?? (serverCtx ?? undefined) ?? positive(m.n_ctx_train);
      if (ctx) entry.contextLength = ctx;
      const train = positive(m.n_ctx_train);
      if (train) entry.contextTrain = train;
      const own = e.korvelith as Json | undefined;
      if (own && typeof own === 'object') {
        const bool = (v: unknown) => (typeof v === 'boolean' ? v : undefined);
        const str = (v: unknown) => (typeof v === 'string' ? v : undefined);
        if (typeof own.canonical_id === 'string') entry.canonicalId = own.canonical_id;
        const flags: Array<['vision' | 'thinking' | 'reasoningEffort' | 'reasoningStrength' | 'ready', unknown]> = [
          ['vision', own.supports_vision],
          ['thinking', own.supports_thinking],
          ['reasoningEffort', own.supports_reasoning_effort],
          ['reasoningStrength', own.supports_reasoning_strength],
          ['ready', own.ready],
        ];
        for (const [k, v] of flags) if (typeof v === 'boolean') entry[k] = v;
        const levels = levelsInOrder(own.reasoning_effort_levels);
        if (levels) entry.reasoningEffortLevels = levels;
        entry.facts = {
          sizeBytes: typeof own.size_bytes === 'number' ? own.size_bytes : undefined,
          arch: str(own.arch),
          sizeLabel: str(own.size_label),
          organization: str(own.organization),
          tools: bool(own.supports_tools),
          embedding: bool(own.is_embedding),
          audio: bool(own.supports_audio),
        };
      }
      return entry;
    });
    return out.sort((a, b) => codeUnitOrder(a.id, b.id));
  }

  async function count(model: string, messages: Json[], kwargs?: Json, tools?: Json[]): Promise<number | null> {
    try {
      const body: Json = { model, messages, add_generation_prompt: true };
      if (kwargs) body.chat_template_kwargs = kwargs;
      if (tools) body.tools = tools;
      const res = await httpFetch(beside('tokenize'), { method: 'POST', headers, body: JSON.stringify(body) });
      if (!res.ok) {
        void res.body?.cancel();
        return null;
      }
      const reply = parseObject(await res.text());
      if (typeof reply?.count === 'number') return reply.count;
      return Array.isArray(reply?.tokens) ? reply!.tokens.length : null;
    } catch {
      return null;
    }
  }
  function probeCapabilities(model: string): Promise<ModelCaps | null> {
    return probed.get(`${base}\u0000${model}`, async () => {
      const hi = [{ role: 'user', content: 'hi' }];
      const a = await count(model, hi, { enable_thinking: true });
      if (a === null) return null;
      const b = await count(model, hi, { enable_thinking: false });
      const kept: Array<[string, number]> = [];
      for (const level of EFFORT_LEVELS) {
        const n = await count(model, hi, { reasoning_effort: level });
        if (n !== null) kept.push([level, n]);
      }
      const validates = (await count(model, hi, { reasoning_effort: 'korvelith-probe' })) === null;
      const image = await count(model, [
        {
          role: 'user',
          content: [
            { type: 'image_url', image_url: { url: `data:image/png;base64,${TINY_PNG}` } },
            { type: 'text', text: 'hi' },
          ],
        },
      ]);
      const plain = await count(model, hi);
      const withTool = await count(model, hi, undefined, [PROBE_TOOL]);
      const effort = new Set(kept.map(([, n]) => n)).size > 1;
      const caps: ModelCaps = { thinking: b !== null && b !== a, reasoningEffort: effort, vision: image !== null };
      if (effort && validates) caps.reasoningEffortLevels = kept.map(([l]) => l);
      caps.tools = plain !== null && withTool !== null && withTool !== plain;
      return caps;
    });
  }

  function detectCapabilities(model: string): Promise<ModelCaps | null> {
    return detected.get(`${base} ${model}`, async () => {
      if (!(await isLlamaCpp())) {
        if (vllmServers.has(base)) return probeCapabilities(vllmParents.get(`${base} ${model}`) ?? model);
        return null;
      }
      const p = await props(model);
      if (!p) return null;
      const template = typeof p.chat_template === 'string' ? p.chat_template : '';
      const modalities = p.modalities as Json | undefined;
      return {
        thinking: template.includes('enable_thinking'),
        reasoningEffort: template.includes('reasoning_effort'),
        reasoningStrength: template.includes('reasoning_strength'),
        vision: modalities?.vision === true,
      };
    });
  }

  async function* chat(request: ChatRequest): AsyncGenerator<ChatChunk, void, undefined> {
    const body: Json = { model: request.model, messages: toOpenAiMessages(request.messages) };
    if (request.temperature !== undefined) body.temperature = request.temperature;
    body.stream = true;
    if (request.tools?.length) body.tools = toOpenAiTools(request.tools);
    const llama = await isLlamaCpp();
    const thinkingCapable = llama || probed.peek(`${base}\u0000${request.model}`)?.thinking === true;
    if (request.reasoningStrength !== undefined && llama)
      body.chat_template_kwargs = { reasoning_strength: request.reasoningStrength };
    else if (request.reasoningEffort !== undefined) body.reasoning_effort = request.reasoningEffort;
    else if (thinkingCapable && request.enableThinking !== undefined && request.enableThinking !== null)
      body.chat_template_kwargs = { enable_thinking: request.enableThinking };
    if (config.isKorvelithDaemon && (request.nCtx !== undefined || request.flashAttn !== undefined)) {
      const own: Json = {};
      if (request.nCtx !== undefined) own.n_ctx = request.nCtx;
      if (request.flashAttn !== undefined) own.flash_attn = request.flashAttn ? 'on' : 'off';
      body.korvelith = own;
    }
    const post = (b: Json) =>
      httpFetch(`${base}/chat/completions`, { method: 'POST', headers, body: JSON.stringify(b), signal: request.signal });
    const first: Json = { ...body, stream_options: { include_usage: true } };
    if (llama) first.timings_per_token = true;
    let res = await post(first);
    if (res.status === 400) {
      // Servers that do not know the usage options refuse the whole request.
      void res.body?.cancel();
      res = await post(body);
    }
    await checkResponse(res, 'chat');
    yield* openAiChunks(readEvents(res), true);
  }

  return {
    config,
    listModelsDetailed,
    async listModels() {
      return (await listModelsDetailed()).filter((e) => e.facts?.embedding !== true).map((e) => e.id);
    },
    detectCapabilities,
    probeCapabilities,
    serverSoftware() {
      if (vllmServers.has(base)) return 'vllm';
      if (llamaCppServers.peek(base)) return 'llamacpp';
      return null;
    },
    chat,
  };
}

const PROBE_TOOL = {
  type: 'function',
  function: { name: 'probe', description: 'probe', parameters: { type: 'object', properties: {} } },
};
const TINY_PNG =
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

export const STREAM_IDLE_TIMEOUT_MS = 180_000;

interface LocalModel {
  name: string;
  /** The context length the model was trained for, from its header. */
  n_ctx?: number | null;
  is_embedding?: boolean;
  ready?: boolean;
  size_bytes?: number;
  arch?: string;
  size_label?: string;
  organization?: string;
  template_supports_tools?: boolean;
  modified_ms?: number;
  supports_audio?: boolean;
  /** Why the file cannot be opened as a model, or null. */
  open_error?: string | null;
}

/** Reasoning options in the precedence shared by local chats and local token counts. */
function localReasoning(body: Json, o: { reasoningStrength?: string; reasoningEffort?: string; enableThinking?: boolean | null }) {
  if (o.reasoningStrength !== undefined) body.chat_template_kwargs = { reasoning_strength: o.reasoningStrength };
  else if (o.reasoningEffort !== undefined) body.reasoning_effort = o.reasoningEffort;
  else if (o.enableThinking !== undefined && o.enableThinking !== null)
    body.chat_template_kwargs = { enable_thinking: o.enableThinking };
}

/**
 * Yields the payloads of `source` until one takes longer than `ms`; then calls `onStall`
 * and stops. The pending read is left to fail on the abort that `onStall` causes.
 */
async function* untilIdle<T>(source: AsyncIterator<T>, ms: number, onStall: () => void): AsyncGenerator<T, boolean, undefined> {
  try {
    yield* watch(source, ms, onStall);
    return false;
  } finally {
    // Closes the body when the reader stops early (at "[DONE]" or an error object).
    source.return?.(undefined)?.catch(() => {});
  }
}

async function* watch<T>(source: AsyncIterator<T>, ms: number, onStall: () => void): AsyncGenerator<T, boolean, undefined> {
  for (;;) {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const stalled = new Promise<'stalled'>((resolve) => (timer = setTimeout(() => resolve('stalled'), ms)));
    const next = source.next();
    const won = await Promise.race([next, stalled]).finally(() => clearTimeout(timer));
    if (won === 'stalled') {
      next.catch(() => {});
      onStall();
      return true;
    }
    if (won.done) return false;
    yield won.value;
  }
}

// What the core and the local model server say when they fail is written for a developer:
// an internal address, a log line, a whole model-loading log. The owner is told in plain
// words and the detail goes to the log.
const TECHNICAL = /127\.0\.0\.1|localhost:|\[::1\]|llama-server|\/props|gguf_|Last output:|\n/;
export const LOCAL_LOAD_FAILED = 'The local model server could not open the model. The details are in the log.';
export const LOCAL_LOAD_KILLED =
  'The local model server stopped while loading the model (it may have run out of memory). The details are in the log.';
export const LOCAL_SERVER_STOPPED = 'The local model server stopped while answering. The details are in the log.';

const detailOf = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));

/** A load refusal as the owner reads it; refusals already in plain words pass unchanged. */
export function plainLoadError(e: unknown): unknown {
  const detail = detailOf(e);
  if (!TECHNICAL.test(detail)) return e;
  console.warn(`[models] loading the local model failed: ${detail}`);
  return new Error(/killed by|was killed/.test(detail) ? LOCAL_LOAD_KILLED : LOCAL_LOAD_FAILED);
}

/** A failure of the local server's answer stream as the owner reads it. */
function plainStreamError(e: unknown): unknown {
  if (e instanceof HttpError || (e instanceof DOMException && e.name === 'AbortError')) return e;
  console.warn(`[models] the local model server's answer broke off: ${detailOf(e)}`);
  return new Error(LOCAL_SERVER_STOPPED);
}

export function createLlamaCppClient(config: ProviderConfig): ChatClient {
  const folder = config.modelPath ?? '';
  const pathOf = (model: string) => (folder.endsWith('/') ? folder : `${folder}/`) + model;

  async function localModels(): Promise<LocalModel[]> {
    if (!folder) return [];
    return invoke<LocalModel[]>('llama_list_models', { modelPath: folder });
  }

  async function* chat(request: ChatRequest): AsyncGenerator<ChatChunk, void, undefined> {
    if (!folder) throw new Error('llama_cpp provider has no modelPath configured');
    let loaded: { base_url: string };
    try {
      loaded = await invoke<{ base_url: string }>('llama_load', {
        path: pathOf(request.model),
        nCtx: request.nCtx ?? null,
        flashAttn: request.flashAttn ?? null,
      });
    } catch (e) {
      throw plainLoadError(e);
    }
    const base = stripSlashes(loaded.base_url);
    const body: Json = {
      model: request.model,
      messages: toOpenAiMessages(request.messages),
      stream: true,
      stream_options: { include_usage: true },
      timings_per_token: true,
      return_progress: true,
    };
    if (request.temperature !== undefined) body.temperature = request.temperature;
    // Without a cap the local server writes until the context is full.
    body.max_tokens = request.maxTokens ?? DEFAULT_MAX_TOKENS;
    if (request.topP !== undefined) body.top_p = request.topP;
    if (request.topK !== undefined) body.top_k = request.topK;
    if (request.tools?.length) body.tools = toOpenAiTools(request.tools);
    localReasoning(body, request);

    const abort = new AbortController();
    const follow = () => abort.abort();
    if (request.signal?.aborted) abort.abort();
    else request.signal?.addEventListener('abort', follow, { once: true });
    const idleMs = request.streamIdleTimeoutMs ?? STREAM_IDLE_TIMEOUT_MS;
    let stalled = false;
    try {
      try {
        const res = await checkResponse(
          await httpFetch(`${base}/chat/completions`, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify(body),
            signal: abort.signal,
          }),
          'chat',
        );
        const payloads = untilIdle(readEvents(res)[Symbol.asyncIterator](), idleMs, () => {
          stalled = true;
          abort.abort();
        });
        for await (const chunk of openAiChunks(payloads, false)) {
          if (!stalled) yield chunk;
        }
      } catch (e) {
        // The stall's own abort ends the read; the stall text says what happened.
        if (!stalled) throw request.signal?.aborted ? e : plainStreamError(e);
      }
      if (stalled) {
        const seconds = Math.round(idleMs / 1000);
        yield { content: `\n[llama-server stream stalled — no output for ${seconds}s; aborted]`, done: true };
      }
    } finally {
      request.signal?.removeEventListener('abort', follow);
    }
  }

  return {
    config,
    async listModels() {
      return (await localModels()).filter((m) => m.is_embedding !== true).map((m) => m.name);
    },
    async listModelsDetailed() {
      return (await localModels()).map((m) => ({
        id: m.name,
        ...(typeof m.n_ctx === 'number' && m.n_ctx > 0 ? { contextTrain: m.n_ctx } : {}),
        ready: m.ready,
        ...(m.open_error ? { openError: m.open_error } : {}),
        facts: {
          sizeBytes: m.size_bytes,
          arch: m.arch,
          sizeLabel: m.size_label,
          organization: m.organization,
          tools: m.template_supports_tools,
          modifiedMs: m.modified_ms,
          embedding: m.is_embedding,
          audio: m.supports_audio,
        },
      }));
    },
    chat,
    async countTokens(model, messages, options: CountOptions = {}) {
      if (!folder) return null;
      try {
        const url = await invoke<string | null>('llama_server_url', { path: pathOf(model) });
        if (!url) return null;
        const root = stripSlashes(url);
        const body: Json = { messages: toOpenAiMessages(messages) };
        if (options.tools?.length) body.tools = toOpenAiTools(options.tools);
        localReasoning(body, options);
        const post = async (path: string, b: Json) => {
          const res = await httpFetch(`${root}${path}`, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify(b),
          });
          if (!res.ok) throw new HttpError(path, res.status, '');
          return parseObject(await res.text());
        };
        const applied = await post('/apply-template', body);
        if (typeof applied?.prompt !== 'string') return null;
        const tokens = await post('/tokenize', { content: applied.prompt });
        return Array.isArray(tokens?.tokens) ? tokens!.tokens.length : null;
      } catch {
        return null;
      }
    },
  };
}
