// The context library: the owner's catalogue of every context that workspaces or the
// assistant may use (`contexts.json`), and the entries computed from it, from every
// workspace's contexts, from linked Google accounts and from configured tool servers.

import { errorText } from '../chat/turnSupport';
import { updateJson } from '../storage/files';
import { newId, nowMs } from '../storage/names';
import { workspaceStore, type ContextRefusal, type ContextResult, type WorkspaceStore } from '../storage/workspaces.svelte';
import { CONTEXTS_FILE, itemsHoldFolder, readLibraryItems, type LibraryItem } from './items';
import { contextKey, specKey, specOf, trimPath, type ContextSpec } from './keys';

export const GMAIL_SCOPE = 'https://www.googleapis.com/auth/gmail.readonly';
export const CALENDAR_SCOPE = 'https://www.googleapis.com/auth/calendar.readonly';

export interface LibraryEntry {
  key: string;
  spec: ContextSpec;
  item: LibraryItem | null;
  workspaceIds: string[];
}

/** What the library reads from stores of other areas; each is empty until its store exists. */
export interface LibraryInputs {
  googleAccounts(): Array<{ id: string; scopes: string[] }>;
  /** The configured tool servers, or null until their store has loaded. */
  toolServers(): Array<{ id: string }> | null;
  /** Hands the assistant its roots, this computer's calendar flag and tool servers. */
  pushAssistantPrefs(library: ContextLibrary): void | Promise<void>;
  shareGoogleAccount?(accountId: string, on: boolean): Promise<string | null>;
  /** Stops the tool server and withdraws its approval. */
  removeToolServer?(serverId: string): Promise<void>;
}

export type Refusal = { workspaceId: string; reason: ContextRefusal };

export class ContextLibrary {
  stored = $state<LibraryItem[]>([]);
  loaded = $state(false);
  inputs: LibraryInputs = { googleAccounts: () => [], toolServers: () => null, pushAssistantPrefs: () => {} };

  constructor(private readonly workspaces: WorkspaceStore = workspaceStore) {}

  get entries(): LibraryEntry[] {
    const out = new Map<string, LibraryEntry>();
    const put = (spec: ContextSpec | null, item: LibraryItem | null, workspaceId: string | null) => {
      if (!spec) return;
      const key = specKey(spec);
      const e = out.get(key) ?? { key, spec, item: null, workspaceIds: [] };
      if (item && !e.item) e.item = item;
      if (workspaceId && !e.workspaceIds.includes(workspaceId)) e.workspaceIds.push(workspaceId);
      out.set(key, e);
    };
    for (const item of this.stored) put(specOf(item), item, null);
    for (const w of this.workspaces.workspaces) for (const c of w.contexts ?? []) put(specOf(c), null, w.id);
    for (const a of this.inputs.googleAccounts()) {
      if (a.scopes.includes(GMAIL_SCOPE)) put({ kind: 'gmail', account_id: a.id }, null, null);
      if (a.scopes.includes(CALENDAR_SCOPE)) put({ kind: 'calendar', account_id: a.id }, null, null);
    }
    const servers = this.inputs.toolServers();
    for (const s of servers ?? []) put({ kind: 'mcp', server_id: s.id }, null, null);
    let list = [...out.values()];
    if (servers) {
      const live = new Set(servers.map((s) => s.id));
      list = list.filter((e) => e.spec.kind !== 'mcp' || live.has(e.spec.server_id));
    }
    return list;
  }

  entry(key: string): LibraryEntry | null {
    return this.entries.find((e) => e.key === key) ?? null;
  }

  async load(): Promise<void> {
    this.stored = await readLibraryItems();
    this.loaded = true;
  }

  async commit(items: LibraryItem[]): Promise<void> {
    await updateJson<unknown>(CONTEXTS_FILE, { items: [] }, (current) => ({ ...(current as object), items }));
    this.stored = items;
  }

  /** The entry's item, made and stored when the library has none yet. */
  async adopt(entry: { key: string; spec: ContextSpec; item?: LibraryItem | null }): Promise<LibraryItem> {
    if (entry.item) return entry.item;
    const same = this.stored.find((i) => contextKey(i) === entry.key);
    if (same) return same;
    const item = { ...entry.spec, id: newId(), added_at: nowMs() } as LibraryItem;
    if (entry.spec.kind !== 'gmail' && !(entry.spec.kind === 'calendar' && entry.spec.account_id !== 'macos')) item.assistant = false;
    await this.commit([...this.stored, item]);
    return item;
  }

  /**
   * Puts the entry into the library, the given workspaces and the assistant's use. When a
   * step fails, an entry nothing held before is taken out again and the failure passed on;
   * what came with it (a folder's grant, a server) is the caller's to undo.
   */
  async add(spec: ContextSpec, { workspaceIds = [], assistant = false }: { workspaceIds?: string[]; assistant?: boolean } = {}): Promise<Refusal[]> {
    const key = specKey(spec);
    const before = this.entry(key);
    const held = !!before?.item || !!before?.workspaceIds.length;
    try {
      await this.adopt(before ?? { key, spec });
      const refusals: Refusal[] = [];
      for (const workspaceId of workspaceIds) {
        const reason = await this.setWorkspace(key, workspaceId, true);
        if (reason) refusals.push({ workspaceId, reason });
      }
      if (assistant) await this.setAssistant(key, true);
      return refusals;
    } catch (e) {
      if (!held)
        await this.#takeOut(key)
          .then(() => this.inputs.pushAssistantPrefs(this))
          .catch((err) => console.warn('[contexts] could not undo a failed add:', errorText(err)));
      throw e;
    }
  }

  #addTo(workspaceId: string, spec: ContextSpec): Promise<ContextResult> {
    const ws = this.workspaces;
    switch (spec.kind) {
      case 'folder':
        return ws.addFolderContext(workspaceId, spec.path);
      case 'gmail':
        return ws.addGmailContext(workspaceId, spec.account_id);
      case 'calendar':
        return ws.addCalendarContext(workspaceId, spec.account_id);
      case 'mcp':
        return ws.addMcpContext(workspaceId, spec.server_id);
    }
  }

  /** Puts the entry into the workspace or takes it out; the refusal's reason, or null. */
  async setWorkspace(key: string, workspaceId: string, on: boolean): Promise<ContextRefusal | null> {
    const e = this.entry(key);
    if (!e) return null;
    await this.adopt(e);
    const w = this.workspaces.workspaces.find((x) => x.id === workspaceId);
    if (!w) return 'no-workspace';
    const held = (w.contexts ?? []).filter((c) => contextKey(c) === key);
    if (!on) {
      for (const c of held) await this.workspaces.removeContext(workspaceId, c.id);
      return null;
    }
    if (held.length > 0) return null;
    const r = await this.#addTo(workspaceId, e.spec);
    return r.ok ? null : r.reason;
  }

  async setAssistant(key: string, on: boolean): Promise<string | null> {
    const e = this.entry(key);
    if (!e) return null;
    if (e.spec.kind === 'gmail' || (e.spec.kind === 'calendar' && e.spec.account_id !== 'macos')) {
      const accountId = e.spec.account_id;
      if (!this.inputs.googleAccounts().some((a) => a.id === accountId)) return 'That Google account is no longer connected.';
      if (!this.inputs.shareGoogleAccount) return 'Could not share the account with the assistant.';
      try {
        return await this.inputs.shareGoogleAccount(accountId, on);
      } catch (err) {
        return err instanceof Error ? err.message : String(err);
      }
    }
    const item = await this.adopt(e);
    await this.commit(this.stored.map((i) => (i.id === item.id ? { ...i, assistant: on } : i)));
    await this.inputs.pushAssistantPrefs(this);
    return null;
  }

  /** Takes the entry out of the library and every workspace; the entry it was, if any. */
  async #takeOut(key: string): Promise<LibraryEntry | null> {
    const e = this.entry(key);
    await this.commit(this.stored.filter((i) => contextKey(i) !== key));
    if (!e) return null;
    for (const workspaceId of e.workspaceIds) {
      const w = this.workspaces.workspaces.find((x) => x.id === workspaceId);
      for (const c of (w?.contexts ?? []).filter((x) => contextKey(x) === key)) await this.workspaces.removeContext(workspaceId, c.id);
    }
    return e;
  }

  async remove(key: string): Promise<void> {
    const e = await this.#takeOut(key);
    if (!e) return;
    if (e.spec.kind === 'folder') await this.workspaces.revokeUnusedGrant(e.spec.path, '[contexts] could not revoke folder grant');
    if (e.spec.kind === 'mcp') await this.inputs.removeToolServer?.(e.spec.server_id);
    if (e.spec.kind !== 'gmail') await this.inputs.pushAssistantPrefs(this);
  }

  /** A folder picked for a dialog that was cancelled loses its grant unless something holds it. */
  async discardPicked(path: string): Promise<void> {
    if (this.holds(path)) return;
    await this.workspaces.revokeUnusedGrant(path, '[contexts] could not revoke folder grant');
  }

  async forgetAccount(accountId: string): Promise<void> {
    const mine = (i: LibraryItem) => (i.kind === 'gmail' || i.kind === 'calendar') && i.account_id === accountId;
    if (this.stored.some(mine)) await this.commit(this.stored.filter((i) => !mine(i)));
  }

  async forgetGrant(path: string): Promise<void> {
    await this.workspaces.revokeUnusedGrant(path, '[contexts] could not revoke folder grant');
  }

  holds(path: string): boolean {
    return itemsHoldFolder(this.stored, path);
  }

  /** Tool servers that some workspace holds or the assistant may use. */
  get mcpWanted(): string[] {
    return this.entries.flatMap((e) => (e.spec.kind === 'mcp' && (e.workspaceIds.length > 0 || e.item?.assistant) ? [e.spec.server_id] : []));
  }

  get assistantRoots(): string[] | null {
    if (!this.loaded) return null;
    return this.stored.flatMap((i) => (i.kind === 'folder' && i.assistant ? [trimPath(i.path)] : []));
  }

  get assistantMacCalendar(): boolean | null {
    if (!this.loaded) return null;
    return this.stored.some((i) => i.kind === 'calendar' && i.account_id === 'macos' && i.assistant);
  }

  get assistantMcpServers(): string[] | null {
    if (!this.loaded) return null;
    return this.stored.flatMap((i) => (i.kind === 'mcp' && i.assistant ? [i.server_id] : []));
  }
}

export const contextLibrary = new ContextLibrary();
