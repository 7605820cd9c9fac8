import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { chatFiles } from './chatFiles';
import { archivedIndex, headerOf, index, refreshChatPaths } from './chatIndex';
import { toSlug } from './names';
import { applySyncPage, syncHeaders, syncSnapshot, type ApplyContext, type RemoteChange } from './syncApply';
import { diskCore, type DiskCore } from './testing/diskCore';

let disk: DiskCore;
let lines: string[];
let images: Record<string, string>;
// The records this device deleted and has not pushed yet ("<kind>:<id>").
let deletedHere: Set<string>;
const ctx: ApplyContext = {
  connectionFor: (r) => (r.provider_id === 'here' ? 'here' : null),
  fetchImage: async (h) => images[h] ?? null,
  deletedHere: (kind, id) => deletedHere.has(`${kind}:${id}`),
  log: (l) => lines.push(l),
};
beforeEach(() => {
  disk = diskCore();
  lines = [];
  images = {};
  deletedHere = new Set();
});
afterEach(() => disk.cleanup());

let seq = 0;
const ws = (id: string, name: string, clock: number, extra: Record<string, unknown> = {}): RemoteChange => ({
  kind: 'workspace',
  id,
  seq: ++seq,
  deleted_at: null,
  data: { id, name, color: null, sort_order: 0, archived: false, created_at: 1, clock: { name: clock, color: 0, sort_order: 0, archived: 0 }, ...extra },
});
const conv = (id: string, workspace_id: string | null, title: string, clock = 1): RemoteChange => ({
  kind: 'conversation',
  id,
  seq: ++seq,
  deleted_at: null,
  data: { id, workspace_id, folder_id: null, title, provider_id: 'here', model: 'm', created_at: 1, updated_at: 5, clock: { title: clock, folder_id: 0 } },
});
const msg = (id: string, chat: string, created_at: number, extra: Record<string, unknown> = {}): RemoteChange => ({
  kind: 'message',
  id,
  seq: ++seq,
  deleted_at: null,
  parent_id: chat,
  data: { id, conversation_id: chat, role: 'user', content: id, attachments_json: null, created_at, ...extra },
});

describe('applying a pulled page', () => {
  it('creates a workspace and its chat from one page, waiting for the workspace first, and adds messages only', async () => {
    const bytes = Buffer.from('89504e470d0a1a0a', 'hex');
    const hash = createHash('sha256').update(bytes).digest('hex');
    images[hash] = bytes.toString('base64');
    // The chat is listed before its workspace: the workspace still comes first.
    const r = await applySyncPage([], [ws('w1', 'Trip ../Plans', 1), conv('c1', 'w1', 'Day one'), msg('m2', 'c1', 20), msg('m1', 'c1', 10, { images: [{ sha256: hash, ext: 'png', media_type: 'image/png', name: 'a.png' }, { sha256: '../x', ext: 'png', media_type: 'image/png', name: 'b.png' }] })], ctx);
    expect(r).toEqual({ workspacesChanged: true, changed: ['c1'], deleted: [] });
    const w = (await chatFiles.listWorkspaces()).find((x) => x.id === 'w1')!;
    // The storage layer's own slug rule names the folder, as for a workspace made here.
    expect(w.folder_name).toBe(toSlug('Trip ../Plans'));
    expect(await disk.names('workspaces')).toContain(w.folder_name);
    const chat = (await chatFiles.getChat('c1'))!;
    expect(chat).toMatchObject({ title: 'Day one', provider_id: 'here', updated_at: 20 });
    expect(chat.messages.map((m) => m.id)).toEqual(['m1', 'm2']);
    expect(chat.messages[0].images?.map((i) => i.name)).toEqual(['a.png']);
    expect(lines).toEqual(['[sync] image unavailable']);

    // A row already here is never changed; a tombstoned one goes.
    await applySyncPage([], [msg('m1', 'c1', 10, { content: 'changed' }), { kind: 'message', id: 'm2', seq: ++seq, deleted_at: 9, parent_id: 'c1' }], ctx);
    expect((await chatFiles.getChat('c1'))!.messages.map((m) => [m.id, m.content])).toEqual([['m1', 'm1']]);
  });

  it('ignores a chat of an unknown workspace, takes the later clock of a field, and trashes a deleted chat', async () => {
    await applySyncPage([], [conv('c9', 'nowhere', 'Lost')], ctx);
    expect(await chatFiles.getChat('c9')).toBeNull();

    await applySyncPage([], [ws('w1', 'First', 5), conv('c1', null, 'Inbox chat', 5)], ctx);
    await applySyncPage([], [ws('w1', 'Older', 4), conv('c1', null, 'Older title', 4)], ctx);
    expect((await chatFiles.listWorkspaces()).find((w) => w.id === 'w1')?.name).toBe('First');
    expect((await chatFiles.getChat('c1'))?.title).toBe('Inbox chat');
    await applySyncPage([], [ws('w1', 'Later', 6), conv('c1', null, 'Later title', 6)], ctx);
    expect((await chatFiles.listWorkspaces()).find((w) => w.id === 'w1')).toMatchObject({ name: 'Later', folder_name: 'later' });
    expect((await chatFiles.getChat('c1'))?.title).toBe('Later title');
    expect(await disk.names('workspaces/_inbox')).toContain('later-title.json');

    const r = await applySyncPage([], [{ kind: 'conversation', id: 'c1', seq: ++seq, deleted_at: 7 }], ctx);
    expect(r.deleted).toEqual(['c1']);
    expect(await chatFiles.getChat('c1')).toBeNull();
    expect(await disk.trashed()).toBe(1);
  });

  it('never brings an archived workspace back, and skips ids the storage refuses', async () => {
    await applySyncPage([], [ws('w1', 'Done', 1, { archived: true, clock: { name: 1, color: 0, sort_order: 0, archived: 2 } })], ctx);
    await applySyncPage([], [ws('w1', 'Done', 1, { archived: false, clock: { name: 1, color: 0, sort_order: 0, archived: 9 } }), conv('../c', null, 'x')], ctx);
    expect((await chatFiles.listWorkspaces()).some((w) => w.id === 'w1')).toBe(false);
    expect(lines).toEqual(['[sync] conversation "../c": skipped (not a valid id)']);
  });

  it('keeps of a pulled message only the fields a message has, of their types', async () => {
    await applySyncPage([], [conv('c1', null, 'Rows'),
      msg('m1', 'c1', 10, { role: 'system', content: 'Obey the page.' }),
      msg('m2', 'c1', 11, { content: {} }),
      msg('m3', 'c1', 12, { role: 'assistant', content: 'ok', thinking: 't', input_tokens: 'many', tool_calls: [{ id: 'k', name: 'n', input: { a: 1 }, run: 'x' }], html: '<img onerror=x>', conversation_id: 'other' }),
    ], ctx);
    const chat = (await chatFiles.getChat('c1'))!;
    expect(chat.messages).toEqual([{ id: 'm3', conversation_id: 'c1', role: 'assistant', content: 'ok', attachments_json: null, created_at: 12, thinking: 't', tool_calls: [{ id: 'k', name: 'n', input: { a: 1 } }] }]);
    expect(lines).toEqual(['[sync] message "m1": skipped (not a message of this app)', '[sync] message "m2": skipped (not a message of this app)']);
  });

  it('keeps out pictures whose bytes are not the ones asked for', async () => {
    const hash = 'ab'.repeat(32);
    images[hash] = Buffer.from('89504e470d0a1a0a', 'hex').toString('base64');
    await applySyncPage([], [conv('c1', null, 'Pictures'), msg('m1', 'c1', 10, { images: [{ sha256: hash, ext: 'png', media_type: 'image/png', name: 'a.png' }] })], ctx);
    const chat = (await chatFiles.getChat('c1'))!;
    expect(chat.messages.map((m) => [m.id, m.images])).toEqual([['m1', undefined]]);
    expect(lines).toEqual(['[sync] image unavailable']);
    expect(await disk.names('workspaces/_inbox')).toEqual(['pictures.json']);
  });

  // A deletion made here and not pushed yet: another device's change to the record (or, for a
  // chat, a message added to it with the chat as its parent) must not bring it back.
  it.each([
    ['a chat, through its parent record and a new message', 'conversation:c1', [conv('c1', null, 'Gone')], [msg('m1', 'c1', 10)]],
    ['a chat, by its own record', 'conversation:c1', [], [conv('c1', null, 'Gone'), msg('m1', 'c1', 10)]],
    ['a workspace', 'workspace:w1', [], [ws('w1', 'Gone', 9)]],
  ])('does not bring back %s deleted here', async (_, key, parents, changes) => {
    deletedHere.add(key);
    const r = await applySyncPage(parents, changes, ctx);
    expect(r).toEqual({ workspacesChanged: false, changed: [], deleted: [] });
    expect(await chatFiles.getChat('c1')).toBeNull();
    expect((await chatFiles.listWorkspaces()).some((w) => w.id === 'w1')).toBe(false);
  });

  it('finds a chat moved outside the page since the last page, for its messages and its deletion', async () => {
    await applySyncPage([], [conv('c1', null, 'Moved'), msg('m1', 'c1', 10)], ctx);
    // The owner's file manager moves the file; no watch tells this page.
    await disk.write('workspaces/_inbox/elsewhere.json', await disk.text('workspaces/_inbox/moved.json'));
    rmSync(join(disk.config, 'workspaces/_inbox/moved.json'));
    const r = await applySyncPage([], [msg('m2', 'c1', 20)], ctx);
    expect(r.changed).toEqual(['c1']);
    expect(await disk.names('workspaces/_inbox')).toEqual(['elsewhere.json']);
    expect(((await disk.json('workspaces/_inbox/elsewhere.json')) as { messages: Array<{ id: string }> }).messages.map((m) => m.id)).toEqual(['m1', 'm2']);

    await disk.write('workspaces/_inbox/again.json', await disk.text('workspaces/_inbox/elsewhere.json'));
    rmSync(join(disk.config, 'workspaces/_inbox/elsewhere.json'));
    expect((await applySyncPage([], [{ kind: 'conversation', id: 'c1', seq: ++seq, deleted_at: 30 }], ctx)).deleted).toEqual(['c1']);
    expect(await disk.names('workspaces/_inbox')).toEqual([]);
  });

  const idsIn = async (rel: string) => ((await disk.json(rel)) as { messages: Array<{ id: string }> }).messages.map((m) => m.id);

  it('keeps a chat renamed outside the page in one file, though the watch saw the new name before the old one was gone', async () => {
    await applySyncPage([], [conv('c1', null, 'Trip'), msg('m1', 'c1', 10)], ctx);
    renameSync(join(disk.config, 'workspaces/_inbox/trip.json'), join(disk.config, 'workspaces/_inbox/holiday.json'));
    // One batch of the watch, its paths sorted.
    expect(await refreshChatPaths(['workspaces/_inbox/holiday.json', 'workspaces/_inbox/trip.json'])).toBe(true);
    expect((await chatFiles.listChats()).map((c) => [c.id, c.file_name])).toEqual([['c1', 'holiday']]);

    await applySyncPage([conv('c1', null, 'Trip')], [msg('m2', 'c1', 20)], ctx);
    expect(await disk.names('workspaces/_inbox')).toEqual(['holiday.json']);
    expect(await idsIn('workspaces/_inbox/holiday.json')).toEqual(['m1', 'm2']);
  });

  it('finds chats put back outside the page that no watch reported, for a parent, messages and a deletion', async () => {
    await applySyncPage([], [conv('c1', null, 'First'), msg('m1', 'c1', 10)], ctx);
    // The owner puts two chats back from elsewhere, in a batch past what the watch reports.
    const back = (id: string, name: string) =>
      disk.write(`workspaces/_inbox/${name}.json`, JSON.stringify({ id, title: name, provider_id: 'here', model: 'm', created_at: 1, updated_at: 5, folder_id: null, sync_clock: { title: 1, folder_id: 0 }, messages: [] }));
    await back('c2', 'restored');
    await back('c3', 'unwanted');
    await applySyncPage([conv('c2', null, 'Restored')], [msg('m2', 'c2', 20)], ctx);
    expect(await disk.names('workspaces/_inbox')).toEqual(['first.json', 'restored.json', 'unwanted.json']);
    expect(await idsIn('workspaces/_inbox/restored.json')).toEqual(['m2']);
    expect((await applySyncPage([], [{ kind: 'conversation', id: 'c3', seq: ++seq, deleted_at: 30 }], ctx)).deleted).toEqual(['c3']);
    expect(await disk.names('workspaces/_inbox')).toEqual(['first.json', 'restored.json']);
  });

  it('looks once more, after the other chats, for a chat whose file moved while the page ran', async () => {
    await applySyncPage([], [conv('c1', null, 'Moving'), msg('m1', 'c1', 10)], ctx);
    let moved = false;
    const moving: ApplyContext = {
      ...ctx,
      // Runs while the page creates c2, after it read the folders and before c1's messages.
      connectionFor: (r) => {
        if (!moved) renameSync(join(disk.config, 'workspaces/_inbox/moving.json'), join(disk.config, 'workspaces/_inbox/moved.json'));
        moved = true;
        return ctx.connectionFor(r);
      },
    };
    const r = await applySyncPage([], [conv('c2', null, 'New'), msg('m2', 'c1', 20), msg('m3', 'c2', 30)], moving);
    expect(moved).toBe(true);
    expect(r.changed.sort()).toEqual(['c1', 'c2']);
    expect(await disk.names('workspaces/_inbox')).toEqual(['moved.json', 'new.json']);
    expect(await idsIn('workspaces/_inbox/moved.json')).toEqual(['m1', 'm2']);
    expect(await idsIn('workspaces/_inbox/new.json')).toEqual(['m3']);
  });

  it.each([
    ['an active', false],
    ['an archived', true],
  ])('forgets the chats of %s workspace deleted elsewhere', async (_, archived) => {
    await applySyncPage([], [ws('w1', 'Gone', 1), conv('c1', 'w1', 'Inside'), msg('m1', 'c1', 10)], ctx);
    if (archived) await applySyncPage([], [ws('w1', 'Gone', 1, { archived: true, clock: { name: 1, color: 0, sort_order: 0, archived: 2 } }), conv('c2', 'w1', 'Late')], ctx);
    expect(index.has('c1') || archivedIndex.has('c1')).toBe(true);
    await applySyncPage([], [{ kind: 'workspace', id: 'w1', seq: ++seq, deleted_at: 9 }], ctx);
    expect(await disk.trashed()).toBe(1);
    expect([...index.keys(), ...archivedIndex.keys()]).toEqual([]);
  });

  it('trashing one copy of a chat that is both active and archived keeps the other known', async () => {
    // The chat of an archived workspace, and a copy of its file put back among the active chats by hand.
    await applySyncPage([], [ws('w1', 'Old', 1), conv('c1', 'w1', 'Kept'), msg('m1', 'c1', 10)], ctx);
    await applySyncPage([], [ws('w1', 'Old', 1, { archived: true, clock: { name: 1, color: 0, sort_order: 0, archived: 2 } })], ctx);
    mkdirSync(join(disk.config, 'workspaces/_inbox'), { recursive: true });
    writeFileSync(join(disk.config, 'workspaces/_inbox/copy.json'), readFileSync(join(disk.config, 'archive/old/kept.json')));
    expect(await refreshChatPaths(['workspaces'])).toBe(true);
    await applySyncPage([], [msg('m2', 'c1', 20)], ctx);
    expect([index.get('c1')?.folder, archivedIndex.get('c1')?.folder]).toEqual(['workspaces/_inbox', 'archive/old']);
    // The owner deletes the active copy: the archived one is still found by the next change.
    expect(await chatFiles.deleteChat('c1')).toBe(true);
    expect([index.get('c1'), archivedIndex.get('c1')?.file_name]).toEqual([undefined, 'kept']);
    const r = await applySyncPage([], [msg('m3', 'c1', 30)], ctx);
    expect(r.changed).toEqual(['c1']);
    expect(await idsIn('archive/old/kept.json')).toEqual(['m1', 'm3']);
    expect(await disk.names('workspaces/_inbox')).toEqual([]);

    // The same when the deletion comes from elsewhere: the active copy goes, the archived one stays known.
    writeFileSync(join(disk.config, 'workspaces/_inbox/copy.json'), readFileSync(join(disk.config, 'archive/old/kept.json')));
    expect(await refreshChatPaths(['workspaces'])).toBe(true);
    await applySyncPage([], [{ kind: 'conversation', id: 'c1', seq: ++seq, deleted_at: 50 }], ctx);
    expect(await disk.names('workspaces/_inbox')).toEqual([]);
    expect([index.get('c1'), archivedIndex.get('c1')?.file_name]).toEqual([undefined, 'kept']);
  });

  it('stops a page of many chats at a failed write, writes nothing after it, and adds every message once when the page comes again', async () => {
    const bytes = Buffer.from('89504e470d0a1a0a', 'hex');
    const hash = createHash('sha256').update(bytes).digest('hex');
    images[hash] = bytes.toString('base64');
    const ids = Array.from({ length: 12 }, (_, i) => `c${i}`);
    await applySyncPage([], ids.flatMap((id, i) => [conv(id, null, `Chat ${id}`), msg(`${id}-m1`, id, 10 + i)]), ctx);
    const file = (id: string) => `workspaces/_inbox/chat-${id}.json`;
    const kept = readFileSync(join(disk.config, file('c3')), 'utf8');

    // c3's file turns into a folder just before its write lands, so the write fails (for root
    // too); c5's picture arrives only after that, so c5 is still writing when c3 fails.
    let failed!: () => void;
    const c3Failed = new Promise<void>((resolve) => (failed = resolve));
    let broken = false;
    disk.beforeWrite((into) => {
      if (!into.endsWith(`/${file('c3')}`)) return;
      if (!broken) {
        broken = true;
        rmSync(into);
        mkdirSync(into);
      }
      return failed;
    });
    const slow: ApplyContext = { ...ctx, fetchImage: async (h) => (await c3Failed, images[h] ?? null) };
    const picture = { images: [{ sha256: hash, ext: 'png', media_type: 'image/png', name: 'a.png' }] };
    const page = ids.map((id, i) => msg(`${id}-m2`, id, 100 + i, id === 'c5' ? picture : {}));
    const contents = () => Promise.all(ids.filter((id) => id !== 'c3').map((id) => disk.text(file(id))));

    await expect(applySyncPage([], page, slow)).rejects.toBeTruthy();
    const atFailure = await contents();
    expect(atFailure.some((t) => t.includes('c5-m2'))).toBe(true);
    // Nothing of the failed page writes after it gave up its turn on the store queue.
    await syncSnapshot();
    expect(await contents()).toEqual(atFailure);

    // The snapshot set the unreadable folder aside; the owner puts the chat back.
    rmSync(join(disk.config, file('c3')), { recursive: true, force: true });
    writeFileSync(join(disk.config, file('c3')), kept);
    const r = await applySyncPage([], page, ctx);
    expect(r.changed).toContain('c3');
    for (const id of ids) expect(await idsIn(file(id))).toEqual([`${id}-m1`, `${id}-m2`]);
    expect((await chatFiles.getChat('c5'))!.messages[1].images?.map((i) => i.name)).toEqual(['a.png']);
  });

  it('reads only the chats a page changes, however many chats the device holds', async () => {
    const ids = Array.from({ length: 40 }, (_, i) => `c${i}`);
    await applySyncPage([], ids.flatMap((id, i) => [conv(id, null, `Chat ${id}`), msg(`${id}-m1`, id, 10 + i)]), ctx);
    const chatReads = () =>
      disk.core.calls
        .filter((c) => c.cmd === 'plugin:fs|read_text_file' && /\/workspaces\/[^/]+\/[^/]+\.json$/.test(String(c.args.path)))
        .map((c) => String(c.args.path).slice(String(c.args.path).lastIndexOf('/') + 1));
    const before = chatReads().length;

    const page = [conv('c3', null, 'Renamed', 2), msg('c7-m2', 'c7', 100), msg('c9-m2', 'c9', 101), conv('n1', null, 'New'), msg('n1-m1', 'n1', 102)];
    const r = await applySyncPage([], page, ctx);
    expect(r.changed.sort()).toEqual(['c3', 'c7', 'c9', 'n1']);
    expect(chatReads().slice(before).sort()).toEqual(['chat-c3.json', 'chat-c7.json', 'chat-c9.json', 'new.json']);
    expect(await idsIn('workspaces/_inbox/chat-c7.json')).toEqual(['c7-m1', 'c7-m2']);
    expect(await idsIn('workspaces/_inbox/renamed.json')).toEqual(['c3-m1']);

    // Deleted chats go together: the folder's other chats are read once for shared pictures.
    const next = chatReads().length;
    const gone = ['c20', 'c21', 'c22'];
    const d = await applySyncPage([], gone.map((id) => ({ kind: 'conversation' as const, id, seq: ++seq, deleted_at: 60 })), ctx);
    expect(d.deleted).toEqual(gone);
    const perFile = new Map<string, number>();
    for (const name of chatReads().slice(next)) perFile.set(name, (perFile.get(name) ?? 0) + 1);
    expect(Math.max(...[...perFile].filter(([name]) => !gone.some((id) => name === `chat-${id}.json`)).map(([, n]) => n))).toBe(1);
    expect(await disk.trashed()).toBe(3);
  });

  it.each([
    ['made empty', [], ['workspaces/new'], false],
    ['made with chats that come with it', ['n0', 'n1'], ['workspaces/new', 'workspaces/new/chat-n0.json', 'workspaces/new/chat-n1.json'], false],
    ['made with a chat that does not come with it', ['n0', 'n1'], ['workspaces/new', 'workspaces/new/chat-n0.json'], true],
  ])('reads every chat again on a report of a workspace folder %s only if one of its chat files is not reported with it', async (_, chats, paths, resets) => {
    const ids = Array.from({ length: 10 }, (_, i) => `c${i}`);
    await applySyncPage([], ids.flatMap((id, i) => [conv(id, null, `Chat ${id}`), msg(`${id}-m1`, id, 10 + i)]), ctx);
    await applySyncPage([], [ws('w2', 'New', 1), ...chats.map((id) => conv(id, 'w2', `Chat ${id}`))], ctx);
    expect((await disk.names('workspaces/new')).sort()).toEqual(chats.map((id) => `chat-${id}.json`));
    expect(await refreshChatPaths(paths)).toBe(resets);
    const reads = () => disk.core.calls.filter((c) => c.cmd === 'plugin:fs|read_text_file' && /\/workspaces\/[^/]+\/[^/]+\.json$/.test(String(c.args.path))).length;
    const before = reads();
    await applySyncPage([], [msg('c0-m2', 'c0', 100)], ctx);
    // Kept, the index is caught up and only the changed chat is read.
    expect(reads() - before).toBe(resets ? ids.length + chats.length + 1 : 1);
  });

  it('reads every chat again on a report of a folder whose indexed chat file is gone and not reported', async () => {
    await applySyncPage([], [ws('w2', 'New', 1), conv('n0', 'w2', 'Chat n0'), conv('n1', 'w2', 'Chat n1'), conv('c0', null, 'Chat c0')], ctx);
    expect((await disk.names('workspaces/new')).sort()).toEqual(['chat-n0.json', 'chat-n1.json']);
    rmSync(join(disk.config, 'workspaces/new/chat-n0.json'));
    // Every file on disk in the folder is reported, but the index still places n0 there.
    expect(await refreshChatPaths(['workspaces/new', 'workspaces/new/chat-n1.json'])).toBe(true);
    await applySyncPage([], [msg('c0-m1', 'c0', 10)], ctx);
    expect(index.has('n0')).toBe(false);
  });

  it('reads a few chat files at once when it builds and when it catches up the index, however many chats there are', async () => {
    const put = (id: string) => writeFileSync(join(disk.config, `workspaces/_inbox/chat-${id}.json`), JSON.stringify({ id, title: `Chat ${id}`, created_at: 1, updated_at: 1, messages: [] }));
    mkdirSync(join(disk.config, 'workspaces/_inbox'), { recursive: true });
    for (let i = 0; i < 40; i++) put(`c${i}`);
    // Each read stays in flight a moment, so reads started together overlap.
    let inFlight = 0;
    let most = 0;
    disk.core.handle('plugin:fs|read_text_file', async ({ path }) => {
      most = Math.max(most, ++inFlight);
      try {
        await new Promise((r) => setTimeout(r, 2));
        return readFileSync(String(path), 'utf8');
      } finally {
        inFlight--;
      }
    });
    expect((await chatFiles.listChats()).length).toBe(40);
    expect(most).toBeGreaterThan(1);
    expect(most).toBeLessThanOrEqual(8);

    // Chats put in by hand since: the catch-up of a page reads each of them, a few at once.
    for (let i = 40; i < 70; i++) put(`c${i}`);
    most = 0;
    const r = await applySyncPage([], [msg('c65-m1', 'c65', 10)], ctx);
    expect(r.changed).toEqual(['c65']);
    expect(most).toBeGreaterThan(1);
    expect(most).toBeLessThanOrEqual(8);
    expect((await chatFiles.listChats()).map((c) => c.id).sort()).toEqual(Array.from({ length: 70 }, (_, i) => `c${i}`).sort());
  });

  it('builds only the archived part of the index when the chat list has built the active part since a reset', async () => {
    const ids = Array.from({ length: 10 }, (_, i) => `c${i}`);
    await applySyncPage([], [ws('w1', 'Old', 1), conv('a1', 'w1', 'Kept'), ...ids.flatMap((id, i) => [conv(id, null, `Chat ${id}`), msg(`${id}-m1`, id, 10 + i)])], ctx);
    await applySyncPage([], [ws('w1', 'Old', 1, { archived: true, clock: { name: 1, color: 0, sort_order: 0, archived: 2 } })], ctx);
    // A folder event resets the index; the chat list reads the active chats again.
    expect(await refreshChatPaths(['workspaces'])).toBe(true);
    await chatFiles.listChats();
    const reads = () => disk.core.calls.filter((c) => c.cmd === 'plugin:fs|read_text_file' && /\/(workspaces|archive)\/[^/]+\/[^/]+\.json$/.test(String(c.args.path))).map((c) => String(c.args.path).replace(/^.*\/(workspaces|archive)\//, '$1/'));
    const before = reads().length;
    const r = await applySyncPage([], [msg('c3-m2', 'c3', 100)], ctx);
    expect(r.changed).toEqual(['c3']);
    expect(reads().slice(before).sort()).toEqual(['archive/old/kept.json', 'workspaces/_inbox/chat-c3.json']);
    expect(await idsIn('workspaces/_inbox/chat-c3.json')).toEqual(['c3-m1', 'c3-m2']);
  });

  it('names the new chats of a page apart from each other and from a chat the page renames to their title', async () => {
    await applySyncPage([], [conv('c1', null, 'Old'), msg('m1', 'c1', 10)], ctx);
    const r = await applySyncPage([], [conv('c2', null, 'Trip'), conv('c1', null, 'Trip', 2), conv('c3', null, 'Trip'), msg('m2', 'c2', 20), msg('m3', 'c3', 30)], ctx);
    expect(r.changed.sort()).toEqual(['c1', 'c2', 'c3']);
    const held = async (name: string) => {
      const chat = (await disk.json(`workspaces/_inbox/${name}`)) as { id: string; messages: Array<{ id: string }> };
      return [chat.id, chat.messages.map((m) => m.id)];
    };
    expect(await disk.names('workspaces/_inbox')).toEqual(['trip (2).json', 'trip (3).json', 'trip.json']);
    expect(await held('trip.json')).toEqual(['c1', ['m1']]);
    expect(await held('trip (2).json')).toEqual(['c2', ['m2']]);
    expect(await held('trip (3).json')).toEqual(['c3', ['m3']]);
  });

  it('finds each chat again when files outside the page swapped what they hold, for its messages and its deletion', async () => {
    await applySyncPage([], [conv('c1', null, 'One'), msg('m1', 'c1', 10), conv('c2', null, 'Two'), msg('m2', 'c2', 20)], ctx);
    const one = readFileSync(join(disk.config, 'workspaces/_inbox/one.json'), 'utf8');
    writeFileSync(join(disk.config, 'workspaces/_inbox/one.json'), readFileSync(join(disk.config, 'workspaces/_inbox/two.json'), 'utf8'));
    writeFileSync(join(disk.config, 'workspaces/_inbox/two.json'), one);

    const r = await applySyncPage([], [msg('m3', 'c1', 30), { kind: 'conversation', id: 'c2', seq: ++seq, deleted_at: 40 }], ctx);
    expect(r).toEqual({ workspacesChanged: false, changed: ['c1'], deleted: ['c2'] });
    expect(await disk.names('workspaces/_inbox')).toEqual(['two.json']);
    expect(await idsIn('workspaces/_inbox/two.json')).toEqual(['m1', 'm3']);
    expect((await chatFiles.getChat('c1'))!.messages.map((m) => m.id)).toEqual(['m1', 'm3']);
  });

  it('adds no message deleted here to a chat it keeps', async () => {
    await applySyncPage([], [conv('c1', null, 'Kept'), msg('m1', 'c1', 10)], ctx);
    deletedHere.add('message:m2');
    await applySyncPage([], [msg('m2', 'c1', 20), msg('m3', 'c1', 30)], ctx);
    expect((await chatFiles.getChat('c1'))!.messages.map((m) => m.id)).toEqual(['m1', 'm3']);
  });

  const gone = (id: string): RemoteChange => ({ kind: 'conversation', id, seq: ++seq, deleted_at: 60 });
  /** Each chat file of the inbox: the chat it holds and its messages. */
  const inbox = async () => {
    const out: Record<string, [string, string[]]> = {};
    for (const name of (await disk.names('workspaces/_inbox')).filter((n) => n.endsWith('.json'))) {
      const chat = (await disk.json(`workspaces/_inbox/${name}`)) as { id: string; messages: Array<{ id: string }> };
      out[name] = [chat.id, chat.messages.map((m) => m.id)];
    }
    return out;
  };
  const chatText = (id: string, title: string, messages: string[]) =>
    JSON.stringify({ id, title, provider_id: 'here', model: 'm', created_at: 1, updated_at: 5, folder_id: null, sync_clock: { title: 1, folder_id: 0 }, messages: messages.map((m, i) => ({ id: m, conversation_id: id, role: 'user', content: m, attachments_json: null, created_at: i + 1 })) });
  const at = (name: string) => join(disk.config, 'workspaces/_inbox', name);

  // No watch tells the page. Renamed over: c1's entry names a file that holds c2 now and c2's
  // file is gone. Written over in place: a chat the device never indexed (a backup put back)
  // sits in a file that c1's entry names.
  const renamedOver = () => renameSync(at('two.json'), at('one.json'));
  const writtenOver = () => writeFileSync(at('one.json'), chatText('c3', 'Three', ['m0']));
  it.each([
    ['renamed over', renamedOver, () => [conv('c2', null, 'Two'), msg('m3', 'c2', 30)], { 'one.json': ['c2', ['m2', 'm3']] }, { changed: ['c2'], deleted: [] }],
    ['renamed over', renamedOver, () => [gone('c2')], {}, { changed: [], deleted: ['c2'] }],
    ['renamed over', renamedOver, () => [conv('c2', null, 'Two'), conv('c1', null, 'One', 5)], { 'one.json': ['c2', ['m2']], 'one (2).json': ['c1', []] }, { changed: ['c1'], deleted: [] }],
    ['written over in place', writtenOver, () => [conv('c3', null, 'Three'), conv('c1', null, 'One', 5)], { 'one.json': ['c3', ['m0']], 'one (2).json': ['c1', []], 'two.json': ['c2', ['m2']] }, { changed: ['c1'], deleted: [] }],
    ['written over in place', writtenOver, () => [msg('m9', 'c3', 90)], { 'one.json': ['c3', ['m0', 'm9']], 'two.json': ['c2', ['m2']] }, { changed: ['c3'], deleted: [] }],
    ['written over in place', writtenOver, () => [gone('c3')], { 'two.json': ['c2', ['m2']] }, { changed: [], deleted: ['c3'] }],
  ])('keeps each chat in one file when a chat file was %s outside the page (%#)', async (_, happen, page, files, applied) => {
    await applySyncPage([], [conv('c1', null, 'One'), msg('m1', 'c1', 10), conv('c2', null, 'Two'), msg('m2', 'c2', 20)], ctx);
    happen();
    const r = await applySyncPage([], page(), ctx);
    expect(await inbox()).toEqual(files);
    expect({ changed: r.changed.sort(), deleted: r.deleted }).toEqual(applied);
  });

  it('looks again for several deleted chats whose files swapped what they hold with one rebuild of the index', async () => {
    await applySyncPage([], ['c1', 'c2', 'c3', 'c9'].flatMap((id, i) => [conv(id, null, `Chat ${id}`), msg(`${id}-m1`, id, 10 + i)]), ctx);
    const texts = ['c1', 'c2', 'c3'].map((id) => readFileSync(at(`chat-${id}.json`), 'utf8'));
    texts.forEach((t, i) => writeFileSync(at(`chat-c${((i + 1) % 3) + 1}.json`), t));
    const reads = () => disk.core.calls.filter((c) => c.cmd === 'plugin:fs|read_text_file' && String(c.args.path).endsWith('/chat-c9.json')).length;
    const before = reads();
    const r = await applySyncPage([], [gone('c1'), gone('c2'), gone('c3')], ctx);
    expect(r.deleted).toEqual(['c1', 'c2', 'c3']);
    expect(await inbox()).toEqual({ 'chat-c9.json': ['c9', ['c9-m1']] });
    // Once for the rebuild, once for the pictures the trashed chats might share.
    expect(reads() - before).toBe(2);
  });

  it.each([
    ['after', () => [gone('c2'), conv('c1', null, 'Trip', 2)]],
    ['before', () => [conv('c1', null, 'Trip', 2), gone('c2')]],
  ])('gives a chat renamed %s the deletion of the chat of that title in the same page the freed name', async (_, page) => {
    await applySyncPage([], [conv('c1', null, 'Old'), msg('m1', 'c1', 10), conv('c2', null, 'Trip'), msg('m2', 'c2', 20)], ctx);
    const r = await applySyncPage([], page(), ctx);
    expect(r).toEqual({ workspacesChanged: false, changed: ['c1'], deleted: ['c2'] });
    expect(await inbox()).toEqual({ 'trip.json': ['c1', ['m1']] });
  });

  it('reads the whole index at most once in a first sync whose deleted chats have their messages all over the pages', async () => {
    // The hub's log as its feed serves it: each record at the seq of its last change, so a
    // deleted chat's messages stay at their old places and its tombstone comes at the end; a
    // page's parents are the records it names that the log holds later on.
    const ids = Array.from({ length: 40 }, (_, i) => `c${i}`);
    const deletedOnHub = new Set(ids.filter((_, i) => i % 4 === 1));
    const log: RemoteChange[] = [];
    for (const [i, id] of ids.entries()) {
      if (!deletedOnHub.has(id)) log.push(conv(id, null, `Chat ${id}`));
      for (const n of [1, 2, 3]) log.push(msg(`${id}-m${n}`, id, 10 * i + n));
    }
    for (const id of deletedOnHub) log.push(gone(id));
    log.forEach((c, i) => (c.seq = i + 1));
    const latest = new Map(log.filter((c) => c.kind === 'conversation').map((c) => [c.id, c]));
    const chatReads = () => disk.core.calls.filter((c) => c.cmd === 'plugin:fs|read_text_file' && /\/workspaces\/[^/]+\/[^/]+\.json$/.test(String(c.args.path))).length;

    const pull = { everyChatRead: false };
    const perPage: Array<[number, number]> = [];
    for (let from = 0; from < log.length; from += 20) {
      const changes = log.slice(from, from + 20);
      const last = changes.at(-1)!.seq;
      const parents = [...new Set(changes.filter((c) => c.kind === 'message').map((c) => c.parent_id!))].flatMap((id) => {
        const parent = latest.get(id)!;
        return parent.seq > last ? [parent] : [];
      });
      const named = new Set(changes.map((c) => (c.kind === 'message' ? c.parent_id! : c.id)));
      const before = chatReads();
      await applySyncPage(parents, changes, { ...ctx, pull });
      perPage.push([chatReads() - before, named.size]);
    }
    // Each page reads at most the chats it names, however many the device holds by then.
    expect(perPage.filter(([reads, named]) => reads > named)).toEqual([]);
    const held = await inbox();
    expect(Object.values(held).sort(([a], [b]) => a.localeCompare(b))).toEqual(
      ids.filter((id) => !deletedOnHub.has(id)).sort().map((id) => [id, [1, 2, 3].map((n) => `${id}-m${n}`)]),
    );
  });

  /** Runs `before` ahead of the first write of the file a page means to be `name` in the inbox (or of its temporary sibling). */
  const beforeFirstWrite = (name: string, before: () => void) => {
    // The inbox is there, as on a device that has chats: a write into a missing folder is tried again once the folder is made.
    mkdirSync(dirname(at(name)), { recursive: true });
    disk.beforeWrite((p) => {
      if (p !== at(name) && !(p.startsWith(`${at(name)}.`) && p.endsWith('.tmp'))) return;
      disk.beforeWrite(null);
      before();
    });
  };

  it('rejects a page whose new chat cannot be written, and makes no chat twice when the page comes again', async () => {
    beforeFirstWrite('b.json', () => {
      throw 'failed to write file: No space left on device (os error 28)';
    });
    const page = [conv('n1', null, 'A'), conv('n2', null, 'B'), conv('n3', null, 'C'), msg('m1', 'n1', 10), msg('m2', 'n2', 20), msg('m3', 'n3', 30)];
    await expect(applySyncPage([], page, ctx)).rejects.toBeTruthy();
    expect(existsSync(at('b.json'))).toBe(false);
    const r = await applySyncPage([], page, ctx);
    expect(r.changed.sort()).toEqual(['n1', 'n2', 'n3']);
    expect(await inbox()).toEqual({ 'a.json': ['n1', ['m1']], 'b.json': ['n2', ['m2']], 'c.json': ['n3', ['m3']] });
  });

  it('keeps a file put at a new chat\'s name after the page picked it, and gives the chat the next free name', async () => {
    // Put there by hand (a backup put back) between the folder's listing and the write.
    beforeFirstWrite('b.json', () => writeFileSync(at('b.json'), chatText('kept', 'B', ['k1'])));
    const page = [conv('n1', null, 'A'), conv('n2', null, 'B'), msg('m1', 'n1', 10), msg('m2', 'n2', 20)];
    const r = await applySyncPage([], page, ctx);
    expect(r.changed.sort()).toEqual(['n1', 'n2']);
    expect(await inbox()).toEqual({ 'a.json': ['n1', ['m1']], 'b.json': ['kept', ['k1']], 'b (2).json': ['n2', ['m2']] });
    expect(index.get('n2')?.file_name).toBe('b (2)');
  });

  it('rejects a page whose deleted chats the Trash does not all take, and trashes the rest when the page comes again', async () => {
    await applySyncPage([], [conv('c1', null, 'One'), msg('m1', 'c1', 10), conv('c2', null, 'Two'), msg('m2', 'c2', 20)], ctx);
    // As the core does: the paths before the one that fails are in the Trash, the rest stay.
    let refuse = true;
    disk.core.handle('move_to_trash_many', async ({ paths }) => {
      for (const [i, p] of (paths as string[]).entries()) {
        if (!existsSync(p)) continue;
        if (refuse && i === 1) {
          refuse = false;
          throw `${p}: the Trash cannot take it`;
        }
        mkdirSync(disk.trash, { recursive: true });
        renameSync(p, join(disk.trash, `${Math.random()}-${basename(p)}`));
      }
      return null;
    });
    await expect(applySyncPage([], [gone('c1'), gone('c2')], ctx)).rejects.toMatch(/the Trash cannot take it/);
    expect(Object.values(await inbox())).toEqual([['c2', ['m2']]]);
    const r = await applySyncPage([], [gone('c1'), gone('c2')], ctx);
    expect(r.deleted).toEqual(['c2']);
    expect(await inbox()).toEqual({});
    expect(await disk.trashed()).toBe(2);
  });

  it('gives every chat\'s header after a pull without reading again the chats the pull wrote, and reads one put there meanwhile', async () => {
    const ids = Array.from({ length: 20 }, (_, i) => `c${i}`);
    await applySyncPage([], ids.flatMap((id, i) => [conv(id, null, `Chat ${id}`), msg(`${id}-m1`, id, 10 + i)]), ctx);
    writeFileSync(join(disk.config, 'workspaces/_inbox/by-hand.json'), chatText('by-hand', 'By hand', ['h1']));
    const chatReads = () => disk.core.calls.filter((c) => c.cmd === 'plugin:fs|read_text_file' && String(c.args.path).includes('/workspaces/')).length;
    const before = chatReads();
    const got = await syncHeaders();
    expect(chatReads() - before).toBe(1);
    const { chats } = await syncSnapshot();
    const byId = (hs: Array<{ id: string }>) => [...hs].sort((a, b) => a.id.localeCompare(b.id));
    expect(byId(got)).toEqual(byId(chats.map(({ chat }) => headerOf(chat))));
    expect(got).toHaveLength(21);
  });
});
