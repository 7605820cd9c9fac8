// Where each chat file is, and what it says: the index from chat id to file, the cache of
// chat headers that the chat list is served from, and the folder watch that keeps both
// current when chats change outside this page. The chat store's operations keep them
// current for the page's own changes.

import { createJson, eachLimited, ensureDir, FILES_AT_ONCE, listNames, pathExists, readJson, relativeToConfig, resolvePath, storeOp, watchDebounced, writeJson } from './files';
import type { ChatFile, ChatHeader, ChatMeta, ChatRow, Workspace } from './chatRecords';

export const WORKSPACES_FILE = 'workspaces.json';
export const INBOX = '_inbox';
export const SUMMARIES = 'summaries.json';

// A stored folder or file name that is one plain path segment; anything else in a
// record read from disk is treated as if the folder did not exist.
export function isSegment(name: unknown): name is string {
  return typeof name === 'string' && name !== '' && name !== '.' && name !== '..' && !/[/\\\0]/.test(name);
}

export function isChat(value: unknown): value is ChatFile {
  return !!value && typeof value === 'object' && !Array.isArray(value) && Array.isArray((value as ChatFile).messages);
}

// --- workspaces.json ----------------------------------------------------------------

export async function readWorkspaces(): Promise<Workspace[]> {
  const list = await readJson<unknown>(WORKSPACES_FILE, []);
  if (!Array.isArray(list)) return [];
  return list.filter((w): w is Workspace => !!w && typeof w === 'object' && typeof (w as Workspace).id === 'string');
}

export function byOrder<T extends { sort_order: number; created_at: number }>(a: T, b: T): number {
  return (a.sort_order ?? 0) - (b.sort_order ?? 0) || (a.created_at ?? 0) - (b.created_at ?? 0);
}

export async function activeWorkspacesNow(): Promise<Workspace[]> {
  const all = await readWorkspaces();
  const candidates = all.filter((w) => !w.archived && isSegment(w.folder_name));
  const present = await eachLimited(candidates, FILES_AT_ONCE, (w) => pathExists(`workspaces/${w.folder_name}`).catch(() => false));
  return candidates.filter((_, i) => present[i]).sort(byOrder);
}

// --- the chat index -----------------------------------------------------------------

export interface Location {
  folder: string; // configuration-relative folder, e.g. "workspaces/_inbox"
  file_name: string; // without ".json"
  workspace_id: string | null;
}

export const index = new Map<string, Location>();
let indexComplete = false;
export const archivedIndex = new Map<string, Location>();
let archivedComplete = false;
export const headers = new Map<string, ChatHeader>();

export const chatPath = (loc: Location) => `${loc.folder}/${loc.file_name}.json`;
export const assetsPath = (loc: Location) => `${loc.folder}/${loc.file_name}-assets`;

export function metaOf(chat: ChatFile): ChatMeta {
  return {
    id: chat.id,
    title: chat.title ?? null,
    provider_id: chat.provider_id ?? null,
    model: chat.model ?? null,
    created_at: chat.created_at,
    updated_at: chat.updated_at,
    folder_id: chat.folder_id ?? null,
  };
}

export function headerOf(chat: ChatFile): ChatHeader {
  return { ...metaOf(chat), message_count: chat.messages.length, last_message_id: chat.messages.at(-1)?.id ?? '' };
}

export function rowOf(chat: ChatFile, loc: Location): ChatRow {
  return { ...metaOf(chat), workspace_id: loc.workspace_id, file_name: loc.file_name };
}

/** Drops cached headers of a file, or of everything at or below a folder. */
export function dropHeaders(path: string): void {
  if (path.endsWith('.json')) {
    headers.delete(path);
    return;
  }
  for (const key of [...headers.keys()]) if (key === path || key.startsWith(`${path}/`)) headers.delete(key);
}

export function resetIndex(): void {
  index.clear();
  indexComplete = false;
  archivedIndex.clear();
  archivedComplete = false;
}

export async function chatNames(folder: string): Promise<string[]> {
  return (await listNames(folder)).filter((n) => n.endsWith('.json') && n !== SUMMARIES).map((n) => n.slice(0, -5));
}

export async function readChat(loc: Location): Promise<ChatFile | null> {
  const path = chatPath(loc);
  const value = await readJson<unknown>(path, null);
  if (!isChat(value)) {
    headers.delete(path);
    return null;
  }
  headers.set(path, headerOf(value));
  return value;
}

/**
 * What the file at `loc`, where chat `id` is indexed, holds: the chat; null when it is no
 * chat file; 'another' when it holds another chat now (files swapped outside the app while
 * no watch told), and the chat must be looked for again.
 */
export async function readChatAt(id: string, loc: Location): Promise<ChatFile | null | 'another'> {
  const chat = await readChat(loc);
  return chat && chat.id !== id ? 'another' : chat;
}

export async function writeChat(loc: Location, chat: ChatFile): Promise<void> {
  const path = chatPath(loc);
  headers.delete(path);
  await writeJson(path, chat);
  headers.set(path, headerOf(chat));
}

/** Writes a new chat's file where nothing is yet; false, writing nothing, when something is at its path. */
export async function writeNewChat(loc: Location, chat: ChatFile): Promise<boolean> {
  const path = chatPath(loc);
  if (!(await createJson(path, chat))) return false;
  headers.set(path, headerOf(chat));
  return true;
}

type Scanned = { loc: Location; chat: ChatFile };

export async function scanFolders(folders: Array<{ folder: string; workspace_id: string | null }>): Promise<Scanned[]> {
  // A few listings and reads at once, however many chats there are.
  const listed = await eachLimited(folders, FILES_AT_ONCE, ({ folder }) => chatNames(folder));
  const locs = folders.flatMap(({ folder, workspace_id }, i) => listed[i].map((file_name): Location => ({ folder, file_name, workspace_id })));
  const chats = await eachLimited(locs, FILES_AT_ONCE, readChat);
  return locs.flatMap((loc, i) => {
    const chat = chats[i];
    return chat && typeof chat.id === 'string' ? [{ loc, chat }] : [];
  });
}

type ChatFolders = Array<{ folder: string; workspace_id: string | null }>;

async function activeFolders(): Promise<ChatFolders> {
  const workspaces = await activeWorkspacesNow();
  return [{ folder: `workspaces/${INBOX}`, workspace_id: null }, ...workspaces.map((w) => ({ folder: `workspaces/${w.folder_name}`, workspace_id: w.id }))];
}

async function archivedFolders(): Promise<ChatFolders> {
  const archived = (await readWorkspaces()).filter((w) => w.archived && isSegment(w.archive_folder_name));
  return archived.map((w) => ({ folder: `archive/${w.archive_folder_name}`, workspace_id: w.id }));
}

/** Reads every chat of the inbox and the active workspaces and rebuilds the index. */
export async function buildIndex(): Promise<Scanned[]> {
  const scanned = await scanFolders(await activeFolders());
  index.clear();
  for (const { loc, chat } of scanned) if (!index.has(chat.id)) index.set(chat.id, loc);
  indexComplete = true;
  return scanned;
}

async function buildArchivedIndex(): Promise<void> {
  const scanned = await scanFolders(await archivedFolders());
  archivedIndex.clear();
  for (const { loc, chat } of scanned) if (!archivedIndex.has(chat.id)) archivedIndex.set(chat.id, loc);
  archivedComplete = true;
}

/** Rebuilds the index of every chat, archived ones too; sync looks many chats up at once after it. */
export async function indexEverything(): Promise<void> {
  await buildIndex();
  await buildArchivedIndex();
}

/**
 * Brings a complete index up to date with what the folders list now: an entry goes when its
 * file is no longer listed or its folder no longer belongs to the entry's workspace, and
 * only the chat files that no entry names (new, put back, renamed, or not a chat) are read.
 * A file an entry names is trusted to hold that chat; whoever reads it checks the id. So a
 * chat written over such a file in place (a restore from a backup) stays unseen until a
 * rebuild. Resolves false when an entry went and its chat was not found in the files read
 * (a file renamed over another one): that chat may hide in a trusted file, and only a
 * rebuild finds it.
 */
async function catchUp(map: Map<string, Location>, folders: ChatFolders): Promise<boolean> {
  const workspaceOf = new Map(folders.map((f) => [f.folder, f.workspace_id]));
  const listed = await eachLimited(folders, FILES_AT_ONCE, (f) => chatNames(f.folder));
  const present = new Set(folders.flatMap((f, i) => listed[i].map((file_name) => `${f.folder}/${file_name}.json`)));
  const held = new Set<string>();
  const dropped: string[] = [];
  for (const [id, loc] of map) {
    const path = chatPath(loc);
    if (present.has(path) && workspaceOf.get(loc.folder) === loc.workspace_id && !held.has(path)) held.add(path);
    else {
      map.delete(id);
      dropped.push(id);
    }
  }
  const unknown = folders.flatMap((f, i) =>
    listed[i].map((file_name): Location => ({ folder: f.folder, file_name, workspace_id: f.workspace_id })).filter((loc) => !held.has(chatPath(loc))),
  );
  const chats = await eachLimited(unknown, FILES_AT_ONCE, readChat);
  unknown.forEach((loc, i) => {
    const chat = chats[i];
    if (chat && typeof chat.id === 'string' && !map.has(chat.id)) map.set(chat.id, loc);
  });
  return dropped.every((id) => map.has(id));
}

/**
 * The index of every chat, archived ones too, made current for a run of lookups (a pulled
 * sync page): the active and the archived part each built where it is not, otherwise caught
 * up from the folder listings, so that a change the folder watch missed or saw out of order
 * is found without reading every chat file again; where catching up cannot tell where a
 * chat went, every chat file of that part is read. Resolves true when every chat file of
 * both parts was read, so an id the index lacks is not here.
 */
export async function currentIndex(): Promise<boolean> {
  const activeCaughtUp = indexComplete && (await catchUp(index, await activeFolders()));
  if (!activeCaughtUp) await buildIndex();
  const archivedCaughtUp = archivedComplete && (await catchUp(archivedIndex, await archivedFolders()));
  if (!archivedCaughtUp) await buildArchivedIndex();
  return !activeCaughtUp && !archivedCaughtUp;
}

export async function locate(id: string): Promise<Location | null> {
  if (indexComplete && index.has(id)) {
    const loc = index.get(id)!;
    if (await pathExists(chatPath(loc)).catch(() => false)) return loc;
  }
  await buildIndex();
  return index.get(id) ?? null;
}

/** Also finds chats of archived workspaces (for images and sync). */
export async function locateAny(id: string): Promise<Location | null> {
  const active = await locate(id);
  if (active) return active;
  if (archivedComplete && archivedIndex.has(id)) {
    const loc = archivedIndex.get(id)!;
    if (await pathExists(chatPath(loc)).catch(() => false)) return loc;
  }
  await buildArchivedIndex();
  return archivedIndex.get(id) ?? null;
}

/**
 * The rows of the index from the header cache, or null when the index is not complete or
 * a chat's header is not cached (then the folders are read again).
 */
export function cachedRows(): ChatRow[] | null {
  if (!indexComplete) return null;
  const rows: ChatRow[] = [];
  for (const loc of index.values()) {
    const header = headers.get(chatPath(loc));
    if (!header) return null;
    const { message_count: _count, last_message_id: _last, ...meta } = header;
    rows.push({ ...meta, workspace_id: loc.workspace_id, file_name: loc.file_name });
  }
  return rows;
}

const sameHeader = (a: ChatHeader | undefined, b: ChatHeader | undefined) => JSON.stringify(a) === JSON.stringify(b);

/**
 * Brings the index up to date with changed paths: a chat file of the inbox or an active
 * workspace is read again on its own, and such a folder whose chat files are all among the
 * paths is left to them; anything else (another folder, an unknown place) resets the index. Resolves true when the chat list may have changed; a file that reads as it was
 * cached (this page's own write) changes nothing.
 */
async function refreshPaths(rels: Array<string | null>): Promise<boolean> {
  let named = rels.filter(
    (r) => r === null || !(r.endsWith(`/${SUMMARIES}`) || r.endsWith('.tmp') || /-assets(\/|$)/.test(r)),
  );
  if (rels.length > 0 && named.length === 0) return false;
  const folders = new Map<string, string | null>([[`workspaces/${INBOX}`, null]]);
  for (const w of await activeWorkspacesNow()) folders.set(`workspaces/${w.folder_name}`, w.id);
  // A chat folder whose chat files all come with it, and that no other entry names (a
  // workspace's folder just made, maybe with chats written into it since), adds nothing.
  const paths = new Set(named);
  const addsNothing = async (r: string) => {
    if (!indexComplete || !folders.has(r) || [...index.values()].some((loc) => loc.folder === r && !paths.has(chatPath(loc)))) return false;
    const names = await chatNames(r).catch(() => null);
    return names !== null && names.every((n) => paths.has(`${r}/${n}.json`));
  };
  const alone = await Promise.all(named.map((r) => (r === null ? false : addsNothing(r))));
  if (named.length > 0 && alone.every(Boolean)) return false;
  named = named.filter((_, i) => !alone[i]);
  const files = named.map((r) => {
    const m = r === null ? null : /^(workspaces\/[^/]+)\/([^/]+)\.json$/.exec(r);
    return m && folders.has(m[1]) ? { folder: m[1], file_name: m[2], workspace_id: folders.get(m[1])! } : null;
  });
  if (named.length === 0 || files.some((f) => f === null) || !indexComplete) {
    headers.clear();
    resetIndex();
    return true;
  }
  const read: Array<{ loc: Location; id: string | null; same: boolean }> = [];
  for (const loc of files as Location[]) {
    const path = chatPath(loc);
    const before = headers.get(path);
    const chat = await readChat(loc);
    read.push({ loc, id: chat && typeof chat.id === 'string' ? chat.id : null, same: sameHeader(before, headers.get(path)) });
  }
  // Entries of files that are gone (or hold another chat now) go before any file read takes
  // its id: a batch lists a renamed chat's new name and its old one in any order.
  let changed = false;
  for (const { loc, id } of read) {
    for (const [other, where] of index) {
      if (chatPath(where) !== chatPath(loc) || other === id) continue;
      index.delete(other);
      changed = true;
    }
  }
  for (const { loc, id, same } of read) {
    const at = id === null ? undefined : index.get(id);
    if (same && (id === null || (at !== undefined && chatPath(at) === chatPath(loc)))) continue;
    changed = true;
    if (id !== null && !index.has(id)) index.set(id, loc);
  }
  return changed;
}

/** `refreshPaths` on the store queue, so a change half-done by the page is not read meanwhile. */
export const refreshChatPaths = storeOp(refreshPaths);

/**
 * Watches `workspaces/` so that chats changed outside this page (another device's sync,
 * the owner's file manager) show up. A new watch replaces the previous one.
 */
let stopWatch: (() => void) | null = null;
export async function watchChatFolders(onChange: () => void): Promise<void> {
  stopWatch?.();
  stopWatch = null;
  await ensureDir('workspaces');
  const root = await resolvePath('workspaces');
  stopWatch = await watchDebounced(
    root,
    (event) => {
      void (async () => {
        const rels = await Promise.all(event.paths.map((p) => relativeToConfig(p)));
        if (await refreshChatPaths(rels)) onChange();
      })().catch((e) => console.warn('[storage] chat folder change:', e));
    },
    { delayMs: 250, recursive: true },
  );
}

export function stopWatchingChatFolders(): void {
  stopWatch?.();
  stopWatch = null;
}

/** Forgets the index and caches; for tests that start over with a new home folder. */
export function resetChatFilesForTests(): void {
  resetIndex();
  headers.clear();
  stopWatchingChatFolders();
}
