// The workspace store: the active workspaces and which one is active, shared by the
// sidebar, the settings and the chat view. The records live in the chat store; the
// choice of the active one in `prefs.json` (`activeWorkspaceId`).

import { itemsHoldFolder, readLibraryItems } from '../contexts/items';
import { folderRootsOf, overlappingRoot, trimPath } from '../contexts/keys';
import { invoke } from '../native';
import { chatFiles, workspaceColor, type ChatFolder, type Workspace, type WorkspaceContext } from './chatFiles';
import { newId } from './names';
import { readPrefs, updatePrefs } from './prefs';

export type ContextRefusal =
  | 'no-workspace'
  | 'overlap'
  | 'duplicate'
  | 'needs-mac-access'
  | 'no-account'
  | 'needs-calendar-scope';

export type ContextResult = { ok: true; ctx: WorkspaceContext } | { ok: false; reason: ContextRefusal; existing?: string };

/** What the context rules need from stores that live elsewhere (Google accounts, this computer's calendars). */
export interface ContextInputs {
  googleAccount(accountId: string): { calendarScope: boolean } | null;
  macCalendarGranted(): boolean;
}

/** True when `contexts` already hold one that `ctx` would repeat (same id, overlapping folder, kind and account, server). */
function repeats(contexts: readonly WorkspaceContext[], ctx: WorkspaceContext): boolean {
  return contexts.some((c) => {
    if (c.id === ctx.id) return true;
    if (c.kind !== ctx.kind) return false;
    if (ctx.kind === 'folder') return typeof ctx.path === 'string' && overlappingRoot(folderRootsOf([c]), ctx.path) !== null;
    if (ctx.kind === 'mcp') return c.server_id === ctx.server_id;
    return c.account_id === ctx.account_id;
  });
}

export class WorkspaceStore {
  /** Filled by the stores of Google accounts and calendars once they exist. */
  contextInputs: ContextInputs = { googleAccount: () => null, macCalendarGranted: () => false };

  workspaces = $state<Workspace[]>([]);
  activeId = $state<string | null>(null);
  loaded = $state(false);
  // A list read before a later one started is stale by the time it arrives.
  #generation = 0;

  get active(): Workspace | null {
    return this.workspaces.find((w) => w.id === this.activeId) ?? null;
  }

  get inInbox(): boolean {
    return this.active === null;
  }

  async load(): Promise<void> {
    const generation = ++this.#generation;
    const [prefs, fresh] = await Promise.all([readPrefs(), chatFiles.listWorkspaces()]);
    if (generation === this.#generation) this.workspaces = fresh;
    const list = this.workspaces;
    const stored = prefs.activeWorkspaceId;
    if (stored === null) this.activeId = null;
    else if (typeof stored === 'string' && list.some((w) => w.id === stored)) this.activeId = stored;
    else this.activeId = list[0]?.id ?? null;
    this.loaded = true;
  }

  /** Re-reads the list; true when the active workspace vanished and another was chosen. */
  async reload(): Promise<boolean> {
    const generation = ++this.#generation;
    const list = await chatFiles.listWorkspaces();
    if (generation !== this.#generation) return false;
    this.workspaces = list;
    if (this.activeId !== null && !this.workspaces.some((w) => w.id === this.activeId)) {
      this.activeId = this.workspaces[0]?.id ?? null;
      return true;
    }
    return false;
  }

  async setActive(id: string | null): Promise<void> {
    if (id === this.activeId) return;
    this.activeId = id;
    await updatePrefs({ activeWorkspaceId: id });
  }

  /** Asks for a folder and makes a workspace of it; null when the owner cancels. */
  async create(): Promise<Workspace | null> {
    const path = await invoke<string | null>('pick_workspace_folder');
    if (!path) return null;
    const last = path.replace(/\/+$/, '').split('/').pop() ?? '';
    return this.createWith({ name: last || 'Workspace', contexts: [{ id: newId(), kind: 'folder', path }] });
  }

  async createWith({ name, contexts = [] }: { name: string; contexts?: WorkspaceContext[] }): Promise<Workspace> {
    const w = await chatFiles.createWorkspace(name, contexts, workspaceColor(name, contexts));
    await this.reload();
    return w;
  }

  async rename(id: string, name: string): Promise<void> {
    await chatFiles.updateWorkspace(id, { name });
    await this.reload();
  }

  async setColor(id: string, color: string | null): Promise<void> {
    await chatFiles.updateWorkspace(id, { color });
    await this.reload();
  }

  /** Adds `ctx` in one queued step unless the stored list already repeats it; true when it was added. */
  async #addContext(workspaceId: string, ctx: WorkspaceContext): Promise<boolean> {
    let added = false;
    const w = await chatFiles.updateWorkspace(workspaceId, {}, (current) => {
        if (repeats(current, ctx)) return current;
        added = true;
        return [...current, ctx];
    });
    await this.reload();
    return !!w && added;
  }

  async #tryAdd(workspaceId: string, ctx: WorkspaceContext, refusal: () => ContextResult | null): Promise<ContextResult> {
    if (!this.workspaces.some((w) => w.id === workspaceId)) return { ok: false, reason: 'no-workspace' };
    const refused = refusal();
    if (refused) return refused;
    if (!(await this.#addContext(workspaceId, ctx))) {
      // Another step got there first: say why as the checks above would have.
      if (!this.workspaces.some((w) => w.id === workspaceId)) return { ok: false, reason: 'no-workspace' };
      return refusal() ?? { ok: false, reason: 'duplicate' };
    }
    return { ok: true, ctx };
  }

  #contextsOf(workspaceId: string): WorkspaceContext[] {
    return this.workspaces.find((w) => w.id === workspaceId)?.contexts ?? [];
  }

  /** Adds a granted folder as a root of the workspace; refused when it overlaps a root there. */
  addFolderContext(workspaceId: string, path: string): Promise<ContextResult> {
    const ctx: WorkspaceContext = { id: newId(), kind: 'folder', path: trimPath(path) };
    return this.#tryAdd(workspaceId, ctx, () => {
      const existing = overlappingRoot(folderRootsOf(this.#contextsOf(workspaceId)), path);
      return existing === null ? null : { ok: false, reason: 'overlap', existing };
    });
  }

  #duplicate(workspaceId: string, ctx: WorkspaceContext): () => ContextResult | null {
    return () => (repeats(this.#contextsOf(workspaceId), { ...ctx, id: '' }) ? { ok: false, reason: 'duplicate' } : null);
  }

  addGmailContext(workspaceId: string, accountId: string): Promise<ContextResult> {
    const ctx: WorkspaceContext = { id: newId(), kind: 'gmail', account_id: accountId };
    return this.#tryAdd(workspaceId, ctx, this.#duplicate(workspaceId, ctx));
  }

  addCalendarContext(workspaceId: string, accountId: string): Promise<ContextResult> {
    const ctx: WorkspaceContext = { id: newId(), kind: 'calendar', account_id: accountId };
    const duplicate = this.#duplicate(workspaceId, ctx);
    return this.#tryAdd(workspaceId, ctx, () => {
      const dup = duplicate();
      if (dup) return dup;
      if (accountId === 'macos') return this.contextInputs.macCalendarGranted() ? null : { ok: false, reason: 'needs-mac-access' };
      const account = this.contextInputs.googleAccount(accountId);
      if (!account) return { ok: false, reason: 'no-account' };
      return account.calendarScope ? null : { ok: false, reason: 'needs-calendar-scope' };
    });
  }

  addMcpContext(workspaceId: string, serverId: string): Promise<ContextResult> {
    const ctx: WorkspaceContext = { id: newId(), kind: 'mcp', server_id: serverId };
    return this.#tryAdd(workspaceId, ctx, this.#duplicate(workspaceId, ctx));
  }

  /**
   * Removes the context; a folder that no workspace and no library item still holds
   * exactly has its grant revoked, so the core stops serving it.
   */
  async removeContext(workspaceId: string, contextId: string): Promise<void> {
    let removed: WorkspaceContext | null = null;
    await chatFiles.updateWorkspace(workspaceId, {}, (current) => {
        removed = current.find((c) => c.id === contextId) ?? null;
        return current.filter((c) => c.id !== contextId);
    });
    await this.reload();
    const gone = removed as WorkspaceContext | null;
    if (gone?.kind === 'folder' && typeof gone.path === 'string') await this.revokeUnusedGrant(gone.path);
  }

  /** Takes every mail and calendar context of a Google account out of every workspace. */
  async removeContextsByAccount(accountId: string): Promise<void> {
    const mine = (c: WorkspaceContext) => (c.kind === 'gmail' || c.kind === 'calendar') && c.account_id === accountId;
    // One workspace that cannot be written must not keep the account in the others.
    let failure: { error: unknown } | null = null;
    try {
      for (const w of [...this.workspaces])
        if ((w.contexts ?? []).some(mine))
          await chatFiles.updateWorkspace(w.id, {}, (current) => current.filter((c) => !mine(c))).catch((error) => {
            failure ??= { error };
          });
    } finally {
      await this.reload();
    }
    if (failure) throw (failure as { error: unknown }).error;
  }

  /** Revokes the grant of `path` unless a workspace or the library still holds exactly that folder. */
  async revokeUnusedGrant(path: string, log = '[workspaces] could not revoke folder grant'): Promise<void> {
    const held = this.workspaces.some((w) => folderRootsOf(w.contexts ?? []).some((r) => trimPath(r) === trimPath(path)));
    if (held || itemsHoldFolder(await readLibraryItems(), path)) return;
    await invoke('forget_workspace_root', { path }).catch((e) => console.warn(log, path, e));
  }

  /** The listed contexts first in the given order, the others after in their previous order. */
  async reorderContexts(workspaceId: string, ids: string[]): Promise<void> {
    await chatFiles.updateWorkspace(workspaceId, {}, (current) => {
        const wanted = ids.flatMap((id, i) => (ids.indexOf(id) === i ? current.filter((c) => c.id === id) : []));
        return [...wanted, ...current.filter((c) => !wanted.includes(c))];
    });
    await this.reload();
  }

  async #leave(id: string): Promise<void> {
    const wasActive = this.activeId === id;
    await this.reload();
    if (wasActive) {
      const next = this.workspaces[0]?.id ?? null;
      this.activeId = next;
      await updatePrefs({ activeWorkspaceId: next });
    }
  }

  async remove(id: string): Promise<void> {
    await chatFiles.deleteWorkspace(id);
    await this.#leave(id);
  }

  async archive(id: string): Promise<void> {
    await chatFiles.archiveWorkspace(id);
    await this.#leave(id);
  }

  async reorder(ids: string[]): Promise<void> {
    await chatFiles.reorderWorkspaces(ids);
    await this.reload();
  }

  async createFolder(name: string): Promise<ChatFolder | null> {
    if (!this.activeId) return null;
    const f = await chatFiles.createChatFolder(this.activeId, name);
    await this.reload();
    return f;
  }

  /** The folder named `name` (trimmed, any case) in the workspace, made when missing. */
  async ensureFolder(workspaceId: string | null, name: string): Promise<ChatFolder | null> {
    const wanted = name.trim();
    if (!wanted || !workspaceId) return null;
    const w = this.workspaces.find((x) => x.id === workspaceId);
    const existing = w?.folders?.find((f) => f.name.trim().toLowerCase() === wanted.toLowerCase());
    if (existing) return existing;
    const f = await chatFiles.createChatFolder(workspaceId, wanted);
    await this.reload();
    return f;
  }

  async renameFolder(folderId: string, name: string, workspaceId = this.activeId): Promise<void> {
    if (!workspaceId) return;
    await chatFiles.renameChatFolder(workspaceId, folderId, name);
    await this.reload();
  }

  async deleteFolder(folderId: string, workspaceId = this.activeId): Promise<void> {
    if (!workspaceId) return;
    await chatFiles.deleteChatFolder(workspaceId, folderId);
    await this.reload();
  }

  async reorderFolders(ids: string[]): Promise<void> {
    if (!this.activeId) return;
    await chatFiles.reorderChatFolders(this.activeId, ids);
    await this.reload();
  }
}

export const workspaceStore = new WorkspaceStore();
