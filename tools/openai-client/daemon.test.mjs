// The daemon as the owner's other programs see it: the OpenAI client library against a
// running korvelithd. Its address and key come from the environment.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import OpenAI from 'openai';

const base = process.env.KORVELITHD_URL;
const key = process.env.KORVELITHD_KEY;
const client = new OpenAI({ baseURL: `${base}/v1`, apiKey: key, maxRetries: 0 });
const messages = [{ role: 'user', content: 'hi' }];

async function propsNCtx() {
  const res = await fetch(`${base}/props`, { headers: { Authorization: `Bearer ${key}` } });
  assert.equal(res.status, 200);
  return (await res.json()).default_generation_settings.n_ctx;
}

// First, while no model is loaded yet.
test('the daemon refusals arrive as the client library errors', async () => {
  const cases = [
    [{ model: 'nope', messages }, 404, 'model_not_found', "'nope'"],
    [{ model: 'dup', messages }, 404, 'model_ambiguous', 'a/dup, b/dup'],
    [{ model: 'dl', messages }, 400, 'model_not_ready', 'still downloading'],
    [{ model: 'emb', messages }, 400, 'not_a_chat_model', "'emb'"],
    [{ messages }, 400, 'model_required', 'no "model"'],
  ];
  const expectError = (status, code, text) => (err) => {
    assert.ok(err instanceof OpenAI.APIError, String(err));
    assert.equal(err.status, status);
    assert.equal(err.code, code);
    assert.ok(err.message.includes(text), err.message);
    return true;
  };
  for (const [body, status, code, text] of cases) {
    await assert.rejects(client.chat.completions.create(body), expectError(status, code, text));
  }
  await assert.rejects(client.post('/tokenize', { body: { content: 'x' } }), expectError(409, 'no_model_loaded', 'load'));
  const wrong = new OpenAI({ baseURL: `${base}/v1`, apiKey: 'wrong', maxRetries: 0 });
  await assert.rejects(wrong.chat.completions.create({ model: 'tiny', messages }), (err) => {
    assert.ok(err instanceof OpenAI.AuthenticationError, String(err));
    assert.equal(err.code, 'unauthorized');
    return true;
  });
});

test('a streamed chat runs to its end', async () => {
  const stream = await client.chat.completions.create({ model: 'org/chat/tiny', messages, max_tokens: 4, stream: true });
  let finish = null;
  let chunks = 0;
  for await (const chunk of stream) {
    chunks += 1;
    assert.equal(chunk.model, 'tiny', 'every chunk names the model by its id, never by its file');
    finish = chunk.choices[0]?.finish_reason ?? finish;
  }
  assert.ok(chunks > 0);
  assert.ok(finish, 'the last piece names why the answer ended');
});

test('chat, completion and embeddings, and the request options reach the launch', async () => {
  const chat = await client.chat.completions.create({ model: 'tiny', messages, max_tokens: 4, korvelith: { n_ctx: 256 } });
  assert.equal(chat.object, 'chat.completion');
  assert.equal(chat.model, 'tiny');
  assert.equal(typeof chat.choices[0].message.content, 'string');
  assert.equal(await propsNCtx(), 256);

  const completion = await client.completions.create(
    { model: 'tiny', prompt: 'ab', max_tokens: 3 },
    { headers: { 'x-korvelith-n-ctx': '512' } },
  );
  assert.equal(typeof completion.choices[0].text, 'string');
  assert.equal(completion.model, 'tiny');
  assert.equal(await propsNCtx(), 512);

  const embedding = await client.embeddings.create({ model: 'emb', input: 'hello' });
  assert.ok(embedding.data[0].embedding.length > 0);
});


// The pass-through to the loaded model's own routes answers with the id as well.
test('the model server\'s own completion routes name the model by its id', async () => {
  const post = (path, body) =>
    fetch(`${base}${path}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${key}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
  const plain = await post('/completion', { prompt: 'ab', n_predict: 2 });
  const answer = await plain.text();
  assert.equal(plain.status, 200, answer);
  assert.equal(JSON.parse(answer).model, 'tiny');

  const streamed = await post('/completion', { prompt: 'ab', n_predict: 2, stream: true });
  assert.equal(streamed.status, 200);
  const events = (await streamed.text()).split('\n').filter((l) => l.startsWith('data: {'));
  assert.ok(events.length > 0);
  const named = events.map((l) => JSON.parse(l.slice(6))).filter((e) => 'model' in e);
  assert.ok(named.length > 0, 'the last event names the model');
  for (const e of named) assert.equal(e.model, 'tiny', 'never the file');
});

// Last: the chat and embedding servers of the tests above still run.
test('models.list() gives the public ids with what the daemon knows of each', async () => {
  const rows = [];
  for await (const model of client.models.list()) rows.push(model);
  const byId = Object.fromEntries(rows.map((m) => [m.id, m]));
  assert.deepEqual(Object.keys(byId).sort(), ['a/dup', 'b/dup', 'big', 'dl', 'emb', 'reason', 'tiny']);
  for (const model of rows) {
    assert.equal(model.object, 'model');
    assert.equal(typeof model.korvelith.canonical_id, 'string');
    assert.equal(typeof model.korvelith.ready, 'boolean');
    assert.equal(typeof model.korvelith.loaded, 'boolean');
  }
  assert.equal(byId.tiny.korvelith.canonical_id, 'org/chat/tiny');
  assert.equal(byId.dl.korvelith.ready, false);
  assert.equal(byId.tiny.korvelith.loaded, true);
  assert.equal(byId.tiny.context_length, 512);  // the running server's, from the last request's header
  assert.equal(byId.emb.korvelith.loaded, true);
  assert.equal(byId['a/dup'].korvelith.loaded, false);
});
