import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { listen, setTransport } from '../native';
import { fakeTransport, type FakeTransport } from '../native/fake';
import { parseEnvLines, reconcilePlan, serverIdFrom, validServerId } from './servers';
import { McpStore } from './store.svelte';

// The subscription can be made to fail once; otherwise it is the page's own.
vi.mock('../native', async (actual) => {
  const native = await actual<typeof import('../native')>();
  return { ...native, listen: vi.fn(native.listen) };
});

describe('server ids', () => {
  it.each([
    ['My Files!', 'my-files', true],
    ['  GitHub  API v2 ', 'github-api-v2', true],
    ['!!!', '', false],
    ['x', 'x', true],
    ['a'.repeat(40), 'a'.repeat(32), true],
    // A cut that would end on a hyphen drops it.
    [`${'a'.repeat(31)} b`, 'a'.repeat(31), true],
  ])('%j gives %j (valid: %s)', (name, id, valid) => {
    expect(serverIdFrom(name)).toBe(id);
    expect(validServerId(serverIdFrom(name))).toBe(valid);
  });

  it.each([['-a'], ['a-'], ['A'], ['a'.repeat(33)], ['a_b']])('%j is not a valid id', (id) => expect(validServerId(id)).toBe(false));
});

describe('environment lines', () => {
  it.each([
    ['no equals sign', 'NOEQUALS', { error: 'Invalid env line: "NOEQUALS" (expected KEY=value)' }],
    ['an empty name', '=x', { error: 'Invalid env line: "=x" (expected KEY=value)' }],
    ['a name that starts with a digit', '1A=b', { error: 'Invalid env var name: "1A"' }],
    ['a value holding "="', 'A_1=x=y', { env: { A_1: 'x=y' } }],
    ['empty lines between', '\nA=1\n\n  \nB= spaced \n', { env: { A: '1', B: ' spaced ' } }],
  ])('%s', (_, text, result) => expect(parseEnvLines(text)).toEqual(result));
});

describe('the reconciliation plan', () => {
  const up = { running: true };
  const down = { running: false };
  it.each([
    ['a newly wanted server starts', ['a'], [], {}, ['a'], []],
    ['a running server no longer wanted stops', [], ['a'], { a: up }, [], ['a']],
    ['a wanted server that crashed stays down', ['a'], ['a'], { a: down }, [], []],
    ['a server wanted again after it was dropped starts', ['a'], [], { a: down }, ['a'], []],
    ['a newly wanted server already running is left alone', ['a'], [], { a: up }, [], []],
    ['a stopped unwanted server is left alone', [], ['a'], { a: down }, [], []],
  ])('%s', (_, wanted, before, status, start, stop) => {
    expect(reconcilePlan(wanted, new Set(before), status)).toEqual({ start, stop });
  });
});

describe('the tool-server store', () => {
  let core: FakeTransport;
  let store: McpStore;
  let approve: boolean;
  let running: Set<string>;
  // Starts wait for this, so a test can hold one in flight.
  let startGate: Promise<void>;
  const tool = { name: 'echo', description: 'Echoes', input_schema: { type: 'object' } };
  const config = { id: 'every', name: 'Every', command: 'node', args: ['x.js'], env: { TOKEN: 'secret-value' } };

  beforeEach(async () => {
    approve = true;
    running = new Set();
    startGate = Promise.resolve();
    const status = (id: string) => ({ id, running: running.has(id), last_error: null, tools: running.has(id) ? [tool] : [] });
    // As the core does, a start that failed leaves a placeholder holding its error.
    const failed = new Map<string, string>();
    core = fakeTransport({
      mcp_list_servers: () => [config],
      mcp_status_all: () => [...[...running].map(status), ...[...failed].map(([id, e]) => ({ id, running: false, last_error: e, tools: [] }))],
      mcp_approve_server: () => approve,
      mcp_start: async ({ id }) => {
        await startGate;
        if (id === 'broken') {
          failed.set(id, 'spawn failed: no such command');
          throw 'spawn failed: no such command';
        }
        running.add(String(id));
        return status(String(id));
      },
      mcp_stop: ({ id }) => void running.delete(String(id)),
      mcp_forget_server: ({ id }) => void running.delete(String(id)),
      mcp_refresh_tools: () => [tool, { name: 'add' }],
    });
    setTransport(core);
    store = new McpStore();
    await store.load();
  });
  afterEach(() => {
    vi.restoreAllMocks();
  });
  const sent = (cmd: string) => core.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  const holdStarts = () => {
    let open!: () => void;
    startGate = new Promise((r) => (open = r));
    return open;
  };

  it('subscribes again on the next load when the subscription failed', async () => {
    const fresh = new McpStore();
    vi.mocked(listen).mockRejectedValueOnce(new Error('no transport yet'));
    await expect(fresh.load()).rejects.toThrow('no transport yet');
    await fresh.load();
    core.fire('mcp:server_exited', { id: 'every', message: 'server exited with status 1' });
    expect(fresh.status.every).toMatchObject({ running: false, last_error: 'server exited with status 1' });
  });

  it('adds a trimmed server only after approval, and refuses bad or taken names', async () => {
    await expect(store.addServer({ name: '!!!', command: 'x', args: [], env: {} })).rejects.toThrow('Name must contain at least one letter or digit.');
    await expect(store.addServer({ name: 'every', command: 'x', args: [], env: {} })).rejects.toThrow('A server with id "every" already exists.');
    approve = false;
    await expect(store.addServer({ name: ' My Files! ', command: ' npx ', args: ['-y'], env: {} })).rejects.toThrow(
      'Approval was declined, so the server was not added.',
    );
    expect(store.servers.map((s) => s.id)).toEqual(['every']);
    approve = true;
    await store.addServer({ name: ' My Files! ', command: ' npx ', args: ['-y'], env: { A: '1' } });
    expect(sent('mcp_approve_server').at(-1)).toEqual({ config: { id: 'my-files', name: 'My Files!', command: 'npx', args: ['-y'], env: { A: '1' } } });
    expect(store.servers.map((s) => s.id)).toEqual(['every', 'my-files']);
    // Approval alone starts nothing.
    expect(sent('mcp_start')).toEqual([]);
  });

  it('reconciles one step after another, logging a failed start without stopping the others', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await Promise.all([store.reconcile(['every', 'broken']), store.reconcile([])]);
    expect(sent('mcp_start').map((a) => a.id).sort()).toEqual(['broken', 'every']);
    expect(sent('mcp_stop')).toEqual([{ id: 'every' }]);
    expect(warn.mock.calls.map((c) => c[0])).toEqual(['[mcp] start broken failed:']);
    expect(store.status.broken).toEqual({ id: 'broken', running: false, last_error: 'spawn failed: no such command', tools: [] });
  });

  it('shows a server that exited as not running with its message, and keeps it down until restarted', async () => {
    await store.reconcile(['every']);
    expect(store.runningTools()).toEqual([{ serverId: 'every', name: 'echo', description: 'Echoes', inputSchema: { type: 'object' } }]);
    running.delete('every');
    core.fire('mcp:server_exited', { id: 'every', message: 'server exited with status 1' });
    expect(store.status.every).toMatchObject({ running: false, last_error: 'server exited with status 1' });
    expect(store.runningTools()).toEqual([]);
    await store.reconcile(['every']);
    expect(sent('mcp_start')).toHaveLength(1);
    // An exit without a message takes the core's account of it.
    core.handle('mcp_status_all', () => [{ id: 'every', running: false, last_error: 'server exited', tools: [] }]);
    core.fire('mcp:server_exited', { id: 'every', message: null });
    await vi.waitFor(() => expect(store.status.every.last_error).toBe('server exited'));
    core.handle('mcp_status_all', () => [...running].map((id) => ({ id, running: true, last_error: null, tools: [tool] })));
    await store.restart('every');
    expect(sent('mcp_start')).toHaveLength(2);
    expect(store.status.every.running).toBe(true);
  });

  it('saves an edit only after approval and restarts the server only when it runs', async () => {
    approve = false;
    expect(await store.updateServer('every', { args: ['y.js'] })).toBe(false);
    expect(store.servers[0].args).toEqual(['x.js']);
    approve = true;
    expect(await store.updateServer('every', { args: ['y.js'] })).toBe(true);
    expect(store.servers[0]).toEqual({ ...config, args: ['y.js'] });
    expect(sent('mcp_start')).toEqual([]);
    await store.reconcile(['every']);
    expect(await store.updateServer('every', { env: {} })).toBe(true);
    expect(sent('mcp_stop')).toEqual([{ id: 'every' }]);
    expect(sent('mcp_start')).toHaveLength(2);
    expect(sent('mcp_approve_server').at(-1)).toEqual({ config: { ...config, args: ['y.js'], env: {} } });
  });

  it('restarts a server edited while its start was in flight, and restarts nothing that nothing uses', async () => {
    const open = holdStarts();
    const reconciled = store.reconcile(['every']);
    await vi.waitFor(() => expect(sent('mcp_start')).toHaveLength(1));
    const saved = store.updateServer('every', { args: ['y.js'] });
    await vi.waitFor(() => expect(sent('mcp_approve_server')).toHaveLength(1));
    open();
    expect(await saved).toBe(true);
    await reconciled;
    // The first start may have read the old configuration; the restart reads the new one.
    expect(sent('mcp_stop')).toEqual([{ id: 'every' }]);
    expect(sent('mcp_start')).toHaveLength(2);
    expect(store.status.every.running).toBe(true);

    await store.reconcile([]);
    expect(running.has('every')).toBe(false);
    await store.restart('every');
    expect(await store.updateServer('every', { args: ['z.js'] })).toBe(true);
    expect([sent('mcp_start').length, running.has('every')]).toEqual([2, false]);
  });

  it('forgets a removed server only after a start already queued, so it does not run on', async () => {
    const open = holdStarts();
    const reconciled = store.reconcile(['every']);
    const removed = store.removeServer('every');
    await vi.waitFor(() => expect(sent('mcp_start')).toHaveLength(1));
    open();
    await Promise.all([reconciled, removed]);
    expect(core.calls.map((c) => c.cmd).filter((c) => c === 'mcp_start' || c === 'mcp_forget_server')).toEqual(['mcp_start', 'mcp_forget_server']);
    expect([running.has('every'), store.servers, store.status]).toEqual([false, [], {}]);
  });

  it('refreshes the tools of a running server and forgets a removed one', async () => {
    await store.refreshTools('every');
    expect(sent('mcp_refresh_tools')).toEqual([]);
    await store.reconcile(['every']);
    await store.refreshTools('every');
    expect(store.status.every.tools.map((t) => t.name)).toEqual(['echo', 'add']);
    await store.removeServer('every');
    expect(sent('mcp_forget_server')).toEqual([{ id: 'every' }]);
    expect([store.servers, store.status]).toEqual([[], {}]);
  });

  it('never logs or keeps a server environment, whatever fails', async () => {
    const logged: unknown[][] = [];
    for (const level of ['warn', 'error', 'log', 'info', 'debug'] as const) vi.spyOn(console, level).mockImplementation((...a) => void logged.push(a));
    const thrown: unknown[] = [];
    core.handle('mcp_approve_server', () => {
      throw 'approval failed';
    });
    await store.addServer({ name: 'New', command: 'x', args: [], env: { KEY: 'added-secret' } }).catch((e) => thrown.push(e));
    await store.updateServer('every', { env: { TOKEN: 'edited-secret' } }).catch((e) => thrown.push(e));
    expect(thrown).toEqual(['approval failed', 'approval failed']);

    // Approved, but the restart that brings in the new environment fails, as do later starts and stops.
    core.handle('mcp_approve_server', () => true);
    await store.reconcile(['every']);
    core.handle('mcp_start', () => {
      throw 'spawn failed';
    });
    expect(await store.updateServer('every', { env: { TOKEN: 'edited-secret' } })).toBe(true);
    core.handle('mcp_stop', () => {
      throw 'stop failed';
    });
    await store.restart('every');
    await store.reconcile([]);
    await store.removeServer('every');
    expect(logged.map((a) => a[0])).toEqual(['[mcp] restart every failed:', '[mcp] restart every failed:']);
    const seen = JSON.stringify([logged, store.status, thrown]);
    for (const secret of ['secret-value', 'added-secret', 'edited-secret']) expect(seen).not.toContain(secret);
  });
});
