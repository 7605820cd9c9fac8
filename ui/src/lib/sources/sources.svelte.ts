// What the active workspace's contexts hold, for the context pane, the chat engine's
// tool environment and @-mentions: the top level of every folder root with the folders
// the owner expanded, every file under the roots for search, one live watch per root,
// and the attachments waiting for the next message.

import { rootForPath as longestRoot, trimPath } from '../contexts/keys';
import { invoke } from '../native';
import { attachmentKey, type Attachment } from './refs';
import { FolderWatches } from '../native/folderWatches';
import type { WorkspaceContext } from '../storage/chatFiles';
import { workspaceStore, type WorkspaceStore } from '../storage/workspaces.svelte';

export interface DirEntry {
  name: string;
  path: string;
  is_dir: boolean;
  is_empty: boolean;
}

export interface FileEntry {
  name: string;
  path: string;
  rel_path: string;
  root: string;
}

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

/** The roots and accounts a list of workspace contexts gives the tools. */
export function contextEnv(contexts: WorkspaceContext[]): Omit<ToolEnv, 'listAllFiles'> {
  return {
    folderRoots: contexts.filter((c) => c.kind === 'folder' && typeof c.path === 'string').map((c) => trimPath(c.path as string)),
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

export type SearchMatch = { section: string; kind: 'file' | 'dir'; path: string; name: string; rel_path: string; root: string };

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

  #allFilesKey: string | null = null;
  #loadingKey: string | null = null;
  #busyRoots = new Set<string>();
  #againRoots = new Set<string>();
  #workspaceId: string | null = null;
  #watches: FolderWatches;

  constructor(private readonly workspaces: WorkspaceStore = workspaceStore) {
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

  get folderRoots(): string[] {
    return this.folderContexts.map((c) => trimPath(c.path as string));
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
    }
    await this.refreshRoots();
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
    const sections = await Promise.all(contexts.map((c) => this.#listTop(c, trimPath(c.path as string))));
    if (workspaceId !== this.#workspaceId) return;
    this.rootSections = sections;
    await this.#watches.sync(this.folderRoots);
  }

  /** Lists one root again with its expanded folders; the owner's "Retry". */
  async refreshRoot(root: string): Promise<void> {
    const at = this.rootSections.findIndex((s) => s.root === root);
    if (at < 0) return this.refreshRoots();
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

  /** Files and folders whose relative path holds every word of `query`, grouped by root in context order. */
  searchFiles(query: string, limit = 50, scope?: string): SearchMatch[] {
    return searchEntries(this.allFiles, this.allDirs, this.folderRoots, query, limit, scope);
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

  /** The active workspace's roots and accounts for the chat engine and its tools. */
  toolEnv(): ToolEnv {
    const roots = this.folderRoots;
    const key = rootsKey(roots);
    let fresh: Promise<FileEntry[]> | null = null;
    return {
      ...contextEnv(this.#contexts),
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

/** The search over listed files: kept apart from the store so it can be measured alone. */
export function searchEntries(
  files: readonly FileEntry[],
  dirs: readonly FileEntry[],
  roots: readonly string[],
  query: string,
  limit: number,
  scope?: string,
): SearchMatch[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0 && !scope) return [];
  const order = new Map(roots.map((r, i) => [r, i]));
  const hits: SearchMatch[] = [];
  // A scope (a root or a folder under one, drilled into from a mention) keeps what lies
  // below it; without words it lists what the folder holds directly.
  const under = scope ? `${scope.replace(/\/+$/, '')}/` : '';
  const take = (e: FileEntry, kind: 'file' | 'dir') => {
    if (under && !e.path.startsWith(under)) return;
    if (words.length === 0 && e.path.lastIndexOf('/') !== under.length - 1) return;
    const hay = e.rel_path.toLowerCase();
    if (words.every((w) => hay.includes(w))) hits.push({ section: e.root, kind, path: e.path, name: e.name, rel_path: e.rel_path, root: e.root });
  };
  for (const d of dirs) take(d, 'dir');
  for (const f of files) take(f, 'file');
  hits.sort((a, b) => (order.get(a.root) ?? 0) - (order.get(b.root) ?? 0));
  return hits.slice(0, limit);
}

export const sources = new SourcesStore();
