// What the active workspace's contexts hold, for the context pane, the chat engine's
// tool environment and @-mentions: the top level of every folder root with the folders
// the owner expanded, every file under the roots for search, one live watch per root,
// the labels and threads of every mail context and the calendars and events of every
// calendar context (from the core's mirrors, kept per workspace so a switch back shows
// them at once), and the attachments waiting for the next message.

import { rootForPath as longestRoot, trimPath } from '../contexts/keys';
import { invoke } from '../native';
import { attachmentKey, type Attachment } from './refs';
import { FolderWatches } from '../native/folderWatches';
import type { WorkspaceContext } from '../storage/chatFiles';
import { workspaceStore, type WorkspaceStore } from '../storage/workspaces.svelte';
import { readGoogleAccounts } from '../storage/integrations';
import type { MirrorReader } from '../chat/attachments';
import {
  CalendarMirrors,
  LOCAL_ACCOUNT,
  MailMirror,
  mirrorReader,
  searchSources,
  type Account,
  type CalendarSection,
  type CalendarSyncState,
  type LabelSection,
  type MailSyncState,
  type SearchMatch,
} from '../mirrors';

export interface DirEntry {
  name: string;
  path: string;
  is_dir: boolean;
  is_empty: boolean;
}

export type { FileEntry, SearchMatch } from '../mirrors/search';
import type { FileEntry } from '../mirrors/search';

export interface GmailSection {
  ctx: WorkspaceContext;
  account: Account;
  labels: LabelSection[];
  sync: MailSyncState;
}

export type CalendarContextSection = CalendarSection<WorkspaceContext> & { sync: CalendarSyncState | null };

export interface RootSection {
  ctx: WorkspaceContext;
  root: string;
  entries: DirEntry[];
  error: string | null;
}

export { attachmentKey, type Attachment };

/** Every file under the roots, each tagged with its root; a root that cannot be listed gives none. */
export async function listAllFiles(roots: string[]): Promise<FileEntry[]> {
  const lists = await Promise.all(
    roots.map((root) =>
      invoke<Omit<FileEntry, 'root'>[]>('list_all_files', { root }).then(
        (files) => files.map((f) => ({ ...f, root })),
        (e) => {
          console.warn('[sources] folder unavailable:', root, message(e));
          return [] as FileEntry[];
        },
      ),
    ),
  );
  return lists.flat();
}

/**
 * Whether the core serves the folder `root`: `held` is the core's answer for the contexts'
 * folders (null until it has answered). A folder renamed or replaced by a link since it
 * was granted loses its grant when the app starts, while its context stays in the
 * workspace; the core makes each path canonical and checks it, so the page asks rather
 * than compares names.
 */
export function heldRoot(held: readonly string[] | null, root: string): boolean {
  return held !== null && held.includes(root);
}

/** The contexts' folders, each once. */
const folderPaths = (contexts: WorkspaceContext[]) => [
  ...new Set(
    contexts.filter((c) => c.kind === 'folder' && typeof c.path === 'string').map((c) => trimPath(c.path as string)),
  ),
];

/** The most paths the core takes in one `workspace_roots` call. */
const HELD_BATCH = 256;

/**
 * Which of these contexts' folders the core serves, as the contexts name them; a failure is
 * thrown. A large workspace is asked about in batches the core accepts.
 */
async function askHeld(contexts: WorkspaceContext[]): Promise<string[]> {
  const paths = folderPaths(contexts);
  const batches: string[][] = [];
  for (let i = 0; i < paths.length; i += HELD_BATCH) batches.push(paths.slice(i, i + HELD_BATCH));
  if (batches.length === 0) batches.push([]);
  const held = await Promise.all(batches.map((batch) => invoke<string[]>('workspace_roots', { paths: batch })));
  return held.flat().map(trimPath);
}

/** The roots the core holds and the accounts a list of workspace contexts gives the tools. */
export function contextEnv(contexts: WorkspaceContext[], held: readonly string[] | null): Omit<ToolEnv, 'listAllFiles'> {
  return {
    folderRoots: folderPaths(contexts).filter((root) => heldRoot(held, root)),
    gmailAccountIds: contexts.filter((c) => c.kind === 'gmail').map((c) => String(c.account_id)),
    calendarAccountIds: contexts.filter((c) => c.kind === 'calendar').map((c) => String(c.account_id)),
    mcpServerIds: contexts.flatMap((c) => (c.kind === 'mcp' && typeof c.server_id === 'string' ? [c.server_id] : [])),
  };
}

export type ToolEnv = {
  folderRoots: string[];
  gmailAccountIds: string[];
  calendarAccountIds: string[];
  mcpServerIds: string[];
  listAllFiles(): Promise<FileEntry[]>;
};

const message = (e: unknown) => (typeof e === 'string' ? e : String((e as Error)?.message ?? e));
const rootsKey = (roots: string[]) => [...roots].sort().join(' ');

export class SourcesStore {
  rootSections = $state<RootSection[]>([]);
  expanded = $state<string[]>([]);
  childCache = $state<Record<string, DirEntry[]>>({});
  allFiles = $state<FileEntry[]>([]);
  allFilesLoaded = $state(false);
  allFilesLoading = $state(false);
  attached = $state<Attachment[]>([]);
  gmailSections = $state<GmailSection[]>([]);
  calendarSections = $state<CalendarContextSection[]>([]);
  /** Keys of the context id, a colon and the label or calendar id. */
  labelExpanded = $state<string[]>([]);
  calendarExpanded = $state<string[]>([]);
  calendarPastExpanded = $state<string[]>([]);
  /** Context ids whose sync-line sync is running, and why the last one failed, until one succeeds. */
  syncing = $state<string[]>([]);
  syncFailures = $state<Record<string, string>>({});
  /** The active workspace's folders the core serves, as last read; null before the first answer. */
  held = $state<string[] | null>(null);
  #heldReads = 0;
  /** The linked Google accounts, as last read (plain: the refreshes read it inside effects). */
  roster: Account[] = [];

  readonly mail: MailMirror;
  readonly calendars: CalendarMirrors;
  #sectionCache = new Map<string, { gmail?: GmailSection[]; calendar?: CalendarContextSection[] }>();
  #localFollowed = false;
  // Refreshes can overlap (a context added or a sync finished while one still waits on the
  // accounts); only the latest one started for a workspace may show or keep its sections.
  #started = new Map<string, number>();

  #allFilesKey: string | null = null;
  #loadingKey: string | null = null;
  #busyRoots = new Set<string>();
  #againRoots = new Set<string>();
  #workspaceId: string | null = null;
  #watches: FolderWatches;
  #readRoster: () => Promise<Account[]>;

  constructor(
    private readonly workspaces: WorkspaceStore = workspaceStore,
    mirrors: { mail?: MailMirror; calendars?: CalendarMirrors; roster?: () => Promise<Account[]> } = {},
  ) {
    this.mail = mirrors.mail ?? new MailMirror();
    this.calendars = mirrors.calendars ?? new CalendarMirrors();
    this.#readRoster = mirrors.roster ?? readGoogleAccounts;
    // A revoked grant can cover a folder of another context (one nested in it): read
    // what the core holds again once it is gone.
    workspaces.onGrantsChanged = () => this.refreshHeld();
    this.#watches = new FolderWatches({
      command: 'watch_workspace',
      delayMs: 300,
      onChange: (root) => void this.#rootChanged(root),
      onError: (root, m) => console.warn('[sources] fs watch failed for', root, m),
    });
  }

  get #contexts(): WorkspaceContext[] {
    return this.workspaces.active?.contexts ?? [];
  }

  get folderContexts(): WorkspaceContext[] {
    return this.#contexts.filter((c) => c.kind === 'folder' && typeof c.path === 'string');
  }

  /**
   * The folder roots the tools, searches, mentions and watches use: those the core still
   * holds. The pane lists every folder context, an unheld one as unavailable.
   */
  get folderRoots(): string[] {
    return this.folderContexts.map((c) => trimPath(c.path as string)).filter((root) => heldRoot(this.held, root));
  }

  /** Reads which of the workspace's folders the core serves, keeps the answer and returns it; a failure is thrown. */
  async readHeld(): Promise<string[]> {
    const asked = ++this.#heldReads;
    const held = await askHeld(this.#contexts);
    // Answers can come back out of order; only the latest read's answer is kept. Every
    // reader of the roots (composer, search, tools) runs again on a new list, and each
    // change notice of a watch reads the list: an unchanged answer keeps the old one.
    if (asked !== this.#heldReads) return held;
    const same = this.held !== null && this.held.length === held.length && this.held.every((r, i) => r === held[i]);
    if (!same) this.held = held;
    return held;
  }

  /** Reads which of the workspace's folders the core serves; on a failure the last answer stays. */
  async refreshHeld(): Promise<void> {
    try {
      await this.readHeld();
    } catch (e) {
      console.warn('[sources] granted folders could not be read:', message(e));
    }
  }

  get gmailContexts(): WorkspaceContext[] {
    return this.#contexts.filter((c) => c.kind === 'gmail');
  }

  get calendarContexts(): WorkspaceContext[] {
    return this.#contexts.filter((c) => c.kind === 'calendar');
  }

  get mcpServerIds(): string[] {
    return this.#contexts.flatMap((c) => (c.kind === 'mcp' && typeof c.server_id === 'string' ? [c.server_id] : []));
  }

  roots(): string[] {
    return this.folderRoots;
  }

  rootForPath(path: string): string | null {
    return longestRoot(this.folderRoots, path);
  }

  /** Follows the active workspace: a switch starts afresh; changed contexts relist. */
  async follow(): Promise<void> {
    const id = this.workspaces.activeId;
    if (id !== this.#workspaceId) {
      this.resetForWorkspaceSwitch();
      this.#workspaceId = id;
      if (id) this.applyCachedSectionsFor(id);
    }
    await Promise.all([this.refreshRoots(), this.refreshGmail(), this.refreshCalendar()]);
  }

  async #accounts(): Promise<Account[]> {
    try {
      this.roster = (await this.#readRoster()).map((a) => ({ id: a.id, email: a.email }));
    } catch (e) {
      console.warn('[sources] linked accounts could not be read:', message(e));
    }
    return this.roster;
  }

  /** Counts a refresh of `key` as started; the answer tells whether it is still the latest. */
  #start(key: string): () => boolean {
    const n = (this.#started.get(key) ?? 0) + 1;
    this.#started.set(key, n);
    return () => this.#started.get(key) === n;
  }

  #keep(workspaceId: string | null, part: { gmail?: GmailSection[]; calendar?: CalendarContextSection[] }): boolean {
    if (workspaceId) this.#sectionCache.set(workspaceId, { ...this.#sectionCache.get(workspaceId), ...part });
    return workspaceId === this.#workspaceId;
  }

  /** Every mail context whose account is still linked, with its labels and threads. */
  async refreshGmail(): Promise<void> {
    const workspaceId = this.#workspaceId;
    const latest = this.#start(`gmail:${workspaceId}`);
    const contexts = this.gmailContexts;
    const roster = contexts.length > 0 ? await this.#accounts() : this.roster;
    const sections = await Promise.all(
      contexts.flatMap((ctx) => {
        const account = roster.find((a) => a.id === String(ctx.account_id));
        if (!account) return [];
        return [
          Promise.all([this.mail.labelSections(account.id), this.mail.syncState(account.id)]).then(
            ([labels, sync]): GmailSection => ({ ctx, account, labels, sync }),
          ),
        ];
      }),
    );
    if (latest() && this.#keep(workspaceId, { gmail: sections })) this.gmailSections = sections;
  }

  /** Every calendar context with its calendars; this computer's calendars are followed once shown. */
  async refreshCalendar(): Promise<void> {
    const workspaceId = this.#workspaceId;
    const latest = this.#start(`calendar:${workspaceId}`);
    const contexts = this.calendarContexts;
    if (!this.#localFollowed && contexts.some((c) => c.account_id === LOCAL_ACCOUNT)) {
      this.#localFollowed = true;
      this.calendars.local.onChange(() => void this.refreshCalendar());
    }
    const roster = contexts.some((c) => c.account_id !== LOCAL_ACCOUNT) ? await this.#accounts() : this.roster;
    const listed = await this.calendars.sections(contexts, roster);
    const sections = await Promise.all(
      listed.map(async (s) => ({ ...s, sync: s.account.id === LOCAL_ACCOUNT ? null : await this.calendars.google.syncState(s.account.id) })),
    );
    if (latest() && this.#keep(workspaceId, { calendar: sections })) this.calendarSections = sections;
  }

  applyCachedSectionsFor(workspaceId: string): void {
    const cached = this.#sectionCache.get(workspaceId);
    this.gmailSections = cached?.gmail ?? [];
    this.calendarSections = cached?.calendar ?? [];
  }

  invalidateSectionCaches(): void {
    this.#sectionCache.clear();
  }

  /**
   * How an account's mirror is synced: the linked accounts' one sync per account, which the
   * app shell supplies. An incremental sync, never a forced one: a forced download relists
   * everything and moves the history marker past deletions and label changes it never saw.
   */
  #sync: ((kind: 'gmail' | 'calendar', accountId: string) => Promise<void>) | null = null;

  useSync(sync: (kind: 'gmail' | 'calendar', accountId: string) => Promise<void>): void {
    this.#sync = sync;
  }

  /**
   * The sync line's "sync now": the account syncs and the line waits for it to end; then the
   * mirror is read afresh. A sync the core refuses before it can record an error in the sync
   * state (the endpoint down, the mirror folder refused) is kept here, for the line to show.
   */
  async syncNow(kind: 'gmail' | 'calendar', accountId: string, key: string): Promise<void> {
    if (this.syncing.includes(key)) return;
    this.syncing = [...this.syncing, key];
    try {
      if (!this.#sync) throw new Error('syncing is not available yet');
      await this.#sync(kind, accountId);
      if (key in this.syncFailures) this.syncFailures = Object.fromEntries(Object.entries(this.syncFailures).filter(([k]) => k !== key));
    } catch (e) {
      console.warn(`[sources] ${kind} sync failed:`, message(e));
      this.syncFailures = { ...this.syncFailures, [key]: message(e) };
    } finally {
      this.syncing = this.syncing.filter((k) => k !== key);
      if (kind === 'gmail') {
        this.mail.drop(accountId);
        await this.refreshGmail();
      } else {
        this.calendars.google.drop(accountId);
        await this.refreshCalendar();
      }
    }
  }

  #flip(list: string[], key: string): string[] {
    return list.includes(key) ? list.filter((k) => k !== key) : [...list, key];
  }

  toggleLabel(contextId: string, labelId: string): void {
    this.labelExpanded = this.#flip(this.labelExpanded, `${contextId}:${labelId}`);
  }

  toggleCalendar(contextId: string, calendarId: string): void {
    this.calendarExpanded = this.#flip(this.calendarExpanded, `${contextId}:${calendarId}`);
  }

  toggleCalendarPast(contextId: string, calendarId: string): void {
    this.calendarPastExpanded = this.#flip(this.calendarPastExpanded, `${contextId}:${calendarId}`);
  }

  /** Whether a range of this calendar waits to be sent (its key holds the range, not the calendar). */
  calendarAttached(accountId: string, calendarId: string): boolean {
    return this.attached.some((a) => a.kind === 'calendar-range' && a.account_id === accountId && a.calendar_id === calendarId);
  }

  /** The threads of a label as the pane shows them. */
  threadsForLabel(accountId: string, labelId: string) {
    return this.gmailSections.find((s) => s.account.id === accountId)?.labels.find((l) => l.label_id === labelId)?.threads ?? [];
  }

  /** What the chat engine reads of attached or mentioned mail and events. */
  mirrorReader(): MirrorReader {
    return mirrorReader(this.mail, this.calendars, (id) => this.roster.find((a) => a.id === id)?.email ?? null);
  }

  async #listTop(ctx: WorkspaceContext, root: string): Promise<RootSection> {
    try {
      return { ctx, root, entries: await invoke<DirEntry[]>('list_dir', { root }), error: null };
    } catch (e) {
      console.warn('[sources] folder unavailable:', root, message(e));
      return { ctx, root, entries: [], error: message(e) };
    }
  }

  async refreshRoots(): Promise<void> {
    const contexts = this.folderContexts;
    const workspaceId = this.#workspaceId;
    if (contexts.length === 0) {
      this.rootSections = [];
      await this.#watches.sync([]);
      return;
    }
    await this.refreshHeld();
    const sections = await Promise.all(contexts.map((c) => this.#listTop(c, trimPath(c.path as string))));
    if (workspaceId !== this.#workspaceId) return;
    this.rootSections = sections;
    await this.#watches.sync(this.folderRoots);
  }

  /** Lists one root again with its expanded folders; the owner's "Retry". */
  async refreshRoot(root: string): Promise<void> {
    const at = this.rootSections.findIndex((s) => s.root === root);
    if (at < 0) return this.refreshRoots();
    // A folder granted again since (picked anew) is offered again.
    await this.refreshHeld();
    const section = await this.#listTop(this.rootSections[at].ctx, root);
    const now = this.rootSections.findIndex((s) => s.root === root);
    if (now >= 0) this.rootSections[now] = section;
    for (const dir of this.expanded.filter((p) => p !== root && longestRoot([root], p))) {
      try {
        this.childCache[dir] = await invoke<DirEntry[]>('list_dir', { root, path: dir });
      } catch {
        delete this.childCache[dir];
        this.expanded = this.expanded.filter((p) => p !== dir);
      }
    }
    await this.#watches.sync(this.folderRoots);
  }

  async #rootChanged(root: string): Promise<void> {
    // One handling per root at a time; a change during it runs it once more.
    if (this.#busyRoots.has(root)) {
      this.#againRoots.add(root);
      return;
    }
    this.#busyRoots.add(root);
    try {
      do {
        this.#againRoots.delete(root);
        this.invalidateAllFiles();
        await this.refreshRoot(root);
      } while (this.#againRoots.has(root));
    } finally {
      this.#busyRoots.delete(root);
    }
  }

  invalidateAllFiles(): void {
    this.allFiles = [];
    this.allFilesLoaded = false;
    this.#allFilesKey = null;
  }

  /** Lists every file under every root once per set of roots; a stale result is dropped. */
  async ensureAllFiles(): Promise<void> {
    const roots = this.folderRoots;
    const key = rootsKey(roots);
    if ((this.allFilesLoaded && this.#allFilesKey === key) || this.#loadingKey === key) return;
    this.#loadingKey = key;
    this.allFilesLoading = true;
    const files = await this.#listAll(roots);
    if (this.#loadingKey !== key) return;
    this.#loadingKey = null;
    this.allFilesLoading = false;
    if (rootsKey(this.folderRoots) !== key) return;
    this.allFiles = files;
    this.allFilesLoaded = true;
    this.#allFilesKey = key;
  }

  ensureLoaded(): Promise<void> {
    return this.ensureAllFiles();
  }

  #listAll(roots: string[]): Promise<FileEntry[]> {
    return listAllFiles(roots);
  }

  /** Every directory implied by the file list, sorted by relative path. */
  allDirs = $derived(dirsOf(this.allFiles));

  /** Files, folders, labels, threads, calendars and events holding every word of `query`, best first. */
  searchFiles(query: string, limit = 50, scope?: string): SearchMatch[] {
    return searchSources(
      {
        files: this.allFiles,
        dirs: this.allDirs,
        roots: this.folderRoots,
        mail: this.gmailSections.map((s) => ({ contextId: s.ctx.id, account: s.account, labels: s.labels })),
        calendars: this.calendarSections.map((s) => ({ ...s, ctx: { id: s.ctx.id } })),
      },
      query,
      limit,
      scope,
    );
  }

  async toggle(entry: DirEntry): Promise<void> {
    const root = this.rootForPath(entry.path);
    if (!entry.is_dir || !root) return;
    if (this.expanded.includes(entry.path)) {
      this.expanded = this.expanded.filter((p) => p !== entry.path);
      return;
    }
    if (!this.childCache[entry.path]) {
      try {
        this.childCache[entry.path] = await invoke<DirEntry[]>('list_dir', { root, path: entry.path });
      } catch (e) {
        console.warn('[sources] folder unavailable:', entry.path, message(e));
        return;
      }
    }
    this.expanded = [...this.expanded, entry.path];
  }

  attach(item: Attachment): void {
    const key = attachmentKey(item);
    if (!this.attached.some((a) => attachmentKey(a) === key)) this.attached = [...this.attached, item];
  }

  unattach(itemOrKey: Attachment | string): void {
    const key = typeof itemOrKey === 'string' ? itemOrKey : attachmentKey(itemOrKey);
    this.attached = this.attached.filter((a) => attachmentKey(a) !== key);
  }

  isAttached(itemOrKey: Attachment | string): boolean {
    const key = typeof itemOrKey === 'string' ? itemOrKey : attachmentKey(itemOrKey);
    return this.attached.some((a) => attachmentKey(a) === key);
  }

  clearAttachments(): void {
    this.attached = [];
  }

  /**
   * The roots and accounts of any workspace's contexts, from a fresh read of what the core
   * holds: a workflow run without the folders it was given would write its result as if
   * all were well, so a failed read is thrown and fails the run.
   */
  async envFor(contexts: WorkspaceContext[]): Promise<ToolEnv> {
    const env = contextEnv(contexts, await askHeld(contexts));
    let all: Promise<FileEntry[]> | null = null;
    return { ...env, listAllFiles: () => (all ??= listAllFiles(env.folderRoots)) };
  }

  /** The active workspace's roots and accounts for the chat engine and its tools. */
  toolEnv(): ToolEnv {
    const roots = this.folderRoots;
    const key = rootsKey(roots);
    let fresh: Promise<FileEntry[]> | null = null;
    return {
      ...contextEnv(this.#contexts, this.held),
      folderRoots: roots,
      listAllFiles: () => {
        if (this.allFilesLoaded && this.#allFilesKey === key) return Promise.resolve(this.allFiles);
        return (fresh ??= this.#listAll(roots));
      },
    };
  }

  /** What @-mentions offer: the files and folders under the roots. */
  mentionData(): { files: FileEntry[]; dirs: FileEntry[]; roots: string[] } {
    return { files: this.allFiles, dirs: this.allDirs, roots: this.folderRoots };
  }

  resetForWorkspaceSwitch(): void {
    void this.#watches.sync([]);
    this.expanded = [];
    this.childCache = {};
    this.attached = [];
    this.rootSections = [];
    this.gmailSections = [];
    this.calendarSections = [];
    this.labelExpanded = [];
    this.calendarExpanded = [];
    this.calendarPastExpanded = [];
    this.invalidateAllFiles();
    this.#loadingKey = null;
    this.allFilesLoading = false;
  }
}

function dirsOf(files: readonly FileEntry[]): FileEntry[] {
  const seen = new Map<string, FileEntry>();
  for (const f of files) {
    const parts = f.rel_path.split('/');
    for (let i = 1; i < parts.length; i++) {
      const rel = parts.slice(0, i).join('/');
      const path = `${f.root}/${rel}`;
      if (!seen.has(path)) seen.set(path, { name: parts[i - 1], path, rel_path: rel, root: f.root });
    }
  }
  return [...seen.values()].sort((a, b) => a.rel_path.localeCompare(b.rel_path));
}

/** The search over listed files alone: kept apart from the store so it can be measured alone. */
export function searchEntries(
  files: readonly FileEntry[],
  dirs: readonly FileEntry[],
  roots: readonly string[],
  query: string,
  limit: number,
  scope?: string,
): SearchMatch[] {
  if (!query.trim() && !scope) return [];
  return searchSources({ files, dirs, roots }, query, limit, scope);
}

export const sources = new SourcesStore();
