import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { diskCore, type DiskCore } from '../storage/testing/diskCore';
import { WorkspaceStore } from '../storage/workspaces.svelte';
import { contextKey, overlappingRoot, rootForPath } from './keys';
import { CALENDAR_SCOPE, ContextLibrary, GMAIL_SCOPE } from './library.svelte';

let d: DiskCore;
let ws: WorkspaceStore;
let lib: ContextLibrary;
const revoked = () => d.core.calls.filter((c) => c.cmd === 'forget_workspace_root').map((c) => c.args.path);

beforeEach(async () => {
  d = diskCore();
  d.core.handle('forget_workspace_root', () => null);
  ws = new WorkspaceStore();
  lib = new ContextLibrary(ws);
  await Promise.all([ws.load(), lib.load()]);
});
afterEach(() => {
  d.cleanup();
  vi.restoreAllMocks();
});

describe('context paths and keys', () => {
  it.each([
    ['equal', '/a/b', '/a/b'],
    ['equal with a trailing slash', '/a/b/', '/a/b'],
    ['inside', '/a/b/c', '/a/b'],
    ['parent', '/a', '/a/b'],
    ['a sibling whose name extends the root', '/a/bc', null],
    ['a sibling of the parent', '/x', null],
  ])('a new folder that is %s', (_, path, existing) => {
    expect(overlappingRoot(['/a/b', '/q'], path)).toBe(existing);
  });

  it.each([
    ['/w/site/src/app.ts', '/w/site/src'],
    ['/w/site/readme', '/w/site'],
    ['/w/site', '/w/site'],
    ['/w/sitemap/x', null],
    ['/elsewhere', null],
  ])('rootForPath(%s) is %s', (path, root) => {
    // Nested roots cannot come from a workspace; the longest one still wins.
    expect(rootForPath(['/w/site', '/w/site/src/', '/other'], path)).toBe(root === '/w/site/src' ? '/w/site/src/' : root);
  });

  it.each([
    [{ id: '1', kind: 'folder', path: '/a' }, 'folder:/a'],
    [{ id: '2', kind: 'gmail', account_id: 'x@y' }, 'gmail:x@y'],
    [{ id: '3', kind: 'calendar', account_id: 'macos' }, 'calendar:macos'],
    [{ id: '4', kind: 'mcp', server_id: 's1' }, 'mcp:s1'],
    [{ id: '5', kind: 'folder' }, null],
    [{ id: '6', kind: 'drive', account_id: 'x' }, null],
  ])('the key of %o is %s', (ctx, key) => {
    expect(contextKey(ctx)).toBe(key);
  });
});

describe('workspace contexts', () => {
  it('adds folders, accounts and servers with their refusals and keeps the stored list in order', async () => {
    const w = await ws.createWith({ name: 'W' });
    const root = `${d.home}/code/site`;
    expect(await ws.addFolderContext('nope', root)).toEqual({ ok: false, reason: 'no-workspace' });
    const first = await ws.addFolderContext(w.id, `${root}/`);
    expect(first).toMatchObject({ ok: true, ctx: { kind: 'folder', path: root } });
    for (const p of [root, `${root}/src`, `${d.home}/code`])
      expect(await ws.addFolderContext(w.id, p)).toEqual({ ok: false, reason: 'overlap', existing: root });
    expect(await ws.addFolderContext(w.id, `${root}map`)).toMatchObject({ ok: true });

    expect(await ws.addGmailContext(w.id, 'me@x')).toMatchObject({ ok: true });
    expect(await ws.addGmailContext(w.id, 'me@x')).toEqual({ ok: false, reason: 'duplicate' });
    expect(await ws.addMcpContext(w.id, 'srv')).toMatchObject({ ok: true });
    expect(await ws.addMcpContext(w.id, 'srv')).toEqual({ ok: false, reason: 'duplicate' });

    expect(await ws.addCalendarContext(w.id, 'macos')).toEqual({ ok: false, reason: 'needs-mac-access' });
    expect(await ws.addCalendarContext(w.id, 'me@x')).toEqual({ ok: false, reason: 'no-account' });
    ws.contextInputs = { googleAccount: (id) => (id === 'me@x' ? { calendarScope: false } : { calendarScope: true }), macCalendarGranted: () => false };
    expect(await ws.addCalendarContext(w.id, 'me@x')).toEqual({ ok: false, reason: 'needs-calendar-scope' });
    expect(await ws.addCalendarContext(w.id, 'you@x')).toMatchObject({ ok: true });
    expect(await ws.addCalendarContext(w.id, 'you@x')).toEqual({ ok: false, reason: 'duplicate' });

    const stored = ((await d.json('workspaces.json')) as Array<{ contexts: Array<{ id: string }> }>)[0].contexts;
    expect(stored.map(contextKey)).toEqual([`folder:${root}`, `folder:${root}map`, 'gmail:me@x', 'mcp:srv', 'calendar:you@x']);

    const ids = stored.map((c) => c.id);
    await ws.reorderContexts(w.id, [ids[3], 'unknown', ids[0], ids[3]]);
    expect(ws.workspaces[0]?.contexts.map((c) => c.id)).toEqual([ids[3], ids[0], ids[1], ids[2], ids[4]]);
  });

  it('ignores at the store level a context that a concurrent add already made', async () => {
    const w = await ws.createWith({ name: 'W' });
    const [a, b] = await Promise.all([ws.addFolderContext(w.id, `${d.home}/p`), ws.addFolderContext(w.id, `${d.home}/p/q`)]);
    expect([a.ok, b.ok].sort()).toEqual([false, true]);
    expect(ws.workspaces[0]?.contexts).toHaveLength(1);
  });

  it('revokes a folder grant only when no workspace and no library item holds that folder', async () => {
    const shared = `${d.home}/shared`;
    const a = await ws.createWith({ name: 'A' });
    const b = await ws.createWith({ name: 'B' });
    const inA = await ws.addFolderContext(a.id, shared);
    const inB = await ws.addFolderContext(b.id, shared);
    const inside = await ws.addFolderContext(b.id, `${d.home}/other`);
    if (!inA.ok || !inB.ok || !inside.ok) throw new Error('setup');

    await ws.removeContext(a.id, inA.ctx.id);
    expect(revoked()).toEqual([]); // B still has it
    await lib.add({ kind: 'folder', path: shared });
    await ws.removeContext(b.id, inB.ctx.id);
    expect(revoked()).toEqual([]); // the library holds it
    await lib.remove(`folder:${shared}`);
    expect(revoked()).toEqual([shared]);

    d.core.handle('forget_workspace_root', () => {
      throw 'not granted';
    });
    await ws.removeContext(b.id, inside.ctx.id); // logged, never thrown
    expect(ws.workspaces.find((w) => w.id === b.id)?.contexts).toEqual([]);
  });
});

describe('context library', () => {
  it('lists items, workspace contexts, Google scopes and live tool servers once each', async () => {
    const w = await ws.createWith({ name: 'W' });
    await ws.addMcpContext(w.id, 'held');
    const refusals = await lib.add({ kind: 'folder', path: `${d.home}/docs` }, { workspaceIds: [w.id, 'gone'], assistant: true });
    expect(refusals).toEqual([{ workspaceId: 'gone', reason: 'no-workspace' }]);
    await lib.add({ kind: 'mcp', server_id: 'assist' }, { assistant: true });
    await lib.add({ kind: 'mcp', server_id: 'idle' });
    lib.inputs = {
      ...lib.inputs,
      googleAccounts: () => [
        { id: 'both@x', scopes: [GMAIL_SCOPE, CALENDAR_SCOPE] },
        { id: 'mail@x', scopes: [GMAIL_SCOPE] },
      ],
    };
    expect(lib.entries.map((e) => [e.key, e.workspaceIds.length, !!e.item]).sort()).toEqual(
      [
        [`folder:${d.home}/docs`, 1, true],
        ['mcp:assist', 0, true],
        ['mcp:idle', 0, true],
        ['mcp:held', 1, false],
        ['gmail:both@x', 0, false],
        ['calendar:both@x', 0, false],
        ['gmail:mail@x', 0, false],
      ].sort(),
    );
    expect(lib.mcpWanted.sort()).toEqual(['assist', 'held']);
    expect(lib.assistantRoots).toEqual([`${d.home}/docs`]);

    // Once the servers are known, entries of servers that no longer exist are hidden.
    lib.inputs = { ...lib.inputs, toolServers: () => [{ id: 'assist' }, { id: 'idle' }] };
    expect(lib.entries.filter((e) => e.spec.kind === 'mcp').map((e) => e.key)).toEqual(['mcp:assist', 'mcp:idle']);

    const again = new ContextLibrary(ws);
    await again.load();
    expect(again.stored.map((i) => [contextKey(i), i.assistant])).toEqual([
      [`folder:${d.home}/docs`, true],
      ['mcp:assist', true],
      ['mcp:idle', false],
    ]);
    expect(await lib.setWorkspace('mcp:idle', w.id, true)).toBeNull();
    expect(await lib.setWorkspace(`folder:${d.home}/docs/sub`, w.id, true)).toBeNull(); // no such entry
    await lib.add({ kind: 'folder', path: `${d.home}/docs/sub` });
    expect(await lib.setWorkspace(`folder:${d.home}/docs/sub`, w.id, true)).toBe('overlap');
    expect(await lib.setWorkspace(`folder:${d.home}/docs`, w.id, false)).toBeNull();
    expect(ws.workspaces[0]?.contexts.map(contextKey)).toEqual(['mcp:held', 'mcp:idle']);
    expect(revoked()).toEqual([]); // the library still holds it

    // Removing a tool server takes it out of every workspace and withdraws its approval.
    const removed: string[] = [];
    lib.inputs = { ...lib.inputs, removeToolServer: async (id) => void removed.push(id) };
    await lib.remove('mcp:idle');
    expect([removed, ws.workspaces[0]?.contexts.map(contextKey), lib.stored.some((i) => contextKey(i) === 'mcp:idle')]).toEqual([
      ['idle'],
      ['mcp:held'],
      false,
    ]);
  });

  it('takes a failed add back out when nothing held the entry before, and leaves one that was held', async () => {
    const w = await ws.createWith({ name: 'W' });
    const held = `${d.home}/held`;
    await ws.addFolderContext(w.id, held);
    const fresh = `${d.home}/fresh`;
    lib.inputs = {
      ...lib.inputs,
      pushAssistantPrefs: () => {
        throw new Error('the assistant did not answer');
      },
    };
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    for (const [path, workspaceIds] of [
      [fresh, [w.id]],
      [held, []],
    ] as const)
      await expect(lib.add({ kind: 'folder', path }, { workspaceIds: [...workspaceIds], assistant: true })).rejects.toThrow('the assistant did not answer');
    expect(lib.entry(`folder:${fresh}`)).toBeNull();
    expect(lib.entry(`folder:${held}`)).toMatchObject({ workspaceIds: [w.id] });
    expect((await d.json('workspaces.json')) as unknown).toMatchObject([{ contexts: [{ kind: 'folder', path: held }] }]);
    expect(((await d.json('contexts.json')) as { items: unknown[] }).items.map((i) => contextKey(i as { id: string }))).toEqual([`folder:${held}`]);
    // Nothing holds the fresh folder now, so a cancelled pick may revoke its grant.
    expect(lib.holds(fresh)).toBe(false);
  });

  it('reads an unusable contexts.json as an empty library', async () => {
    await d.write('contexts.json', '{"items": 3}');
    await lib.load();
    expect(lib.stored).toEqual([]);
    expect(lib.loaded).toBe(true);
  });
});
