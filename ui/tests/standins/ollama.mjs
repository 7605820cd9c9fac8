// An Ollama-like server on loopback: model listing (`/api/tags`, `/api/show`, `/api/ps`),
// warm-up and `/api/chat` streaming newline-delimited JSON. Chat replies are given per
// test as a list of message objects; listing comes from a model table.

import { ndjson, startScripted } from './scripted.mjs';

/**
 * models: [{ name, size?, details?, capabilities?, show?: {parameters?, model_info?, capabilities?, details?},
 *            running?: number }]
 */
/** @param {Array<Record<string, any>>} models */
export async function startOllama(models = []) {
  const s = await startScripted();
  s.script('GET /api/tags', { json: { models: models.map(({ name, size, details, capabilities }) => ({ name, size, details, capabilities })) } });
  s.script('GET /api/ps', {
    json: { models: models.filter((m) => m.running).map((m) => ({ name: m.name, context_length: m.running })) },
  });
  s.script('POST /api/generate', { json: { done: true } });
  return {
    ...s,
    /**
     * The next chat streams these lines; the last line is `done` with the given reason and counts.
     * @param {object[]} messages
     * @param {Record<string, unknown>} [done]
     */
    reply(messages, done = { done_reason: 'stop', prompt_eval_count: 3, eval_count: 2 }) {
      const lines = messages.map((message) => ({ model: 'm', message: { role: 'assistant', content: '', ...message }, done: false }));
      s.script('POST /api/chat', { headers: { 'content-type': 'application/x-ndjson' }, pieces: ndjson(...lines, { done: true, ...done }) });
    },
    /** Answers `/api/show` from the model table (404 for unknown models). */
    serveShow() {
      // The scripted server answers by route only, so show replies are queued in listing order.
      const sorted = [...models].sort((a, b) => a.name.localeCompare(b.name));
      s.script('POST /api/show', ...sorted.map((m) => (m.show ? { json: m.show } : { status: 404, json: { error: 'not found' } })));
    },
  };
}
