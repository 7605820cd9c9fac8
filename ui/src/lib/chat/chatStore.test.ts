import { beforeEach, describe, expect, it } from 'vitest';
import { sse } from '../../../tests/standins/scripted.mjs';
import { useScriptedDisk, type Scripted } from '../../../tests/support/scripted-disk';
import { chatFiles } from '../storage/chatFiles';
import { type DiskCore } from '../storage/testing/diskCore';
import { ModelCapabilities } from './capabilities';
import {
  ChatStore,
  cleanTitle,
  DRAFT_ID,
  NO_MODEL,
  type ChatEnvironment,
  type Connection,
  type PendingShellApproval,
  type ToolOutcome,
} from './chatStore.svelte';
import { chatSurface } from '../voice/surface';
import { chatFilesOnDisk as files } from './files';
import { clientForConnection } from './clients';
import type { ChatRequest, ToolCall } from './types';

const text = (...pieces: string[]) => ({
  pieces: sse(
    ...pieces.map((p) => ({ choices: [{ delta: { content: p } }] })),
    { choices: [{ delta: {}, finish_reason: 'stop' }], usage: { prompt_tokens: 11, completion_tokens: 4 } },
    '[DONE]',
  ),
});
const tools = (calls: Array<{ id: string; name: string; args?: string }>, finish = 'tool_calls') => ({
  pieces: sse(
    ...calls.map((c, index) => ({ choices: [{ delta: { tool_calls: [{ index, id: c.id, function: { name: c.name, arguments: c.args ?? '{}' } }] } }] })),
    { choices: [{ delta: {}, finish_reason: finish }] },
    '[DONE]',
  ),
});

describe('chat turns', () => {
  let s: Scripted;
  let d: DiskCore;
  let store: ChatStore;
  let caps: ModelCapabilities;
  let connection: Connection | null;
  let ran: ToolCall[];
  let toolResult: (call: ToolCall) => ToolOutcome;
  let maxIter: number;
  const chatRequests = () => s.made('POST /v1/chat/completions');
  const stored = async (id: string) => (await chatFiles.getChat(id))!;
  const roles = async (id: string) => (await stored(id)).messages.map((m) => `${m.role}:${m.content}`);

  useScriptedDisk({ server: (x) => (s = x), disk: (x) => (d = x) });
  beforeEach(() => {
    caps = new ModelCapabilities();
    connection = { id: 'c', kind: 'openai_compat', base_url: `${s.url}/v1`, system_prompt: '  Be brief.  ' };
    ran = [];
    toolResult = (c) => ({ content: `ran ${c.name}` });
    maxIter = 8;
    const env: ChatEnvironment = {
      files,
      capabilities: caps,
      active: () => ({ connection, model: 'm', workspaceId: null }),
      maxToolIterations: () => maxIter,
      tools: () => [{ name: 'ls', description: 'list', inputSchema: { type: 'object' } }],
      runTool: async (call) => {
        ran.push(call);
        return toolResult(call);
      },
    };
    store = new ChatStore(env);
  });

  it('streams an answer into a new chat, stores both messages and names the chat', async () => {
    s.script('POST /v1/chat/completions', text('Hel', 'lo'), text('"Greeting the model."'));
    const pieces: string[] = [];
    await store.send('Hi there', [], { onAssistantContent: (p) => pieces.push(p) });
    expect(pieces).toEqual(['Hel', 'lo']);
    const id = store.activeId!;
    expect(id).not.toBe(DRAFT_ID);
    expect(await roles(id)).toEqual(['user:Hi there', 'assistant:Hello']);
    expect((await stored(id)).messages[1]).toMatchObject({ input_tokens: 11, output_tokens: 4 });
    expect((await stored(id)).title).toBe('Greeting the model');
    const slot = store.convs[id];
    expect(slot.messages.map((m) => [m.role, m.content, !!m.pending])).toEqual([
      ['user', 'Hi there', false],
      ['assistant', 'Hello', false],
    ]);
    expect(slot.streaming).toBe(false);
    const [turn, title] = chatRequests();
    expect(turn.body.messages).toEqual([
      { role: 'system', content: 'Be brief.' },
      { role: 'user', content: 'Hi there' },
    ]);
    expect(turn.body.tools).toHaveLength(1);
    expect(title.body.messages[1].content).toBe('User: Hi there\n\nAssistant: Hello');
    expect(title.body.tools).toBeUndefined();

    // A second message in the same chat is not named again.
    s.script('POST /v1/chat/completions', text('Again'));
    await store.send('More');
    expect(chatRequests()).toHaveLength(3);
    expect((await roles(id)).slice(2)).toEqual(['user:More', 'assistant:Again']);
  });

  it('an edited message replaces itself and everything after it; an edit of another chat sends nothing', async () => {
    s.script('POST /v1/chat/completions', text('One'), text('"Questions"'), text('Two'));
    await store.send('first question');
    const id = store.activeId!;
    await store.send('second question');
    const first = store.convs[id].messages.find((m) => m.role === 'user')!;
    await store.startEdit(first.id);
    expect(store.editing).toMatchObject({ conversationId: id, messageId: first.id, text: 'first question', images: [] });
    s.script('POST /v1/chat/completions', text('Better'));
    await store.submitEdit('first, better');
    expect(store.editing).toBeNull();
    expect(await roles(id)).toEqual(['user:first, better', 'assistant:Better']);
    expect(store.convs[id].messages.map((m) => m.content)).toEqual(['first, better', 'Better']);

    // Leaving the chat ends its edit; a late submit sends nothing.
    await store.startEdit(store.convs[id].messages[0].id);
    store.openDraft();
    expect(store.editing).toBeNull();
    const before = chatRequests().length;
    await store.submitEdit('elsewhere');
    expect(store.editing).toBeNull();
    expect(chatRequests()).toHaveLength(before);
    expect(await roles(id)).toEqual(['user:first, better', 'assistant:Better']);
  });

  it.each([
    ['attachments are being read', (slot: ChatStore['convs'][string]) => (slot.preparing = { message: 'Reading…' })],
    ['a fit card waits for the owner', (slot: ChatStore['convs'][string]) => (slot.pendingFork = { userText: 'x' } as never)],
    ['no model is chosen', () => (connection = null)],
  ])('an edit submitted while %s leaves the chat and the edit as they were', async (_name, hold) => {
    s.script('POST /v1/chat/completions', text('One'), text('"Questions"'), text('Two'));
    await store.send('first question');
    const id = store.activeId!;
    await store.send('second question');
    const before = await roles(id);
    const first = store.convs[id].messages.find((m) => m.role === 'user')!;
    await store.startEdit(first.id);
    hold(store.convs[id]);
    const requests = chatRequests().length;
    await store.submitEdit('first, better');
    expect(await roles(id)).toEqual(before);
    expect(store.convs[id].messages.map((m) => m.content)).toEqual(['first question', 'One', 'second question', 'Two']);
    expect(store.editing).toMatchObject({ conversationId: id, messageId: first.id });
    expect(chatRequests()).toHaveLength(requests);
  });

  it('without a model shows the setup bubble; a busy slot ignores a second send', async () => {
    store.openDraft();
    connection = null;
    await store.send('hi');
    expect(store.convs[DRAFT_ID].messages).toEqual([expect.objectContaining({ content: NO_MODEL, error: true })]);
    expect(await chatFiles.listChats()).toEqual([]);

    connection = { id: 'c', kind: 'openai_compat', base_url: `${s.url}/v1` };
    s.script('POST /v1/chat/completions', { ...text('slow'), hold: true });
    const first = store.send('one');
    await new Promise<void>((r) => setTimeout(r, 0));
    await store.send('two');
    store.cancel();
    await first;
    expect(await roles((await chatFiles.listChats())[0].id)).toEqual(['user:one']);
  });

  it('cancelling mid-answer keeps the streamed text shown but stores nothing for the round', async () => {
    s.script('POST /v1/chat/completions', { pieces: sse({ choices: [{ delta: { content: 'partial answer' } }] }), hold: true });
    await store.send('go', [], { onAssistantContent: () => store.cancel() });
    const id = store.activeId!;
    expect(await roles(id)).toEqual(['user:go']);
    const last = store.convs[id].messages.at(-1)!;
    expect(last).toMatchObject({ content: 'partial answer', pending: false, error: false });
    expect(last.cut_off).toBeUndefined();
    expect(last.id).toMatch(/^pending-/);
  });

  it('an answer whose stream breaks off is kept on screen as cut off, never as truncated', async () => {
    for (const reply of [
      { pieces: sse({ choices: [{ delta: { content: 'half an' } }] }), drop: true },
      { pieces: sse({ choices: [{ delta: { content: 'half an' } }] }) },
    ]) {
      store.openDraft();
      s.script('POST /v1/chat/completions', reply);
      await store.send('go');
      const id = store.activeId!;
      const last = store.convs[id].messages.at(-1)!;
      expect(last).toMatchObject({ content: 'half an', pending: false, error: false });
      expect(last.cut_off).toBeTruthy();
      expect(last.was_truncated).toBeUndefined();
      // The part is not stored: the chat file holds the question alone.
      expect(await roles(id)).toEqual(['user:go']);
      expect(store.convs[id].streaming).toBe(false);
    }
  });

  it('names the chat after the turn has let go of the slot, with a short limit, and Stop ends the naming', async () => {
    const holding = { pieces: sse({ choices: [{ delta: { content: 'A title that goes on' } }] }), hold: true };
    s.script('POST /v1/chat/completions', text('Answer'), holding);
    const asked: ChatRequest[] = [];
    store = new ChatStore({
      files,
      capabilities: caps,
      active: () => ({ connection, model: 'm', workspaceId: null }),
      client: async (c) => {
        const real = await clientForConnection(c);
        return { ...real, chat: (r) => (asked.push(r), real.chat(r)) };
      },
    });
    const turn = store.send('Name me');
    await expect.poll(() => chatRequests().length).toBe(2);
    const id = store.activeId!;
    // The composer is free while the title is still being written.
    expect([store.convs[id].streaming, store.convs[id].abortController, store.isBusy]).toEqual([false, null, false]);
    expect([asked[0].maxTokens, asked[1].maxTokens, asked[1].signal?.aborted]).toEqual([undefined, 32, false]);
    store.cancel();
    await turn;
    expect((await stored(id)).title).toBeNull();
    expect(await roles(id)).toEqual(['user:Name me', 'assistant:Answer']);
  });

  it('a spoken turn ends with its reply, not once the chat has been named', async () => {
    const holding = { pieces: sse({ choices: [{ delta: { content: 'A title that goes on' } }] }), hold: true };
    s.script('POST /v1/chat/completions', text('Answer'), holding);
    const voice = chatSurface(store);
    let ended = false;
    const turn = voice.send('Name me', { onContent() {}, onThinking() {} }).then(() => (ended = true));
    await expect.poll(() => chatRequests().length).toBe(2);
    await expect.poll(() => ended).toBe(true);
    expect([voice.busy(), voice.latestReply()?.content]).toEqual([false, 'Answer']);
    store.cancel();
    await turn;
  });

  it('cancel then resend at once: one turn streams at a time and Stop works on the second', async () => {
    const held = (piece: string) => ({ pieces: sse({ choices: [{ delta: { content: piece } }] }), hold: true });
    s.script('POST /v1/chat/completions', text('first'));
    await store.send('start');
    const id = store.activeId!;
    s.script('POST /v1/chat/completions', held('one…'), held('two…'));
    const first = store.send('one');
    await expect.poll(() => store.convs[id].messages.at(-1)?.content).toBe('one…');
    store.cancel();
    const second = store.send('two');
    await first;
    // The first turn ended after the second began: the second still holds the slot.
    await expect.poll(() => store.convs[id].messages.at(-1)?.content).toBe('two…');
    const slot = store.convs[id];
    expect([slot.streaming, slot.abortController !== null, slot.placeholderId !== null]).toEqual([true, true, true]);
    expect(slot.messages.filter((m) => m.pending).map((m) => m.content)).toEqual(['two…']);
    store.cancel();
    await second;
    expect([slot.streaming, slot.abortController, slot.placeholderId]).toEqual([false, null, null]);
    expect(slot.messages.filter((m) => m.pending)).toEqual([]);
    expect(await roles(id)).toEqual(['user:start', 'assistant:first', 'user:one', 'user:two']);
  });

  it('Stop keeps the meter at what the stopped request was counted at', async () => {
    const usage = { choices: [], usage: { prompt_tokens: 900, completion_tokens: 5 } };
    s.script('POST /v1/chat/completions', { pieces: sse(usage, { choices: [{ delta: { content: 'partial answer' } }] }), hold: true });
    await store.send('go', [], { onAssistantContent: () => store.cancel() });
    expect(store.contextUsed).toBe(905);
  });

  it.each([
    [
      'a local server refusing a long prompt',
      { error: { code: 400, message: 'the request exceeds the available context size, try increasing it', type: 'exceed_context_size_error', n_prompt_tokens: 1200, n_ctx: 512 } },
      "This chat no longer fits the model's context of 512 tokens.",
    ],
    [
      'a hosted server naming the window in words only',
      { error: { message: "This model's maximum context length is 8192 tokens.", type: 'invalid_request_error', code: 'context_length_exceeded' } },
      "This chat no longer fits the model's context of {limit} tokens.",
    ],
    ['any other refusal by its message', { error: { code: 400, message: 'unknown model m' } }, 'chat failed: 400 unknown model m'],
  ])('%s is told in words', async (_name, json, want) => {
    s.script('POST /v1/chat/completions', { status: 400, json });
    await store.send('hello');
    const last = store.convs[store.activeId!].messages.at(-1)!;
    expect(last).toMatchObject({ content: want.replace('{limit}', String(store.contextLimit)), error: true });
  });

  it('an empty answer becomes an error bubble', async () => {
    s.script('POST /v1/chat/completions', { pieces: sse('[DONE]') });
    await store.send('hello?');
    const last = store.convs[store.activeId!].messages.at(-1)!;
    expect(last).toMatchObject({ content: 'Empty response', error: true, pending: false });
  });

  it('runs tool rounds and stops at the round cap without another request', async () => {
    maxIter = 1;
    s.script('POST /v1/chat/completions', tools([{ id: 't1', name: 'ls', args: '{"p":"/"}' }]));
    await store.send('list it');
    const id = store.activeId!;
    expect(ran).toEqual([{ id: 't1', name: 'ls', input: { p: '/' } }]);
    expect(await roles(id)).toEqual(['user:list it', 'assistant:', 'tool:ran ls', 'assistant:Stopped after 1 tool iterations.']);
    expect(chatRequests()).toHaveLength(1);
    expect((await stored(id)).messages[1].tool_calls).toEqual([{ id: 't1', name: 'ls', input: { p: '/' } }]);
  });

  it('feeds tool results back; tool calls under end_turn are not run', async () => {
    s.script('POST /v1/chat/completions', tools([{ id: 't1', name: 'ls' }]), text('Done'), text('Listing'));
    await store.send('list');
    const second = chatRequests()[1].body.messages;
    expect(second.slice(-2)).toEqual([
      { role: 'assistant', content: '', tool_calls: [{ id: 't1', type: 'function', function: { name: 'ls', arguments: '{}' } }] },
      { role: 'tool', content: 'ran ls', tool_call_id: 't1' },
    ]);
    expect(await roles(store.activeId!)).toEqual(['user:list', 'assistant:', 'tool:ran ls', 'assistant:Done']);

    ran = [];
    store.openDraft();
    s.script('POST /v1/chat/completions', tools([{ id: 'x', name: 'ls' }], 'stop'));
    await store.send('again');
    expect(ran).toEqual([]);
  });

  it('replaces a result that overflows the context allowance, except for folder reads', async () => {
    caps.recordModelContexts('c', [{ id: 'm', contextLength: 8000 }]);
    // floor(8000 × 0.7) − 4,596 = 1,004 tokens, so 4,016 characters.
    toolResult = (c) => ({ content: 'x'.repeat(c.name === 'list_folder' ? 3000 : 2000) });
    s.script(
      'POST /v1/chat/completions',
      tools([
        { id: 'a', name: 'list_folder' },
        { id: 'b', name: 'ls' },
        { id: 'c', name: 'list_folder' },
      ]),
      text('ok'),
    );
    await store.send('read');
    const results = (await stored(store.activeId!)).messages.filter((m) => m.role === 'tool');
    expect(results.map((m) => [m.content.length, !!m.is_error])).toEqual([
      [3000, false],
      ['[tool result budget exhausted: context window nearly full]'.length, true],
      [3000, false],
    ]);
  });

  it('switching thinking off opens a draft, keeps the default and sends effort none', async () => {
    const saved: object[] = [];
    store = new ChatStore({
      files,
      capabilities: caps,
      active: () => ({ connection, model: 'm', workspaceId: null }),
      setReasoningDefault: (c) => void saved.push(c),
    });
    caps.recordProbedCapabilities('c', 'm', { thinking: true, reasoningEffort: true, vision: false });
    caps.setLlamaOverrides('c', 'm', { temperature: 0.3 });
    store.setThinkingEnabled(false);
    expect(store.activeId).toBe(DRAFT_ID);
    expect(store.thinkingEnabled).toBe(false);
    expect(saved).toEqual([{ thinkingDefault: false }]);
    s.script('POST /v1/chat/completions', text('fine'));
    await store.send('quick');
    expect(chatRequests()[0].body).toMatchObject({ reasoning_effort: 'none', temperature: 0.3 });
  });

  it('waits for a running workflow before asking the model; a cancel meanwhile ends quietly', async () => {
    let finish!: () => void;
    const finished = new Promise<void>((r) => (finish = r));
    let running: { name: string | null; finished: Promise<void> } | null = { name: 'Morning digest', finished };
    store = new ChatStore({ files, capabilities: caps, active: () => ({ connection, model: 'm', workspaceId: null }), runningWorkflow: () => running });
    s.script('POST /v1/chat/completions', text('after'));
    const turn = store.send('hi');
    await expect.poll(() => store.convs[store.activeId!]?.preparing?.message).toBe('Waiting for “Morning digest” to finish…');
    expect(chatRequests()).toHaveLength(0);
    finish();
    await turn;
    expect(await roles(store.activeId!)).toEqual(['user:hi', 'assistant:after']);

    running = { name: null, finished: new Promise<void>(() => {}) };
    const second = store.send('again');
    await expect.poll(() => store.convs[store.activeId!]?.preparing?.message).toBe('Waiting for a scheduled workflow to finish…');
    store.cancel();
    await second;
    const id = store.activeId!;
    expect(await roles(id)).toEqual(['user:hi', 'assistant:after', 'user:again']);
    expect(store.convs[id].messages.map((m) => m.role)).toEqual(['user', 'assistant', 'user']);
    expect(store.convs[id].preparing).toBeNull();
  });

  it('resumes a turn left with unanswered tool calls; the shell command waits for a fresh approval', async () => {
    const shell: Array<Record<string, unknown>> = [];
    store = new ChatStore({
      files,
      capabilities: caps,
      active: () => ({ connection, model: 'm', workspaceId: null }),
      toolEnv: () => ({ folderRoots: ['/w'] }),
      runTool: async (call) => (ran.push(call), toolResult(call)),
      invoke: (async (cmd: string, args: Record<string, unknown>) => {
        shell.push({ cmd, ...args });
        return { stdout: 'a\n', stderr: '', exit_code: 0, timed_out: false, truncated_stdout: false, truncated_stderr: false, duration_ms: 3 };
      }) as ChatEnvironment['invoke'],
    });
    const { id } = await files.createChat({ workspaceId: null, title: 'named', providerId: 'c', model: 'm', folderId: null });
    await files.appendMessage({ conversationId: id, role: 'user', content: 'do it' });
    await files.appendMessage({
      conversationId: id,
      role: 'assistant',
      content: '',
      toolCalls: [
        { id: 'b1', name: 'bash_exec', input: { command: 'ls' } },
        { id: 'r1', name: 'read_file', input: {} },
      ],
    });
    s.script('POST /v1/chat/completions', text('Resumed'));
    const opened = store.open(id);
    await expect.poll(() => (store.convs[id]?.pendingApproval as PendingShellApproval | null)?.command).toBe('ls');
    expect(shell).toEqual([]);
    store.approveTool({ approved: true, command: '', cwd: '', timeoutMs: 30_000 });
    await opened;
    expect([ran, shell]).toEqual([[], [{ cmd: 'bash_exec', command: 'ls', cwd: '/w', timeoutMs: 30_000, runId: expect.stringMatching(/^[0-9a-f]{32}$/) }]]);
    expect(await roles(id)).toEqual([
      'user:do it',
      'assistant:',
      'tool:$ ls\n  (cwd: /w, 3ms)\n[exit 0]\n--- stdout ---\na\n',
      'tool:[read_file call interrupted by app close]',
      'assistant:Resumed',
    ]);
    expect(store.convs[id].streaming).toBe(false);
  });
});

describe('chat titles', () => {
  it.each([
    ['"Planning a Trip."', 'Planning a Trip'],
    ['\n\n  “Quoted”  \nsecond line', 'Quoted'],
    ["'Single'", 'Single'],
    ['Done?!', 'Done'],
    ['Trailing colon:;', 'Trailing colon'],
    ['   ', ''],
    ['a'.repeat(79) + '😀tail', 'a'.repeat(79)],
  ])('%j → %j', (raw, want) => expect(cleanTitle(raw)).toBe(want));
});
