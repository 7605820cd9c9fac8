// Ollama's native API: newline-delimited JSON streaming, its own listing and model facts.

import { httpFetch } from '../native';
import {
  checkResponse,
  checkStreamError,
  listingFetch,
  ollamaStopReason,
  parseObject,
  readLines,
  StreamCutOff,
  stripSlashes,
} from './stream';
import { toOpenAiTools } from './openai';
import type { ChatChunk, ChatClient, ChatMessage, ChatRequest, ModelCaps, ModelEntry, ProviderConfig, StopReason, Usage } from './types';

type Json = Record<string, unknown>;

export function toOllamaMessages(messages: ChatMessage[]): Json[] {
  return messages.map((m) => {
    if (m.role === 'tool') {
      const out: Json = { role: 'tool', content: m.content };
      if (m.toolCallId) out.tool_call_id = m.toolCallId;
      return out;
    }
    if (m.role === 'user' && m.images?.length)
      return { role: 'user', content: m.content, images: m.images.map((i) => i.dataBase64) };
    if (m.role === 'assistant' && m.toolCalls?.length)
      return {
        role: 'assistant',
        content: m.content,
        tool_calls: m.toolCalls.map((c) => ({ function: { name: c.name, arguments: c.input } })),
      };
    return { role: m.role, content: m.content };
  });
}

interface ShowFacts {
  pinnedCtx?: number;
  trainedCtx?: number;
  capabilities?: string[];
  details?: Json;
}

const showCache = new Map<string, ShowFacts | null>();
const runningCtx = new Map<string, number>();

const positive = (v: unknown): number | undefined => (typeof v === 'number' && v > 0 ? v : undefined);
const strings = (v: unknown): string[] | undefined =>
  Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : undefined;

/** The facts of one `/api/show` reply. */
export function readShow(reply: Json): ShowFacts {
  const facts: ShowFacts = {};
  if (typeof reply.parameters === 'string') {
    const m = /^num_ctx\s+(\d+)/m.exec(reply.parameters);
    if (m) facts.pinnedCtx = positive(Number(m[1]));
  }
  const info = (reply.model_info && typeof reply.model_info === 'object' ? reply.model_info : {}) as Json;
  const arch = info['general.architecture'];
  facts.trainedCtx =
    (typeof arch === 'string' ? positive(info[`${arch}.context_length`]) : undefined) ??
    Object.entries(info)
      .filter(([k]) => k.endsWith('.context_length'))
      .map(([, v]) => positive(v))
      .find((v) => v !== undefined);
  facts.capabilities = strings(reply.capabilities);
  if (reply.details && typeof reply.details === 'object') facts.details = reply.details as Json;
  return facts;
}

function quantText(q: string): string {
  return /^\d+bit$/i.test(q) ? q.toLowerCase() : q.toUpperCase();
}

function randomTag(): string {
  let s = '';
  while (s.length < 6) s += Math.floor(Math.random() * 36).toString(36);
  return s;
}

export function createOllamaClient(config: ProviderConfig): ChatClient {
  const base = stripSlashes(config.baseUrl);
  const json = { 'Content-Type': 'application/json' };

  async function show(model: string): Promise<ShowFacts | null> {
    const key = `${base}::${model}`;
    if (showCache.has(key)) return showCache.get(key)!;
    let facts: ShowFacts | null = null;
    try {
      const res = await httpFetch(`${base}/api/show`, { method: 'POST', headers: json, body: JSON.stringify({ model }) });
      if (res.ok) {
        const reply = parseObject(await res.text());
        if (reply) facts = readShow(reply);
      } else void res.body?.cancel();
    } catch {
      facts = null;
    }
    showCache.set(key, facts);
    return facts;
  }

  async function running(): Promise<Map<string, number>> {
    const out = new Map<string, number>();
    try {
      const res = await httpFetch(`${base}/api/ps`, { headers: json });
      if (!res.ok) return out;
      const reply = parseObject(await res.text());
      for (const m of (Array.isArray(reply?.models) ? reply!.models : []) as Json[]) {
        const ctx = positive(m?.context_length);
        if (typeof m?.name === 'string' && ctx) {
          out.set(m.name, ctx);
          runningCtx.set(`${base}::${m.name}`, ctx);
        }
      }
    } catch {
      // not running anything we can see
    }
    return out;
  }

  async function listModelsDetailed(): Promise<ModelEntry[]> {
    const res = await checkResponse(await listingFetch(`${base}/api/tags`, { headers: json }), 'listModels');
    const reply = parseObject(await res.text());
    const tags = ((Array.isArray(reply?.models) ? reply!.models : []) as Json[])
      .filter((m) => m && typeof m.name === 'string')
      .sort((a, b) => (a.name as string).localeCompare(b.name as string));
    const live = await running();
    const shows = await Promise.all(tags.map((t) => show(t.name as string)));
    return tags.map((tag, i) => {
      const name = tag.name as string;
      const facts = shows[i];
      const tagDetails = (tag.details && typeof tag.details === 'object' ? tag.details : {}) as Json;
      const showDetails = facts?.details ?? {};
      const details: Json = {};
      for (const k of ['format', 'family', 'parameter_size', 'quantization_level', 'runner']) {
        const v = [tagDetails[k], showDetails[k]].find((x) => typeof x === 'string' && x !== '');
        if (v !== undefined) details[k] = v;
      }
      const detailCtx = positive(tagDetails.context_length) ?? positive(showDetails.context_length);
      const entry: ModelEntry = { id: name };
      const ctx = live.get(name) ?? runningCtx.get(`${base}::${name}`) ?? facts?.pinnedCtx;
      if (ctx) entry.contextLength = ctx;
      const train = facts?.trainedCtx ?? detailCtx;
      if (train) entry.contextTrain = train;
      const str = (v: unknown) => (typeof v === 'string' ? v : undefined);
      entry.facts = {
        sizeBytes: typeof tag.size === 'number' ? tag.size : undefined,
        arch: str(details.family),
        sizeLabel: str(details.parameter_size),
        format:
          details.runner === 'mlx' ? 'mlx' : details.runner === 'ggml' || details.format === 'gguf' ? 'gguf' : undefined,
        quant: typeof details.quantization_level === 'string' ? quantText(details.quantization_level) : undefined,
      };
      const caps = strings(tag.capabilities) ?? facts?.capabilities;
      if (caps) {
        entry.vision = caps.includes('vision');
        entry.thinking = caps.includes('thinking');
        entry.reasoningEffort = entry.thinking;
        entry.facts.tools = caps.includes('tools');
        entry.facts.embedding = caps.includes('embedding');
        entry.facts.audio = caps.includes('audio');
      }
      return entry;
    });
  }

  async function* chat(request: ChatRequest): AsyncGenerator<ChatChunk, void, undefined> {
    const body: Json = { model: request.model, messages: toOllamaMessages(request.messages), stream: true };
    const options: Json = {};
    if (request.temperature !== undefined) options.temperature = request.temperature;
    // A limit the caller gives (a chat title's) bounds the answer.
    if (request.maxTokens !== undefined) options.num_predict = request.maxTokens;
    if (Object.keys(options).length) body.options = options;
    if (request.reasoningEffort !== undefined) body.think = request.reasoningEffort === 'none' ? false : request.reasoningEffort;
    else if (request.enableThinking !== undefined && request.enableThinking !== null) body.think = request.enableThinking;
    if (request.tools?.length) body.tools = toOpenAiTools(request.tools);
    const res = await checkResponse(
      await httpFetch(`${base}/api/chat`, { method: 'POST', headers: json, body: JSON.stringify(body), signal: request.signal }),
      'chat',
    );
    let sawTool = false;
    for await (const raw of readLines(res)) {
      const line = raw.trim();
      if (!line) continue;
      const obj = parseObject(line);
      if (!obj) continue;
      checkStreamError(obj);
      const msg = (obj.message && typeof obj.message === 'object' ? obj.message : {}) as Json;
      if (typeof msg.thinking === 'string' && msg.thinking) yield { thinking: msg.thinking };
      if (typeof msg.content === 'string' && msg.content) yield { content: msg.content };
      if (Array.isArray(msg.tool_calls)) {
        for (const c of msg.tool_calls as Json[]) {
          const fn = (c?.function && typeof c.function === 'object' ? c.function : {}) as Json;
          const name = typeof fn.name === 'string' ? fn.name : '';
          const args = fn.arguments;
          const input = args && typeof args === 'object' && !Array.isArray(args) ? (args as Json) : {};
          const id =
            c?.id !== undefined && c.id !== null ? String(c.id) : `ollama-tc-${name}-${Date.now()}-${randomTag()}`;
          sawTool = true;
          yield { toolCall: { id, name, input } };
        }
      }
      if (obj.done === true) {
        const final: { done: true; usage?: Usage; stopReason?: StopReason } = { done: true };
        const p = typeof obj.prompt_eval_count === 'number' ? obj.prompt_eval_count : undefined;
        const e = typeof obj.eval_count === 'number' ? obj.eval_count : undefined;
        if (p !== undefined || e !== undefined) final.usage = { inputTokens: p ?? 0, outputTokens: e ?? 0 };
        if (sawTool) final.stopReason = 'tool_use';
        else if (typeof obj.done_reason === 'string') final.stopReason = ollamaStopReason(obj.done_reason);
        yield final;
        return;
      }
    }
    throw new StreamCutOff();
  }

  return {
    config,
    listModelsDetailed,
    async listModels() {
      return (await listModelsDetailed()).filter((e) => e.facts?.embedding !== true).map((e) => e.id);
    },
    async detectCapabilities(model: string): Promise<ModelCaps | null> {
      const caps = (await show(model))?.capabilities;
      if (!caps) return null;
      const thinking = caps.includes('thinking');
      return { vision: caps.includes('vision'), thinking, reasoningEffort: thinking };
    },
    async warmModel(model: string) {
      const res = await httpFetch(`${base}/api/generate`, { method: 'POST', headers: json, body: JSON.stringify({ model }) });
      await checkResponse(res, 'warmModel');
      void res.body?.cancel();
    },
    chat,
  };
}
