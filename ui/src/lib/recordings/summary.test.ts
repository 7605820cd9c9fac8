// The summary writer with the real chat client of an OpenAI-compatible or a local connection against
// the scripted stand-in on loopback; the recording commands answer from the fake core.

import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { chatText, sse, startScripted } from '../../../tests/standins/scripted.mjs';
import { nodeHttpCore } from '../../../tests/support/node-http-core';
import { ModelCapabilities } from '../chat/capabilities';
import { clientForConnection } from '../chat/clients';
import { invoke, listen } from '../native';
import { notify } from '../shell/notify';
import type { Connection } from '../storage/connections';
import { RecordingsStore, type RecordingMeta, type RecordingStatus } from './store.svelte';
import { EMPTY_OUTPUT, EMPTY_TRANSCRIPT, NO_MODEL, SummaryWriter, firstCodePoints } from './summary.svelte';

type Server = Awaited<ReturnType<typeof startScripted>>;
const CHAT = 'POST /v1/chat/completions';
const PROMPT =
  'Summarize this meeting transcript as concise markdown.\nUse a one-line headline (no leading hash), then sections for Decisions, Action Items, Open Questions, and Notable Quotes. Use level-2 headings for each section. Omit any section with no content. Do not wrap the output in a code block.';

let s: Server;
beforeAll(async () => {
  s = await startScripted();
  // A llama.cpp server, so the client says how thinking is set.
  s.script('GET /props', { json: { default_generation_settings: { n_ctx: 8192 } } });
});
afterAll(() => s.close());
beforeEach(() => {
  s.requests.length = 0;
  s.script(CHAT, chatText('  Weekly sync\n\n## Decisions\n- ship it  \n'));
});

const rec = (status: RecordingStatus): RecordingMeta => ({
  id: 'r1',
  label: 'Standup',
  started_at_ms: 1_700_000_000_000,
  duration_ms: 1000,
  status,
  audio_path: '/r/r1/audio.wav',
});

/**
 * A writer over a store whose one recording `r1` has the transcript `texts` and the summary
 * `summary`; `local` makes the active connection a local model the core starts on this server.
 */
async function setup(
  texts: string[],
  { summary = '', model = 'scripted-model' as string | null, local = false, caps = new ModelCapabilities() } = {},
) {
  const state = { summary, written: [] as string[] };
  const core = nodeHttpCore({
    llama_load: () => ({ base_url: `${s.url}/v1` }),
    recording_list: () => [rec({ kind: 'transcribing', progress: 0.5 })],
    recording_get_transcript: () => ({ segments: texts.map((text, i) => ({ start_ms: i, end_ms: i + 1, text })) }),
    recording_get_summary: () => state.summary,
    recording_set_summary: (a) => {
      state.summary = a.markdown as string;
      state.written.push(state.summary);
      return { ...rec({ kind: 'done' }), summary_path: '/r/r1/summary.md' };
    },
  });
  const recordings = new RecordingsStore({ invoke, listen, onReturn: () => {}, focused: () => true, notify });
  await recordings.load();
  const connection: Connection = local
    ? { id: 'local', kind: 'llama_cpp', model_path: '/models' }
    : { id: 'scripted', kind: 'openai_compat', base_url: `${s.url}/v1`, requires_key: 0 };
  const writer = new SummaryWriter({
    recordings,
    active: () => ({ connection: model ? connection : null, model }),
    client: clientForConnection,
    loadOptions: (c, m) => caps.loadOptions(c, m),
  });
  return { core, recordings, writer, state };
}

describe('SummaryWriter', () => {
  it('asks the active model with the prompt, thinking off and the transcript, and stores the trimmed answer', async () => {
    const t = await setup([' First point. ', 'Second point.  ']);
    await t.writer.generate('r1');
    const [req] = s.made(CHAT);
    expect(req.body).toMatchObject({
      model: 'scripted-model',
      stream: true,
      chat_template_kwargs: { enable_thinking: false },
      messages: [
        { role: 'system', content: PROMPT },
        { role: 'user', content: 'First point. \nSecond point.' },
      ],
    });
    expect(t.state.written).toEqual(['Weekly sync\n\n## Decisions\n- ship it']);
    expect(t.recordings.summaries.r1).toBe('Weekly sync\n\n## Decisions\n- ship it');
    expect(t.recordings.headline('r1')).toBe('Weekly sync');
    expect((t.recordings.recordings[0] as { summary_path?: string }).summary_path).toBe('/r/r1/summary.md');
    expect(t.writer.isGenerating('r1')).toBe(false);
  });

  it.each<[string, { n_ctx?: number; flash_attn?: boolean } | null, Record<string, unknown>]>([
    ['the owner’s context size and flash attention', { n_ctx: 16_384, flash_attn: true }, { nCtx: 16_384, flashAttn: true }],
    ['the default context when the owner set none', null, { nCtx: 100_000, flashAttn: null }],
  ])('a local model is started with %s', async (_, overrides, load) => {
    const caps = new ModelCapabilities();
    if (overrides) caps.setLlamaOverrides('local', 'm.gguf', overrides);
    const t = await setup(['words'], { local: true, model: 'm.gguf', caps });
    await t.writer.generate('r1');
    expect(t.core.calls.filter((c) => c.cmd === 'llama_load').map((c) => c.args)).toEqual([{ path: '/models/m.gguf', ...load }]);
    expect(s.made(CHAT)).toHaveLength(1);
    expect(t.state.written).toEqual(['Weekly sync\n\n## Decisions\n- ship it']);
  });

  it.each<[string, string[], string]>([
    ['a 100,000-character transcript is sent as its first 80,000', ['a'.repeat(50_000), 'b'.repeat(49_999)], 'a'.repeat(50_000) + '\n' + 'b'.repeat(29_999)],
    ['a pair at the cut is kept whole', ['x'.repeat(79_999) + '😀😀'], 'x'.repeat(79_999) + '😀'],
    ['pairs count as one character each', ['😀'.repeat(80_001)], '😀'.repeat(80_000)],
  ])('%s', async (_, texts, sent) => {
    const t = await setup(texts);
    await t.writer.generate('r1');
    const user = (s.made(CHAT)[0].body as { messages: Array<{ content: string }> }).messages[1].content;
    expect(user.length).toBe(sent.length);
    expect(user === sent).toBe(true);
  });

  it('collects the streamed pieces until the server says it is done', async () => {
    s.script(CHAT, {
      pieces: sse(
        { choices: [{ delta: { content: '# Head' } }] },
        { choices: [{ delta: { reasoning_content: 'thinking aloud' } }] },
        { choices: [{ delta: { content: 'line\n\n## Action Items\n- mail' } }] },
        { choices: [{ delta: {}, finish_reason: 'stop' }] },
        '[DONE]',
        { choices: [{ delta: { content: ' after the end' } }] },
      ),
    });
    const t = await setup(['words']);
    await t.writer.generate('r1');
    expect(t.state.written).toEqual(['# Headline\n\n## Action Items\n- mail']);
  });

  it.each<[string, string[], { model?: string | null; reply?: object }, string, number]>([
    ['an answer of white space', ['words'], { reply: chatText(' \n\t ') }, EMPTY_OUTPUT, 1],
    ['no active model', ['words'], { model: null }, NO_MODEL, 0],
    ['an empty transcript', ['  ', '\n'], {}, EMPTY_TRANSCRIPT, 0],
    ['a failing server', ['words'], { reply: { status: 500, json: { error: { message: 'out of memory' } } } }, 'out of memory', 1],
  ])('%s fails with its text and writes nothing', async (_, texts, { model, reply }, message, requests) => {
    if (reply) s.script(CHAT, reply);
    const t = await setup(texts, { model: model === undefined ? 'scripted-model' : model });
    await expect(t.writer.generate('r1')).rejects.toThrow(message);
    expect(s.made(CHAT)).toHaveLength(requests);
    expect(t.state.written).toEqual([]);
    expect(t.writer.isGenerating('r1')).toBe(false);
  });

  it('a second generate while one runs does nothing', async () => {
    s.script(CHAT, { ...chatText('One summary'), gated: true });
    const t = await setup(['words']);
    const first = t.writer.generate('r1');
    await vi.waitFor(() => expect(s.waiting).toBe(1));
    expect(t.writer.isGenerating('r1')).toBe(true);
    await t.writer.generate('r1');
    expect(s.made(CHAT)).toHaveLength(1);
    s.release();
    await first;
    expect(t.state.written).toEqual(['One summary']);
    expect(t.writer.isGenerating('r1')).toBe(false);
  });

  it('a finished transcription gets a summary once, however often automatic summaries were started', async () => {
    const t = await setup(['words']);
    t.writer.startAuto();
    t.writer.startAuto();
    t.core.fire('recording:progress', { id: 'r1', status: { kind: 'done' } });
    await vi.waitFor(() => expect(t.state.written).toHaveLength(1));
    expect(s.made(CHAT)).toHaveLength(1);
    expect(t.writer.autoErrors).toEqual({});
  });

  it.each<[string, { summary?: string; model?: string | null }]>([
    ['a re-transcription of a recording with a summary writes none', { summary: '# Kept\n' }],
    ['without an active model nothing is asked', { model: null }],
  ])('%s', async (_, opts) => {
    const t = await setup(['words'], opts);
    // It resolves once it has decided.
    await t.writer.autoGenerate('r1');
    expect(t.recordings.summaries).toHaveProperty('r1');
    expect(t.core.calls.filter((c) => c.cmd === 'recording_get_transcript')).toEqual([]);
    expect(s.made(CHAT)).toHaveLength(0);
    expect(t.state.written).toEqual([]);
    expect(t.writer.autoErrors).toEqual({});
  });

  it('a failed automatic summary is logged and kept for the recording until the next try', async () => {
    s.script(CHAT, chatText('   '));
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    try {
      const t = await setup(['words']);
      t.writer.startAuto();
      t.core.fire('recording:progress', { id: 'r1', status: { kind: 'done' } });
      await vi.waitFor(() => expect(t.writer.autoErrors).toEqual({ r1: EMPTY_OUTPUT }));
      expect(warn).toHaveBeenCalledWith('[recordings] auto-summary of r1 failed:', EMPTY_OUTPUT);
      s.script(CHAT, chatText('Second try'));
      await t.writer.generate('r1');
      expect(t.writer.autoErrors).toEqual({});
      expect(t.state.written).toEqual(['Second try']);
    } finally {
      warn.mockRestore();
    }
  });

  it.each<[string, number, string]>([
    ['abc', 2, 'ab'],
    ['ab', 5, 'ab'],
    ['a😀b', 2, 'a😀'],
    ['😀', 0, ''],
    ['\ud83dx', 1, '\ud83d'],
  ])('firstCodePoints(%j, %i)', (text, n, want) => expect(firstCodePoints(text, n)).toBe(want));
});
