// The Anthropic messages API: server-sent events, tool-use blocks and prompt-cache marks.

import { httpFetch } from '../native';
import {
  anthropicStopReason,
  checkResponse,
  checkStreamError,
  listingFetch,
  parseArguments,
  parseObject,
  readEvents,
  StreamCutOff,
  stripSlashes,
} from './stream';
import type { ChatChunk, ChatClient, ChatMessage, ChatRequest, ProviderConfig, StopReason, Usage } from './types';

type Json = Record<string, unknown>;

const EPHEMERAL = { type: 'ephemeral' };
const ATTACHMENTS_END = '</attached_files>';
const MAX_BREAKPOINTS = 4;

/** The attached files come first and change rarely, so they are worth a cache mark. */
function textBlocks(text: string): Json[] {
  const cut = text.lastIndexOf(ATTACHMENTS_END);
  if (cut < 0) return text ? [{ type: 'text', text }] : [];
  const end = cut + ATTACHMENTS_END.length;
  const blocks: Json[] = [{ type: 'text', text: text.slice(0, end), cache_control: { ...EPHEMERAL } }];
  if (end < text.length) blocks.push({ type: 'text', text: text.slice(end) });
  return blocks;
}

export function toAnthropicMessages(messages: ChatMessage[]): Json[] {
  const out: Json[] = [];
  for (const m of messages) {
    if (m.role === 'system') continue;
    if (m.role === 'tool') {
      const block: Json = { type: 'tool_result', tool_use_id: m.toolCallId ?? '', content: m.content };
      if (m.isError) block.is_error = true;
      out.push({ role: 'user', content: [block] });
    } else if (m.role === 'assistant' && m.toolCalls?.length) {
      const content: Json[] = m.content ? [{ type: 'text', text: m.content }] : [];
      for (const c of m.toolCalls) content.push({ type: 'tool_use', id: c.id, name: c.name, input: c.input });
      out.push({ role: 'assistant', content });
    } else if (m.role === 'user' && m.images?.length) {
      const content: Json[] = m.images.map((i) => ({
        type: 'image',
        source: { type: 'base64', media_type: i.mediaType, data: i.dataBase64 },
      }));
      content.push(...textBlocks(m.content));
      out.push({ role: 'user', content });
    } else if (m.role === 'user' && m.content.includes(ATTACHMENTS_END)) {
      out.push({ role: 'user', content: textBlocks(m.content) });
    } else out.push({ role: m.role, content: m.content });
  }
  return out;
}

/** The request body, with at most four cache marks: system, last tool, then the newest messages. */
export function anthropicBody(request: ChatRequest): Json {
  const messages = toAnthropicMessages(request.messages);
  // A limit the caller gives (a chat title's) replaces the usual ceiling.
  const body: Json = { model: request.model, messages, max_tokens: request.maxTokens ?? 4096, stream: true };
  let left = MAX_BREAKPOINTS;
  const system = request.messages.filter((m) => m.role === 'system').map((m) => m.content);
  if (system.length) {
    body.system = [{ type: 'text', text: system.join('\n\n'), cache_control: { ...EPHEMERAL } }];
    left--;
  }
  if (request.temperature !== undefined) body.temperature = request.temperature;
  if (request.tools?.length) {
    const tools: Json[] = request.tools.map((t) => ({ name: t.name, description: t.description, input_schema: t.inputSchema }));
    tools[tools.length - 1].cache_control = { ...EPHEMERAL };
    body.tools = tools;
    left--;
  }
  for (let i = messages.length - 1; i >= 0; i--) {
    const content = messages[i].content;
    if (!Array.isArray(content)) continue;
    for (let j = content.length - 1; j >= 0; j--) {
      const block = content[j] as Json;
      if (block.type !== 'text' || !block.cache_control) continue;
      if (left > 0) left--;
      else delete block.cache_control;
    }
  }
  return body;
}

export function createAnthropicClient(config: ProviderConfig): ChatClient {
  const base = stripSlashes(config.baseUrl);
  const headers: Record<string, string> = { 'anthropic-version': '2023-06-01', 'Content-Type': 'application/json' };
  if (config.apiKey) headers['x-api-key'] = config.apiKey;

  async function* chat(request: ChatRequest): AsyncGenerator<ChatChunk, void, undefined> {
    const res = await checkResponse(
      await httpFetch(`${base}/v1/messages`, {
        method: 'POST',
        headers,
        body: JSON.stringify(anthropicBody(request)),
        signal: request.signal,
      }),
      'chat',
    );
    const pending = new Map<number, { id: string; name: string; args: string }>();
    let input: number | undefined;
    let output: number | undefined;
    let cacheRead = 0;
    let stopReason: StopReason | undefined;
    const final = () => {
      const chunk: { done: true; usage?: Usage; stopReason?: StopReason } = { done: true };
      if (input !== undefined || output !== undefined) {
        chunk.usage = { inputTokens: input ?? 0, outputTokens: output ?? 0 };
        if (cacheRead > 0) chunk.usage.cacheReadTokens = cacheRead;
      }
      if (stopReason) chunk.stopReason = stopReason;
      return chunk;
    };
    for await (const payload of readEvents(res)) {
      const ev = parseObject(payload);
      if (!ev) continue;
      checkStreamError(ev);
      const index = typeof ev.index === 'number' ? ev.index : -1;
      const delta = (ev.delta && typeof ev.delta === 'object' ? ev.delta : {}) as Json;
      switch (ev.type) {
        case 'content_block_start': {
          const block = (ev.content_block ?? {}) as Json;
          if (block.type === 'tool_use')
            pending.set(index, { id: String(block.id ?? ''), name: String(block.name ?? ''), args: '' });
          break;
        }
        case 'content_block_delta':
          if (delta.type === 'text_delta' && typeof delta.text === 'string' && delta.text) yield { content: delta.text };
          else if (delta.type === 'input_json_delta' && typeof delta.partial_json === 'string') {
            const call = pending.get(index);
            if (call) call.args += delta.partial_json;
          }
          break;
        case 'content_block_stop': {
          const call = pending.get(index);
          if (call) {
            pending.delete(index);
            yield { toolCall: { id: call.id, name: call.name, input: parseArguments(call.args) } };
          }
          break;
        }
        case 'message_start': {
          const u = ((ev.message as Json | undefined)?.usage ?? ev.usage ?? {}) as Json;
          const n = (v: unknown) => (typeof v === 'number' ? v : 0);
          input = n(u.input_tokens) + n(u.cache_read_input_tokens) + n(u.cache_creation_input_tokens);
          cacheRead = n(u.cache_read_input_tokens);
          break;
        }
        case 'message_delta': {
          const u = (ev.usage ?? {}) as Json;
          if (typeof u.output_tokens === 'number') output = u.output_tokens;
          if (typeof delta.stop_reason === 'string') stopReason = anthropicStopReason(delta.stop_reason);
          break;
        }
        case 'message_stop':
          yield final();
          return;
      }
    }
    if (!stopReason) throw new StreamCutOff();
    yield final();
  }

  return {
    config,
    async listModels() {
      const res = await checkResponse(await listingFetch(`${base}/v1/models`, { headers }), 'listModels');
      const reply = parseObject(await res.text());
      const ids = ((Array.isArray(reply?.data) ? reply!.data : []) as Json[])
        .map((e) => e?.id)
        .filter((id): id is string => typeof id === 'string');
      return ids.sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
    },
    chat,
  };
}
