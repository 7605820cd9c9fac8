import * as fs from 'node:fs/promises';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { diskCore, type DiskCore } from '../storage/testing/diskCore';
import { WorkspaceStore } from '../storage/workspaces.svelte';
import type { WorkspaceContext } from '../storage/chatFiles';
import { attachmentKey, contextEnv, searchEntries, SourcesStore, type Attachment, type FileEntry } from './sources.svelte';

let d: DiskCore;
let ws: WorkspaceStore;
let s: SourcesStore;
let watches: Map<string, unknown>;
let allFilesGate: Promise<void> | null;
/** The folders the stand-in core holds grants for, as the real one does after a pick. */
let granted: string[];
const within = (root: string, p: string) => p === root || p.startsWith(`${root}/`);

async function walk(root: string, dir = root): Promise<Array<{ name: string; path: string; rel_path: string }>> {
  const out = [];
  for (const e of await fs.readdir(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) out.push(...(await walk(root, p)));
    else out.push({ name: e.name, path: p, rel_path: p.slice(root.length + 1) });
  }
  return out;
}

beforeEach(async () => {
  d = diskCore();
  watches = new Map();
  allFilesGate = null;
  granted = [];
  d.core.handle('workspace_roots', ({ paths }) => (paths as string[]).filter((p) => granted.some((g) => within(g, p))));
  d.core.handle('list_dir', async ({ root, path }) => {
    const dir = String(path ?? root);
    if (!granted.some((g) => within(g, dir))) throw 'path is not inside a folder you have opened in Korvelith';
    const entries = await fs.readdir(dir, { withFileTypes: true }).catch((e) => {
      throw `io: ${e.code}`;
    });
    return entries.map((e) => ({ name: e.name, path: join(dir, e.name), is_dir: e.isDirectory(), is_empty: false }));
  });
  d.core.handle('list_all_files', async ({ root }) => {
    await allFilesGate;
    return walk(String(root));
  });
  d.core.handle('watch_workspace', ({ path, onChange }) => {
    if (String(path).endsWith('unwatchable')) throw 'inotify: no space left';
    watches.set(String(path), onChange);
    return watches.size;
  });
  d.core.handle('unwatch_workspace', () => null);
  ws = new WorkspaceStore();
  s = new SourcesStore(ws);
  await ws.load();
});
afterEach(() => d.cleanup());

async function workspaceWith(...folders: string[]) {
  const w = await ws.createWith({ name: 'W' });
  await ws.setActive(w.id);
  for (const f of folders) {
    await fs.mkdir(f, { recursive: true });
    granted.push(f);
    expect((await ws.addFolderContext(w.id, f)).ok).toBe(true);
  }
  await s.follow();
  return w;
}

describe('sources store', () => {
  it('lists each root, keeps a failing one as unavailable, and relists a root when it changes', async () => {
    const a = join(d.home, 'a');
    const gone = join(d.home, 'gone');
    const quiet = join(d.home, 'unwatchable');
    await fs.mkdir(join(a, 'sub'), { recursive: true });
    await fs.writeFile(join(a, 'one.txt'), '1');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await workspaceWith(a, gone, quiet);
    await fs.rm(gone, { recursive: true });
    await s.refreshRoots();
    expect(s.rootSections.map((x) => [x.root, x.entries.map((e) => e.name).sort(), x.error !== null])).toEqual([
      [a, ['one.txt', 'sub'], false],
      [gone, [], true],
      [quiet, [], false],
    ]);
    expect(warn.mock.calls.map((c) => c[0])).toEqual(expect.arrayContaining(['[sources] folder unavailable:', '[sources] fs watch failed for']));
    expect([...watches.keys()]).toEqual([a, gone]);

    await s.toggle(s.rootSections[0].entries.find((e) => e.name === 'sub')!);
    await s.ensureAllFiles();
    expect(s.allFiles.map((f) => f.rel_path)).toEqual(['one.txt']);
    await fs.writeFile(join(a, 'sub', 'two.txt'), '2');
    d.core.send(watches.get(a), null);
    await vi.waitFor(() => expect(s.childCache[join(a, 'sub')]?.map((e) => e.name)).toEqual(['two.txt']));
    expect(s.allFilesLoaded).toBe(false);
    warn.mockRestore();
  });

  it('offers the tools, search, mentions and watches only the folders the core still holds', async () => {
    const kept = join(d.home, 'kept');
    const moved = join(d.home, 'moved');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await workspaceWith(kept, moved);
    await fs.writeFile(join(kept, 'k.txt'), 'k');
    await fs.writeFile(join(moved, 'm.txt'), 'm');
    // What a start of the core leaves when `moved` was renamed or replaced by a link since its grant.
    granted = [kept];
    const fresh = new SourcesStore(ws);
    watches.clear();
    await fresh.follow();
    expect(fresh.rootSections.map((x) => [x.root, x.error])).toEqual([
      [kept, null],
      [moved, 'path is not inside a folder you have opened in Korvelith'],
    ]);
    expect(fresh.folderRoots).toEqual([kept]);
    expect(fresh.toolEnv().folderRoots).toEqual([kept]);
    expect([...watches.keys()]).toEqual([kept]);
    await fresh.ensureAllFiles();
    expect(fresh.mentionData().files.map((f) => f.path)).toEqual([join(kept, 'k.txt')]);
    expect(fresh.searchFiles('txt').map((m) => m.path)).toEqual([join(kept, 'k.txt')]);

    // Granted again (picked anew), it comes back with the pane's Retry.
    granted = [kept, moved];
    await fresh.refreshRoot(moved);
    expect(fresh.toolEnv().folderRoots).toEqual([kept, moved]);
    expect([...watches.keys()]).toEqual([kept, moved]);
    warn.mockRestore();
  });

  it('stops offering a folder covered only by a grant revoked when another context was removed', async () => {
    const outer = join(d.home, 'outer');
    const inner = join(outer, 'inner');
    d.core.handle('forget_workspace_root', ({ path }) => {
      granted = granted.filter((g) => g !== path);
      return null;
    });
    const holder = await workspaceWith(outer);
    // A second workspace names a folder inside it, covered by that grant only.
    await fs.mkdir(inner, { recursive: true });
    const nested = await ws.createWith({ name: 'Nested' });
    expect((await ws.addFolderContext(nested.id, inner)).ok).toBe(true);
    await ws.setActive(nested.id);
    await s.follow();
    await s.refreshRoots();
    expect(s.toolEnv().folderRoots).toEqual([inner]);

    const ctx = ws.workspaces.find((w) => w.id === holder.id)!.contexts![0];
    await ws.removeContext(holder.id, ctx.id);
    expect(granted).toEqual([]);
    expect(s.toolEnv().folderRoots).toEqual([]);
  });

  it('keeps the held list as it is when the core answers the same, and throws a failed read', async () => {
    const a = join(d.home, 'a');
    await workspaceWith(a);
    await s.refreshHeld();
    const before = s.held;
    expect(before).toEqual([a]);
    await s.refreshHeld();
    expect(s.held).toBe(before);
    granted = [];
    await s.refreshHeld();
    expect(s.held).toEqual([]);
    d.core.handle('workspace_roots', () => {
      throw 'io: EIO';
    });
    await expect(s.readHeld()).rejects.toBe('io: EIO');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await s.refreshHeld();
    expect(s.held).toEqual([]);
    warn.mockRestore();
  });

  it('asks about a large workspace in batches the core takes, each folder once', async () => {
    const folders = Array.from({ length: 300 }, (_, i) => join(d.home, `f${i}`));
    await workspaceWith(...folders);
    const asked: number[] = [];
    d.core.handle('workspace_roots', ({ paths }) => {
      const list = paths as string[];
      asked.push(list.length);
      if (list.length > 256) throw `workspace_roots takes at most 256 paths, not ${list.length}`;
      return list.filter((p) => granted.some((g) => within(g, p)));
    });
    expect([...(await s.readHeld())].sort()).toEqual([...folders].sort());
    expect(asked.every((n) => n <= 256)).toBe(true);
    expect(asked.reduce((a, b) => a + b, 0)).toBe(300);
  });

  it('gives the tools no folder before the core answers, then only the folders it answered', () => {
    const contexts = [
      { id: '1', kind: 'folder', path: '/w/a/' },
      { id: '2', kind: 'folder', path: '/w/ab' },
      { id: '3', kind: 'folder', path: '/w/a/inner' },
      { id: '4', kind: 'gmail', account_id: 'me' },
    ] as WorkspaceContext[];
    expect(contextEnv(contexts, null).folderRoots).toEqual([]);
    expect(contextEnv(contexts, ['/w/a', '/w/a/inner']).folderRoots).toEqual(['/w/a', '/w/a/inner']);
    expect(contextEnv(contexts, ['/w/a']).folderRoots).toEqual(['/w/a']);
    expect(contextEnv(contexts, ['/w/a']).gmailAccountIds).toEqual(['me']);
    const twice = [...contexts, { id: '5', kind: 'folder', path: '/w/a' }] as WorkspaceContext[];
    expect(contextEnv(twice, ['/w/a']).folderRoots).toEqual(['/w/a']);
  });

  it('drops an all-files listing whose roots changed while it loaded', async () => {
    const a = join(d.home, 'a');
    const w = await workspaceWith(a);
    await fs.writeFile(join(a, 'x.txt'), 'x');
    let open!: () => void;
    allFilesGate = new Promise((r) => (open = r));
    const loading = s.ensureAllFiles();
    expect(s.allFilesLoading).toBe(true);
    granted.push(join(d.home, 'b'));
    await ws.addFolderContext(w.id, join(d.home, 'b'));
    await s.refreshHeld();
    open();
    await loading;
    expect(s.allFilesLoaded).toBe(false);
    allFilesGate = null;
    await s.ensureAllFiles();
    expect(s.allFiles.map((f) => f.root)).toEqual([a]);
  });

  it('keeps one attachment per identity and clears everything on a workspace switch', async () => {
    await workspaceWith(join(d.home, 'a'));
    const items: Attachment[] = [
      { kind: 'file', path: '/a/x', name: 'x' },
      { kind: 'dir', path: '/a/x', name: 'x again' },
      { kind: 'email', account_id: 'me', thread_id: 't1', name: 'Hi' },
      { kind: 'email', account_id: 'me', thread_id: 't1', name: 'Hi (2)' },
      { kind: 'label', account_id: 'me', label_id: 't1', name: 'L' },
      { kind: 'event', account_id: 'me', calendar_id: 'c', event_id: 'e', name: 'E' },
      { kind: 'calendar-range', account_id: 'me', calendar_id: 'c', from_ms: 1, to_ms: 2, name: 'C (next 30d)' },
    ];
    for (const i of items) s.attach(i);
    expect(s.attached.map(attachmentKey)).toEqual(['/a/x', 'gmail://me/t1', 'gmail-label://me/t1', 'gcal://me/c/e', 'gcal-range://me/c/1-2']);
    s.unattach('gmail://me/t1');
    expect(s.isAttached(items[2])).toBe(false);

    const other = await ws.createWith({ name: 'Other' });
    await ws.setActive(other.id);
    await s.follow();
    expect([s.attached, s.rootSections, s.expanded]).toEqual([[], [], []]);
    await vi.waitFor(() => expect(d.core.calls.filter((c) => c.cmd === 'unwatch_workspace')).toHaveLength(1));
    expect(s.toolEnv().folderRoots).toEqual([]);
  });
});

describe('file search', () => {
  it('matches every word of the query in the relative path, in context order, up to the limit', () => {
    const f = (root: string, rel: string): FileEntry => ({ root, rel_path: rel, path: `${root}/${rel}`, name: rel.split('/').pop()! });
    const files = [f('/z', 'src/app.ts'), f('/a', 'src/App.svelte'), f('/a', 'docs/app.md'), f('/z', 'README')];
    expect(searchEntries(files, [], ['/z', '/a'], 'APP src', 10).map((m) => m.path)).toEqual(['/z/src/app.ts', '/a/src/App.svelte']);
    expect(searchEntries(files, [], ['/z', '/a'], 'app', 2)).toHaveLength(2);
    expect(searchEntries(files, [], ['/z', '/a'], '   ', 10)).toEqual([]);
  });

  it('keeps to a drilled-into folder, listing what it holds when no word is typed', () => {
    const f = (root: string, rel: string): FileEntry => ({ root, rel_path: rel, path: `${root}/${rel}`, name: rel.split('/').pop()! });
    const files = [f('/a', 'src/app.ts'), f('/a', 'src/lib/x.ts'), f('/a', 'srcs.md'), f('/b', 'src/app.ts')];
    const dirs = [f('/a', 'src'), f('/a', 'src/lib'), f('/b', 'src')];
    const paths = (q: string, scope: string) => searchEntries(files, dirs, ['/a', '/b'], q, 50, scope).map((m) => m.path);
    expect(paths('', '/a/src')).toEqual(['/a/src/lib', '/a/src/app.ts']);
    expect(paths('x', '/a/src')).toEqual(['/a/src/lib/x.ts']);
    expect(paths('app', '/a')).toEqual(['/a/src/app.ts']);
  });
});

describe('mail and calendar sections', () => {
  it('shows the linked accounts of the active workspace, finds their items, and keeps them per workspace', async () => {
    await d.write('integrations.json', JSON.stringify({ gmail: [{ id: 'acct', email: 'ann@example.com', connected_at: 1, scopes: [] }] }));
    await d.write(
      'integrations/gmail/acct/index.json',
      JSON.stringify({ m1: { thread_id: 't1', date: 'Tue, 14 Nov 2023 22:13:20 +0000', subject: 'Invoice 7', from: 'shop@example.com', snippet: '', label_ids: ['INBOX'] } }),
    );
    await d.write('integrations/calendar/acct/calendars.json', JSON.stringify([{ id: 'cal', summary: 'Work', primary: true }]));
    await d.write(
      'integrations/calendar/acct/events.json',
      JSON.stringify({ cal: { e1: { id: 'e1', summary: 'Invoice run', start: { date_time: '2030-01-01T09:00:00Z' }, end: null } } }),
    );
    ws.contextInputs = { googleAccount: () => ({ calendarScope: true }) as never, macCalendarGranted: () => false };
    const w = await workspaceWith();
    expect((await ws.addGmailContext(w.id, 'acct')).ok).toBe(true);
    expect((await ws.addGmailContext(w.id, 'unlinked')).ok).toBe(true);
    expect((await ws.addCalendarContext(w.id, 'acct')).ok).toBe(true);
    await s.follow();
    expect(s.gmailSections.map((g) => [g.account.email, g.labels.map((l) => [l.label_name, l.threads.map((t) => t.subject)])])).toEqual([
      ['ann@example.com', [['Inbox', ['Invoice 7']]]],
    ]);
    expect(s.threadsForLabel('acct', 'INBOX').map((t) => t.thread_id)).toEqual(['t1']);
    expect(s.calendarSections.map((c) => c.calendars.map((x) => [x.calendar_name, x.upcoming.map((e) => e.title)]))).toEqual([[['Work', ['Invoice run']]]]);
    expect(s.searchFiles('invoice').map((m) => [m.kind, m.name])).toEqual([
      ['email', 'Invoice 7'],
      ['event', 'Invoice run'],
    ]);
    const reader = s.mirrorReader();
    expect((await reader.eventFile('acct', 'cal', 'e1'))?.content.split('\n')[0]).toBe('Title: Invoice run');
    expect(reader.accountEmail('acct')).toBe('ann@example.com');

    const other = await ws.createWith({ name: 'Other' });
    await ws.setActive(other.id);
    await s.follow();
    expect(s.gmailSections).toEqual([]);
    await ws.setActive(w.id);
    const back = s.follow();
    // The sections read before show at once, ahead of the fresh read.
    expect(s.gmailSections.map((g) => g.account.id)).toEqual(['acct']);
    await back;
    expect(s.calendarSections).toHaveLength(1);
  });

  it('shows the refresh started last, whichever finishes last', async () => {
    for (const kind of ['gmail', 'calendar'] as const) {
      await d.write('integrations/calendar/a/calendars.json', JSON.stringify([{ id: 'cal', summary: 'A', primary: true }]));
      await d.write('integrations/calendar/b/calendars.json', JSON.stringify([{ id: 'cal', summary: 'B', primary: true }]));
      let gate: Promise<void> | null = null;
      const roster = async () => {
        await gate;
        return [
          { id: 'a', email: 'a@example.com' },
          { id: 'b', email: 'b@example.com' },
        ];
      };
      const store = new SourcesStore(ws, { roster: roster as never });
      ws.contextInputs = { googleAccount: () => ({ calendarScope: true }) as never, macCalendarGranted: () => false };
      const w = await ws.createWith({ name: kind });
      await ws.setActive(w.id);
      const add = (id: string) => (kind === 'gmail' ? ws.addGmailContext(w.id, id) : ws.addCalendarContext(w.id, id));
      const refresh = () => (kind === 'gmail' ? store.refreshGmail() : store.refreshCalendar());
      const shown = () => (kind === 'gmail' ? store.gmailSections : store.calendarSections).map((x) => x.account.id);
      await store.follow();
      expect((await add('a')).ok).toBe(true);
      let release!: () => void;
      gate = new Promise((r) => (release = r));
      const older = refresh();
      gate = null;
      expect((await add('b')).ok).toBe(true);
      await refresh();
      expect(shown()).toEqual(['a', 'b']);
      release();
      await older;
      expect(shown(), kind).toEqual(['a', 'b']);
    }
  });

  it('keeps a sync the core refused for the sync line until one succeeds, and marks an attached calendar', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    let refuse: string | null = 'endpoint refused';
    const syncs: unknown[] = [];
    s.useSync(async (kind, id) => {
      syncs.push([kind, id]);
      if (refuse) throw new Error(refuse);
    });
    await s.syncNow('gmail', 'acct', 'ctx1');
    expect(s.syncFailures).toEqual({ ctx1: 'endpoint refused' });
    expect(s.syncing).toEqual([]);
    expect(warn).toHaveBeenCalledWith('[sources] gmail sync failed:', 'endpoint refused');
    refuse = null;
    await s.syncNow('gmail', 'acct', 'ctx1');
    expect(s.syncFailures).toEqual({});
    expect(syncs).toEqual([
      ['gmail', 'acct'],
      ['gmail', 'acct'],
    ]);

    expect(s.calendarAttached('acct', 'cal')).toBe(false);
    s.attach({ kind: 'calendar-range', account_id: 'acct', calendar_id: 'cal', from_ms: 1, to_ms: 2, name: 'Work (next 30d)' });
    expect([s.calendarAttached('acct', 'cal'), s.calendarAttached('acct', 'other'), s.calendarAttached('b', 'cal')]).toEqual([true, false, false]);
  });
});
