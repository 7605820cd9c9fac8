// The chat store: workspaces (`workspaces.json`), their chat folders, and one JSON file
// per chat under `workspaces/<folder>/` (`_inbox` for chats outside any workspace). The
// index of chat files and the folder watch are in `chatIndex`, the records in `chatRecords`.
// Every exported operation runs on the store queue, one at a time in call order; the
// helpers below them never do, so an operation may call any helper but no operation.

import { invoke } from '../native';
import {
  activeWorkspacesNow,
  archivedIndex,
  assetsPath,
  buildIndex,
  byOrder,
  cachedRows,
  chatNames,
  chatPath,
  dropHeaders,
  headerOf,
  headers,
  INBOX,
  index,
  isSegment,
  locate,
  locateAny,
  readChat,
  readChatAt,
  readWorkspaces,
  resetIndex,
  rowOf,
  SUMMARIES,
  WORKSPACES_FILE,
  writeChat,
  writeNewChat,
  type Location,
} from './chatIndex';
import { ensureDir, listNames, movePath, pathExists, readJson, resolvePath, storeOp, trashPath, trashPaths, updateJson } from './files';
import { recordChanges, type JournalEntry } from './journal';
import { deepCopy, newId, nowMs, shortId, toSlug, uniqueName } from './names';
import type {
  AppendMessage,
  ChatFile,
  ChatFolder,
  ChatHeader,
  ChatRow,
  ImageRef,
  Message,
  MessageFields,
  Summary,
  Workspace,
  WorkspaceContext,
} from './chatRecords';

// --- records ------------------------------------------------------------------------

export type {
  AppendMessage,
  ChatFile,
  ChatFolder,
  ChatHeader,
  ChatMeta,
  ChatRow,
  ImageRef,
  Message,
  MessageFields,
  Summary,
  ToolCall,
  Workspace,
  WorkspaceContext,
} from './chatRecords';

export const WORKSPACE_COLORS = ['#7e3a8a', '#1d4ed8', '#0891b2', '#15803d', '#a16207', '#be123c', '#9333ea', '#0f766e'];

/** The colour of a new workspace: a string hash of its first folder's path, or of its name. */
export function workspaceColor(name: string, contexts: WorkspaceContext[] = []): string {
  const folder = contexts.find((c) => c.kind === 'folder' && typeof c.path === 'string');
  const key = folder ? String(folder.path) : name;
  let hash = 0;
  for (let i = 0; i < key.length; i++) hash = (Math.imul(hash, 31) + key.charCodeAt(i)) | 0;
  return WORKSPACE_COLORS[Math.abs(hash) % WORKSPACE_COLORS.length];
}

export function badgeLetter(name: string): string {
  const first = Array.from(name.trim())[0];
  return first ? first.toUpperCase() : '?';
}

// --- workspaces.json ----------------------------------------------------------------

/** Applies `change` to the stored record of `id` (when there is one) in one queued step. */
async function changeWorkspace(id: string, change: (w: Workspace) => void): Promise<Workspace | null> {
  let changed: Workspace | null = null;
  await updateJson<unknown[]>(WORKSPACES_FILE, [], (list) => {
    const all = Array.isArray(list) ? list : [];
    const w = all.find((x): x is Workspace => !!x && typeof x === 'object' && (x as Workspace).id === id);
    if (w) {
      change(w);
      changed = deepCopy(w);
    }
    return all;
  });
  return changed;
}

async function activeWorkspace(id: string): Promise<Workspace | null> {
  return (await activeWorkspacesNow()).find((w) => w.id === id) ?? null;
}

/**
 * Where the chat is, with its file read (null when that is not a chat); null when the chat
 * is not here. A file that holds another chat now (files swapped outside the app while no
 * watch told) sends the lookup once through a rebuilt index.
 */
async function findChat(id: string): Promise<{ loc: Location; chat: ChatFile | null } | null> {
  const loc = await locate(id);
  if (!loc) return null;
  const chat = await readChatAt(id, loc);
  if (chat !== 'another') return { loc, chat };
  await buildIndex();
  const again = index.get(id);
  const reread = again ? await readChatAt(id, again) : null;
  return again && reread !== 'another' ? { loc: again, chat: reread } : null;
}

/** The chat and where it is, or the owner-facing failure of create, fork and append. */
async function requireChat(id: string): Promise<{ loc: Location; chat: ChatFile }> {
  const found = await findChat(id);
  if (!found) throw `Conversation ${id} not found`;
  if (!found.chat) throw `Conversation file missing for ${id}`;
  return { loc: found.loc, chat: found.chat };
}

async function openChat(id: string): Promise<{ loc: Location; chat: ChatFile } | null> {
  const found = await findChat(id);
  return found?.chat ? { loc: found.loc, chat: found.chat } : null;
}

const ASSETS = '-assets';

/** The names a chat file in `folder` may not take. */
export async function takenChatNames(folder: string): Promise<Set<string>> {
  const entries = await listNames(folder);
  const taken = new Set(entries.filter((n) => n.endsWith('.json') && n !== SUMMARIES).map((n) => n.slice(0, -5)));
  // A chat called "summaries" must not take the workspace's summary file.
  taken.add(SUMMARIES.slice(0, -5));
  // A picture folder outlives its name when a chat is renamed: a chat taking that name
  // would share the folder, and deleting it would trash the renamed chat's pictures.
  for (const n of entries) if (n.endsWith(ASSETS) && n.length > ASSETS.length) taken.add(n.slice(0, -ASSETS.length));
  return taken;
}

/** A chat file name for `title` that `taken` (from `takenChatNames`) does not hold. */
export function freeChatName(title: string | null | undefined, taken: ReadonlySet<string>): string {
  return uniqueName(toSlug(title) || `untitled-${shortId()}`, taken);
}

/** A free chat file name in `folder` for `title`; `own` is the chat's current name when renaming. */
export async function chatFileName(folder: string, title: string | null | undefined, own?: string): Promise<string> {
  const taken = await takenChatNames(folder);
  if (own !== undefined) taken.delete(own);
  return freeChatName(title, taken);
}

const NAME_TRIES = 8;

/**
 * Writes a new chat's file at `loc`, never over a file there: a name taken since it was
 * picked (a file put in by hand, a backup put back) sends the chat to the next free name.
 * Answers where the chat went.
 */
export async function createChatFile(loc: Location, chat: ChatFile): Promise<Location> {
  let at = loc;
  for (let attempt = 1; !(await writeNewChat(at, chat)); attempt++) {
    if (attempt === NAME_TRIES) throw `No free file name for the chat in ${loc.folder}`;
    at = { ...at, file_name: await chatFileName(at.folder, chat.title) };
  }
  return at;
}

// --- messages -----------------------------------------------------------------------

function applyFields(m: Message, f: MessageFields): void {
  const set = <K extends keyof Message>(key: K, value: Message[K] | null | undefined, keep: boolean) => {
    if (value === undefined) return;
    if (value === null || !keep) delete m[key];
    else m[key] = value;
  };
  if (f.content !== undefined) m.content = f.content;
  if (f.attachments !== undefined) m.attachments_json = f.attachments ?? null;
  set('input_tokens', f.inputTokens, typeof f.inputTokens === 'number');
  set('output_tokens', f.outputTokens, typeof f.outputTokens === 'number');
  set('tool_calls', f.toolCalls, Array.isArray(f.toolCalls) && f.toolCalls.length > 0);
  set('tool_call_id', f.toolCallId, typeof f.toolCallId === 'string');
  set('is_error', f.isError ? true : f.isError === undefined ? undefined : null, !!f.isError);
  set('images', f.images, Array.isArray(f.images) && f.images.length > 0);
  set('original_user_text', f.originalUserText, typeof f.originalUserText === 'string');
  set('thinking', f.thinking, typeof f.thinking === 'string' && f.thinking !== '');
  set('was_truncated', f.wasTruncated ? true : f.wasTruncated === undefined ? undefined : null, !!f.wasTruncated);
}

function newestTime(chat: ChatFile): number {
  return chat.messages.reduce((t, m) => Math.max(t, typeof m.created_at === 'number' ? m.created_at : 0), -Infinity);
}

// --- pictures -----------------------------------------------------------------------

/** The configuration-relative picture folder a stored `asset_path` points into, or null. */
function assetFolderOf(folder: string, assetPath: unknown): string | null {
  if (typeof assetPath !== 'string') return null;
  const first = assetPath.split('/')[0];
  return isSegment(first) && first.endsWith(ASSETS) ? `${folder}/${first}` : null;
}

/** Every picture folder a chat uses: the one of its current name and those its messages name. */
function assetFoldersOf(loc: Location, chat: ChatFile | null): Set<string> {
  const out = new Set([assetsPath(loc)]);
  for (const m of chat?.messages ?? [])
    for (const ref of Array.isArray(m?.images) ? m.images : []) {
      const folder = assetFolderOf(loc.folder, ref?.asset_path);
      if (folder) out.add(folder);
    }
  return out;
}

/**
 * The picture folders that go with these chats: each folder one of them uses, unless a
 * chat that stays refers to it (a fork made when forks still shared their source's).
 */
async function assetFoldersToTrash(found: Array<{ id: string; loc: Location }>): Promise<string[]> {
  const leaving = new Set(found.map((f) => f.id));
  const out: string[] = [];
  for (const folder of new Set(found.map((f) => f.loc.folder))) {
    const wanted = new Set<string>();
    const kept = new Set<string>();
    for (const file_name of await chatNames(folder)) {
      const loc: Location = { folder, file_name, workspace_id: null };
      const chat = await readChat(loc);
      if (!chat) continue;
      for (const f of assetFoldersOf(loc, chat)) (leaving.has(chat.id) ? wanted : kept).add(f);
    }
    // A chat file that could not be read still takes the folder of its name along.
    for (const { loc } of found) if (loc.folder === folder) wanted.add(assetsPath(loc));
    for (const f of wanted) if (!kept.has(f) && (await pathExists(f))) out.push(f);
  }
  return out;
}

/**
 * Trashes chats with their picture folders in one go, and forgets them: each folder's chats
 * are read once to keep pictures a chat that stays still uses.
 */
export async function trashChatFiles(found: Array<{ id: string; loc: Location }>): Promise<void> {
  if (found.length === 0) return;
  const assets = await assetFoldersToTrash(found);
  const paths = [...found.map(({ loc }) => chatPath(loc)), ...assets];
  for (const path of paths) dropHeaders(path);
  await trashPaths(paths);
  // Only the entry naming the trashed file goes: a copy of the chat among the archived ones
  // or the active ones (put there by hand, say) is still on disk and stays known.
  for (const { id, loc } of found)
    for (const map of [index, archivedIndex]) {
      const at = map.get(id);
      if (at && chatPath(at) === chatPath(loc)) map.delete(id);
    }
}

export async function storeAsset(loc: Location, dataBase64: string): Promise<{ file_name: string; media_type: string }> {
  return invoke<{ file_name: string; media_type: string }>('save_image_asset', {
    destDir: await resolvePath(assetsPath(loc)),
    dataBase64,
  });
}

async function readAsset(folder: string, assetPath: string): Promise<{ media_type: string; data_base64: string }> {
  return invoke('read_file_base64', { path: await resolvePath(`${folder}/${assetPath}`) });
}

/**
 * Copies the pictures of a fork's messages into the fork's own folder and points them
 * there, so that neither chat's deletion takes the other's pictures. A picture the source
 * no longer has stays a missing one, named in the fork's folder. Answers whether any
 * picture is the fork's own now.
 */
async function copyForkPictures(source: Location, fork: Location, messages: Message[]): Promise<boolean> {
  const copied = new Map<string, string>();
  for (const m of messages) {
    if (!Array.isArray(m.images)) continue;
    for (const ref of m.images) {
      // Only a picture as this store names it is copied; any other path stays as it was.
      const parts = typeof ref?.asset_path === 'string' ? ref.asset_path.split('/') : [];
      if (parts.length !== 2 || !assetFolderOf(source.folder, ref.asset_path) || !isSegment(parts[1])) continue;
      let path = copied.get(ref.asset_path);
      if (path === undefined) {
        const read = await readAsset(source.folder, ref.asset_path).catch((e) => {
          console.warn(`[workspaces] picture ${ref.asset_path} of a forked chat is unreadable: ${e}`);
          return null;
        });
        const saved = read ? await storeAsset(fork, read.data_base64) : null;
        path = `${fork.file_name}${ASSETS}/${saved ? saved.file_name : parts[1]}`;
        copied.set(ref.asset_path, path);
      }
      ref.asset_path = path;
    }
  }
  return copied.size > 0;
}

// --- operations ---------------------------------------------------------------------

async function listWorkspaces(): Promise<Workspace[]> {
  return activeWorkspacesNow();
}

async function createWorkspace(name: string, contexts: WorkspaceContext[] = [], color: string | null = null): Promise<Workspace> {
  const all = await readWorkspaces();
  const taken = new Set([INBOX, ...all.map((w) => w.folder_name).filter(isSegment), ...(await listNames('workspaces'))]);
  const folder_name = uniqueName(toSlug(name) || 'workspace', taken);
  await ensureDir(`workspaces/${folder_name}`);
  const now = nowMs();
  const record: Workspace = {
    id: newId(),
    name,
    contexts,
    color,
    created_at: now,
    sort_order: 0,
    folder_name,
    sync_clock: { name: now, color: now, sort_order: now, archived: now },
    folders: [],
  };
  await updateJson<unknown[]>(WORKSPACES_FILE, [], (list) => {
    const ws = (Array.isArray(list) ? list : []) as Workspace[];
    record.sort_order = ws.reduce((top, w) => Math.max(top, typeof w?.sort_order === 'number' ? w.sort_order + 1 : top), 0);
    return [...ws, record];
  });
  await recordChanges([{ kind: 'workspace', id: record.id }]);
  return record;
}

/**
 * Name, colour and contexts of an active workspace. `contexts` sees the stored list and
 * returns the new one in the same queued step, so checks against it cannot race.
 */
async function updateWorkspace(
  id: string,
  changes: { name?: string; color?: string | null },
  contexts?: (current: WorkspaceContext[]) => WorkspaceContext[],
): Promise<Workspace | null> {
  const w = (await readWorkspaces()).find((x) => x.id === id);
  if (!w || w.archived) return null;
  let folder_name = w.folder_name;
  if (changes.name !== undefined && changes.name !== w.name) {
    const slug = toSlug(changes.name) || 'workspace';
    if (slug !== w.folder_name) {
      const all = await readWorkspaces();
      const taken = new Set([
        INBOX,
        ...all.filter((x) => x.id !== id).map((x) => x.folder_name).filter(isSegment),
        ...(await listNames('workspaces')).filter((n) => n !== w.folder_name),
      ]);
      folder_name = uniqueName(slug, taken);
      if (isSegment(w.folder_name) && (await pathExists(`workspaces/${w.folder_name}`))) {
        dropHeaders(`workspaces/${w.folder_name}`);
        await movePath(`workspaces/${w.folder_name}`, `workspaces/${folder_name}`);
      } else {
        await ensureDir(`workspaces/${folder_name}`);
      }
      resetIndex();
    }
  }
  const now = nowMs();
  const updated = await changeWorkspace(id, (x) => {
    if (changes.name !== undefined) {
      x.name = changes.name;
      x.sync_clock = { ...x.sync_clock, name: now };
    }
    if (changes.color !== undefined) {
      x.color = changes.color;
      x.sync_clock = { ...x.sync_clock, color: now };
    }
    if (contexts) x.contexts = contexts(Array.isArray(x.contexts) ? x.contexts : []);
    x.folder_name = folder_name;
  });
  // Contexts never travel to other devices: only name and colour changes are journalled.
  if (updated && (changes.name !== undefined || changes.color !== undefined)) await recordChanges([{ kind: 'workspace', id }]);
  return updated;
}

/** Listed ids first in list order, then the rest in their stored order; returns the ids whose order changed. */
function reorderRecords<T extends { id: string; sort_order: number; created_at: number }>(
  records: T[],
  ids: string[],
  stamp: (r: T, now: number) => void,
): string[] {
  const wanted = ids.filter((id, i) => ids.indexOf(id) === i && records.some((r) => r.id === id));
  const rest = records.filter((r) => !wanted.includes(r.id)).sort(byOrder);
  const ordered = [...wanted.map((id) => records.find((r) => r.id === id)!), ...rest];
  const now = nowMs();
  const changed: string[] = [];
  ordered.forEach((r, i) => {
    if (r.sort_order !== i) {
      r.sort_order = i;
      stamp(r, now);
      changed.push(r.id);
    }
  });
  return changed;
}

async function reorderWorkspaces(ids: string[]): Promise<void> {
  let changed: string[] = [];
  await updateJson<unknown[]>(WORKSPACES_FILE, [], (list) => {
    const ws = (Array.isArray(list) ? list : []).filter((w): w is Workspace => !!w && typeof (w as Workspace).id === 'string');
    changed = reorderRecords(ws, ids, (w, now) => (w.sync_clock = { ...w.sync_clock, sort_order: now }));
    return list;
  });
  await recordChanges(changed.map((id) => ({ kind: 'workspace', id })));
}

async function archiveWorkspace(id: string): Promise<Workspace | null> {
  const w = (await readWorkspaces()).find((x) => x.id === id);
  if (!w || w.archived || !isSegment(w.folder_name)) return null;
  const archive_folder_name = uniqueName(w.folder_name, new Set(await listNames('archive')));
  dropHeaders(`workspaces/${w.folder_name}`);
  if (await pathExists(`workspaces/${w.folder_name}`)) await movePath(`workspaces/${w.folder_name}`, `archive/${archive_folder_name}`);
  else await ensureDir(`archive/${archive_folder_name}`);
  resetIndex();
  const now = nowMs();
  const updated = await changeWorkspace(id, (x) => {
    x.archived = true;
    x.archive_folder_name = archive_folder_name;
    x.sync_clock = { ...x.sync_clock, archived: now };
  });
  await recordChanges([{ kind: 'workspace', id }]);
  return updated;
}

async function deleteWorkspace(id: string): Promise<boolean> {
  const w = (await readWorkspaces()).find((x) => x.id === id);
  if (!w) return false;
  const folder = w.archived ? (isSegment(w.archive_folder_name) ? `archive/${w.archive_folder_name}` : null) : isSegment(w.folder_name) ? `workspaces/${w.folder_name}` : null;
  if (folder) {
    dropHeaders(folder);
    await trashPath(folder);
  }
  resetIndex();
  await updateJson<unknown[]>(WORKSPACES_FILE, [], (list) => (Array.isArray(list) ? list : []).filter((x) => (x as Workspace)?.id !== id));
  await recordChanges([{ kind: 'tombstone', entity: 'workspace', id, deleted_at: nowMs() }], true);
  return true;
}

async function createChatFolder(workspaceId: string, name: string): Promise<ChatFolder | null> {
  const w = (await readWorkspaces()).find((x) => x.id === workspaceId);
  if (!w || w.archived) return null;
  const now = nowMs();
  const folder: ChatFolder = { id: newId(), name, sort_order: 0, created_at: now, sync_clock: { name: now, sort_order: now } };
  const updated = await changeWorkspace(workspaceId, (x) => {
    const folders = Array.isArray(x.folders) ? x.folders : [];
    folder.sort_order = folders.reduce((top, f) => Math.max(top, (f.sort_order ?? 0) + 1), 0);
    x.folders = [...folders, folder];
  });
  if (!updated) return null;
  await recordChanges([{ kind: 'folder', workspace_id: workspaceId, id: folder.id }]);
  return folder;
}

async function renameChatFolder(workspaceId: string, folderId: string, name: string): Promise<boolean> {
  let found = false;
  await changeWorkspace(workspaceId, (x) => {
    const f = x.folders?.find((y) => y.id === folderId);
    if (!f) return;
    found = true;
    f.name = name;
    f.sync_clock = { ...f.sync_clock, name: nowMs() };
  });
  if (found) await recordChanges([{ kind: 'folder', workspace_id: workspaceId, id: folderId }]);
  return found;
}

async function reorderChatFolders(workspaceId: string, ids: string[]): Promise<void> {
  let changed: string[] = [];
  await changeWorkspace(workspaceId, (x) => {
    changed = reorderRecords(x.folders ?? [], ids, (f, now) => (f.sync_clock = { ...f.sync_clock, sort_order: now }));
  });
  await recordChanges(changed.map((id) => ({ kind: 'folder', workspace_id: workspaceId, id })));
}

async function deleteChatFolder(workspaceId: string, folderId: string): Promise<boolean> {
  let found = false;
  const w = await changeWorkspace(workspaceId, (x) => {
    const before = x.folders?.length ?? 0;
    x.folders = (x.folders ?? []).filter((f) => f.id !== folderId);
    found = x.folders.length !== before;
  });
  if (!w || !found) return false;
  const scanned = await buildIndex();
  const now = nowMs();
  for (const { loc, chat } of scanned) {
    if (loc.workspace_id !== workspaceId || chat.folder_id !== folderId) continue;
    chat.folder_id = null;
    chat.sync_clock = { ...chat.sync_clock, folder_id: now };
    await writeChat(loc, chat);
  }
  await recordChanges([{ kind: 'tombstone', entity: 'folder', id: folderId, deleted_at: now }], true);
  return true;
}

async function listChats(workspaceId?: string | null): Promise<ChatRow[]> {
  let rows = cachedRows();
  if (!rows) {
    const seen = new Set<string>();
    rows = (await buildIndex())
      .filter(({ chat }) => !seen.has(chat.id) && !!seen.add(chat.id))
      .map(({ loc, chat }) => rowOf(chat, loc));
  }
  return rows
    .filter((r) => workspaceId === undefined || r.workspace_id === workspaceId)
    .sort((a, b) => (b.updated_at ?? 0) - (a.updated_at ?? 0));
}

async function folderOfWorkspace(workspaceId: string | null): Promise<{ folder: string; workspace_id: string | null }> {
  if (workspaceId === null) return { folder: `workspaces/${INBOX}`, workspace_id: null };
  const w = await activeWorkspace(workspaceId);
  if (!w) throw `Workspace ${workspaceId} not found or archived`;
  return { folder: `workspaces/${w.folder_name}`, workspace_id: w.id };
}

async function createChat(args: {
  workspaceId?: string | null;
  title?: string | null;
  providerId?: string | null;
  model?: string | null;
  folderId?: string | null;
}): Promise<ChatRow> {
  const { folder, workspace_id } = await folderOfWorkspace(args.workspaceId ?? null);
  await ensureDir(folder);
  const title = args.title ? args.title : null;
  const loc: Location = { folder, file_name: await chatFileName(folder, title), workspace_id };
  const now = nowMs();
  const chat: ChatFile = {
    id: newId(),
    title,
    provider_id: args.providerId ?? null,
    model: args.model ?? null,
    created_at: now,
    updated_at: now,
    folder_id: args.folderId ?? null,
    messages: [],
    sync_clock: { title: now, folder_id: now },
  };
  const at = await createChatFile(loc, chat);
  index.set(chat.id, at);
  await recordChanges([{ kind: 'conversation', id: chat.id }]);
  return rowOf(chat, at);
}

async function forkChat(args: { sourceId: string; title?: string | null; throughCreatedAt: number }): Promise<ChatRow> {
  const { loc: source, chat: original } = await requireChat(args.sourceId);
  const title = args.title ? args.title : null;
  const loc: Location = { ...source, file_name: await chatFileName(source.folder, title) };
  const now = nowMs();
  const id = newId();
  const messages = original.messages
    .filter((m) => typeof m.created_at === 'number' && m.created_at <= args.throughCreatedAt)
    .sort((a, b) => a.created_at - b.created_at)
    .map((m) => ({ ...deepCopy(m), id: newId(), conversation_id: id }));
  const chat: ChatFile = {
    id,
    title,
    provider_id: original.provider_id ?? null,
    model: original.model ?? null,
    created_at: now,
    updated_at: now,
    folder_id: original.folder_id ?? null,
    messages,
    sync_clock: { title: now, folder_id: now },
  };
  // Made first referring to its source's pictures, as forks once did (a crash here leaves a
  // fork that shares them); the copies then go to the folder of the name the file took, so
  // they never mix with those of a file that took the name picked first.
  const at = await createChatFile(loc, chat);
  index.set(id, at);
  try {
    if (await copyForkPictures(source, at, messages)) await writeChat(at, chat);
  } catch (e) {
    // The fork is made: it keeps sharing its source's pictures, as its file still says.
    console.warn(`[workspaces] the forked chat ${id} keeps its source's pictures: ${e}`);
  }
  await recordChanges([
    { kind: 'conversation', id },
    ...messages.map((m): JournalEntry => ({ kind: 'message', conversation_id: id, id: m.id })),
  ]);
  return rowOf(chat, at);
}

async function updateChat(
  id: string,
  changes: { providerId?: string | null; model?: string | null; title?: string | null },
): Promise<ChatRow | null> {
  const found = await openChat(id);
  if (!found) return null;
  const { chat } = found;
  let { loc } = found;
  const now = nowMs();
  if (changes.providerId != null) chat.provider_id = changes.providerId;
  if (changes.model != null) chat.model = changes.model;
  const retitled = changes.title != null && changes.title !== chat.title;
  if (retitled) {
    chat.title = changes.title!;
    chat.sync_clock = { ...chat.sync_clock, title: now };
  }
  chat.updated_at = now;
  await writeChat(loc, chat);
  if (retitled) {
    const slug = toSlug(chat.title);
    if (slug && slug !== loc.file_name) {
      const target: Location = { ...loc, file_name: await chatFileName(loc.folder, chat.title, loc.file_name) };
      if (target.file_name !== loc.file_name) {
        try {
          dropHeaders(chatPath(loc));
          await movePath(chatPath(loc), chatPath(target));
          headers.set(chatPath(target), headerOf(chat));
          index.set(id, target);
          loc = target;
        } catch (e) {
          // The chat keeps its old file name; the title inside is what the owner sees.
          console.warn(`[workspaces] could not rename the file of chat ${id}: ${e}`);
        }
      }
    }
  }
  await recordChanges([{ kind: 'conversation', id }]);
  return rowOf(chat, loc);
}

async function moveChatToFolder(id: string, folderId: string | null): Promise<boolean> {
  const found = await openChat(id);
  if (!found || (found.chat.folder_id ?? null) === folderId) return false;
  found.chat.folder_id = folderId;
  found.chat.sync_clock = { ...found.chat.sync_clock, folder_id: nowMs() };
  await writeChat(found.loc, found.chat);
  await recordChanges([{ kind: 'conversation', id }]);
  return true;
}

async function deleteChat(id: string): Promise<boolean> {
  const loc = (await findChat(id))?.loc;
  if (!loc) return false;
  await trashChatFiles([{ id, loc }]);
  await recordChanges([{ kind: 'tombstone', entity: 'conversation', id, deleted_at: nowMs() }], true);
  return true;
}

async function deleteChats(ids: string[]): Promise<string[]> {
  const found: Array<{ id: string; loc: Location }> = [];
  for (const id of new Set(ids)) {
    const loc = (await findChat(id))?.loc;
    if (loc) found.push({ id, loc });
  }
  if (found.length === 0) return [];
  await trashChatFiles(found);
  const deleted_at = nowMs();
  await recordChanges(
    found.map(({ id }) => ({ kind: 'tombstone', entity: 'conversation', id, deleted_at })),
    true,
  );
  return found.map((f) => f.id);
}

async function appendMessage(args: AppendMessage): Promise<Message> {
  const { loc, chat } = await requireChat(args.conversationId);
  const created_at = Math.max(nowMs(), newestTime(chat) + 1);
  const message: Message = {
    id: newId(),
    conversation_id: chat.id,
    role: args.role,
    content: args.content,
    attachments_json: null,
    created_at,
  };
  applyFields(message, args);
  chat.messages.push(message);
  chat.updated_at = created_at;
  await writeChat(loc, chat);
  await recordChanges([
    { kind: 'message', conversation_id: chat.id, id: message.id },
    { kind: 'conversation', id: chat.id },
  ]);
  return message;
}

/** Changes a stored message in place (an answer that is still streaming); null when unknown. */
async function updateMessage(conversationId: string, messageId: string, fields: MessageFields): Promise<Message | null> {
  const found = await openChat(conversationId);
  const message = found?.chat.messages.find((m) => m.id === messageId);
  if (!found || !message) return null;
  applyFields(message, fields);
  found.chat.updated_at = Math.max(found.chat.updated_at ?? 0, nowMs());
  await writeChat(found.loc, found.chat);
  await recordChanges([{ kind: 'message', conversation_id: conversationId, id: messageId }]);
  return message;
}

async function getMessages(id: string): Promise<Message[]> {
  const found = await openChat(id);
  return found ? [...found.chat.messages].sort((a, b) => a.created_at - b.created_at) : [];
}

/** The whole stored chat (a copy), or null. */
async function getChat(id: string): Promise<ChatFile | null> {
  return (await openChat(id))?.chat ?? null;
}

async function deleteMessage(messageId: string): Promise<boolean> {
  const scanned = await buildIndex();
  const hit = scanned.find(({ chat }) => chat.messages.some((m) => m.id === messageId));
  if (!hit) return false;
  hit.chat.messages = hit.chat.messages.filter((m) => m.id !== messageId);
  await writeChat(hit.loc, hit.chat);
  await recordChanges(
    [{ kind: 'tombstone', entity: 'message', id: messageId, conversation_id: hit.chat.id, deleted_at: nowMs() }],
    true,
  );
  return true;
}

async function truncateChat(id: string, fromCreatedAt: number): Promise<number> {
  const found = await openChat(id);
  if (!found) return 0;
  const removed = found.chat.messages.filter((m) => m.created_at >= fromCreatedAt);
  if (removed.length === 0) return 0;
  found.chat.messages = found.chat.messages.filter((m) => m.created_at < fromCreatedAt);
  await writeChat(found.loc, found.chat);
  const deleted_at = nowMs();
  await recordChanges(
    removed.map((m) => ({ kind: 'tombstone', entity: 'message', id: m.id, conversation_id: id, deleted_at })),
    true,
  );
  return removed.length;
}

async function saveImage(chatId: string, dataBase64: string, name: string): Promise<ImageRef> {
  const loc = await locateAny(chatId);
  if (!loc) throw `Conversation ${chatId} not found`;
  const saved = await storeAsset(loc, dataBase64);
  return { asset_path: `${loc.file_name}${ASSETS}/${saved.file_name}`, media_type: saved.media_type, name };
}

async function readImage(chatId: string, assetPath: string): Promise<unknown | null> {
  try {
    const loc = await locateAny(chatId);
    if (!loc) return null;
    return await readAsset(loc.folder, assetPath);
  } catch {
    return null;
  }
}

async function summariesFile(workspaceId: string): Promise<string | null> {
  const w = await activeWorkspace(workspaceId);
  return w ? `workspaces/${w.folder_name}/${SUMMARIES}` : null;
}

async function readSummaries(workspaceId: string | null): Promise<Map<string, Summary>> {
  const out = new Map<string, Summary>();
  const file = workspaceId ? await summariesFile(workspaceId) : null;
  if (!file) return out;
  const list = await readJson<unknown>(file, []);
  if (Array.isArray(list)) for (const s of list as Summary[]) if (s && typeof s.abs_path === 'string') out.set(s.abs_path, s);
  return out;
}

async function saveSummary(workspaceId: string, record: Summary): Promise<void> {
  const file = await summariesFile(workspaceId);
  if (!file) return;
  await updateJson<Summary[]>(file, [], (list) => {
    const all = Array.isArray(list) ? list : [];
    const at = all.findIndex((s) => s?.abs_path === record.abs_path);
    if (at >= 0) all[at] = record;
    else all.push(record);
    return all;
  });
}

/** The headers of every chat of the inbox and the active workspaces, refreshed from disk. */
async function chatHeaders(): Promise<ChatHeader[]> {
  const scanned = await buildIndex();
  return scanned.map(({ chat }) => headerOf(chat));
}

export const chatFiles = {
  listWorkspaces: storeOp(listWorkspaces),
  createWorkspace: storeOp(createWorkspace),
  updateWorkspace: storeOp(updateWorkspace),
  reorderWorkspaces: storeOp(reorderWorkspaces),
  archiveWorkspace: storeOp(archiveWorkspace),
  deleteWorkspace: storeOp(deleteWorkspace),
  createChatFolder: storeOp(createChatFolder),
  renameChatFolder: storeOp(renameChatFolder),
  reorderChatFolders: storeOp(reorderChatFolders),
  deleteChatFolder: storeOp(deleteChatFolder),
  listChats: storeOp(listChats),
  createChat: storeOp(createChat),
  forkChat: storeOp(forkChat),
  updateChat: storeOp(updateChat),
  moveChatToFolder: storeOp(moveChatToFolder),
  deleteChat: storeOp(deleteChat),
  deleteChats: storeOp(deleteChats),
  appendMessage: storeOp(appendMessage),
  updateMessage: storeOp(updateMessage),
  getMessages: storeOp(getMessages),
  getChat: storeOp(getChat),
  deleteMessage: storeOp(deleteMessage),
  truncateChat: storeOp(truncateChat),
  saveImage: storeOp(saveImage),
  readImage: storeOp(readImage),
  readSummaries: storeOp(readSummaries),
  saveSummary: storeOp(saveSummary),
  chatHeaders: storeOp(chatHeaders),
};

export { resetChatFilesForTests, stopWatchingChatFolders, watchChatFolders } from './chatIndex';
