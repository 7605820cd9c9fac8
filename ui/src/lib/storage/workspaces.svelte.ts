// The workspace store: the active workspaces and which one is active, shared by the
// sidebar, the settings and the chat view. The records live in the chat store; the
// choice of the active one in `prefs.json` (`activeWorkspaceId`).

import { invoke } from '../native';
import { chatFiles, workspaceColor, type ChatFolder, type Workspace, type WorkspaceContext } from './chatFiles';
import { newId } from './names';
import { readPrefs, updatePrefs } from './prefs';

export class WorkspaceStore {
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
