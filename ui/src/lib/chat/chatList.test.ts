import { beforeEach, describe, expect, it } from 'vitest';
import { sse } from '../../../tests/standins/scripted.mjs';
import { useScriptedDisk, type Scripted } from '../../../tests/support/scripted-disk';
import { chatFiles, type ChatRow } from '../storage/chatFiles';
import { type DiskCore } from '../storage/testing/diskCore';
import { ChatStore, DRAFT_ID, type ChatSlot, type Connection } from './chatStore.svelte';
import { chatFilesOnDisk as files } from './files';

const text = (piece: string) => ({
  pieces: sse({ choices: [{ delta: { content: piece } }] }, { choices: [{ delta: {}, finish_reason: 'stop' }], usage: { prompt_tokens: 3, completion_tokens: 1 } }, '[DONE]'),
});
const row = (id: string, title: string | null, folder_id: string | null = null): ChatRow => ({
  id,
  title,
  folder_id,
  provider_id: null,
  model: null,
  created_at: 1,
  updated_at: 1,
  workspace_id: null,
  file_name: id,
});

describe('chat list operations', () => {
  let s: Scripted;
  let d: DiskCore;
  let store: ChatStore;
  let connection: Connection | null;
  const chatRequests = () => s.made('POST /v1/chat/completions');
  const roles = async (id: string) => (await chatFiles.getMessages(id)).map((m) => `${m.role}:${m.content}`);

  useScriptedDisk({ server: (x) => (s = x), disk: (x) => (d = x) });
  beforeEach(() => {
    connection = { id: 'c', kind: 'openai_compat', base_url: `${s.url}/v1` };
    store = new ChatStore({ files, active: () => ({ connection, model: 'm', workspaceId: null }) });
  });

  it('titles repeat only after trimming; the unique form counts up; a refused rename writes nothing', async () => {
    store.conversations = [row('a', 'Plan'), row('b', '  Plan (2) '), row('c', null), row('d', 'Notes')];
    const duplicates: Array<[string, string | undefined, boolean]> = [
      ['Plan', undefined, true],
      ['  Plan  ', undefined, true],
      ['Plan (2)', undefined, true],
      ['Plan', 'a', false],
      ['plan', undefined, false],
      ['', undefined, false],
      ['   ', undefined, false],
      ['Other', undefined, false],
    ];
    for (const [title, except, want] of duplicates) expect([title, except, store.isDuplicateConversationTitle(title, except)]).toEqual([title, except, want]);
    expect(store.uniqueConversationTitle('Plan')).toBe('Plan (3)');
    expect(store.uniqueConversationTitle('Notes')).toBe('Notes (2)');
    expect(store.uniqueConversationTitle('Fresh')).toBe('Fresh');

    const { id } = await chatFiles.createChat({ workspaceId: null, title: 'Mine' });
    await chatFiles.createChat({ workspaceId: null, title: 'Taken' });
    await store.loadConversations();
    const before = await chatFiles.getChat(id);
    for (const refused of ['', '   ', ' Taken ']) expect(await store.renameConversation(id, refused)).toBe(false);
    // The same title again changes nothing on disk either.
    expect(await store.renameConversation(id, ' Mine ')).toBe(true);
    expect(await chatFiles.getChat(id)).toEqual(before);
    expect(await store.renameConversation(id, '  Better  ')).toBe(true);
    expect((await chatFiles.getChat(id))?.title).toBe('Better');
    expect(store.conversations.find((c) => c.id === id)?.title).toBe('Better');
  });

  it('a range runs from the anchor, else the open chat, to the clicked chat; without either only that chat', () => {
    const order = ['a', 'b', 'c', 'd', 'e'];
    const cases: Array<{ name: string; anchor: string | null; active: string | null; to: string; want: string[]; anchorAfter: string }> = [
      { name: 'anchor before', anchor: 'b', active: null, to: 'd', want: ['b', 'c', 'd'], anchorAfter: 'b' },
      { name: 'anchor after', anchor: 'e', active: 'a', to: 'c', want: ['c', 'd', 'e'], anchorAfter: 'e' },
      { name: 'active chat', anchor: null, active: 'b', to: 'c', want: ['b', 'c'], anchorAfter: 'b' },
      { name: 'the draft is no anchor', anchor: null, active: DRAFT_ID, to: 'c', want: ['c'], anchorAfter: 'c' },
      { name: 'nothing', anchor: null, active: null, to: 'd', want: ['d'], anchorAfter: 'd' },
      { name: 'anchor not shown', anchor: 'x', active: null, to: 'd', want: ['d'], anchorAfter: 'x' },
    ];
    for (const c of cases) {
      store.clearSelection();
      store.activeId = c.active;
      store._selectAnchorId = c.anchor;
      store.selectRangeTo(c.to, order);
      expect([c.name, [...store.selectedIds].sort(), store._selectAnchorId]).toEqual([c.name, c.want, c.anchorAfter]);
    }
    store.clearSelection();
    store.toggleSelected('c');
    store.selectRangeTo('a', order);
    expect([...store.selectedIds].sort()).toEqual(['a', 'b', 'c']);
    store.toggleSelected('b');
    expect([[...store.selectedIds].sort(), store._selectAnchorId, store.hasSelection]).toEqual([['a', 'c'], 'b', true]);
    store.clearSelection();
    expect([store.hasSelection, store._selectAnchorId]).toEqual([false, null]);
  });

  it('a second new chat keeps an untouched draft and replaces one with anything in it', () => {
    const touched: Array<[string, (slot: ChatSlot) => void]> = [
      ['a message', (slot) => slot.messages.push({ id: 'err-1', role: 'assistant', content: 'x', created_at: 1, error: true })],
      ['a pre-count', (slot) => (slot.precount = { tokens: 5, key: 'c::m' })],
      ['preparing', (slot) => (slot.preparing = { message: 'Reading…' })],
      ['streaming', (slot) => (slot.streaming = true)],
    ];
    store.newConversation();
    const draft = store.convs[DRAFT_ID];
    expect(store.draftSnapshot).toEqual({ providerId: 'c', model: 'm', workspaceId: null });
    store.newConversation();
    expect(store.convs[DRAFT_ID]).toBe(draft);
    for (const [what, touch] of touched) {
      const before = store.convs[DRAFT_ID];
      const abort = new AbortController();
      before.abortController = abort;
      touch(before);
      store.newConversation();
      expect([what, store.convs[DRAFT_ID] === before, store.convs[DRAFT_ID].messages, abort.signal.aborted, store.activeId]).toEqual([what, false, [], true, DRAFT_ID]);
    }
  });

  it('the first message of the draft makes one stored chat, first in the list and open; later turns keep it', async () => {
    await chatFiles.createChat({ workspaceId: null, title: 'Older' });
    await store.loadConversations();
    store.newConversation();
    s.script('POST /v1/chat/completions', text('Hi'), text('Greeting'));
    await store.send('hello');
    const id = store.activeId!;
    expect(id).not.toBe(DRAFT_ID);
    expect([store.conversations[0].id, store.conversations.length, store.draftSnapshot, store.convs[DRAFT_ID]]).toEqual([id, 2, null, undefined]);
    expect((await chatFiles.listChats(null)).length).toBe(2);
    expect(await roles(id)).toEqual(['user:hello', 'assistant:Hi']);
  });

  it('a sync change to a streaming chat waits for the turn and is applied at the next refresh', async () => {
    s.script('POST /v1/chat/completions', text('one'), text('Title'));
    await store.send('first');
    const id = store.activeId!;
    s.script('POST /v1/chat/completions', { ...text('two'), gated: true });
    const turn = store.send('second');
    await expect.poll(() => s.waiting).toBe(1);
    // Another device wrote into the chat meanwhile.
    await chatFiles.appendMessage({ conversationId: id, role: 'user', content: 'from elsewhere' });
    await store.refreshFromSync({ changed: [id] });
    expect(store.convs[id].messages.map((m) => m.content)).not.toContain('from elsewhere');
    s.release();
    await turn;
    expect(store.convs[id].messages.map((m) => m.content)).not.toContain('from elsewhere');
    await store.refreshFromSync({});
    expect(store.convs[id].messages.map((m) => m.content)).toEqual(await chatFiles.getMessages(id).then((l) => l.map((m) => m.content)));
    expect(store.convs[id].messages.map((m) => m.content)).toContain('from elsewhere');

    // A chat deleted elsewhere leaves the slots, the open chat and the edit.
    await store.startEdit(store.convs[id].messages[0].id);
    await store.refreshFromSync({ deleted: [id] });
    expect([store.convs[id], store.activeId, store.editing]).toEqual([undefined, null, null]);
  });

  it('regenerating replaces an error bubble without touching storage, and a stored answer by a new one', async () => {
    s.script('POST /v1/chat/completions', { status: 500, json: { error: { message: 'boom' } } });
    await store.send('ask');
    const id = store.activeId!;
    expect(store.convs[id].messages.at(-1)).toMatchObject({ error: true });
    const stored = await roles(id);
    s.script('POST /v1/chat/completions', text('fine'), text('Title'));
    await store.regenerateLast();
    expect(store.convs[id].messages.map((m) => [m.role, m.content, !!m.error])).toEqual([
      ['user', 'ask', false],
      ['assistant', 'fine', false],
    ]);
    expect(await roles(id)).toEqual([...stored, 'assistant:fine']);

    s.script('POST /v1/chat/completions', text('finer'));
    await store.regenerateLast();
    expect(await roles(id)).toEqual(['user:ask', 'assistant:finer']);
    // Without a model nothing is asked and nothing removed.
    connection = null;
    const asked = chatRequests().length;
    await store.regenerateLast();
    expect([chatRequests().length, await roles(id)]).toEqual([asked, ['user:ask', 'assistant:finer']]);
  });

  it('two quick regenerations run one answer: the first takes the chat before it removes the old answer', async () => {
    s.script('POST /v1/chat/completions', text('first'), text('Title'), text('again'));
    await store.send('ask');
    const id = store.activeId!;
    let letGo!: () => void;
    const held = new Promise<void>((resolve) => (letGo = resolve));
    store = new ChatStore({
      files: { ...files, deleteMessage: (chatId, messageId) => held.then(() => files.deleteMessage(chatId, messageId)) },
      active: () => ({ connection, model: 'm', workspaceId: null }),
    });
    await store.open(id);
    const asked = chatRequests().length;
    const both = Promise.all([store.regenerateLast(), store.regenerateLast()]);
    letGo();
    await both;
    expect(chatRequests().length - asked).toBe(1);
    expect(await roles(id)).toEqual(['user:ask', 'assistant:again']);
    expect(store.convs[id].messages.map((m) => m.content)).toEqual(['ask', 'again']);
  });

  it('forks at a user message into a unique "Fork of" chat, opens it and asks for its name', async () => {
    const { id } = await chatFiles.createChat({ workspaceId: null, title: '  Trip  ' });
    for (const [role, content] of [['user', 'q1'], ['assistant', 'a1'], ['user', 'q2'], ['assistant', 'a2']] as const)
      await chatFiles.appendMessage({ conversationId: id, role, content });
    await chatFiles.createChat({ workspaceId: null, title: 'Fork of Trip' });
    await store.loadConversations();
    await store.openConversation(id);
    const second = store.convs[id].messages.filter((m) => m.role === 'user')[1];
    await store.forkFromMessage(store.convs[id].messages[1].id); // an answer: no fork
    expect(store.activeId).toBe(id);
    await store.forkFromMessage(second.id);
    const fork = store.activeId!;
    expect(fork).not.toBe(id);
    expect([store.renameRequest, (await chatFiles.getChat(fork))?.title]).toEqual([fork, 'Fork of Trip (2)']);
    expect(await roles(fork)).toEqual(['user:q1', 'assistant:a1', 'user:q2']);
    expect(await roles(id)).toHaveLength(4);
  });

  it('deleting drops the slot and the selection and moves the files to the Trash; a move to the same folder writes nothing', async () => {
    const ids = [];
    for (const title of ['one', 'two', 'three']) ids.push((await chatFiles.createChat({ workspaceId: null, title })).id);
    await store.loadConversations();
    const before = await chatFiles.getChat(ids[1]);
    await store.moveConversationToFolder(ids[1], null);
    expect(await chatFiles.getChat(ids[1])).toEqual(before);
    await store.openConversation(ids[0]);
    await store.deleteConversation(ids[0]);
    expect([store.activeId, store.convs[ids[0]], store.conversations.map((c) => c.title).sort()]).toEqual([null, undefined, ['three', 'two']]);
    store.toggleSelected(ids[1]);
    store.toggleSelected(ids[2]);
    await store.deleteSelected();
    expect([store.conversations, store.hasSelection, await d.trashed()]).toEqual([[], false, 3]);
  });
});
