import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { startScripted, sse, ndjson } from '../../../tests/standins/scripted.mjs';
import { startOllama } from '../../../tests/standins/ollama.mjs';
import { startAnthropic } from '../../../tests/standins/anthropic.mjs';
import { collect, nodeHttpCore } from '../../../tests/support/node-http-core';
import { anthropicBody } from './anthropic';
import { LOCAL_LOAD_FAILED, LOCAL_LOAD_KILLED, LOCAL_SERVER_STOPPED } from './openai';
import { clientForConnection, createChatClient } from './clients';
import { daemons } from './daemons';
import { checkStreamError, readUsage } from './stream';
import type { ChatChunk, ChatMessage, ProviderConfig } from './types';

type Server = Awaited<ReturnType<typeof startScripted>>;
const hi: ChatMessage[] = [{ role: 'user', content: 'hi' }];
const delta = (d: object, extra: object = {}) => ({ choices: [{ index: 0, delta: d, ...extra }], ...extra });
const openai = (s: Server, more: Partial<ProviderConfig> = {}) =>
  createChatClient({ id: 'c1', kind: 'openai_compat', baseUrl: `${s.url}/v1/`, apiKey: null, ...more });

describe('stream helpers', () => {
  it.each([
    [{ usage: { prompt_tokens: 5, completion_tokens: 2 } }, { inputTokens: 5, outputTokens: 2 }],
    [{ usage: { completion_tokens: 2 } }, { inputTokens: 0, outputTokens: 2 }],
    [{ timings: { cache_n: 4, prompt_n: 3, predicted_n: 9 } }, { inputTokens: 7, outputTokens: 9 }],
    [{ usage: null, timings: { prompt_n: 3 } }, null],
    [{}, null],
  ])('reads usage from %j', (obj, want) => expect(readUsage(obj)).toEqual(want));

  it.each([
    [{ error: 'boom' }, 'chat failed: boom'],
    [{ error: { message: 'bad key', code: 401 } }, 'chat failed: bad key'],
    [{ error: { code: 7 } }, 'chat failed: {"code":7}'],
    [{ type: 'error', detail: 'x' }, 'chat failed: {"type":"error","detail":"x"}'],
    [{ error: '' }, 'chat failed: stream error'],
  ])('stream error %j', (obj, message) => expect(() => checkStreamError(obj)).toThrow(message));

  it('builds a connection’s client with its vault key and its daemon address', async () => {
    const core = nodeHttpCore({ secrets_get: (a) => (a.store === 'provider-keys' && a.id === 'k' ? 'sk-vault' : null) });
    daemons.setDaemon('k', true);
    daemons.setForward('k', 'http://10.0.0.2:8080/v1', 'http://127.0.0.1:4444/v1');
    const keyed = await clientForConnection({ id: 'k', kind: 'openai_compat', base_url: 'http://10.0.0.2:8080/v1', requires_key: 1 });
    expect(keyed.config).toMatchObject({ apiKey: 'sk-vault', baseUrl: 'http://127.0.0.1:4444/v1', isKorvelithDaemon: true });
    const other = await clientForConnection({ id: 'k', kind: 'openai_compat', base_url: 'http://10.0.0.3/v1', requires_key: 0 });
    expect(other.config).toMatchObject({ apiKey: null, baseUrl: 'http://10.0.0.3/v1' });
    expect(core.calls.filter((c) => c.cmd === 'secrets_get')).toHaveLength(1);
    daemons.setDaemon('k', false);
    daemons.setForward('k', '', null);
  });

  it('refuses an unknown kind', () => {
    expect(() => createChatClient({ id: 'x', kind: 'gopher' as never, baseUrl: '', apiKey: null })).toThrow(
      'unknown provider kind: gopher',
    );
  });
});

describe('OpenAI-compatible client', () => {
  let s: Server;
  beforeAll(async () => {
    s = await startScripted();
  });
  afterAll(() => s.close());
  beforeEach(() => {
    nodeHttpCore();
    s.requests.length = 0;
  });

  it.each<[string, Array<string | Uint8Array>, ChatChunk[]]>([
    [
      'text, reasoning and a usage pair reported on every event',
      [
        ...sse(
          delta({ reasoning_content: 'hm' }, { usage: { prompt_tokens: 3, completion_tokens: 1 } }),
          delta({ reasoning: 'also' }, { usage: { prompt_tokens: 3, completion_tokens: 1 } }),
          'not json',
          delta({ content: 'Hel' }, { usage: { prompt_tokens: 3, completion_tokens: 1 } }),
          { choices: [{ delta: { content: 'lo' }, finish_reason: 'stop' }], usage: { prompt_tokens: 3, completion_tokens: 2 } },
          '[DONE]',
          delta({ content: 'after done' }),
        ),
      ],
      [
        { thinking: 'hm' },
        { usage: { inputTokens: 3, outputTokens: 1 } },
        { thinking: 'also' },
        { content: 'Hel' },
        { content: 'lo' },
        { usage: { inputTokens: 3, outputTokens: 2 } },
        { done: true, usage: { inputTokens: 3, outputTokens: 2 }, stopReason: 'end_turn' },
      ],
    ],
    [
      'tool calls interleaved by index, no [DONE]',
      sse(
        delta({ tool_calls: [{ index: 1, id: 'b', function: { name: 'two', arguments: '{"y"' } }] }),
        delta({ tool_calls: [{ index: 0, id: 'a', function: { name: 'one', arguments: '' } }] }),
        delta({ tool_calls: [{ index: 1, function: { arguments: ':2}' } }] }),
        delta({ tool_calls: [{ index: 0, function: { arguments: '{"x":1' } }] }),
        { choices: [{ delta: {}, finish_reason: 'tool_calls' }] },
      ),
      [
        { toolCall: { id: 'a', name: 'one', input: {} } },
        { toolCall: { id: 'b', name: 'two', input: { y: 2 } } },
        { done: true, stopReason: 'tool_use' },
      ],
    ],
    [
      'blank arguments and a call without an index',
      sse(delta({ tool_calls: [{ id: 'z', function: { name: 'ls', arguments: '   ' } }] }), '[DONE]'),
      [{ toolCall: { id: 'z', name: 'ls', input: {} } }, { done: true }],
    ],
    [
      'a character split across body pieces and llama.cpp timings',
      (() => {
        const bytes = new TextEncoder().encode(sse(delta({ content: 'héllo ✓' }, { timings: { prompt_n: 2, predicted_n: 1 } }))[0]);
        return [bytes.slice(0, 30), bytes.slice(30, 31), bytes.slice(31), 'data: {"choices":[{"delta":{},"finish_reason":"length"}]}'];
      })(),
      [
        { content: 'héllo ✓' },
        { usage: { inputTokens: 2, outputTokens: 1 } },
        { done: true, usage: { inputTokens: 2, outputTokens: 1 }, stopReason: 'max_tokens' },
      ],
    ],
  ])('%s', async (_name, pieces, want) => {
    s.script('POST /v1/chat/completions', { pieces });
    expect(await collect(openai(s).chat({ model: 'm', messages: hi }))).toEqual(want);
  });

  it('fails when the stream ends without [DONE] and without a finish reason', async () => {
    s.script('POST /v1/chat/completions', { pieces: sse(delta({ content: 'half an ans' })) });
    await expect(collect(openai(s).chat({ model: 'm', messages: hi }))).rejects.toMatchObject({ name: 'StreamCutOff' });
    s.script('POST /v1/chat/completions', { pieces: sse(delta({ content: 'half' })), drop: true });
    await expect(collect(openai(s).chat({ model: 'm', messages: hi }))).rejects.toThrow();
  });

  it('fails on an error object in the stream and on a failed reply', async () => {
    s.script('POST /v1/chat/completions', { pieces: sse(delta({ content: 'a' }), { error: { message: 'overloaded' } }) });
    await expect(collect(openai(s).chat({ model: 'm', messages: hi }))).rejects.toThrow('chat failed: overloaded');
    s.script('POST /v1/chat/completions', { status: 500, pieces: ['oops'] });
    await expect(collect(openai(s).chat({ model: 'm', messages: hi }))).rejects.toMatchObject({
      name: 'HttpError',
      status: 500,
      message: 'chat failed: 500 oops',
    });
  });

  it('sends the request again without the usage options after a 400', async () => {
    s.script(
      'POST /v1/chat/completions',
      { status: 400, pieces: ['unknown field stream_options'] },
      { pieces: sse(delta({ content: 'ok' }), '[DONE]') },
    );
    const chunks = await collect(
      openai(s, { apiKey: 'sk-1' }).chat({
        model: 'm',
        temperature: 0.2,
        messages: [
          { role: 'system', content: 'sys' },
          { role: 'user', content: 'look', images: [{ mediaType: 'image/png', dataBase64: 'AAA' }] },
          { role: 'assistant', content: '', toolCalls: [{ id: 't1', name: 'ls', input: { p: '/' } }] },
          { role: 'tool', content: 'a b', toolCallId: 't1' },
        ],
        tools: [{ name: 'ls', description: 'list', inputSchema: { type: 'object' } }],
      }),
    );
    expect(chunks).toEqual([{ content: 'ok' }, { done: true }]);
    const [first, second] = s.made('POST /v1/chat/completions');
    expect(first.body.stream_options).toEqual({ include_usage: true });
    expect(first.headers.authorization).toBe('Bearer sk-1');
    const { stream_options: _drop, ...rest } = first.body;
    expect(second.body).toEqual(rest);
    expect(second.body.messages).toEqual([
      { role: 'system', content: 'sys' },
      { role: 'user', content: [{ type: 'text', text: 'look' }, { type: 'image_url', image_url: { url: 'data:image/png;base64,AAA' } }] },
      { role: 'assistant', content: '', tool_calls: [{ id: 't1', type: 'function', function: { name: 'ls', arguments: '{"p":"/"}' } }] },
      { role: 'tool', content: 'a b', tool_call_id: 't1' },
    ]);
    expect(second.body.tools).toEqual([{ type: 'function', function: { name: 'ls', description: 'list', parameters: { type: 'object' } } }]);
    expect(second.body.temperature).toBe(0.2);
  });

  it('asks one of the program’s own daemons for the local context and attention settings', async () => {
    s.script('POST /v1/chat/completions', { pieces: sse('[DONE]') });
    await collect(openai(s, { isKorvelithDaemon: true }).chat({ model: 'm', messages: hi, nCtx: 8192, flashAttn: true, reasoningEffort: 'low' }));
    await collect(openai(s, { isKorvelithDaemon: true }).chat({ model: 'm', messages: hi }));
    const [withOptions, without] = s.made('POST /v1/chat/completions').map((r) => r.body);
    expect(withOptions.korvelith).toEqual({ n_ctx: 8192, flash_attn: 'on' });
    expect(withOptions.reasoning_effort).toBe('low');
    expect(without.korvelith).toBeUndefined();
  });

  it('cancels a stream midway with the abort signal', async () => {
    const core = nodeHttpCore();
    s.script('POST /v1/chat/completions', { pieces: sse(delta({ content: 'partial' })), hold: true });
    const abort = new AbortController();
    const seen: ChatChunk[] = [];
    const run = (async () => {
      for await (const c of openai(s).chat({ model: 'm', messages: hi, signal: abort.signal })) {
        seen.push(c);
        abort.abort();
      }
    })();
    await expect(run).rejects.toMatchObject({ name: 'AbortError', message: 'Request cancelled' });
    expect(seen).toEqual([{ content: 'partial' }]);
    expect(core.cancelled.length).toBeGreaterThan(0);
  });

  it('lists models with their context sizes and own facts, sorted, embeddings left out of names', async () => {
    s.script('GET /v1/models', {
      json: {
        data: [
          { id: 'zeta', context_length: 0, max_model_len: 4096 },
          { id: 'Alpha', meta: { n_ctx: 2048, n_ctx_train: 8192 } },
          { id: 'emb', korvelith: { is_embedding: true, supports_vision: false } },
          {
            id: 'beta',
            korvelith: {
              canonical_id: 'org/beta',
              supports_thinking: true,
              reasoning_effort_levels: ['high', 'bogus', 'low'],
              size_bytes: 10,
              arch: 'llama',
              supports_tools: 'yes',
              ready: false,
            },
          },
          { id: 42 },
        ],
      },
    });
    const client = openai(s);
    expect(await client.listModelsDetailed!()).toEqual([
      { id: 'Alpha', contextLength: 2048, contextTrain: 8192 },
      {
        id: 'beta',
        canonicalId: 'org/beta',
        thinking: true,
        ready: false,
        reasoningEffortLevels: ['low', 'high'],
        facts: { sizeBytes: 10, arch: 'llama', sizeLabel: undefined, organization: undefined, tools: undefined, embedding: undefined, audio: undefined },
      },
      expect.objectContaining({ id: 'emb', vision: false }),
      { id: 'zeta', contextLength: 4096 },
    ]);
    expect(await client.listModels()).toEqual(['Alpha', 'beta', 'zeta']);
    expect(client.serverSoftware!()).toBe('llamacpp');
  });
});

describe('capability detection and probing', () => {
  let s: Server;
  beforeAll(async () => {
    s = await startScripted();
  });
  afterAll(() => s.close());
  beforeEach(() => nodeHttpCore());

  it('reads a llama.cpp server template and shares one request between callers', async () => {
    s.script('GET /props', { json: { default_generation_settings: { n_ctx: 4096 }, chat_template: '{{ enable_thinking }} reasoning_effort', modalities: { vision: true } } });
    const client = openai(s);
    const [a, b] = await Promise.all([client.detectCapabilities!('m'), client.detectCapabilities!('m')]);
    expect(a).toEqual({ thinking: true, reasoningEffort: true, reasoningStrength: false, vision: true });
    expect(b).toEqual(a);
    expect(s.made('GET /props').map((r) => r.query)).toEqual(['', '?model=m']);

    // A llama.cpp server gets the thinking switch and the timings option.
    s.script('POST /v1/chat/completions', { pieces: sse('[DONE]') });
    await collect(client.chat({ model: 'm', messages: hi, enableThinking: false }));
    const body = s.made('POST /v1/chat/completions').at(-1)!.body;
    expect(body.chat_template_kwargs).toEqual({ enable_thinking: false });
    expect(body.timings_per_token).toBe(true);
  });

  it('probes a vLLM model under its parent through token counts', async () => {
    const v = await startScripted();
    try {
      v.script('GET /props', { status: 404, json: {} });
      v.script('GET /v1/models', { json: { data: [{ id: 'lora-1', owned_by: 'vllm', parent: 'base-model' }] } });
      // A=10, B=8 (thinking), levels low..xhigh = 11, 12, 12, null, unknown level refused,
      // image counted, plain 10, with a tool 30.
      const counts = [10, 8, 11, 12, 12, null, null, 15, 10, 30];
      v.script('POST /tokenize', ...counts.map((n) => (n === null ? { status: 400, json: { error: 'bad' } } : { json: { tokens: Array(n).fill(1) } })));
      const client = createChatClient({ id: 'v', kind: 'openai_compat', baseUrl: `${v.url}/v1`, apiKey: null });
      await client.listModels();
      expect(await client.detectCapabilities!('lora-1')).toEqual({
        thinking: true,
        reasoningEffort: true,
        reasoningEffortLevels: ['low', 'medium', 'high'],
        vision: true,
        tools: true,
      });
      const probes = v.made('POST /tokenize').map((r) => r.body);
      expect(new Set(probes.map((b) => b.model))).toEqual(new Set(['base-model']));
      expect(probes[0].chat_template_kwargs).toEqual({ enable_thinking: true });
      expect(probes[6].chat_template_kwargs).toEqual({ reasoning_effort: 'korvelith-probe' });
      expect(probes[9].tools[0].function.name).toBe('probe');
      expect(client.serverSoftware!()).toBe('vllm');

      // The probe found thinking, so a chat with this model sends the switch.
      v.script('POST /v1/chat/completions', { pieces: sse('[DONE]') });
      await collect(client.chat({ model: 'base-model', messages: hi, enableThinking: true, reasoningStrength: 'high' }));
      const body = v.made('POST /v1/chat/completions')[0].body;
      expect(body.chat_template_kwargs).toEqual({ enable_thinking: true });
      expect(body.timings_per_token).toBeUndefined();
    } finally {
      await v.close();
    }
  });
});

describe('local model client', () => {
  let s: Server;
  beforeAll(async () => {
    s = await startScripted();
  });
  afterAll(() => s.close());

  it('loads the model, sends the local options and ends a stalled stream with the stall text', async () => {
    const core = nodeHttpCore({ llama_load: () => ({ base_url: `${s.url}/v1/` }) });
    s.script('POST /v1/chat/completions', { pieces: sse(delta({ content: 'so' }), delta({ reasoning: 'not read' })), hold: true });
    const client = createChatClient({ id: 'l', kind: 'llama_cpp', baseUrl: '', apiKey: 'unused', modelPath: '/models' });
    const chunks = await collect(
      client.chat({ model: 'a/b.gguf', messages: hi, nCtx: 4096, maxTokens: 9, topK: 3, reasoningEffort: 'low', streamIdleTimeoutMs: 1000 }),
    );
    expect(chunks).toEqual([
      { content: 'so' },
      { content: '\n[llama-server stream stalled — no output for 1s; aborted]', done: true },
    ]);
    expect(core.calls.find((c) => c.cmd === 'llama_load')!.args).toEqual({ path: '/models/a/b.gguf', nCtx: 4096, flashAttn: null });
    const req = s.made('POST /v1/chat/completions')[0];
    expect(req.headers.authorization).toBeUndefined();
    expect(req.body).toMatchObject({ stream: true, return_progress: true, timings_per_token: true, max_tokens: 9, top_k: 3, reasoning_effort: 'low' });
    expect(core.cancelled.length).toBeGreaterThan(0);
  });

  it('caps an answer at the default length when the owner set none', async () => {
    nodeHttpCore({ llama_load: () => ({ base_url: `${s.url}/v1/` }) });
    s.script('POST /v1/chat/completions', { pieces: sse(delta({ content: 'ok' }), '[DONE]') });
    const client = createChatClient({ id: 'l', kind: 'llama_cpp', baseUrl: '', apiKey: null, modelPath: '/models' });
    await collect(client.chat({ model: 'a.gguf', messages: hi }));
    expect(s.made('POST /v1/chat/completions').at(-1)!.body.max_tokens).toBe(4096);
  });

  it('lists the trained context of each local model', async () => {
    nodeHttpCore({ llama_list_models: () => [{ name: 'a.gguf', n_ctx: 512 }, { name: 'b.gguf', n_ctx: null }] });
    const client = createChatClient({ id: 'l', kind: 'llama_cpp', baseUrl: '', apiKey: null, modelPath: '/models' });
    const rows = await client.listModelsDetailed!();
    expect(rows.map((r) => [r.id, r.contextTrain])).toEqual([
      ['a.gguf', 512],
      ['b.gguf', undefined],
    ]);
  });

  it('tells the owner in plain words when the local server breaks off or cannot open the model', async () => {
    nodeHttpCore({ llama_load: () => ({ base_url: `${s.url}/v1` }) });
    const client = createChatClient({ id: 'l', kind: 'llama_cpp', baseUrl: '', apiKey: null, modelPath: '/models' });
    for (const reply of [{ pieces: sse(delta({ content: 'so' })), drop: true }, { pieces: sse(delta({ content: 'so' })) }]) {
      s.script('POST /v1/chat/completions', reply);
      const seen: ChatChunk[] = [];
      await expect(
        (async () => {
          for await (const c of client.chat({ model: 'a.gguf', messages: hi })) seen.push(c);
        })(),
      ).rejects.toThrow(LOCAL_SERVER_STOPPED);
      expect(seen).toEqual([{ content: 'so' }]);
    }
    s.script('POST /v1/chat/completions', { status: 400, pieces: ['{"error":"context full"}'] });
    await expect(collect(client.chat({ model: 'a.gguf', messages: hi }))).rejects.toThrow('chat failed: 400');

    for (const [refusal, plain] of [
      ['llama-server exited with status 1 while loading the model. Last output: gguf_init_from_file: failed to read magic', LOCAL_LOAD_FAILED],
      ['get /props: The request to 127.0.0.1:40023 failed.', LOCAL_LOAD_FAILED],
      ['llama-server was killed by SIGKILL (on Linux, usually the kernel OOM killer) while loading the model', LOCAL_LOAD_KILLED],
    ]) {
      nodeHttpCore({
        llama_load: () => {
          throw refusal;
        },
      });
      const err = await collect(client.chat({ model: 'a.gguf', messages: hi })).catch((e) => e);
      expect(err.message).toBe(plain);
      expect(err.message).not.toMatch(/127\.0\.0\.1|gguf_/);
    }
  });

  it('counts tokens through the running server’s template, and gives null when another model runs', async () => {
    const core = nodeHttpCore({ llama_server_url: (a) => (a.path === '/models/a.gguf' ? `${s.url}/` : null) });
    s.script('POST /apply-template', { json: { prompt: '<s>hi' } });
    s.script('POST /tokenize', { json: { tokens: [1, 2, 3, 4] } });
    const client = createChatClient({ id: 'l', kind: 'llama_cpp', baseUrl: '', apiKey: null, modelPath: '/models' });
    expect(await client.countTokens!('a.gguf', hi, { enableThinking: false })).toBe(4);
    expect(s.made('POST /apply-template').at(-1)!.body).toEqual({
      messages: [{ role: 'user', content: 'hi' }],
      chat_template_kwargs: { enable_thinking: false },
    });
    expect(s.made('POST /tokenize').at(-1)!.body).toEqual({ content: '<s>hi' });
    expect(await client.countTokens!('b.gguf', hi)).toBeNull();
    s.script('POST /apply-template', { status: 500, json: {} });
    expect(await client.countTokens!('a.gguf', hi)).toBeNull();
    expect(core.calls.filter((c) => c.cmd === 'llama_server_url')).toHaveLength(3);
  });

  it('refuses a chat without a model folder and passes load refusals on', async () => {
    nodeHttpCore({
      llama_load: () => {
        throw 'This model is still downloading — wait for the download to finish before loading it.';
      },
    });
    const none = createChatClient({ id: 'l', kind: 'llama_cpp', baseUrl: '', apiKey: null });
    await expect(collect(none.chat({ model: 'x', messages: hi }))).rejects.toThrow('llama_cpp provider has no modelPath configured');
    expect(await none.listModels()).toEqual([]);
    const some = createChatClient({ id: 'l', kind: 'llama_cpp', baseUrl: '', apiKey: null, modelPath: '/m/' });
    await expect(collect(some.chat({ model: 'x', messages: hi }))).rejects.toBe(
      'This model is still downloading — wait for the download to finish before loading it.',
    );
  });
});

describe('Ollama client', () => {
  let o: Awaited<ReturnType<typeof startOllama>>;
  beforeAll(async () => {
    o = await startOllama([
      { name: 'qwen3:8b', size: 5, details: { family: 'qwen3', quantization_level: 'q4_K_M', format: 'gguf' }, show: { parameters: 'temperature 0.6\nnum_ctx 8192', model_info: { 'general.architecture': 'qwen3', 'qwen3.context_length': 40960 }, capabilities: ['completion', 'tools', 'thinking'] } },
      { name: 'llava', running: 2048, capabilities: ['vision', 'embedding'], details: { runner: 'mlx', quantization_level: '4BIT' }, show: { model_info: { 'clip.context_length': 77 } } },
      { name: 'gone' },
    ]);
    o.serveShow();
  });
  afterAll(() => o.close());
  beforeEach(() => nodeHttpCore());
  const ollama = () => createChatClient({ id: 'o', kind: 'ollama', baseUrl: o.url, apiKey: 'never-sent' });

  it('streams thinking, text and tool calls; tool calls make the stop reason tool_use', async () => {
    o.reply(
      [{ thinking: 'hmm' }, { content: 'Let me look' }, { tool_calls: [{ function: { name: 'ls', arguments: { p: '/' } } }, { id: 7, function: { name: 'cat', arguments: 'bad' } }] }],
      { done_reason: 'stop', prompt_eval_count: 12 },
    );
    const chunks = await collect(ollama().chat({ model: 'qwen3:8b', messages: hi, reasoningEffort: 'none', temperature: 0, maxTokens: 32 }));
    expect(chunks.slice(0, 2)).toEqual([{ thinking: 'hmm' }, { content: 'Let me look' }]);
    const first = chunks[2] as { toolCall: { id: string; name: string; input: object } };
    expect(first.toolCall.id).toMatch(/^ollama-tc-ls-\d+-[0-9a-z]{6}$/);
    expect(first.toolCall.input).toEqual({ p: '/' });
    expect(chunks[3]).toEqual({ toolCall: { id: '7', name: 'cat', input: {} } });
    expect(chunks[4]).toEqual({ done: true, stopReason: 'tool_use', usage: { inputTokens: 12, outputTokens: 0 } });
    const req = o.made('POST /api/chat').at(-1)!;
    expect(req.body).toMatchObject({ think: false, options: { temperature: 0, num_predict: 32 }, stream: true });
    expect(req.headers.authorization).toBeUndefined();
  });

  it('fails when the stream ends without done, and on an error line', async () => {
    o.script('POST /api/chat', { pieces: ndjson({ message: { content: 'a' } }, 'garbage') });
    await expect(collect(ollama().chat({ model: 'm', messages: hi, enableThinking: true }))).rejects.toMatchObject({
      name: 'StreamCutOff',
    });
    expect(o.made('POST /api/chat').at(-1)!.body.think).toBe(true);
    o.script('POST /api/chat', { pieces: ndjson({ error: 'model not found' }) });
    await expect(collect(ollama().chat({ model: 'm', messages: hi }))).rejects.toThrow('chat failed: model not found');
  });

  it('lists models with running, pinned and trained contexts and their facts', async () => {
    const list = await ollama().listModelsDetailed!();
    expect(list.map((m) => m.id)).toEqual(['gone', 'llava', 'qwen3:8b']);
    expect(list[0]).toEqual({ id: 'gone', facts: { sizeBytes: undefined, arch: undefined, sizeLabel: undefined, format: undefined, quant: undefined } });
    expect(list[1]).toMatchObject({ contextLength: 2048, contextTrain: 77, vision: true, facts: { format: 'mlx', quant: '4bit', embedding: true } });
    expect(list[2]).toMatchObject({ contextLength: 8192, contextTrain: 40960, thinking: true, reasoningEffort: true, vision: false, facts: { arch: 'qwen3', format: 'gguf', quant: 'Q4_K_M', tools: true } });
    expect(await ollama().listModels()).toEqual(['gone', 'qwen3:8b']);
    expect(await ollama().detectCapabilities!('qwen3:8b')).toEqual({ vision: false, thinking: true, reasoningEffort: true });
    expect(await ollama().detectCapabilities!('gone')).toBeNull();
    await ollama().warmModel!('qwen3:8b');
    expect(o.made('POST /api/generate').at(-1)!.body).toEqual({ model: 'qwen3:8b' });
  });
});

describe('Anthropic client', () => {
  let a: Awaited<ReturnType<typeof startAnthropic>>;
  beforeAll(async () => {
    a = await startAnthropic(['claude-b', 'claude-a']);
  });
  afterAll(() => a.close());
  beforeEach(() => nodeHttpCore());
  const client = () => createChatClient({ id: 'a', kind: 'anthropic', baseUrl: `${a.url}/`, apiKey: 'sk-ant' });

  it('streams text and tool calls with usage including cache reads', async () => {
    a.reply({
      text: ['Hi', ' there'],
      tools: [{ id: 'tu1', name: 'ls', json: ['{"p":', '"/"}'] }, { id: 'tu2', name: 'pwd', json: [] }],
      stopReason: 'tool_use',
      usage: { input_tokens: 5, cache_read_input_tokens: 100, cache_creation_input_tokens: 7, output_tokens: 9 },
    });
    expect(await collect(client().chat({ model: 'claude-a', messages: hi }))).toEqual([
      { content: 'Hi' },
      { content: ' there' },
      { toolCall: { id: 'tu1', name: 'ls', input: { p: '/' } } },
      { toolCall: { id: 'tu2', name: 'pwd', input: {} } },
      { done: true, stopReason: 'tool_use', usage: { inputTokens: 112, outputTokens: 9, cacheReadTokens: 100 } },
    ]);
    const req = a.made('POST /v1/messages').at(-1)!;
    expect(req.headers['x-api-key']).toBe('sk-ant');
    expect(req.headers['anthropic-version']).toBe('2023-06-01');
    expect(await client().listModels()).toEqual(['claude-a', 'claude-b']);
  });

  it('gives the final chunk when the stream ends without message_stop, and fails on an error event', async () => {
    a.reply({ text: ['x'], stopReason: 'pause_turn', usage: { input_tokens: 1, output_tokens: 1 }, stop: false });
    expect((await collect(client().chat({ model: 'm', messages: hi }))).at(-1)).toEqual({
      done: true,
      stopReason: 'other',
      usage: { inputTokens: 1, outputTokens: 1 },
    });
    a.script('POST /v1/messages', { pieces: sse({ type: 'message_start', message: { usage: { input_tokens: 1 } } }) });
    await expect(collect(client().chat({ model: 'm', messages: hi }))).rejects.toMatchObject({ name: 'StreamCutOff' });
    a.script('POST /v1/messages', { pieces: sse({ type: 'error', error: { type: 'overloaded_error', message: 'Overloaded' } }) });
    await expect(collect(client().chat({ model: 'm', messages: hi }))).rejects.toThrow('chat failed: Overloaded');
  });

  it('keeps cache marks on the system text, the last tool and the two newest attachment blocks', () => {
    const att = (n: number) => `<attached_files>\nfile ${n}\n</attached_files>\nquestion ${n}`;
    const body = anthropicBody({
      model: 'claude-a',
      messages: [
        { role: 'system', content: 'one' },
        { role: 'system', content: 'two' },
        { role: 'user', content: att(1) },
        { role: 'assistant', content: 'a1', toolCalls: [{ id: 't', name: 'ls', input: {} }] },
        { role: 'tool', content: 'r1', toolCallId: 't', isError: true },
        { role: 'tool', content: 'r2', toolCallId: 'u' },
        { role: 'user', content: att(2), images: [{ mediaType: 'image/png', dataBase64: 'AA' }] },
        { role: 'user', content: att(3) },
      ],
      tools: [
        { name: 'ls', description: 'd', inputSchema: {} },
        { name: 'cat', description: 'd', inputSchema: {} },
      ],
    });
    expect(body.system).toEqual([{ type: 'text', text: 'one\n\ntwo', cache_control: { type: 'ephemeral' } }]);
    expect((body.tools as object[]).map((t) => 'cache_control' in t)).toEqual([false, true]);
    const messages = body.messages as Array<{ role: string; content: Array<Record<string, unknown>> }>;
    expect(messages.map((m) => m.role)).toEqual(['user', 'assistant', 'user', 'user', 'user', 'user']);
    expect(messages[0].content).toEqual([{ type: 'text', text: '<attached_files>\nfile 1\n</attached_files>' }, { type: 'text', text: '\nquestion 1' }]);
    expect(messages[1].content).toEqual([{ type: 'text', text: 'a1' }, { type: 'tool_use', id: 't', name: 'ls', input: {} }]);
    expect(messages[2].content).toEqual([{ type: 'tool_result', tool_use_id: 't', content: 'r1', is_error: true }]);
    expect(messages[3].content).toEqual([{ type: 'tool_result', tool_use_id: 'u', content: 'r2' }]);
    expect(messages[4].content[0]).toEqual({ type: 'image', source: { type: 'base64', media_type: 'image/png', data: 'AA' } });
    expect(messages[4].content[1].cache_control).toEqual({ type: 'ephemeral' });
    expect(messages[5].content[0].cache_control).toEqual({ type: 'ephemeral' });
    expect(body).toMatchObject({ max_tokens: 4096, stream: true });
    expect(anthropicBody({ model: 'c', messages: [{ role: 'user', content: 'x' }], maxTokens: 32 }).max_tokens).toBe(32);
  });
});
