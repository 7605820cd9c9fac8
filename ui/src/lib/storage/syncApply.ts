// What another device changed, merged into the local files: workspaces and chat folders by
// per-field clocks, chats created, renamed, moved or trashed, messages only ever added. One
// operation of the store queue, so it never interleaves with the page's own edits; it
// records nothing in the journal, since the hub has these changes already.

import { chatFileName, createChatFile, freeChatName, storeAsset, takenChatNames, trashChatFiles, type ChatFile, type ChatFolder, type ChatHeader, type ImageRef, type Message, type Workspace } from './chatFiles';
import { archivedIndex, buildIndex, chatPath, currentIndex, indexEverything, scanFolders, dropHeaders, headerOf, headers, index, INBOX, isSegment, locateAny, readChat, readChatAt, readWorkspaces, resetIndex, WORKSPACES_FILE, writeChat, type Location } from './chatIndex';
import { eachLimited, ensureDir, FILES_AT_ONCE, listNames, movePath, pathExists, storeOp, trashPaths, writeJson } from './files';
import { deepCopy, toSlug, uniqueName } from './names';
import { fromBase64 } from '../native/http';
import { messageFromWire } from '../sync/wire';

export interface RemoteChange {
  kind: 'workspace' | 'folder' | 'conversation' | 'message';
  id: string;
  seq: number;
  deleted_at: number | null;
  data?: Record<string, unknown>;
  parent_id?: string | null;
}

export interface ApplyContext {
  /** The local connection for a remote chat: the one paired with its daemon, else its own id when that exists here. */
  connectionFor(record: Record<string, unknown>): string | null;
  /** The image's bytes from the hub, base64; null when the hub has none. */
  fetchImage(sha256: string): Promise<string | null>;
  /**
   * Whether this device deleted the record and has not pushed the deletion yet: another
   * device's change to it must not bring it back before the deletion reaches the hub.
   */
  deletedHere(entity: RemoteChange['kind'], id: string): boolean;
  log(line: string): void;
  /** Shared by the pages of one pull, each recording in it what it did; without it the page is a pull of its own. */
  pull?: PullRun;
}

/** What the pages of one pull share; made afresh for each pull. */
export interface PullRun {
  /** Every chat file was read during this pull. */
  everyChatRead: boolean;
}

export interface Applied {
  workspacesChanged: boolean;
  changed: string[];
  deleted: string[];
}

const HASH = /^[0-9a-f]{64}$/;

async function sha256Hex(bytes: Uint8Array): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes as BufferSource));
  return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
}
const num = (v: unknown, fallback = 0) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
const text = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const clockOf = (v: unknown): Record<string, number> => {
  const out: Record<string, number> = {};
  if (v && typeof v === 'object') for (const [k, t] of Object.entries(v)) if (typeof t === 'number') out[k] = t;
  return out;
};
const newer = (remote: Record<string, number>, local: Record<string, number> | undefined, field: string) => (remote[field] ?? 0) > (local?.[field] ?? 0);

async function freeName(parent: 'workspaces' | 'archive', name: string, taken: Iterable<string>): Promise<string> {
  return uniqueName(toSlug(name) || 'workspace', new Set([INBOX, ...taken, ...(await listNames(parent))]));
}

async function applyWorkspaces(records: RemoteChange[], folders: RemoteChange[], ctx: ApplyContext): Promise<boolean> {
  if (records.length === 0 && folders.length === 0) return false;
  const list = await readWorkspaces();
  let changed = false;
  for (const c of records) {
    if (!isSegment(c.id)) {
      ctx.log(`[sync] workspace ${JSON.stringify(c.id)}: skipped (not a valid id)`);
      continue;
    }
    if (c.deleted_at !== null || !c.data) {
      const i = list.findIndex((w) => w.id === c.id);
      if (i < 0) continue;
      const w = list[i];
      const folder = w.archived ? (isSegment(w.archive_folder_name) ? `archive/${w.archive_folder_name}` : null) : isSegment(w.folder_name) ? `workspaces/${w.folder_name}` : null;
      if (folder && (await pathExists(folder))) {
        dropHeaders(folder);
        await trashPaths([folder]);
        resetIndex();
      }
      list.splice(i, 1);
      changed = true;
      continue;
    }
    if (ctx.deletedHere('workspace', c.id)) continue;
    const d = c.data;
    const clock = clockOf(d.clock);
    const name = text(d.name) ?? 'Workspace';
    const w = list.find((x) => x.id === c.id);
    if (!w) {
      const folder_name = await freeName('workspaces', name, list.map((x) => x.folder_name));
      const record: Workspace = {
        id: c.id,
        name,
        contexts: [],
        color: text(d.color),
        created_at: num(d.created_at, Date.now()),
        sort_order: num(d.sort_order),
        folder_name,
        sync_clock: { name: clock.name ?? 0, color: clock.color ?? 0, sort_order: clock.sort_order ?? 0, archived: clock.archived ?? 0 },
        folders: [],
      };
      if (d.archived === true) {
        record.archived = true;
        record.archive_folder_name = await freeName('archive', folder_name, []);
        await ensureDir(`archive/${record.archive_folder_name}`);
      } else await ensureDir(`workspaces/${folder_name}`);
      list.push(record);
      changed = true;
      continue;
    }
    const local = w.sync_clock as unknown as Record<string, number>;
    const take = (field: 'name' | 'color' | 'sort_order') => {
      if (!newer(clock, local, field)) return false;
      w.sync_clock = { ...w.sync_clock, [field]: clock[field] };
      return true;
    };
    if (take('name') && text(d.name) !== null && d.name !== w.name) {
      w.name = d.name as string;
      if (!w.archived && (toSlug(w.name) || 'workspace') !== w.folder_name) {
        const next = await freeName('workspaces', w.name, list.filter((x) => x !== w).map((x) => x.folder_name));
        if (next !== w.folder_name && isSegment(w.folder_name) && (await pathExists(`workspaces/${w.folder_name}`))) {
          dropHeaders(`workspaces/${w.folder_name}`);
          await movePath(`workspaces/${w.folder_name}`, `workspaces/${next}`);
          w.folder_name = next;
          resetIndex();
        }
      }
      changed = true;
    }
    if (take('color')) {
      w.color = text(d.color);
      changed = true;
    }
    if (take('sort_order')) {
      w.sort_order = num(d.sort_order, w.sort_order);
      changed = true;
    }
    // Sync archives but never brings a workspace back.
    if (newer(clock, local, 'archived') && d.archived === true && !w.archived && isSegment(w.folder_name)) {
      const archive_folder_name = await freeName('archive', w.folder_name, []);
      dropHeaders(`workspaces/${w.folder_name}`);
      if (await pathExists(`workspaces/${w.folder_name}`)) await movePath(`workspaces/${w.folder_name}`, `archive/${archive_folder_name}`);
      else await ensureDir(`archive/${archive_folder_name}`);
      Object.assign(w, { archived: true, archive_folder_name, sync_clock: { ...w.sync_clock, archived: clock.archived } });
      resetIndex();
      changed = true;
    }
  }
  for (const c of folders) {
    if (c.deleted_at !== null || !c.data) {
      for (const w of list) {
        const before = w.folders?.length ?? 0;
        w.folders = (w.folders ?? []).filter((f) => f.id !== c.id);
        if (w.folders.length !== before) changed = true;
      }
      continue;
    }
    const d = c.data;
    const w = list.find((x) => x.id === d.workspace_id);
    if (!w || !isSegment(c.id) || ctx.deletedHere('folder', c.id)) continue;
    const clock = clockOf(d.clock);
    const f = w.folders?.find((x) => x.id === c.id);
    if (!f) {
      const folder: ChatFolder = {
        id: c.id,
        name: text(d.name) ?? 'Folder',
        sort_order: num(d.sort_order),
        created_at: num(d.created_at, Date.now()),
        sync_clock: { name: clock.name ?? 0, sort_order: clock.sort_order ?? 0 },
      };
      w.folders = [...(w.folders ?? []), folder];
      changed = true;
      continue;
    }
    if (newer(clock, f.sync_clock, 'name') && text(d.name) !== null) {
      f.name = d.name as string;
      f.sync_clock = { ...f.sync_clock, name: clock.name };
      changed = true;
    }
    if (newer(clock, f.sync_clock, 'sort_order')) {
      f.sort_order = num(d.sort_order, f.sort_order);
      f.sync_clock = { ...f.sync_clock, sort_order: clock.sort_order };
      changed = true;
    }
  }
  if (changed) await writeJson(WORKSPACES_FILE, list);
  return changed;
}

// The page's lookups: the index is caught up from the folder listings when a page with
// chats or messages starts (the folder watch can miss a change, or see a rename out of
// order), and the page keeps it current as it creates and trashes chats, so a page reads
// only the chats it changes. A chat's file is read before it is changed; one that cannot be
// read or holds another chat now answers 'unread', and the chat is looked for again with
// the index rebuilt.
const known = (id: string): Location | null => index.get(id) ?? archivedIndex.get(id) ?? null;

/** The chat's indexed place, once its file is read and holds it. */
async function placeOf(id: string): Promise<Location | null | 'unread'> {
  const loc = known(id);
  if (!loc) return null;
  const chat = await readChatAt(id, loc);
  return chat && chat !== 'another' ? loc : 'unread';
}

interface NewChat {
  at: Location;
  chat: ChatFile;
}

/**
 * Where a chat new to this device goes and what its file holds, or null while its workspace
 * is not here yet. `taken` holds the names each folder's files and the chats planned before
 * this one have (a folder is listed once, when first needed); the name given is added.
 */
async function planChat(c: RemoteChange, ctx: ApplyContext, workspaces: Workspace[], taken: Map<string, Set<string>>): Promise<NewChat | null> {
  const d = c.data!;
  const clock = clockOf(d.clock);
  const workspaceId = text(d.workspace_id);
  let folder = `workspaces/${INBOX}`;
  if (workspaceId !== null) {
    const w = workspaces.find((x) => x.id === workspaceId);
    // A chat of a workspace this device has not seen waits until the workspace arrives.
    if (!w) return null;
    folder = w.archived ? `archive/${w.archive_folder_name}` : `workspaces/${w.folder_name}`;
  }
  let names = taken.get(folder);
  if (!names) taken.set(folder, (names = await takenChatNames(folder)));
  const title = text(d.title);
  const at: Location = { folder, file_name: freeChatName(title, names), workspace_id: workspaceId };
  names.add(at.file_name);
  const chat: ChatFile = {
    id: c.id,
    title,
    provider_id: ctx.connectionFor(d),
    model: text(d.model),
    created_at: num(d.created_at, Date.now()),
    updated_at: num(d.updated_at, Date.now()),
    folder_id: text(d.folder_id),
    messages: [],
    sync_clock: { title: clock.title ?? 0, folder_id: clock.folder_id ?? 0 },
  };
  if (d.model_ref) chat.model_ref = deepCopy(d.model_ref);
  if (text(d.origin_device)) chat.origin_device = d.origin_device as string;
  return { at, chat };
}

async function createChat({ at: planned, chat }: NewChat): Promise<void> {
  const at = await createChatFile(planned, chat);
  if (at.folder.startsWith('archive/')) archivedIndex.set(chat.id, at);
  else index.set(chat.id, at);
}

async function applyConversation(c: RemoteChange, ctx: ApplyContext): Promise<boolean | 'unread'> {
  const d = c.data!;
  const clock = clockOf(d.clock);
  const loc = known(c.id);
  if (!loc) {
    const planned = await planChat(c, ctx, await readWorkspaces(), new Map());
    if (!planned) return false;
    await createChat(planned);
    return true;
  }
  const chat = await readChat(loc);
  if (!chat || chat.id !== c.id) return 'unread';
  let changed = false;
  let retitled = false;
  if (newer(clock, chat.sync_clock, 'title') && d.title !== undefined && d.title !== chat.title) {
    chat.title = text(d.title);
    chat.sync_clock = { ...chat.sync_clock, title: clock.title };
    changed = retitled = true;
  }
  if (newer(clock, chat.sync_clock, 'folder_id')) {
    chat.folder_id = text(d.folder_id);
    chat.sync_clock = { ...chat.sync_clock, folder_id: clock.folder_id };
    changed = true;
  }
  const updated = num(d.updated_at, chat.updated_at);
  if (updated > chat.updated_at) [chat.updated_at, changed] = [updated, true];
  if (!chat.model_ref && d.model_ref) [chat.model_ref, changed] = [deepCopy(d.model_ref), true];
  if (!chat.origin_device && text(d.origin_device)) [chat.origin_device, changed] = [d.origin_device as string, true];
  if (!chat.provider_id) {
    const p = ctx.connectionFor(d);
    if (p) [chat.provider_id, changed] = [p, true];
  }
  if (!chat.model && text(d.model)) [chat.model, changed] = [d.model as string, true];
  if (!changed) return false;
  await writeChat(loc, chat);
  if (retitled && !loc.folder.startsWith('archive/') && toSlug(chat.title) && toSlug(chat.title) !== loc.file_name) {
    const target: Location = { ...loc, file_name: await chatFileName(loc.folder, chat.title, loc.file_name) };
    if (target.file_name !== loc.file_name) {
      dropHeaders(chatPath(loc));
      await movePath(chatPath(loc), chatPath(target));
      headers.set(chatPath(target), headerOf(chat));
      index.set(c.id, target);
    }
  }
  return true;
}

/**
 * Adds a chat's messages: true when its file changed, 'unread' when its indexed file could
 * not be read (moved or being replaced during the page), false otherwise.
 */
async function applyMessages(chatId: string, rows: Record<string, unknown>[], deleted: Set<string>, ctx: ApplyContext): Promise<boolean | 'unread'> {
  const loc = known(chatId);
  if (!loc) return false;
  const chat = await readChat(loc);
  if (!chat || chat.id !== chatId) return 'unread';
  const have = new Set(chat.messages.map((m) => m.id));
  const added: Message[] = [];
  for (const row of rows) {
    const id = text(row.id);
    if (!id || have.has(id) || deleted.has(id)) continue;
    const kept = messageFromWire(row, id, chatId);
    if (!kept) {
      ctx.log(`[sync] message ${JSON.stringify(id)}: skipped (not a message of this app)`);
      continue;
    }
    have.add(id);
    const { images } = row;
    const message: Message = kept;
    const saved: ImageRef[] = [];
    for (const img of Array.isArray(images) ? (images as Record<string, unknown>[]) : []) {
      const hash = img.sha256;
      const data = typeof hash === 'string' && HASH.test(hash) ? await ctx.fetchImage(hash).catch(() => null) : null;
      // Bytes other than the ones asked for are not this picture.
      if (!data || (await sha256Hex(fromBase64(data))) !== hash) {
        ctx.log('[sync] image unavailable');
        continue;
      }
      const stored = await storeAsset(loc, data);
      const ref: ImageRef & { width?: number; height?: number } = {
        asset_path: `${loc.file_name}-assets/${stored.file_name}`,
        media_type: stored.media_type,
        name: text(img.name) ?? stored.file_name,
      };
      if (typeof img.width === 'number') ref.width = img.width;
      if (typeof img.height === 'number') ref.height = img.height;
      saved.push(ref);
    }
    if (saved.length) message.images = saved;
    added.push(message);
  }
  const before = chat.messages.length;
  chat.messages = chat.messages.filter((m) => !deleted.has(m.id));
  if (added.length === 0 && chat.messages.length === before) return false;
  chat.messages.push(...added);
  for (const m of added) chat.updated_at = Math.max(chat.updated_at, num(m.created_at));
  chat.messages.sort((a, b) => a.created_at - b.created_at || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  await writeChat(loc, chat);
  return true;
}

/** The chat a message record belongs to. */
const chatOfMessage = (c: RemoteChange) => text(c.parent_id) ?? text(c.data?.conversation_id);

/** Applies a pulled page's parents and then its changes, sorted workspaces first. */
async function applyPage(parents: RemoteChange[], changes: RemoteChange[], ctx: ApplyContext): Promise<Applied> {
  const all = [...parents, ...changes];
  const of = (kind: RemoteChange['kind']) => all.filter((c) => c.kind === kind);
  const workspacesChanged = await applyWorkspaces(of('workspace'), of('folder'), ctx);
  const messages = of('message');
  const gone: string[] = [];
  let kept: RemoteChange[] = [];
  for (const c of of('conversation')) {
    if (!isSegment(c.id)) {
      ctx.log(`[sync] conversation ${JSON.stringify(c.id)}: skipped (not a valid id)`);
      continue;
    }
    if (c.deleted_at !== null || !c.data) {
      // A change before the deletion would only be trashed with the chat.
      kept = kept.filter((k) => k.id !== c.id);
      gone.push(c.id);
    } else if (!ctx.deletedHere('conversation', c.id)) kept.push(c);
  }
  const pull = ctx.pull ?? { everyChatRead: false };
  if ((gone.length > 0 || kept.length > 0 || messages.length > 0) && (await currentIndex())) pull.everyChatRead = true;
  const rebuild = async () => {
    await indexEverything();
    pull.everyChatRead = true;
  };
  // The page's chats are changed one after the other, so a rebuild reads no half-written file.
  const lookingAgain = async (step: () => Promise<boolean | 'unread'>): Promise<boolean> => {
    const first = await step();
    if (first !== 'unread') return first;
    await rebuild();
    return (await step()) === true;
  };
  // A deletion or a message of a chat not in the page names a chat that should be here: one
  // the index lacks may hide in a file written over in place, so every chat is read once in
  // a pull. Once it was, such an id is taken for one not here (in a first sync every chat
  // deleted on the hub is such an id, with its messages spread over the whole log). The
  // pages since keep the index current, but their catch-ups trust the file an entry names:
  // a chat written by hand over another's file in place after that read (a backup put back,
  // say) is not found by the rest of the pull, and its messages and deletion in those pages
  // are not applied here.
  const inPage = new Set(kept.map((c) => c.id));
  const named = [
    ...gone,
    ...messages.map(chatOfMessage).filter((id): id is string => !!id && isSegment(id) && !inPage.has(id) && !ctx.deletedHere('conversation', id)),
  ];
  if (!pull.everyChatRead && named.some((id) => !known(id))) await rebuild();

  // The page's deleted chats go first and together, so a chat the page renames or creates
  // may take a name they leave; one whose file holds another chat now is looked for again,
  // with the index rebuilt once for all of them.
  const changed = new Set<string>();
  const deleted = new Set<string>();
  const leaving = new Map<string, Location>();
  const unreadGone: string[] = [];
  for (const id of new Set(gone)) {
    const loc = await placeOf(id);
    if (loc === 'unread') unreadGone.push(id);
    else if (loc) leaving.set(id, loc);
  }
  if (unreadGone.length > 0) {
    await rebuild();
    for (const id of unreadGone) {
      const loc = await placeOf(id);
      if (loc && loc !== 'unread') leaving.set(id, loc);
    }
  }
  const trashed = [...new Set(gone)].flatMap((id) => (leaving.has(id) ? [{ id, loc: leaving.get(id)! }] : []));
  await trashChatFiles(trashed);
  for (const { id } of trashed) deleted.add(id);

  const fresh = new Map<string, RemoteChange>();
  for (const c of kept) {
    if (!known(c.id)) fresh.set(c.id, c);
    else if (await lookingAgain(() => applyConversation(c, ctx))) changed.add(c.id);
  }
  // A rebuild since may have found a chat taken for new: it is changed, not created twice.
  for (let found = [...fresh.values()].filter((c) => known(c.id)); found.length > 0; found = [...fresh.values()].filter((c) => known(c.id))) {
    for (const c of found) {
      fresh.delete(c.id);
      if (await lookingAgain(() => applyConversation(c, ctx))) changed.add(c.id);
    }
  }
  // Chats new here are named once the page's renames and deletions are done, each folder
  // listed once, and their files written a few at once.
  if (fresh.size > 0) {
    const workspaces = await readWorkspaces();
    const taken = new Map<string, Set<string>>();
    const planned: NewChat[] = [];
    for (const c of fresh.values()) {
      const chat = await planChat(c, ctx, workspaces, taken);
      if (chat) planned.push(chat);
    }
    await eachLimited(planned, FILES_AT_ONCE, createChat);
    for (const { chat } of planned) changed.add(chat.id);
  }
  const byChat = new Map<string, { rows: Record<string, unknown>[]; deleted: Set<string> }>();
  for (const c of messages) {
    const chatId = chatOfMessage(c);
    if (!chatId || !isSegment(chatId) || deleted.has(chatId) || ctx.deletedHere('conversation', chatId)) continue;
    if (c.deleted_at === null && c.data && ctx.deletedHere('message', c.id)) continue;
    const group = byChat.get(chatId) ?? { rows: [], deleted: new Set<string>() };
    byChat.set(chatId, group);
    if (c.deleted_at !== null || !c.data) group.deleted.add(c.id);
    else group.rows.push(c.data);
  }
  // Each chat's messages touch only its own file and picture folder: a few chats at once.
  // A chat whose file could not be read is looked for again once they all ended, with the
  // index rebuilt once, so no rebuild reads files that other chats are still writing.
  const groups = [...byChat];
  const added = await eachLimited(groups, FILES_AT_ONCE, ([chatId, group]) => applyMessages(chatId, group.rows, group.deleted, ctx));
  const unread = groups.filter((_, i) => added[i] === 'unread');
  groups.forEach(([chatId], i) => added[i] === true && changed.add(chatId));
  if (unread.length > 0) {
    await rebuild();
    for (const [chatId, group] of unread) if ((await applyMessages(chatId, group.rows, group.deleted, ctx)) === true) changed.add(chatId);
  }
  return { workspacesChanged, changed: [...changed], deleted: [...deleted] };
}

/** Applies the page on the store queue; the records are copied when called, the context's functions kept. */
export function applySyncPage(parents: RemoteChange[], changes: RemoteChange[], ctx: ApplyContext): Promise<Applied> {
  return storeOp((p: RemoteChange[], c: RemoteChange[]) => applyPage(p, c, ctx))(parents, changes);
}

/** Every workspace and every chat, archived ones too, with the workspace each chat is in. */
async function snapshot(): Promise<{ workspaces: Workspace[]; chats: Array<{ chat: ChatFile; workspaceId: string | null }> }> {
  const workspaces = await readWorkspaces();
  const active = await buildIndex();
  const archived = await scanFolders(
    workspaces.filter((w) => w.archived && isSegment(w.archive_folder_name)).map((w) => ({ folder: `archive/${w.archive_folder_name}`, workspace_id: w.id })),
  );
  return { workspaces, chats: [...active, ...archived].map(({ loc, chat }) => ({ chat, workspaceId: loc.workspace_id })) };
}

export const syncSnapshot = storeOp(snapshot);

/**
 * The header of every chat, archived ones too: from the cache where the index, caught up
 * from the folder listings, names a file whose header this page holds (the chats a pull
 * just wrote), read from the file for the rest. What a cycle stores as its fingerprints.
 */
async function everyHeader(): Promise<ChatHeader[]> {
  await currentIndex();
  const out: ChatHeader[] = [];
  for (const loc of [...index.values(), ...archivedIndex.values()]) {
    const header = headers.get(chatPath(loc)) ?? (await readChat(loc).then((chat) => (chat ? headerOf(chat) : null)));
    if (header) out.push(header);
  }
  return out;
}

export const syncHeaders = storeOp(everyHeader);

/** One chat, archived or not, with its workspace; null when it is gone. */
async function chatWithWorkspace(id: string): Promise<{ chat: ChatFile; workspaceId: string | null } | null> {
  const loc = await locateAny(id);
  const chat = loc ? await readChat(loc) : null;
  return loc && chat ? { chat, workspaceId: loc.workspace_id } : null;
}

export const syncChat = storeOp(chatWithWorkspace);
export const syncWorkspaces = storeOp(readWorkspaces);
