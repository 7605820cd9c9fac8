import { mkdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { chatFiles, workspaceColor, type ChatFile } from './chatFiles';
import { refreshChatPaths } from './chatIndex';
import { setChangeJournal, type JournalEntry } from './journal';
import { diskCore, type DiskCore } from './testing/diskCore';

let d: DiskCore;
let journal: Array<{ entries: JournalEntry[]; durable: boolean }>;
beforeEach(() => {
  d = diskCore();
  journal = [];
  setChangeJournal({ record: (entries, o) => void journal.push({ entries, durable: !!o?.durable }) });
});
afterEach(() => {
  setChangeJournal(null);
  d.cleanup();
});

const kinds = () => journal.flatMap((j) => j.entries.map((e) => (e.kind === 'tombstone' ? `tombstone:${e.entity}` : e.kind)));

describe('workspaces', () => {
  it('creates, orders, renames, archives and deletes workspaces with their folders', async () => {
    const a = await chatFiles.createWorkspace('My Project', [], '#1d4ed8');
    const b = await chatFiles.createWorkspace('my project', [], null);
    const c = await chatFiles.createWorkspace('***', [], null);
    expect([a.folder_name, b.folder_name, c.folder_name]).toEqual(['my-project', 'my-project (2)', 'workspace']);
    expect([a.sort_order, b.sort_order, c.sort_order]).toEqual([0, 1, 2]);
    expect(await d.names('workspaces')).toEqual(['my-project', 'my-project (2)', 'workspace']);
    const stored = (await d.json('workspaces.json')) as Array<Record<string, unknown>>;
    expect(Object.keys(stored[0]).sort()).toEqual(
      ['color', 'contexts', 'created_at', 'folder_name', 'folders', 'id', 'name', 'sort_order', 'sync_clock'].sort(),
    );
    expect(Object.keys(stored[0].sync_clock as object).sort()).toEqual(['archived', 'color', 'name', 'sort_order']);

    // Same slug: nothing moves. A new slug moves the folder with its chats.
    const chat = await chatFiles.createChat({ workspaceId: a.id, title: 'Hello' });
    await chatFiles.updateWorkspace(a.id, { name: 'MY PROJECT' });
    expect(await d.names('workspaces')).toContain('my-project');
    await chatFiles.updateWorkspace(a.id, { name: 'Renamed' });
    expect(await d.names('workspaces/renamed')).toEqual(['hello.json']);
    expect((await chatFiles.getMessages(chat.id)).length).toBe(0);
    expect((await chatFiles.listChats(a.id)).map((r) => r.id)).toEqual([chat.id]);

    journal = [];
    await chatFiles.reorderWorkspaces([c.id, a.id]);
    expect((await chatFiles.listWorkspaces()).map((w) => w.id)).toEqual([c.id, a.id, b.id]);
    // b kept its place among the rest but moved from 1 to 2; all three changed.
    expect(kinds()).toEqual(['workspace', 'workspace', 'workspace']);
    journal = [];
    await chatFiles.reorderWorkspaces([c.id, a.id]);
    expect(kinds()).toEqual([]);

    await chatFiles.archiveWorkspace(a.id);
    expect(await d.names('archive')).toEqual(['renamed']);
    expect((await chatFiles.listWorkspaces()).map((w) => w.id)).toEqual([c.id, b.id]);
    expect((await chatFiles.listChats()).map((r) => r.id)).toEqual([]);
    const archived = ((await d.json('workspaces.json')) as Array<Record<string, unknown>>).find((w) => w.id === a.id)!;
    expect(archived.archived).toBe(true);
    expect(archived.archive_folder_name).toBe('renamed');

    journal = [];
    await chatFiles.deleteWorkspace(a.id);
    expect(await d.names('archive')).toEqual([]);
    expect(await d.trashed()).toBe(1);
    expect(((await d.json('workspaces.json')) as unknown[]).length).toBe(2);
    expect(journal).toEqual([{ entries: [expect.objectContaining({ kind: 'tombstone', entity: 'workspace', id: a.id })], durable: true }]);
  });

  it('hides a workspace whose folder was removed outside the app without deleting it', async () => {
    const w = await chatFiles.createWorkspace('Gone', [], null);
    const { rm } = await import('node:fs/promises');
    await rm(`${d.config}/workspaces/gone`, { recursive: true });
    expect(await chatFiles.listWorkspaces()).toEqual([]);
    expect(((await d.json('workspaces.json')) as Array<{ id: string }>).map((x) => x.id)).toEqual([w.id]);
    await expect(chatFiles.createChat({ workspaceId: w.id })).rejects.toBe(`Workspace ${w.id} not found or archived`);
  });

  it('chat folders: deleting one leaves its chats in the workspace without a folder', async () => {
    const w = await chatFiles.createWorkspace('W', [], null);
    const f1 = (await chatFiles.createChatFolder(w.id, 'One'))!;
    const f2 = (await chatFiles.createChatFolder(w.id, 'Two'))!;
    expect([f1.sort_order, f2.sort_order]).toEqual([0, 1]);
    expect(await chatFiles.createChatFolder('nope', 'x')).toBeNull();
    const chat = await chatFiles.createChat({ workspaceId: w.id, title: 'In folder', folderId: f1.id });
    journal = [];
    await chatFiles.deleteChatFolder(w.id, f1.id);
    expect(kinds()).toEqual(['tombstone:folder']);
    const file = (await d.json('workspaces/w/in-folder.json')) as ChatFile;
    expect(file.folder_id).toBeNull();
    expect((await chatFiles.listChats(w.id))[0].id).toBe(chat.id);
    const stored = ((await d.json('workspaces.json')) as Array<{ folders: Array<{ id: string }> }>)[0];
    expect(stored.folders.map((f) => f.id)).toEqual([f2.id]);
  });

  it('colours by the first folder path, else the name', () => {
    expect(workspaceColor('x', [{ id: '1', kind: 'folder', path: 'x' }])).toBe(workspaceColor('x'));
    expect(workspaceColor('')).toBe('#7e3a8a');
  });
});

describe('chats and messages', () => {
  it('writes a chat file with exactly its fields and names files by title', async () => {
    const one = await chatFiles.createChat({ workspaceId: null, title: 'Same', providerId: 'p', model: 'm' });
    const two = await chatFiles.createChat({ workspaceId: null, title: 'Same' });
    const untitled = await chatFiles.createChat({});
    expect(one.file_name).toBe('same');
    expect(two.file_name).toBe('same (2)');
    expect(untitled.file_name).toMatch(/^untitled-[0-9a-z]{6}$/);
    const file = (await d.json('workspaces/_inbox/same.json')) as Record<string, unknown>;
    expect(Object.keys(file).sort()).toEqual(
      ['created_at', 'folder_id', 'id', 'messages', 'model', 'provider_id', 'sync_clock', 'title', 'updated_at'].sort(),
    );
    expect(file).toMatchObject({ id: one.id, title: 'Same', provider_id: 'p', model: 'm', folder_id: null, messages: [] });
    expect(await chatFiles.createChat({ title: 'summaries' })).toMatchObject({ file_name: 'summaries (2)' });
  });

  it('never writes a new chat over a file put at its name after the name was picked, and takes the next free one', async () => {
    const kept = '{"id":"kept","title":"Same","messages":[]}';
    const inbox = `${d.config}/workspaces/_inbox`;
    // Put there by hand between the folder's listing and the write (or the write of its temporary sibling).
    d.beforeWrite((path) => {
      if (!path.startsWith(`${inbox}/same.json`)) return;
      d.beforeWrite(null);
      writeFileSync(`${inbox}/same.json`, kept);
    });
    const chat = await chatFiles.createChat({ title: 'Same' });
    expect(chat.file_name).toBe('same (2)');
    expect(await d.text('workspaces/_inbox/same.json')).toBe(kept);
    expect(await d.json('workspaces/_inbox/same (2).json')).toMatchObject({ id: chat.id, title: 'Same' });
    expect((await chatFiles.getChat(chat.id))?.id).toBe(chat.id);
  });

  it.each([
    // A folder takes the name as a file does.
    ['a folder', (path: string) => void mkdirSync(path), 'brief (2)'],
    // There while the core wrote, gone again by the time the store looked: the name is free.
    ['a file that goes again', (path: string) => (writeFileSync(path, '{}'), () => rmSync(path)), 'brief'],
  ])('a new chat whose picked name %s took since goes where nothing is', async (_, put, name) => {
    const at = `${d.config}/workspaces/_inbox/brief.json`;
    d.beforeWrite((path) => {
      if (path !== at) return;
      d.beforeWrite(null);
      return put(path);
    });
    const chat = await chatFiles.createChat({ title: 'Brief' });
    expect(chat.file_name).toBe(name);
    expect(await d.json(`workspaces/_inbox/${name}.json`)).toMatchObject({ id: chat.id, title: 'Brief' });
  });

  it('a link to nothing come at a new chat\'s picked name fails the create as the core refuses the path', async () => {
    const at = `${d.config}/workspaces/_inbox/brief.json`;
    d.beforeWrite((path) => {
      if (path !== at) return;
      d.beforeWrite(null);
      symlinkSync(`${d.home}/nowhere`, path);
    });
    await expect(chatFiles.createChat({ title: 'Brief' })).rejects.toBe(`forbidden path: ${at}`);
    expect(await d.names('workspaces/_inbox')).toEqual(['brief.json']);
  });

  it('appends messages with strictly increasing times and only the fields that apply', async () => {
    const chat = await chatFiles.createChat({ title: 'T' });
    journal = [];
    const [a, b] = await Promise.all([
      chatFiles.appendMessage({ conversationId: chat.id, role: 'user', content: 'hi', attachments: '[{"x":1}]' }),
      chatFiles.appendMessage({
        conversationId: chat.id,
        role: 'assistant',
        content: 'hello',
        inputTokens: 3,
        outputTokens: 5,
        toolCalls: [],
        thinking: '',
        isError: false,
        wasTruncated: true,
      }),
    ]);
    expect(b.created_at).toBeGreaterThan(a.created_at);
    const file = (await d.json('workspaces/_inbox/t.json')) as ChatFile;
    expect(file.messages.map((m) => m.content)).toEqual(['hi', 'hello']);
    expect(file.updated_at).toBe(b.created_at);
    expect(file.messages[0]).toEqual({
      id: a.id,
      conversation_id: chat.id,
      role: 'user',
      content: 'hi',
      attachments_json: '[{"x":1}]',
      created_at: a.created_at,
    });
    expect(file.messages[1]).toEqual({
      id: b.id,
      conversation_id: chat.id,
      role: 'assistant',
      content: 'hello',
      attachments_json: null,
      created_at: b.created_at,
      input_tokens: 3,
      output_tokens: 5,
      was_truncated: true,
    });
    expect(kinds()).toEqual(['message', 'conversation', 'message', 'conversation']);

    const streamed = await chatFiles.updateMessage(chat.id, b.id, { content: 'hello there', thinking: 'hmm' });
    expect(streamed).toMatchObject({ content: 'hello there', thinking: 'hmm' });
    expect(((await d.json('workspaces/_inbox/t.json')) as ChatFile).messages[1].content).toBe('hello there');

    await expect(chatFiles.appendMessage({ conversationId: 'nope', role: 'user', content: '' })).rejects.toBe(
      'Conversation nope not found',
    );
  });

  it('renames the file with the title, keeping the assets folder name, and finds the chat afterwards', async () => {
    const chat = await chatFiles.createChat({});
    await d.write(`workspaces/_inbox/${chat.file_name}-assets/img.png`, 'x');
    await chatFiles.createChat({ title: 'Taken' });
    const row = await chatFiles.updateChat(chat.id, { title: 'Taken', model: 'm2', providerId: null });
    expect(row).toMatchObject({ title: 'Taken', file_name: 'taken (2)', model: 'm2' });
    expect(await d.names('workspaces/_inbox')).toEqual(['taken (2).json', 'taken.json', `${chat.file_name}-assets`]);
    await chatFiles.appendMessage({ conversationId: chat.id, role: 'user', content: 'after rename' });
    expect(((await d.json('workspaces/_inbox/taken (2).json')) as ChatFile).messages).toHaveLength(1);
  });

  it('forks through a time, copying messages with new ids', async () => {
    const w = await chatFiles.createWorkspace('W', [], null);
    const src = await chatFiles.createChat({ workspaceId: w.id, title: 'Source', providerId: 'p', model: 'm' });
    const m1 = await chatFiles.appendMessage({ conversationId: src.id, role: 'user', content: 'one' });
    await chatFiles.appendMessage({ conversationId: src.id, role: 'assistant', content: 'two' });
    journal = [];
    const fork = await chatFiles.forkChat({ sourceId: src.id, title: 'Fork', throughCreatedAt: m1.created_at });
    expect(fork).toMatchObject({ workspace_id: w.id, provider_id: 'p', model: 'm', file_name: 'fork' });
    const messages = await chatFiles.getMessages(fork.id);
    expect(messages.map((m) => m.content)).toEqual(['one']);
    expect(messages[0].id).not.toBe(m1.id);
    expect(messages[0].conversation_id).toBe(fork.id);
    expect(journal).toHaveLength(1);
    expect(kinds()).toEqual(['conversation', 'message']);
    const empty = await chatFiles.forkChat({ sourceId: src.id, title: null, throughCreatedAt: m1.created_at - 1 });
    expect(await chatFiles.getMessages(empty.id)).toEqual([]);
    await expect(chatFiles.forkChat({ sourceId: 'x', throughCreatedAt: 0 })).rejects.toBe('Conversation x not found');
  });

  it('deletes messages, truncates, deletes chats to the Trash with durable tombstones', async () => {
    const chat = await chatFiles.createChat({ title: 'D' });
    const other = await chatFiles.createChat({ title: 'E' });
    const m = await Promise.all(
      ['a', 'b', 'c'].map((content) => chatFiles.appendMessage({ conversationId: chat.id, role: 'user', content })),
    );
    journal = [];
    expect(await chatFiles.deleteMessage(m[0].id)).toBe(true);
    expect(await chatFiles.truncateChat(chat.id, m[2].created_at)).toBe(1);
    expect((await chatFiles.getMessages(chat.id)).map((x) => x.content)).toEqual(['b']);
    expect(journal.every((j) => j.durable)).toBe(true);
    expect(kinds()).toEqual(['tombstone:message', 'tombstone:message']);

    await d.write('workspaces/_inbox/d-assets/x.png', 'x');
    journal = [];
    expect(await chatFiles.deleteChats([chat.id, other.id, 'unknown'])).toEqual([chat.id, other.id]);
    expect(await d.names('workspaces/_inbox')).toEqual([]);
    expect(await d.trashed()).toBe(3);
    expect(d.core.calls.filter((c) => c.cmd === 'move_to_trash_many')).toHaveLength(1);
    const stamps = journal[0].entries.map((e) => (e as { deleted_at: number }).deleted_at);
    expect(new Set(stamps).size).toBe(1);
    expect(await chatFiles.listChats(null)).toEqual([]);
  });

  it('a failing Trash command keeps the chat so the delete can be retried', async () => {
    const chat = await chatFiles.createChat({ title: 'Keep' });
    d.core.handle('move_to_trash_many', () => {
      throw 'no trash';
    });
    await expect(chatFiles.deleteChat(chat.id)).rejects.toBe('no trash');
    expect((await chatFiles.listChats()).map((r) => r.id)).toEqual([chat.id]);
  });

  it('ignores files that are not chats and lists newest first', async () => {
    await d.write('workspaces/_inbox/notes.json', '{"hello": 1}');
    await d.write('workspaces/_inbox/summaries.json', '[]');
    const a = await chatFiles.createChat({ title: 'A' });
    const b = await chatFiles.createChat({ title: 'B' });
    await chatFiles.appendMessage({ conversationId: a.id, role: 'user', content: 'x' });
    expect((await chatFiles.listChats()).map((r) => r.id)).toEqual([a.id, b.id]);
  });

  it('keeps file summaries per workspace, replacing by path', async () => {
    const w = await chatFiles.createWorkspace('S', [], null);
    const rec = { abs_path: '/a', rel_path: 'a', summary: 's1', content_hash: 'h', content_size: 1, last_updated_at: 1, source_model: null };
    await chatFiles.saveSummary(w.id, rec);
    await chatFiles.saveSummary(w.id, { ...rec, summary: 's2' });
    expect((await chatFiles.readSummaries(w.id)).get('/a')?.summary).toBe('s2');
    expect((await chatFiles.readSummaries(null)).size).toBe(0);
  });
});

describe('pictures', () => {
  // A PNG signature and a few bytes: each its own picture.
  const png = (n: number) => Buffer.from([0x89, 0x50, 0x4e, 0x47, n]).toString('base64');
  const withPicture = async (chatId: string, n: number) => {
    const ref = await chatFiles.saveImage(chatId, png(n), `p${n}.png`);
    await chatFiles.appendMessage({ conversationId: chatId, role: 'user', content: 'look', images: [ref] });
    return ref;
  };
  const readable = async (chatId: string, assetPath: string) => (await chatFiles.readImage(chatId, assetPath)) !== null;

  it('a renamed chat keeps its pictures when a new chat comes under its old name and goes', async () => {
    const a = await chatFiles.createChat({ title: 'Trip' });
    const before = await withPicture(a.id, 1);
    await chatFiles.updateChat(a.id, { title: 'Holiday' });
    const after = await withPicture(a.id, 2);
    expect([before.asset_path.split('/')[0], after.asset_path.split('/')[0]]).toEqual(['trip-assets', 'holiday-assets']);
    // The old name's picture folder is still there: the new chat takes another name.
    const c = await chatFiles.createChat({ title: 'Trip' });
    expect(c.file_name).toBe('trip (2)');
    await withPicture(c.id, 3);
    await chatFiles.deleteChat(c.id);
    expect(await readable(a.id, before.asset_path)).toBe(true);
    // Nor does a rename take it.
    const b = await chatFiles.createChat({ title: 'B' });
    expect((await chatFiles.updateChat(b.id, { title: 'Trip' }))!.file_name).toBe('trip (2)');
    // Deleting the renamed chat takes both of its folders.
    await chatFiles.deleteChats([a.id]);
    expect(await d.names('workspaces/_inbox')).toEqual(['trip (2).json']);
  });

  it('a fork has its own copies: deleting either chat leaves the other its pictures', async () => {
    const w = await chatFiles.createWorkspace('W', [], null);
    const src = await chatFiles.createChat({ workspaceId: w.id, title: 'Source' });
    const ref = await withPicture(src.id, 1);
    // The same picture twice is copied once.
    const again = await chatFiles.appendMessage({ conversationId: src.id, role: 'user', content: 'again', images: [ref] });
    const fork = await chatFiles.forkChat({ sourceId: src.id, title: 'Fork', throughCreatedAt: again.created_at });
    const copies = (await chatFiles.getMessages(fork.id)).map((m) => m.images![0]);
    expect(copies).toEqual([
      { ...ref, asset_path: `fork-assets/${ref.asset_path.split('/')[1]}` },
      { ...ref, asset_path: `fork-assets/${ref.asset_path.split('/')[1]}` },
    ]);
    await chatFiles.deleteChat(src.id);
    expect(await readable(fork.id, copies[0].asset_path)).toBe(true);

    const other = await chatFiles.createChat({ workspaceId: w.id, title: 'Other' });
    const kept = await withPicture(other.id, 2);
    const second = await chatFiles.forkChat({ sourceId: other.id, title: 'Second', throughCreatedAt: Date.now() });
    await chatFiles.deleteChat(second.id);
    expect(await readable(other.id, kept.asset_path)).toBe(true);

    // A file put at the fork's name after it was picked: the copies go with the name the fork takes.
    const at = `${d.config}/workspaces/w/third.json`;
    d.beforeWrite((path) => {
      if (path !== at) return;
      d.beforeWrite(null);
      writeFileSync(at, '{"id":"by-hand","messages":[]}');
    });
    const third = await chatFiles.forkChat({ sourceId: other.id, title: 'Third', throughCreatedAt: Date.now() });
    expect(third.file_name).toBe('third (2)');
    const [copy] = (await chatFiles.getMessages(third.id)).map((m) => m.images![0]);
    expect(copy.asset_path).toBe(`third (2)-assets/${kept.asset_path.split('/')[1]}`);
    expect((await d.names('workspaces/w')).filter((n) => n.startsWith('third'))).toEqual(['third (2)-assets', 'third (2).json', 'third.json']);
    expect(await readable(third.id, copy.asset_path)).toBe(true);
  });

  it('a fork whose pictures cannot be made its own is still made, shared and journaled', async () => {
    const src = await chatFiles.createChat({ title: 'Source' });
    const ref = await withPicture(src.id, 1);
    // The fork's file is made, then its rewrite (naming its own copies) fails.
    let writes = 0;
    d.beforeWrite((path) => {
      if (path.includes('/workspaces/_inbox/fork') && !path.includes('-assets') && ++writes === 2)
        throw 'No space left on device (os error 28)';
    });
    journal.length = 0;
    const fork = await chatFiles.forkChat({ sourceId: src.id, title: 'Fork', throughCreatedAt: Date.now() });
    d.beforeWrite(null);
    expect(writes).toBe(2);
    // Its file names the source's picture, which stays readable through it.
    const [shared] = (await chatFiles.getMessages(fork.id)).map((m) => m.images![0]);
    expect(shared.asset_path).toBe(ref.asset_path);
    expect(await readable(fork.id, shared.asset_path)).toBe(true);
    expect(journal.flatMap((j) => j.entries)).toContainEqual({ kind: 'conversation', id: fork.id });
  });

  it('a folder that a chat still refers to stays until the last chat naming it goes', async () => {
    const src = await chatFiles.createChat({ title: 'Source' });
    const ref = await withPicture(src.id, 1);
    // A fork made when forks still pointed into their source's folder.
    const stored = (await d.json('workspaces/_inbox/source.json')) as ChatFile;
    const old = { ...stored, id: 'old-fork', title: 'Old fork', messages: stored.messages.map((m) => ({ ...m, id: `${m.id}-f`, conversation_id: 'old-fork' })) };
    await d.write('workspaces/_inbox/old-fork.json', JSON.stringify(old));
    await chatFiles.deleteChat(src.id);
    expect(await readable('old-fork', ref.asset_path)).toBe(true);
    await chatFiles.deleteChat('old-fork');
    expect(await d.names('workspaces/_inbox')).toEqual([]);
  });
});

describe('the chat index', () => {
  // Reads of chat files; workspaces.json, missing here, is tried too.
  const reads = () => d.core.calls.filter((c) => c.cmd === 'plugin:fs|read_text_file' && String(c.args?.path).includes('/workspaces/')).length;

  it('lists from the header cache; a changed path is read again on its own, and own writes change nothing', async () => {
    const a = await chatFiles.createChat({ workspaceId: null, title: 'Alpha' });
    const b = await chatFiles.createChat({ workspaceId: null, title: 'Beta' });
    await chatFiles.listChats();
    // A turn appends and the list is asked for again: no chat file is read for the list.
    await chatFiles.appendMessage({ conversationId: a.id, role: 'user', content: 'hi' });
    let before = reads();
    expect((await chatFiles.listChats()).map((c) => c.title)).toEqual(['Alpha', 'Beta']);
    expect(reads() - before).toBe(0);

    // The watch reports this page's own write: one read, nothing to show.
    before = reads();
    expect(await refreshChatPaths(['workspaces/_inbox/alpha.json', 'workspaces/_inbox/alpha.json.x1y2.tmp'])).toBe(false);
    expect(reads() - before).toBe(1);

    // Another device renames Beta and adds a chat; only the named files are read.
    const beta = (await d.json('workspaces/_inbox/beta.json')) as ChatFile;
    await d.write('workspaces/_inbox/beta.json', JSON.stringify({ ...beta, title: 'Beta (synced)', updated_at: beta.updated_at + 10_000 }));
    await d.write('workspaces/_inbox/gamma.json', JSON.stringify({ ...beta, id: 'gamma-id', title: 'Gamma', updated_at: 1 }));
    before = reads();
    expect(await refreshChatPaths(['workspaces/_inbox/beta.json', 'workspaces/_inbox/gamma.json'])).toBe(true);
    expect(reads() - before).toBe(2);
    expect((await chatFiles.listChats()).map((c) => c.title)).toEqual(['Beta (synced)', 'Alpha', 'Gamma']);

    // A file gone from disk leaves the list; a path the index cannot place resets it.
    await d.write('workspaces/_inbox/gamma.json', 'not json');
    expect(await refreshChatPaths(['workspaces/_inbox/gamma.json'])).toBe(true);
    expect((await chatFiles.listChats()).map((c) => c.id)).toEqual([b.id, a.id]);
    expect(await refreshChatPaths(['workspaces/_inbox'])).toBe(true);
    before = reads();
    expect((await chatFiles.listChats()).map((c) => c.id)).toEqual([b.id, a.id]);
    expect(reads() - before).toBeGreaterThan(0);
  });

  it('writes to and trashes the file that holds the chat, when files swapped what they hold and no watch told', async () => {
    const one = await chatFiles.createChat({ workspaceId: null, title: 'One' });
    const two = await chatFiles.createChat({ workspaceId: null, title: 'Two' });
    await chatFiles.appendMessage({ conversationId: one.id, role: 'user', content: 'to one' });
    await chatFiles.appendMessage({ conversationId: two.id, role: 'user', content: 'to two' });
    const [oneText, twoText] = [await d.text('workspaces/_inbox/one.json'), await d.text('workspaces/_inbox/two.json')];
    await d.write('workspaces/_inbox/one.json', twoText);
    await d.write('workspaces/_inbox/two.json', oneText);

    await chatFiles.appendMessage({ conversationId: one.id, role: 'user', content: 'again to one' });
    const held = async (name: string) => {
      const chat = (await d.json(`workspaces/_inbox/${name}`)) as ChatFile;
      return [chat.id, chat.messages.map((m) => [m.conversation_id, m.content])];
    };
    expect(await held('two.json')).toEqual([one.id, [[one.id, 'to one'], [one.id, 'again to one']]]);
    expect(await held('one.json')).toEqual([two.id, [[two.id, 'to two']]]);
    expect(await chatFiles.deleteChat(two.id)).toBe(true);
    expect(await d.names('workspaces/_inbox')).toEqual(['two.json']);
  });
});
