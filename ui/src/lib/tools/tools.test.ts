import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../native';
import { fakeTransport, type FakeTransport } from '../native/fake';
import {
  builtinToolDefs,
  engineOutcome,
  holdsOwnerContent,
  iterationsFromInput,
  paramFromInput,
  parseMcpToolName,
  mcpToolName,
  resolveUnderRoot,
  runTool,
  searchConfigIn,
  timeRangeOf,
  toolParamOf,
  toolsFor,
  withEngine,
  type ToolDeps,
  type ToolEnv,
  type ToolPrefs,
} from '.';

const ROOT = '/home/o/project';
const OTHER = '/home/o/notes';

function env(over: Partial<ToolEnv> = {}): ToolEnv {
  return { folderRoots: [], gmailAccountIds: [], calendarAccountIds: [], mcpServerIds: [], listAllFiles: async () => [], ...over };
}

const names = (e: Partial<ToolEnv>, prefs: ToolPrefs = {}, mcp = [] as Parameters<typeof toolsFor>[2]) =>
  toolsFor(env(e), prefs, mcp).map((t) => t.name);

describe('offered tools', () => {
  const FOLDER = ['list_folder', 'read_file', 'read_files', 'search_files', 'search_in_files'];
  const MAIL = ['list_email_labels', 'list_emails', 'search_emails', 'read_email_thread'];
  const allEnginesOff = { search: { engines: [] } };
  it.each([
    ['no contexts: the web only', {}, {}, ['web_fetch', 'web_search']],
    ['a folder: the folder tools, the shell still off', { folderRoots: [ROOT] }, {}, [...FOLDER, 'web_fetch', 'web_search']],
    ['the shell once enabled', { folderRoots: [ROOT] }, { enabled: { bash_exec: true } }, [...FOLDER, 'bash_exec', 'web_fetch', 'web_search']],
    ['no folder: no shell even when enabled', {}, { enabled: { bash_exec: true } }, ['web_fetch', 'web_search']],
    ['mail and calendar accounts', { gmailAccountIds: ['g1'], calendarAccountIds: ['g1'] }, {}, [...MAIL, 'list_calendar_events', 'web_fetch', 'web_search']],
    ['every engine off and no SearXNG: no web search', {}, allEnginesOff, ['web_fetch']],
    ['every engine off but a SearXNG address', {}, { search: { engines: [], searxng_url: ' http://s.local ' } }, ['web_fetch', 'web_search']],
    ['a group switched off', { folderRoots: [ROOT] }, { enabled: { read_file: false, web_fetch: false } }, ['list_folder', 'read_files', 'search_files', 'search_in_files', 'web_search']],
  ])('%s', (_, e, prefs, expected) => {
    expect(names(e, prefs as ToolPrefs)).toEqual(expected);
  });

  it('offers the tools of the workspace’s tool servers only, named after server and tool', () => {
    const mcp = [
      { serverId: 'fs', name: 'ls', description: 'List things', inputSchema: { type: 'object' } },
      { serverId: 'fs', name: 'cat', description: '', inputSchema: { type: 'object', properties: { p: { type: 'string' } } } },
      { serverId: 'elsewhere', name: 'x', inputSchema: { type: 'object' } },
    ];
    const tools = toolsFor(env({ mcpServerIds: ['fs'] }), { enabled: { mcp__fs__ls: false } }, mcp);
    expect(tools.slice(-1)).toEqual([{ name: 'mcp__fs__cat', description: '(fs) cat', inputSchema: mcp[1].inputSchema }]);
    expect(tools.map((t) => t.name)).toEqual(['web_fetch', 'web_search', 'mcp__fs__cat']);
  });

  it('writes the owner’s limits into the two descriptions that state them', () => {
    const defs = builtinToolDefs({ params: { search_files: { max_results: 30 }, search_in_files: { max_matches: 250 } } });
    expect(defs.search_files.description).toContain('Returns up to 30 results.');
    expect(defs.search_in_files.description).toContain('Up to 250 matches across all files.');
  });

  it('sends the schemas exactly as written', () => {
    expect(JSON.stringify(builtinToolDefs({}), null, 1)).toMatchSnapshot();
  });
});

describe('what counts as the owner’s content in a conversation', () => {
  const asked = (name: string) => ({ role: 'assistant' as const, content: '', toolCalls: [{ id: name, name, input: {} }] });
  const answered = (name: string, isError = false) => [asked(name), { role: 'tool' as const, content: 'x', toolCallId: name, isError }];
  const user = (content: string, images = 0) => ({ role: 'user' as const, content, images: Array.from({ length: images }, () => ({ mediaType: 'image/png', dataBase64: '' })) });
  it.each([
    ['a plain question', [user('What is new?')], false],
    ['web results alone', [user('q'), ...answered('web_search'), ...answered('web_fetch')], false],
    ['an attached or summarised file', [user('<attached_files>\n<file path="a" kind="summary">s</file>\n</attached_files>\n\nq')], true],
    ['an attached image', [user('What is this?', 1)], true],
    ['a mail thread read', [user('q'), ...answered('read_email_thread')], true],
    ['a tool server’s answer, an error too', [user('q'), ...answered('mcp__fs__cat', true)], true],
    ['a result whose call is not known', [user('q'), { role: 'tool' as const, content: 'x', toolCallId: 'gone' }], true],
  ])('%s', (_what, messages, holds) => {
    expect(holdsOwnerContent(messages)).toBe(holds);
  });
});

describe('paths under a root', () => {
  it.each([
    ['notes/a.md', `${ROOT}/notes/a.md`],
    ['', ROOT],
    [ROOT, ROOT],
    [`${ROOT}/a/b.txt`, `${ROOT}/a/b.txt`],
    ['./a.txt', `${ROOT}/./a.txt`],
    ['a..b/c', `${ROOT}/a..b/c`],
    ['../x', null],
    ['a/../../x', null],
    [`${ROOT}/../notes/x`, null],
    ['/etc/passwd', null],
    [`${ROOT}-other/x`, null],
    [`${ROOT}x`, null],
  ])('%j → %j', (path, expected) => {
    expect(resolveUnderRoot(ROOT, path)).toBe(expected);
  });
});

describe('tool-server names', () => {
  it.each([
    ['mcp__fs__read', { serverId: 'fs', toolName: 'read' }],
    ['mcp__fs__read__deep', { serverId: 'fs', toolName: 'read__deep' }],
    ['mcp____read', null],
    ['mcp__fs__', null],
    ['mcp__fs', null],
    ['mcp_fs__read', null],
    ['read_file', null],
  ])('%s', (name, expected) => {
    expect(parseMcpToolName(name)).toEqual(expected);
  });

  it('makes names that parse back', () => {
    expect(parseMcpToolName(mcpToolName('git-server', 'log'))).toEqual({ serverId: 'git-server', toolName: 'log' });
  });
});

describe('search configuration', () => {
  it.each([
    ['nothing set: all four engines, the default result count', {}, { engines: ['duckduckgo', 'brave', 'bing', 'wikipedia'], searxng_url: null, max_results: 8 }],
    ['listed out of order: the fixed order', { search: { engines: ['wikipedia', 'duckduckgo', 'nope'] } }, { engines: ['duckduckgo', 'wikipedia'], searxng_url: null, max_results: 8 }],
    ['the address trimmed, the count stored', { search: { engines: [], searxng_url: '  http://s.local/ ' }, params: { web_search: { max_results: 12 } } }, { engines: [], searxng_url: 'http://s.local/', max_results: 12 }],
    ['a blank address and no engine', { search: { engines: [], searxng_url: '   ' } }, null],
    ['the tool switched off', { enabled: { web_search: false } }, null],
  ])('%s', (_, prefs, expected) => {
    expect(searchConfigIn(prefs as ToolPrefs)).toEqual(expected);
  });

  it('keeps the built-in order when an engine is switched off and on again', () => {
    const off = withEngine({}, 'duckduckgo', false);
    expect(off).toEqual(['brave', 'bing', 'wikipedia']);
    expect(withEngine({ search: { engines: off } }, 'duckduckgo', true)).toEqual(['duckduckgo', 'brave', 'bing', 'wikipedia']);
  });
});

describe('what the Tools tab stores of typed values', () => {
  const maxResults = toolParamOf('web_search', 'max_results')!;
  const timeout = toolParamOf('bash_exec', 'default_timeout_ms')!;
  it.each([
    [maxResults, '50', 20],
    [maxResults, '0', 1],
    [maxResults, '7', 7],
    [timeout, '100', 1000],
    [timeout, '999999', 300000],
    [timeout, 'abc', null],
    [timeout, '', null],
  ])('%#: %j', (param, raw, expected) => {
    expect(paramFromInput(param, raw)).toBe(expected);
  });

  it.each([
    ['12', 12],
    ['3.9', 3],
    ['0', null],
    ['-2', null],
    ['0.5', null],
    ['x', null],
  ])('round cap %j', (raw, expected) => {
    expect(iterationsFromInput(raw)).toBe(expected);
  });

  it.each([
    [{ engine: 'bing', ok: true, count: 1 }, '— 1 result'],
    [{ engine: 'bing', ok: true, count: 3 }, '— 3 results'],
    [{ engine: 'bing', ok: false, error: null }, '— failed'],
    [{ engine: 'brave', ok: false, error: 'rate limited', suspended_secs: 5400 }, '— rate limited (paused for 2 h)'],
    [{ engine: 'brave', ok: false, error: 'blocked', suspended_secs: 30 }, '— blocked (paused for 1 min)'],
    [{ engine: 'brave', ok: false, error: 'blocked', suspended_secs: 150 }, '— blocked (paused for 3 min)'],
  ])('engine line %#', (report, expected) => {
    expect(engineOutcome(report)).toBe(expected);
  });
});

describe('running a call', () => {
  let core: FakeTransport;
  let prefs: ToolPrefs;
  let accounts: Array<{ id: string; email: string }>;
  const deps: ToolDeps = { prefs: () => prefs, googleAccounts: () => accounts };
  const run = (name: string, input: Record<string, unknown>, e: Partial<ToolEnv> = {}, extra: Partial<ToolDeps> = {}, signal = new AbortController().signal) =>
    runTool({ id: 'c1', name, input }, { env: env({ folderRoots: [ROOT, OTHER], ...e }), signal, budgetTokens: 1234.7 }, { ...deps, ...extra });
  const args = (cmd: string) => core.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

  beforeEach(() => {
    prefs = {};
    accounts = [];
    core = fakeTransport({
      list_dir: ({ path, root }) => [
        { name: 'a.md', path: `${path ?? root}/a.md`, is_dir: false, is_empty: false },
        { name: 'src', path: `${path ?? root}/src`, is_dir: true, is_empty: false },
      ],
      read_text_file: ({ path }) => `text of ${path}`,
    });
    setTransport(core);
  });

  it.each([
    ['read_file', { root: ROOT, path: '../x' }, `Error: path "../x" is not under root "${ROOT}"`],
    ['read_file', { root: ROOT, path: '/etc/passwd' }, `Error: path "/etc/passwd" is not under root "${ROOT}"`],
    ['read_file', { root: '/elsewhere', path: 'a' }, 'Error: root "/elsewhere" is not one of the workspace\'s folder roots'],
    ['read_file', { root: ROOT }, 'Error: `root` and `path` are required'],
    ['list_folder', { root: `${ROOT}/` }, `Error: root "${ROOT}/" is not one of the workspace's folder roots`],
    ['search_files', { query: '  ' }, 'Error: `query` is required'],
    ['search_in_files', { query: 'x' }, 'Error: `root` is required'],
    ['search_in_files', { root: ROOT }, 'Error: `query` is required'],
    ['web_fetch', { url: ' ' }, 'Error: `url` is required'],
    ['web_search', { query: 'x', time_range: 'decade' }, 'Error: web_search: time_range must be day, week, month or year, not "decade"'],
    ['web_search', { query: 'x', time_range: 7 }, 'Error: web_search: time_range must be day, week, month or year, not 7'],
    ['list_emails', {}, 'Error: no Gmail account is connected to this workspace'],
    ['list_calendar_events', {}, 'Error: no calendar account is connected to this workspace'],
    ['mcp__gone__x', {}, 'Error: MCP server "gone" is not available in this workspace.'],
    ['mcp____x', {}, 'Error: Unknown tool: mcp____x'],
    ['read_files', {}, 'Error: Unknown tool: read_files'],
    ['make_coffee', {}, 'Error: Unknown tool: make_coffee'],
  ])('%s %j refused', async (name, input, expected) => {
    expect(await run(name, input)).toEqual({ content: expected, isError: true });
    expect(args('read_text_file')).toEqual([]);
  });

  it('reads a file by a relative or an absolute path, unwrapped', async () => {
    expect(await run('read_file', { root: ROOT, path: 'notes/a.md' })).toEqual({ content: `text of ${ROOT}/notes/a.md` });
    await run('read_file', { root: OTHER, path: `${OTHER}/b.md` });
    expect(args('read_text_file')).toEqual([
      { root: ROOT, path: `${ROOT}/notes/a.md` },
      { root: OTHER, path: `${OTHER}/b.md` },
    ]);
  });

  it('lists the roots, a root and a folder under it', async () => {
    expect(JSON.parse((await run('list_folder', {})).content)).toEqual({
      roots: [
        { name: 'project', path: ROOT, type: 'root' },
        { name: 'notes', path: OTHER, type: 'root' },
      ],
    });
    expect(JSON.parse((await run('list_folder', { root: ROOT })).content)).toEqual({
      root: ROOT,
      path: ROOT,
      entries: [
        { name: 'a.md', path: `${ROOT}/a.md`, type: 'file' },
        { name: 'src', path: `${ROOT}/src`, type: 'dir' },
      ],
    });
    await run('list_folder', { root: ROOT, path: 'src' });
    expect(args('list_dir')).toEqual([{ root: ROOT }, { root: ROOT, path: `${ROOT}/src` }]);
  });

  it('searches the listing once, by name or path, and says when it hit the cap', async () => {
    let listed = 0;
    const files = ['Readme.md', 'src/readme-notes.txt', 'docs/README', 'other.txt'].map((rel) => ({
      name: rel.split('/').pop()!,
      path: `${ROOT}/${rel}`,
      rel_path: rel,
      root: ROOT,
    }));
    const shared = env({ folderRoots: [ROOT, OTHER], listAllFiles: async () => (listed++, [...files, { name: 'readme', path: `${OTHER}/readme`, rel_path: 'readme', root: OTHER }]) });
    prefs = { params: { search_files: { max_results: 3 } } };
    const search = (input: Record<string, unknown>) => runTool({ id: 'c', name: 'search_files', input }, { env: shared, signal: new AbortController().signal }, deps);
    const capped = JSON.parse((await search({ query: ' README ' })).content);
    expect(capped).toMatchObject({ query: 'README', count: 3, truncated: true });
    expect(capped.results.map((r: { rel_path: string }) => r.rel_path)).toEqual(['Readme.md', 'src/readme-notes.txt', 'docs/README']);
    const inOther = JSON.parse((await search({ query: 'readme', root: OTHER })).content);
    expect(inOther).toEqual({ query: 'readme', count: 1, truncated: false, results: [{ name: 'readme', path: `${OTHER}/readme`, root: OTHER, rel_path: 'readme' }] });
    expect(listed).toBe(2);
  });

  it('greps under a root or a subfolder with the owner’s limits', async () => {
    core.handle('search_in_files', () => ({ files: [{ path: `${ROOT}/a`, rel_path: 'a', matches: [] }], total_matches: 4, truncated: false }));
    prefs = { params: { search_in_files: { max_matches: 20 } } };
    expect(JSON.parse((await run('search_in_files', { query: 'todo', root: ROOT, path: 'src' })).content)).toEqual({
      query: 'todo',
      root: ROOT,
      path: `${ROOT}/src`,
      total_matches: 4,
      truncated: false,
      files: [{ path: `${ROOT}/a`, rel_path: 'a', matches: [] }],
    });
    await run('search_in_files', { query: 'todo', root: ROOT, path: ROOT });
    expect(args('search_in_files')).toEqual([
      { root: ROOT, query: 'todo', subpath: `${ROOT}/src`, maxMatches: 20, maxBytesPerFile: 262144 },
      { root: ROOT, query: 'todo', maxMatches: 20, maxBytesPerFile: 262144 },
    ]);
  });

  it('fetches a page, and refuses what cannot be read', async () => {
    const replies: Record<string, Record<string, unknown>> = {
      'https://ok.example/': { url: 'https://ok.example/', final_url: 'https://ok.example/home', status: 200, content_type: 'text/html', kind: 'markdown', content: '# Hi', truncated: false, extracted: true },
      'https://bin.example/': { url: 'https://bin.example/', final_url: 'https://bin.example/', status: 200, content_type: '', kind: 'unsupported', content: '', truncated: false, extracted: false },
      'https://gone.example/': { url: 'https://gone.example/', final_url: 'https://gone.example/', status: 404, content_type: 'text/html', kind: 'text', content: 'nope', truncated: false, extracted: false },
    };
    core.handle('web_fetch', ({ url }) => replies[String(url)]);
    prefs = { params: { web_fetch: { max_bytes: 20000 } } };
    expect((await run('web_fetch', { url: ' https://ok.example/ ' })).content).toBe(
      '{"url":"https://ok.example/","final_url":"https://ok.example/home","status":200,"content_type":"text/html","kind":"markdown","truncated":false,"extracted":true,"content":"# Hi"}',
    );
    expect(args('web_fetch')[0]).toEqual({ url: 'https://ok.example/', maxBytes: 20000 });
    expect(await run('web_fetch', { url: 'https://bin.example/' })).toEqual({ content: 'Error: web_fetch: unknown content type is not supported (status 200)', isError: true });
    expect(await run('web_fetch', { url: 'https://gone.example/' })).toEqual({ content: 'Error: web_fetch: https://gone.example/ returned HTTP 404', isError: true });
  });

  it('searches the web with the configuration; names engines that failed', async () => {
    const reports = [
      { engine: 'duckduckgo', ok: true, count: 2 },
      { engine: 'brave', ok: false, error: 'rate limited', suspended_secs: 60 },
      { engine: 'bing', ok: false },
    ];
    core.handle('web_search', () => ({
      query: 'q',
      results: [{ title: 'T', url: 'https://t', snippet: 's', engines: ['duckduckgo'], published: '2024' }, { title: 'U', url: 'https://u', snippet: '' }],
      answers: [],
      engines: reports,
    }));
    prefs = { search: { engines: ['bing', 'duckduckgo', 'brave'] } };
    expect(JSON.parse((await run('web_search', { query: ' q ', time_range: ' WeeK ' })).content)).toEqual({
      query: 'q',
      results: [{ title: 'T', url: 'https://t', snippet: 's', published: '2024' }, { title: 'U', url: 'https://u', snippet: '' }],
      unavailable: ['brave: rate limited', 'bing: failed'],
    });
    expect(args('web_search')[0]).toEqual({
      query: 'q',
      timeRange: 'week',
      config: { engines: ['duckduckgo', 'brave', 'bing'], searxng_url: null, max_results: 8 },
      probe: false,
    });
    reports[0] = { engine: 'duckduckgo', ok: false, error: 'blocked' } as (typeof reports)[number];
    expect(await run('web_search', { query: 'q' })).toEqual({
      content: 'Error: web_search: no search engine answered — duckduckgo: blocked; brave: rate limited; bing: failed',
      isError: true,
    });
    prefs = { search: { engines: [] } };
    expect(await run('web_search', { query: 'q' })).toEqual({ content: 'Error: web_search is not enabled', isError: true });
  });

  it.each([
    [undefined, null],
    [null, null],
    [' Day ', 'day'],
    ['YEAR', 'year'],
  ])('time range %j', (given, expected) => {
    expect(timeRangeOf(given)).toBe(expected);
  });

  it('asks the assistant with the workspace’s accounts only and passes its answer on', async () => {
    accounts = [
      { id: 'g1', email: 'me@example.com' },
      { id: 'g2', email: 'work@example.com' },
    ];
    core.handle('assistant_google_tool', ({ name }) => ({ content: `${name} digest`, is_error: name === 'read_email_thread' }));
    const e = { gmailAccountIds: ['g2'], calendarAccountIds: ['g1', 'gone'] };
    expect(await run('list_emails', { max: 5 }, e)).toEqual({ content: 'list_emails digest' });
    expect(await run('read_email_thread', { thread_id: 't' }, e)).toEqual({ content: 'read_email_thread digest', isError: true });
    await run('list_calendar_events', { range: 'today' }, e);
    expect(args('assistant_google_tool')).toEqual([
      { name: 'list_emails', arguments: { max: 5 }, budgetTokens: 1234, accounts: ['work@example.com'], localCalendar: null },
      { name: 'read_email_thread', arguments: { thread_id: 't' }, budgetTokens: 1234, accounts: ['work@example.com'], localCalendar: null },
      { name: 'list_calendar_events', arguments: { range: 'today' }, budgetTokens: 1234, accounts: ['me@example.com'], localCalendar: false },
    ]);
  });

  it('waits for the assistant to open, and gives up when the turn is stopped', async () => {
    accounts = [{ id: 'g1', email: 'me@example.com' }];
    core.handle('assistant_google_tool', () => ({ content: 'ok', is_error: false }));
    const statuses: string[] = [];
    let open: () => void = () => {};
    const assistant: ToolDeps['assistant'] = {
      isOpen: () => false,
      waitingText: () => 'Waiting for the assistant…',
      whenOpen: (signal) =>
        new Promise<void>((resolve, reject) => {
          open = resolve;
          signal.addEventListener('abort', () => reject(new Error('aborted')));
        }),
    };
    const ctx = (signal: AbortSignal) => ({ env: env({ gmailAccountIds: ['g1'] }), signal, onStatus: (t: string) => statuses.push(t) });
    const waiting = runTool({ id: 'c', name: 'list_emails', input: {} }, ctx(new AbortController().signal), { ...deps, assistant });
    await Promise.resolve();
    expect(args('assistant_google_tool')).toEqual([]);
    open();
    expect(await waiting).toEqual({ content: 'ok' });
    const stop = new AbortController();
    const stopped = runTool({ id: 'c', name: 'list_emails', input: {} }, ctx(stop.signal), { ...deps, assistant });
    stop.abort();
    expect(await stopped).toEqual({ content: 'Error: cancelled while waiting for the assistant', isError: true });
    expect(statuses).toEqual(['Waiting for the assistant…', '', 'Waiting for the assistant…', '']);
    expect(args('assistant_google_tool')).toHaveLength(1);
  });

  it('calls a tool server of the workspace and keeps its error flag', async () => {
    core.handle('mcp_call_tool', ({ name }) => ({ content: `${name} said no`, is_error: name === 'bad' }));
    expect(await run('mcp__fs__ls', { p: 1 }, { mcpServerIds: ['fs'] })).toEqual({ content: 'ls said no' });
    expect(await run('mcp__fs__bad', {}, { mcpServerIds: ['fs'] })).toEqual({ content: 'bad said no', isError: true });
    expect(args('mcp_call_tool')[0]).toEqual({ id: 'fs', name: 'ls', arguments: { p: 1 } });
  });

  it('a command that fails or is missing becomes “{tool} failed: …”', async () => {
    core.handle('read_text_file', () => {
      throw 'not valid UTF-8';
    });
    core.handle('mcp_call_tool', () => {
      throw 'command `mcp_call_tool` is not built yet';
    });
    expect(await run('read_file', { root: ROOT, path: 'x.bin' })).toEqual({ content: 'Error: read_file failed: not valid UTF-8', isError: true });
    expect(await run('mcp__fs__ls', {}, { mcpServerIds: ['fs'] })).toEqual({ content: 'Error: mcp__fs__ls failed: command `mcp_call_tool` is not built yet', isError: true });
    // The fake core knows no web_search: the missing command is a tool error, not a crash.
    expect((await run('web_search', { query: 'q' })).content).toBe('Error: web_search failed: unknown command: web_search');
  });
});
