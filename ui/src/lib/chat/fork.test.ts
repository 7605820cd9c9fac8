// Content over the budget through the real engine, the real chat and summary files and the
// scripted OpenAI-compatible server: the fork, each of its choices, the summary cache.

import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, expect, it } from 'vitest';
import { sse, startScripted } from '../../../tests/standins/scripted.mjs';
import { withNodeHttp } from '../../../tests/support/node-http-core';
import type { Attachment } from '../sources/refs';
import { chatFiles } from '../storage/chatFiles';
import { diskCore, type DiskCore } from '../storage/testing/diskCore';
import type { ReadDeps } from './attachments';
import { ModelCapabilities } from './capabilities';
import { ChatStore, type ChatEnvironment, type PendingFork } from './chatStore.svelte';
import { WorkflowStore } from '../workflows/store.svelte';
import { chatFilesOnDisk as files } from './files';

type Server = Awaited<ReturnType<typeof startScripted>>;
const reply = (content: string, gated = false) => ({
  pieces: sse({ choices: [{ delta: { content } }] }, { choices: [{ delta: {}, finish_reason: 'stop' }] }, '[DONE]'),
  gated,
});

let s: Server;
let d: DiskCore;
let store: ChatStore;
let env: ChatEnvironment;
let attached: Attachment[];
let root: string;
let workspaceId: string;

const summaryRequests = () =>
  s.made('POST /v1/chat/completions').filter((r) => String(r.body.messages[0].content).startsWith('You produce concise'));
const turnRequests = () =>
  s.made('POST /v1/chat/completions').filter((r) => !/^(You produce concise|Generate a concise title)/.test(String(r.body.messages[0].content)));
const fork = () => store.convs[store.activeId!].pendingFork as PendingFork;

beforeAll(async () => {
  s = await startScripted();
});
afterAll(() => s.close());
afterEach(() => {
  s.release();
  d.cleanup();
});
beforeEach(async () => {
  d = diskCore();
  withNodeHttp(d.core);
  s.requests.length = 0;
  root = join(d.home, 'project');
  mkdirSync(root, { recursive: true });
  // Twenty files of 100 tokens each: 2,000 tokens against a budget of 1,138.
  for (let i = 0; i < 20; i++) writeFileSync(join(root, `f${String(i).padStart(2, '0')}.txt`), `${i}`.padEnd(400, '.'));
  attached = [{ kind: 'dir', path: root, name: 'project' }];
  workspaceId = (await chatFiles.createWorkspace('W')).id;
  const deps: ReadDeps = {
    invoke: (async (cmd: string, args: Record<string, unknown> = {}) => {
      if (cmd === 'list_files_under')
        return {
          files: Array.from({ length: 20 }, (_, i) => {
            const name = `f${String(i).padStart(2, '0')}.txt`;
            return { name, path: join(root, name), rel_path: name };
          }),
        };
      if (cmd === 'read_text_file') return readFileSync(String(args.path), 'utf8');
      if (cmd === 'extract_document_text') return { text: readFileSync(String(args.path), 'utf8') };
      throw `unknown command ${cmd}`;
    }) as ReadDeps['invoke'],
  };
  env = {
    files,
    capabilities: new ModelCapabilities(),
    // An 8,192-token window.
    active: () => ({ connection: { id: 'c', kind: 'openai_compat', base_url: `${s.url}/v1` }, model: 'gpt-4', workspaceId }),
    toolEnv: () => ({ folderRoots: [root] }),
    attachments: { list: () => attached, clear: () => (attached = []), replace: (refs) => (attached = refs) },
    readDeps: () => deps,
  };
  store = new ChatStore(env);
});

it('an over-budget message waits at the fork; cancel sends nothing', async () => {
  await store.send('Read all');
  // The typed text takes its two tokens from the 1,138 an empty chat leaves.
  expect(fork()).toMatchObject({ userText: 'Read all', totalTokens: 2000, budget: 1136, contextLimit: 8192, busy: null });
  expect(fork().files).toHaveLength(20);
  await expect.poll(() => fork().cachedSummaryCount).toBe(0);
  expect([store.isBusy, attached]).toEqual([true, []]);
  await store.send('another');
  expect(fork().userText).toBe('Read all');
  await store.resolveFork('cancel');
  expect(store.convs[store.activeId!].pendingFork).toBeNull();
  expect(s.requests).toEqual([]);
  // The message goes back to the composer as it was, its attachment chips with it.
  expect(store.convs[store.activeId!].returnedDraft).toEqual({ text: 'Read all', images: [] });
  expect(attached).toEqual([{ kind: 'dir', path: root, name: 'project' }]);
});

it('truncate sends the start of a file too large for the budget, marked as cut', async () => {
  const big = join(root, 'big.txt');
  writeFileSync(big, 'y'.repeat(8000));
  attached = [{ kind: 'file', path: big, name: 'big.txt' }];
  s.script('POST /v1/chat/completions', reply('fine'));
  await store.send('Read it');
  expect(fork()).toMatchObject({ totalTokens: 2000, budget: 1136 });
  await store.resolveFork('truncate');
  const content: string = turnRequests()[0].body.messages.at(-1).content;
  const shown = 1136 * 4 - '[cut to fit the context window: the first 8000 of 8000 characters are above]'.length - 2;
  expect(content).toContain(`<file path="big.txt" truncated="true">\n${'y'.repeat(shown)}\n\n[cut to fit the context window: the first ${shown} of 8000 characters are above]\n</file>`);
  expect(content).not.toContain('<omitted');
  expect(content).toContain('(Note: 1 of 1 attached files were cut to fit the context window;');
  expect(content.endsWith('\n\nRead it')).toBe(true);
});

it.each([
  // 1,000 tokens of file fit the 1,136 left; a system text and tool schemas of 200 more do not.
  ['the system text and the tool schemas count', 'x'.repeat(600), [{ name: 'ls', description: 'd'.repeat(160), inputSchema: { type: 'object' } }], 1],
  ['without them the file goes', '', [], 0],
])('the fit check counts the whole request: %s', async (_name, preamble, tools, forks) => {
  writeFileSync(join(root, 'one.txt'), 'z'.repeat(4000));
  attached = [{ kind: 'file', path: join(root, 'one.txt'), name: 'one.txt' }];
  s.script('POST /v1/chat/completions', reply('fine'));
  store = new ChatStore({ ...env, systemPreamble: () => preamble, tools: () => tools });
  await store.send('Go');
  expect(store.convs[store.activeId!].pendingFork ? 1 : 0).toBe(forks);
  expect(turnRequests()).toHaveLength(1 - forks);
});

it('a typed message too long for the window waits at the fork; truncate sends its start', async () => {
  attached = [];
  s.script('POST /v1/chat/completions', reply('fine'));
  const long = 'w'.repeat(24_000);
  await store.send(long);
  // 6,000 tokens against the 5,734 of the window's usable share.
  expect(fork()).toMatchObject({ files: [], budget: 5734, message: { tokens: 6000, prompt: 6000 } });
  expect(turnRequests()).toEqual([]);
  await store.resolveFork('truncate');
  const content: string = turnRequests()[0].body.messages.at(-1).content;
  expect(content).toMatch(/^w+\n\n\[cut to fit the context window: the first \d+ of 24000 characters are above\]$/);
  expect(Math.ceil(content.length / 4)).toBeLessThanOrEqual(5734);
  const user = store.convs[store.activeId!].messages.find((m) => m.role === 'user')!;
  expect(user.original_user_text).toBe(long);
});

it.each([
  // Half the room, 2,867 tokens, is the files': a small file goes whole beside the cut message.
  ['a small file goes whole', 400, (c: string) => expect(c).toContain(`<file path="extra.txt">\n${'s'.repeat(400)}\n</file>`)],
  // A file over its half is cut to it; the message takes the rest.
  [
    'a large file is cut to its half',
    16_000,
    (c: string) => {
      expect(c).toContain('<file path="extra.txt" truncated="true">');
      expect(c).toContain('(Note: 1 of 1 attached files were cut to fit the context window;');
    },
  ],
])('a typed message too long for the window with a file attached: truncate fits both (%s)', async (_name, fileChars, fileSent) => {
  writeFileSync(join(root, 'extra.txt'), 's'.repeat(fileChars));
  attached = [{ kind: 'file', path: join(root, 'extra.txt'), name: 'extra.txt' }];
  s.script('POST /v1/chat/completions', reply('fine'));
  const long = 'w'.repeat(24_000);
  await store.send(long);
  // The message card, not the files' one: its choice fits the message as well as the file.
  expect(fork()).toMatchObject({ budget: 5734, totalTokens: fileChars / 4, message: { tokens: 6000, filesBudget: 2867 } });
  expect(fork().files).toHaveLength(1);
  await store.resolveFork('truncate');
  const content: string = turnRequests()[0].body.messages.at(-1).content;
  fileSent(content);
  expect(content).toMatch(/\n\nw+\n\n\[cut to fit the context window: the first \d+ of 24000 characters are above\]$/);
  // What is sent fits the room the card offered.
  expect(Math.ceil(content.length / 4)).toBeLessThanOrEqual(5734);
  expect(Math.ceil(content.length / 4)).toBeGreaterThan(5700);
  const user = store.convs[store.activeId!].messages.find((m) => m.role === 'user')!;
  expect(user.original_user_text).toBe(long);
});

it.each([
  ['alone', []],
  // No choice of the files' card could make it fit either: the chips go back with the text.
  ['with a file attached', [{ kind: 'file', path: 'f00.txt', name: 'f00.txt' }]],
])('a chat whose system text alone fills the window is told so and keeps the message: %s', async (_name, refs) => {
  attached = refs.map((r) => ({ ...r, path: join(root, r.path) })) as Attachment[];
  const sent = [...attached];
  store = new ChatStore({ ...env, systemPreamble: () => 'p'.repeat(24_000) });
  // Said before anything is sent, of the model and not of a chat that has no history yet.
  expect(store.tooSmall).toMatch(/^This model's context of 8192 tokens cannot hold the chat's instructions and tools \(\d+ tokens\)\.$/);
  await store.send('Hello');
  const slot = store.convs[store.activeId!];
  expect(slot.pendingFork).toBeNull();
  expect(slot.messages).toEqual([]);
  expect(slot.returnedDraft).toEqual({ text: 'Hello', images: [] });
  expect(attached).toEqual(sent);
  expect(s.requests).toEqual([]);
});

it('truncate keeps the largest files that fit and says how many were left out', async () => {
  s.script('POST /v1/chat/completions', reply('fine'));
  await store.send('Read all');
  await store.resolveFork('truncate');
  const [turn] = turnRequests();
  const content: string = turn.body.messages.at(-1).content;
  expect(content.match(/<file path=/g)).toHaveLength(11);
  expect(content.match(/<omitted path="f\d\d.txt"\/>/g)).toHaveLength(9);
  expect(content).toContain(
    '</attached_files>\n\n(Note: 9 of 20 attached files were omitted to fit the context window. The 11 largest are inlined; omitted files appear as <omitted path="..."/> markers.)\n\nRead all',
  );
  const slot = store.convs[store.activeId!];
  expect([slot.pendingFork, slot.inlinedPaths.length]).toEqual([null, 11]);
});

it('summarises 20 files at most 8 at a time, and a second run takes unchanged files from the cache', async () => {
  s.script('POST /v1/chat/completions', reply('a summary', true));
  await store.send('Summarise');
  const run = store.resolveFork('mapreduce');
  // Each round: the engine fills its workers, then the server answers them all.
  for (const waiting of [8, 8, 4]) {
    await expect.poll(() => s.waiting).toBe(waiting);
    // The message and the chat's title that follow are answered at once.
    if (waiting === 4) s.script('POST /v1/chat/completions', reply('answer'));
    s.release();
  }
  await run;
  expect([summaryRequests().length, s.maxInFlight]).toEqual([20, 8]);
  expect(turnRequests()).toHaveLength(1);
  const sent: string = turnRequests()[0].body.messages.at(-1).content;
  expect(sent.match(/<file path="f\d\d.txt" kind="summary">\na summary\n<\/file>/g)).toHaveLength(20);
  // Eight requests go out together, so the server may see them in any order.
  const first = summaryRequests().find((r) => r.body.messages[1].content.startsWith('File path: f00.txt\n'))!.body;
  expect(first.messages[1].content).toBe(`File path: f00.txt\n\nFile content:\n\`\`\`\n${'0'.padEnd(400, '.')}\n\`\`\``);
  expect([first.tools, first.max_tokens]).toEqual([undefined, undefined]);
  const cached = await chatFiles.readSummaries(workspaceId);
  expect(cached.size).toBe(20);
  expect(cached.get(join(root, 'f00.txt'))).toMatchObject({ rel_path: 'f00.txt', content_size: 400, source_model: 'gpt-4', summary: 'a summary' });
  expect(cached.get(join(root, 'f00.txt'))!.content_hash).toMatch(/^[0-9a-f]{64}$/);

  // One file changes: only it is summarised again.
  writeFileSync(join(root, 'f07.txt'), 'changed'.padEnd(400, '!'));
  s.script('POST /v1/chat/completions', reply('fresh'));
  s.requests.length = 0;
  attached = [{ kind: 'dir', path: root, name: 'project' }];
  store.openDraft();
  await store.send('Again');
  await expect.poll(() => fork().cachedSummaryCount).toBe(19);
  await store.resolveFork('mapreduce');
  expect(summaryRequests().map((r) => r.body.messages[1].content.split('\n')[0])).toEqual(['File path: f07.txt']);
  expect(turnRequests()[0].body.messages.at(-1).content).toContain('<file path="f07.txt" kind="summary">\nfresh\n</file>');
});

it('an abort during the summaries drops the fork and sends no chat request', async () => {
  s.script('POST /v1/chat/completions', reply('slow', true));
  await store.send('Summarise');
  const run = store.resolveFork('mapreduce');
  await expect.poll(() => s.waiting).toBe(8);
  expect(fork().busy).toBe('mapreduce');
  store.cancel();
  await run;
  s.release();
  expect(store.convs[store.activeId!].pendingFork).toBeNull();
  expect(turnRequests()).toEqual([]);
  expect(store.convs[store.activeId!].messages).toEqual([]);
});

it('a damaged summary file does not stop the summaries; a failing model ends the choice with its error', async () => {
  const folder = (await chatFiles.listWorkspaces()).find((w) => w.id === workspaceId)!.folder_name;
  await d.write(`workspaces/${folder}/summaries.json`, '{ not json');
  s.script('POST /v1/chat/completions', reply('ok'));
  await store.send('Summarise');
  await store.resolveFork('mapreduce');
  expect(summaryRequests()).toHaveLength(20);
  expect(turnRequests()).toHaveLength(1);

  s.script('POST /v1/chat/completions', { status: 500, json: { error: { message: 'model crashed' } } });
  attached = [{ kind: 'dir', path: root, name: 'project' }];
  writeFileSync(join(root, 'f00.txt'), 'new'.padEnd(400, '-'));
  store.openDraft();
  await store.send('Again');
  await store.resolveFork('mapreduce');
  const slot = store.convs[store.activeId!];
  expect(slot.pendingFork).toBeNull();
  expect(slot.messages.map((m) => [m.error, m.content.startsWith('mapreduce failed: ')])).toEqual([[true, true]]);
});

it('a fork waiting for the owner holds its chat but leaves the model free; its summaries take the model', async () => {
  await store.send('Read all');
  expect([store.isBusy, store.usesModel]).toEqual([true, false]);
  s.script('POST /v1/chat/completions', reply('a summary', true));
  const summarising = store.resolveFork('mapreduce');
  await expect.poll(() => s.waiting).toBe(8);
  expect([store.isBusy, store.usesModel]).toEqual([true, true]);
  s.script('POST /v1/chat/completions', reply('answer'));
  s.release();
  await summarising;
  await expect.poll(() => store.isBusy || store.usesModel).toBe(false);
});

it('summaries and a scheduled workflow never ask the model at once', async () => {
  const runs: Array<() => void> = [];
  const workflows = new WorkflowStore({
    idle: () => !store.usesModel,
    idlePollMs: 5,
    run: () => new Promise((resolve) => runs.push(() => resolve({ conversationId: 'x', title: 'x' }))),
  });
  store = new ChatStore({ ...env, runningWorkflow: () => workflows.runningWorkflow() });
  const schedule = { kind: 'interval', minutes: 60 } as const;
  await workflows.create({ workspace_id: workspaceId, name: 'Digest', prompt: 'p', provider_id: 'c', model: 'gpt-4', schedule, folder_id: null });

  // Summaries held open: a due workflow waits.
  s.script('POST /v1/chat/completions', reply('a summary', true));
  await store.send('Summarise');
  const summarising = store.resolveFork('mapreduce');
  await expect.poll(() => s.waiting).toBe(8);
  const drained = workflows.tick();
  await new Promise((r) => setTimeout(r, 50));
  expect([workflows.running, runs.length]).toEqual([null, 0]);
  s.script('POST /v1/chat/completions', reply('answer'));
  s.release();
  await summarising;
  await expect.poll(() => runs.length).toBe(1);

  // A workflow running: the next summaries wait for it to end.
  writeFileSync(join(root, 'f07.txt'), 'changed'.padEnd(400, '!'));
  attached = [{ kind: 'dir', path: root, name: 'project' }];
  store.openDraft();
  await store.send('Again');
  s.requests.length = 0;
  const second = store.resolveFork('mapreduce');
  await new Promise((r) => setTimeout(r, 50));
  expect(summaryRequests()).toEqual([]);
  runs[0]();
  await Promise.all([second, drained]);
  expect(summaryRequests()).toHaveLength(1);
});
