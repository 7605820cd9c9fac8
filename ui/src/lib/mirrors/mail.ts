// The mailbox mirrors the core keeps under `integrations/gmail/{account id}`, read through
// the storage layer and never written: the index (cached per account), single messages,
// threads, labels, the sync state, and the label sections the context pane shows.

import { invoke } from '../native';
import { peekJson } from '../storage/files';
import type { MailMessage } from '../chat/attachments';
import { ReadCache } from './cache';

export interface IndexEntry {
  thread_id: string;
  date: string;
  subject: string;
  from: string;
  snippet: string;
  label_ids: string[];
  [key: string]: unknown;
}
export type MailIndex = Record<string, IndexEntry>;

export interface StoredMessage extends MailMessage {
  id: string;
  thread_id: string;
  label_ids: string[];
  [key: string]: unknown;
}

export interface MailSyncState {
  history_id: string | null;
  last_synced_at: number | null;
  backfill_complete: boolean;
  last_error: string | null;
}

export interface StoredLabel {
  id: string;
  name: string;
  type: string | null;
  label_list_visibility: string | null;
}

export interface ThreadSummary {
  account_id: string;
  thread_id: string;
  subject: string;
  from: string;
  date: string;
  date_ts: number;
  message_count: number;
  snippet: string;
}

export interface LabelSection {
  label_id: string;
  label_name: string;
  type: 'system' | 'user';
  threads: ThreadSummary[];
}

/** Message ids (and the account folders) the page reads: anything else could name another file. */
const ID = /^[A-Za-z0-9_-]{1,64}$/;
export const usableId = (id: string) => ID.test(id);
/** An account id names one folder: nothing that steps out of it or into another. */
export const usableAccount = (id: string) => id !== '' && id !== '.' && id !== '..' && !/[/\\\0]/.test(id);

const folder = (accountId: string) => `integrations/gmail/${accountId}`;
export const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
const text = (v: unknown) => (typeof v === 'string' ? v : '');

export const dateMs = (date: string): number => {
  const t = Date.parse(date);
  return Number.isFinite(t) ? t : 0;
};

function entryOf(v: unknown): IndexEntry | null {
  if (!isObject(v)) return null;
  return {
    ...v,
    thread_id: text(v.thread_id),
    date: text(v.date),
    subject: text(v.subject),
    from: text(v.from),
    snippet: text(v.snippet),
    label_ids: Array.isArray(v.label_ids) ? v.label_ids.filter((l): l is string => typeof l === 'string') : [],
  };
}

export const SYSTEM_LABEL_NAMES: Record<string, string> = {
  INBOX: 'Inbox',
  SENT: 'Sent',
  DRAFT: 'Drafts',
  STARRED: 'Starred',
  IMPORTANT: 'Important',
};
const SYSTEM_ORDER = ['INBOX', 'STARRED', 'IMPORTANT', 'SENT', 'DRAFT'];
const HIDDEN = new Set(['UNREAD', 'CHAT', 'TRASH', 'SPAM']);
export const hiddenLabel = (id: string) => HIDDEN.has(id) || id.startsWith('CATEGORY_');

/** Message files read at once. */
const READS_AT_ONCE = 8;

type Thread = Array<[string, IndexEntry]>;

export class MailMirror {
  // The index is grouped by thread once per read: reading a label thread by thread would
  // otherwise walk the whole index for every thread.
  #index = new ReadCache<string, { index: MailIndex; threads: Map<string, Thread> }>();

  async syncState(accountId: string): Promise<MailSyncState> {
    const v = usableAccount(accountId) ? await peekJson<unknown>(`${folder(accountId)}/sync-state.json`, null) : null;
    const s = isObject(v) ? v : {};
    return {
      history_id: typeof s.history_id === 'string' ? s.history_id : null,
      last_synced_at: typeof s.last_synced_at === 'number' ? s.last_synced_at : null,
      backfill_complete: s.backfill_complete === true,
      last_error: typeof s.last_error === 'string' ? s.last_error : null,
    };
  }

  #read(accountId: string) {
    return this.#index.get(accountId, async () => {
      const out: MailIndex = {};
      if (usableAccount(accountId)) {
        const v = await peekJson<unknown>(`${folder(accountId)}/index.json`, {});
        if (isObject(v))
          for (const [id, raw] of Object.entries(v)) {
            const e = entryOf(raw);
            if (e) out[id] = e;
          }
      }
      return { index: out, threads: byThread(out) };
    });
  }

  async index(accountId: string): Promise<MailIndex> {
    return (await this.#read(accountId)).index;
  }

  /** Every thread of the index with its entries, in index order. */
  async threads(accountId: string): Promise<ReadonlyMap<string, Thread>> {
    return (await this.#read(accountId)).threads;
  }

  /** One message, with the index's labels (they change without the message being fetched again). */
  async message(accountId: string, messageId: string, entry?: IndexEntry): Promise<StoredMessage | null> {
    if (!usableAccount(accountId) || !usableId(messageId)) return null;
    const v = await peekJson<unknown>(`${folder(accountId)}/messages/${messageId}.json`, null);
    if (!isObject(v)) return null;
    const known = entry ?? (await this.index(accountId))[messageId];
    return {
      ...v,
      id: messageId,
      thread_id: text(v.thread_id) || known?.thread_id || '',
      from: text(v.from),
      to: text(v.to),
      date: text(v.date),
      subject: text(v.subject),
      snippet: text(v.snippet),
      body: typeof v.body === 'string' ? v.body : null,
      label_ids: known ? known.label_ids : Array.isArray(v.label_ids) ? (v.label_ids as string[]) : [],
    };
  }

  /** The messages of `entries` in their order. */
  async messagesFor(accountId: string, entries: Thread): Promise<StoredMessage[]> {
    const read = await Promise.all(entries.map(([id, e]) => this.#limited(() => this.message(accountId, id, e))));
    return read.filter((m): m is StoredMessage => m !== null);
  }

  // A label is read thread by thread, all threads at once: the message files are read a
  // few at a time across all of them, not thousands together.
  #reads = 0;
  #waiting: Array<() => void> = [];
  async #limited<T>(read: () => Promise<T>): Promise<T> {
    if (this.#reads >= READS_AT_ONCE) await new Promise<void>((go) => this.#waiting.push(go));
    else this.#reads++;
    try {
      return await read();
    } finally {
      const next = this.#waiting.shift();
      if (next) next();
      else this.#reads--;
    }
  }

  /** A thread's messages, oldest first; null when the index knows no message of it. */
  async threadMessages(accountId: string, threadId: string): Promise<StoredMessage[] | null> {
    const entries = (await this.threads(accountId)).get(threadId);
    if (!entries || entries.length === 0) return null;
    return this.messagesFor(accountId, oldestFirst(entries));
  }

  async labels(accountId: string): Promise<StoredLabel[]> {
    if (!usableAccount(accountId)) return [];
    const v = await peekJson<unknown>(`${folder(accountId)}/labels.json`, []);
    if (!Array.isArray(v)) return [];
    return v.filter(isObject).flatMap((l) =>
      typeof l.id === 'string'
        ? [
            {
              id: l.id,
              name: text(l.name) || l.id,
              type: typeof l.type === 'string' ? l.type : null,
              label_list_visibility: typeof l.label_list_visibility === 'string' ? l.label_list_visibility : null,
            },
          ]
        : [],
    );
  }

  async labelSections(accountId: string): Promise<LabelSection[]> {
    const [{ threads }, labels] = await Promise.all([this.#read(accountId), this.labels(accountId)]);
    return sectionsOf(accountId, threads, labels);
  }

  /** The thread ids of a label, newest first. */
  async labelThreadIds(accountId: string, labelId: string): Promise<string[]> {
    const section = (await this.labelSections(accountId)).find((s) => s.label_id === labelId);
    return section ? section.threads.map((t) => t.thread_id) : [];
  }

  /** After a sync, a progress event or a forget: the next read goes to the files again. */
  drop(accountId: string): void {
    this.#index.drop(accountId);
  }

  /** The core deletes the account's mirror; nothing read of it before is kept. */
  async forget(accountId: string): Promise<void> {
    try {
      await invoke('gmail_mailbox_forget', { accountId });
    } finally {
      this.drop(accountId);
    }
  }
}

function oldestFirst(entries: Array<[string, IndexEntry]>): Array<[string, IndexEntry]> {
  return entries.map((e, i) => ({ e, i, t: dateMs(e[1].date) })).sort((a, b) => a.t - b.t || a.i - b.i).map((x) => x.e);
}

function byThread(index: MailIndex): Map<string, Thread> {
  const out = new Map<string, Thread>();
  for (const [id, e] of Object.entries(index)) {
    if (!e.thread_id) continue;
    const list = out.get(e.thread_id);
    if (list) list.push([id, e]);
    else out.set(e.thread_id, [[id, e]]);
  }
  return out;
}

function summaryOf(accountId: string, threadId: string, entries: Array<[string, IndexEntry]>) {
  const ordered = oldestFirst(entries);
  const labels = new Set<string>();
  let subject = '';
  for (const [, e] of ordered) {
    if (e.subject) subject = e.subject;
    for (const l of e.label_ids) labels.add(l);
  }
  const newest = ordered.at(-1)![1];
  const summary: ThreadSummary = {
    account_id: accountId,
    thread_id: threadId,
    subject: subject || '(no subject)',
    from: newest.from,
    date: newest.date,
    date_ts: dateMs(newest.date),
    message_count: ordered.length,
    snippet: newest.snippet,
  };
  return { summary, labels };
}

function sectionsOf(accountId: string, threads: ReadonlyMap<string, Thread>, stored: StoredLabel[]): LabelSection[] {
  const sections = new Map<string, LabelSection>();
  const storedById = new Map(stored.map((l) => [l.id, l]));
  const sectionFor = (l: StoredLabel): LabelSection => ({
    label_id: l.id,
    label_name: SYSTEM_LABEL_NAMES[l.id] ?? l.name,
    type: l.type === 'system' || l.id in SYSTEM_LABEL_NAMES ? 'system' : 'user',
    threads: [],
  });
  for (const l of stored)
    if (!hiddenLabel(l.id) && l.label_list_visibility !== 'labelHide') sections.set(l.id, sectionFor(l));
  for (const [threadId, entries] of threads) {
    const { summary, labels } = summaryOf(accountId, threadId, entries);
    for (const id of labels) {
      if (hiddenLabel(id)) continue;
      let section = sections.get(id);
      if (!section) {
        const known = storedById.get(id);
        if (known) section = sectionFor(known);
        else if (id in SYSTEM_LABEL_NAMES) section = sectionFor({ id, name: id, type: 'system', label_list_visibility: null });
        else if (stored.length > 0) continue;
        else section = { label_id: id, label_name: id, type: 'user', threads: [] };
        sections.set(id, section);
      }
      section.threads.push(summary);
    }
  }
  if (!sections.has('INBOX')) sections.set('INBOX', { label_id: 'INBOX', label_name: 'Inbox', type: 'system', threads: [] });
  const rank = (s: LabelSection) => {
    if (s.label_id === 'INBOX') return -1;
    const at = SYSTEM_ORDER.indexOf(s.label_id);
    return s.type === 'system' ? (at >= 0 ? at : SYSTEM_ORDER.length) : SYSTEM_ORDER.length + 1;
  };
  const out = [...sections.values()];
  for (const s of out) s.threads.sort((a, b) => b.date_ts - a.date_ts);
  return out.sort((a, b) => rank(a) - rank(b) || a.label_name.localeCompare(b.label_name));
}
