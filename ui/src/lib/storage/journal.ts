// Where the chat store records what it changed, for the sync client to push later. The
// sync client installs its journal; until then (and with sync off) nothing is recorded.

export type JournalEntity = 'workspace' | 'folder' | 'conversation' | 'message';

export type JournalEntry =
  | { kind: 'workspace'; id: string }
  | { kind: 'folder'; workspace_id: string; id: string }
  | { kind: 'conversation'; id: string }
  | { kind: 'message'; conversation_id: string; id: string }
  | { kind: 'tombstone'; entity: JournalEntity; id: string; deleted_at: number; conversation_id?: string };

export interface ChangeJournal {
  /** Records a batch; `durable` asks for it to be on disk before this resolves. */
  record(entries: JournalEntry[], options?: { durable?: boolean }): void | Promise<void>;
}

let journal: ChangeJournal | null = null;

export function setChangeJournal(j: ChangeJournal | null): void {
  journal = j;
}

export async function recordChanges(entries: JournalEntry[], durable = false): Promise<void> {
  if (!journal || entries.length === 0) return;
  try {
    await journal.record(entries, { durable });
  } catch (e) {
    // The change itself is on disk; the sync client's full reconcile picks it up.
    console.error('[sync] could not record a change:', e);
  }
}
