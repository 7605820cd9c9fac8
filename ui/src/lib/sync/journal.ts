// The pending changes the sync client still has to push (`sync-journal.json`): one entry per
// record, keyed by what it names, each with the version of its last recording. A push
// acknowledges the versions it sent, so a record changed again meanwhile stays pending.

import { readJsonFile, updateJson } from '../storage/files';
import type { ChangeJournal, JournalEntry } from '../storage/journal';

export const JOURNAL_FILE = 'sync-journal.json';
export const JOURNAL_WRITE_DELAY_MS = 200;

export interface Pending {
  entry: JournalEntry;
  version: number;
}

/** The journal key of an entry: a record's kind and id, a tombstone's entity and id besides. */
export function journalKey(e: JournalEntry): string {
  return e.kind === 'tombstone' ? `tombstone:${e.entity}:${e.id}` : `${e.kind}:${e.id}`;
}

const KINDS = new Set(['workspace', 'folder', 'conversation', 'message', 'tombstone']);
const ENTITIES = new Set(['workspace', 'folder', 'conversation', 'message']);
const str = (v: unknown) => typeof v === 'string' && v !== '';

/** A stored entry, or null when the file holds something else there. */
function readEntry(v: unknown): JournalEntry | null {
  if (!v || typeof v !== 'object') return null;
  const e = v as Record<string, unknown>;
  if (!KINDS.has(e.kind as string) || !str(e.id)) return null;
  switch (e.kind) {
    case 'folder':
      return str(e.workspace_id) ? { kind: 'folder', workspace_id: e.workspace_id as string, id: e.id as string } : null;
    case 'message':
      return str(e.conversation_id) ? { kind: 'message', conversation_id: e.conversation_id as string, id: e.id as string } : null;
    case 'tombstone': {
      if (!ENTITIES.has(e.entity as string) || typeof e.deleted_at !== 'number') return null;
      const t: JournalEntry = { kind: 'tombstone', entity: e.entity as 'workspace', id: e.id as string, deleted_at: e.deleted_at };
      if (str(e.conversation_id)) t.conversation_id = e.conversation_id as string;
      return t;
    }
    default:
      return { kind: e.kind as 'workspace' | 'conversation', id: e.id as string };
  }
}

export class SyncJournal implements ChangeJournal {
  #entries = new Map<string, Pending>();
  #version = 0;
  #enabled = false;
  #loaded: Promise<void> | null = null;
  #timer: ReturnType<typeof setTimeout> | null = null;
  #writing: Promise<void> = Promise.resolve();
  #listeners = new Set<() => void>();
  #setAside = false;

  enable(on: boolean): void {
    this.#enabled = on;
  }

  get enabled(): boolean {
    return this.#enabled;
  }

  /**
   * Reads the stored entries once per page; they get new versions in file order after any
   * already recorded. A file that cannot be read is set aside (and `takeSetAside` says so
   * once); one that can be neither read nor set aside fails the load, which the next load
   * tries again, and is never written over.
   */
  load(): Promise<void> {
    const loading = (this.#loaded ??= readJsonFile(JOURNAL_FILE).then((read) => {
      if (read.kind === 'set-aside') {
        this.#setAside = true;
        console.warn(`[sync] ${JOURNAL_FILE} could not be read; kept as ${read.keptAs}, the pending changes are looked for again`);
      }
      const stored = read.kind === 'value' ? read.value : [];
      for (const raw of Array.isArray(stored) ? stored : []) {
        const entry = readEntry(raw);
        if (!entry) continue;
        const key = journalKey(entry);
        if (!this.#entries.has(key)) this.#entries.set(key, { entry, version: ++this.#version });
      }
    }));
    loading.catch(() => {
      if (this.#loaded === loading) this.#loaded = null;
    });
    return loading;
  }

  /** Whether the stored journal was set aside as unreadable since last asked. */
  takeSetAside(): boolean {
    const was = this.#setAside;
    this.#setAside = false;
    return was;
  }

  async record(entries: JournalEntry[], { durable = false }: { durable?: boolean } = {}): Promise<void> {
    if (!this.#enabled || entries.length === 0) return;
    for (const entry of entries) {
      const key = journalKey(entry);
      this.#entries.delete(key);
      // A deleted record has nothing left to push but its tombstone.
      if (entry.kind === 'tombstone') this.#entries.delete(`${entry.entity}:${entry.id}`);
      this.#entries.set(key, { entry, version: ++this.#version });
    }
    for (const l of this.#listeners) l();
    if (durable || entries.some((e) => e.kind === 'tombstone')) await this.flush();
    else this.#timer ??= setTimeout(() => void this.flush().catch((e) => console.error('[sync] could not save the journal:', e)), JOURNAL_WRITE_DELAY_MS);
  }

  /** Whether a deletion of the record is still waiting to be pushed. */
  hasTombstone(entity: 'workspace' | 'folder' | 'conversation' | 'message', id: string): boolean {
    return this.#entries.has(`tombstone:${entity}:${id}`);
  }

  /** The pending entries, oldest recording first. */
  pending(): Pending[] {
    return [...this.#entries.values()].sort((a, b) => a.version - b.version);
  }

  /** Removes the entries pushed, unless one was recorded again since. */
  async acknowledge(pushed: Pending[]): Promise<void> {
    let changed = false;
    for (const p of pushed) {
      const key = journalKey(p.entry);
      if (this.#entries.get(key)?.version === p.version) {
        this.#entries.delete(key);
        changed = true;
      }
    }
    if (changed) await this.flush();
  }

  async clear(): Promise<void> {
    this.#entries.clear();
    await this.flush();
  }

  /** Told of every recording; answers the way to stop. */
  subscribe(listener: () => void): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  /** Writes the pending entries now; writes follow each other, so the last one holds. */
  flush(): Promise<void> {
    if (this.#timer) clearTimeout(this.#timer);
    this.#timer = null;
    // A write waits for the stored entries, so recordings made while they load never replace them.
    const write = this.#writing
      .then(() => this.#loaded?.catch(() => {}))
      .then(() => updateJson<unknown>(JOURNAL_FILE, [], () => this.pending().map((p) => p.entry)))
      .then(() => {});
    this.#writing = write.catch(() => {});
    return write;
  }
}
