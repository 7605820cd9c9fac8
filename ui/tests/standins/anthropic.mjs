// An Anthropic-like messages server on loopback: `/v1/models` and `/v1/messages` streaming
// server-sent events built from a short description of the answer.

import { sse, startScripted } from './scripted.mjs';

/** @param {string[]} modelIds */
export async function startAnthropic(modelIds = []) {
  const s = await startScripted();
  s.script('GET /v1/models', { json: { data: modelIds.map((id) => ({ id, type: 'model' })) } });
  return {
    ...s,
    /**
     * The next answer: text pieces, then tool calls (each its input JSON in pieces), then the
     * stop reason and usage. `stop: false` leaves out `message_stop`.
     * @param {{ text?: string[], tools?: Array<{id: string, name: string, json: string[]}>, stopReason?: string,
     *           usage?: { input_tokens: number, output_tokens: number, cache_read_input_tokens?: number,
     *                     cache_creation_input_tokens?: number }, stop?: boolean }} [answer]
     */
    reply({ text = [], tools = [], stopReason = 'end_turn', usage = { input_tokens: 10, output_tokens: 5 }, stop = true } = {}) {
      const events = [
        { type: 'message_start', message: { id: 'msg_1', role: 'assistant', usage: { input_tokens: usage.input_tokens, cache_read_input_tokens: usage.cache_read_input_tokens ?? 0, cache_creation_input_tokens: usage.cache_creation_input_tokens ?? 0, output_tokens: 1 } } },
      ];
      let index = 0;
      if (text.length) {
        events.push({ type: 'content_block_start', index, content_block: { type: 'text', text: '' } });
        for (const t of text) events.push({ type: 'content_block_delta', index, delta: { type: 'text_delta', text: t } });
        events.push({ type: 'content_block_stop', index });
        index++;
      }
      for (const tool of tools) {
        events.push({ type: 'content_block_start', index, content_block: { type: 'tool_use', id: tool.id, name: tool.name, input: {} } });
        for (const p of tool.json) events.push({ type: 'content_block_delta', index, delta: { type: 'input_json_delta', partial_json: p } });
        events.push({ type: 'content_block_stop', index });
        index++;
      }
      events.push({ type: 'message_delta', delta: { stop_reason: stopReason }, usage: { output_tokens: usage.output_tokens } });
      if (stop) events.push({ type: 'message_stop' });
      s.script('POST /v1/messages', { pieces: events.map((e) => `event: ${e.type}\n${sse(e)[0]}`) });
    },
  };
}
