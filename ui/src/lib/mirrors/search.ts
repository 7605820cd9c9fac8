// One search over everything a workspace's contexts hold: folders and files, mail labels
// and threads, calendars and events. It backs the context pane's search and the
// @-mention picker.

import { calendarKey, eventKey, labelKey, threadKey, type Attachment } from '../sources/refs';
import type { CalendarSection } from './calendar';
import type { LabelSection } from './mail';

export interface FileEntry {
  name: string;
  path: string;
  rel_path: string;
  root: string;
}

export type SourceKind = 'dir' | 'file' | 'label' | 'email' | 'calendar' | 'event';

export interface SearchMatch {
  /** The folder root, or the id of the mail or calendar context. */
  section: string;
  kind: SourceKind;
  /** The path of a file or folder, else the item's source key. */
  path: string;
  name: string;
  /** The relative path of a file or folder, else the item's second line. */
  rel_path: string;
  root: string;
  /** What attaching it adds, when that is not the path itself. */
  ref?: Attachment;
}

export interface MailSource {
  contextId: string;
  account: { id: string; email: string };
  labels: LabelSection[];
}

export interface SearchInput {
  files: readonly FileEntry[];
  dirs: readonly FileEntry[];
  roots: readonly string[];
  mail?: readonly MailSource[];
  calendars?: readonly CalendarSection<{ id: string }>[];
  /** For a calendar's attachment: the next 30 days from now. */
  now?: number;
}

const MAX_MATCHES = 500;
const KIND_ORDER: SourceKind[] = ['dir', 'file', 'label', 'email', 'calendar', 'event'];
const DAY = 86_400_000;


type Scored = { item: SearchMatch; text: string };

/** What attaching a calendar adds: its next 30 days, counted from `now`. */
export function nextDays(accountId: string, calendarId: string, calendarName: string, now: number): Attachment {
  return { kind: 'calendar-range', account_id: accountId, calendar_id: calendarId, from_ms: now, to_ms: now + 30 * DAY, name: `${calendarName} (next 30d)` };
}

/** What choosing a found item attaches: a calendar's range starts when it is chosen, not when it was found. */
export function attachmentOf(kind: SourceKind | string | undefined, ref: Attachment, now = Date.now()): Attachment {
  if (kind !== 'calendar' || ref.kind !== 'calendar-range') return ref;
  return { ...ref, from_ms: now, to_ms: now + 30 * DAY };
}

const plural = (n: number, one: string) => `${n} ${one}${n === 1 ? '' : 's'}`;
const MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October', 'November', 'December'];

/** An event's date for its second line: "March 3 (all-day)", or the day with its local time. */
function eventDate(e: { start_ts: number; all_day: boolean }): string {
  if (!e.start_ts) return '';
  const d = new Date(e.start_ts);
  // An all-day date is midnight UTC: its day is the UTC one.
  if (e.all_day) return `${MONTHS[d.getUTCMonth()]} ${d.getUTCDate()} (all-day)`;
  return `${MONTHS[d.getMonth()]} ${d.getDate()}, ${d.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' })}`;
}

const joined = (...parts: Array<string | null | undefined>) => parts.filter((p) => !!p).join(' · ');

function* everything(input: SearchInput, now: number): Generator<Scored> {
  const fileItem = (e: FileEntry, kind: 'dir' | 'file'): Scored => ({
    item: { section: e.root, kind, path: e.path, name: e.name, rel_path: e.rel_path, root: e.root },
    text: (e.rel_path || e.name).toLowerCase(),
  });
  for (const d of input.dirs) yield fileItem(d, 'dir');
  for (const f of input.files) yield fileItem(f, 'file');
  for (const m of input.mail ?? []) for (const s of m.labels) yield* labelItems(m, s, true);
  for (const c of input.calendars ?? []) for (const cal of c.calendars) yield* calendarItems(c, cal, now, true);
}

function* labelItems(m: MailSource, s: LabelSection, withSelf: boolean): Generator<Scored> {
  const { id, email } = m.account;
  if (withSelf)
    yield {
      item: {
        section: m.contextId,
        kind: 'label',
        path: labelKey(id, s.label_id),
        name: s.label_name,
        rel_path: joined(email, plural(s.threads.length, 'thread')),
        root: '',
        ref: { kind: 'label', account_id: id, label_id: s.label_id, name: s.label_name },
      },
      text: `${s.label_name} ${email}`.toLowerCase(),
    };
  for (const t of s.threads)
    yield {
      item: {
        section: m.contextId,
        kind: 'email',
        path: threadKey(id, t.thread_id),
        name: t.subject,
        rel_path: t.from,
        root: '',
        ref: { kind: 'email', account_id: id, thread_id: t.thread_id, name: t.subject || '(no subject)' },
      },
      text: `${t.subject} ${t.from}`.toLowerCase(),
    };
}

function* calendarItems(
  c: CalendarSection<{ id: string }>,
  cal: CalendarSection<{ id: string }>['calendars'][number],
  now: number,
  withSelf: boolean,
): Generator<Scored> {
  const { id, email } = c.account;
  if (withSelf)
    yield {
      item: {
        section: c.ctx.id,
        kind: 'calendar',
        path: calendarKey(id, cal.calendar_id),
        name: cal.calendar_name,
        rel_path: joined(email, plural(cal.upcoming.length + cal.past.length, 'event')),
        root: '',
        ref: nextDays(id, cal.calendar_id, cal.calendar_name, now),
      },
      text: `${cal.calendar_name} ${email}`.toLowerCase(),
    };
  for (const e of [...cal.upcoming, ...cal.past])
    yield {
      item: {
        section: c.ctx.id,
        kind: 'event',
        path: eventKey(id, cal.calendar_id, e.event_id),
        name: e.title,
        rel_path: joined(eventDate(e), e.location, email),
        root: '',
        ref: { kind: 'event', account_id: id, calendar_id: cal.calendar_id, event_id: e.event_id, name: e.title },
      },
      text: `${e.title} ${e.location ?? ''} ${email}`.toLowerCase(),
    };
}

function* topLevel(input: SearchInput, now: number): Generator<Scored> {
  const top = (e: FileEntry) => !e.rel_path.includes('/');
  for (const root of input.roots) {
    for (const d of input.dirs) if (d.root === root && top(d)) yield { item: { section: root, kind: 'dir', ...d }, text: '' };
    for (const f of input.files) if (f.root === root && top(f)) yield { item: { section: root, kind: 'file', ...f }, text: '' };
  }
  for (const m of input.mail ?? []) for (const s of m.labels) yield* take(labelItems(m, s, true), 1);
  for (const c of input.calendars ?? []) for (const cal of c.calendars) yield* take(calendarItems(c, cal, now, true), 1);
}

function* take<T>(items: Generator<T>, n: number): Generator<T> {
  if (n <= 0) return;
  for (const x of items) {
    yield x;
    if (--n <= 0) return;
  }
}

function* children(input: SearchInput, parent: string, now: number): Generator<Scored> {
  for (const m of input.mail ?? [])
    for (const s of m.labels) if (labelKey(m.account.id, s.label_id) === parent) yield* labelItems(m, s, false);
  for (const c of input.calendars ?? [])
    for (const cal of c.calendars) if (calendarKey(c.account.id, cal.calendar_id) === parent) yield* calendarItems(c, cal, now, false);
  const under = `${parent.replace(/\/+$/, '')}/`;
  const direct = (e: FileEntry) => e.path.startsWith(under) && e.path.lastIndexOf('/') === under.length - 1;
  for (const d of input.dirs) if (direct(d)) yield { item: { section: d.root, kind: 'dir', ...d }, text: '' };
  for (const f of input.files) if (direct(f)) yield { item: { section: f.root, kind: 'file', ...f }, text: '' };
}

/**
 * Without a query: what `parent` holds directly, or the top level of every context.
 * With one: every item holding each of its words (a single word is a plain substring),
 * below `parent` when given, at most 500 collected; items whose name holds the query
 * come first, then folders, files, labels, threads, calendars, events, then shorter texts.
 */
export function searchSources(input: SearchInput, query: string, limit = 50, parent?: string): SearchMatch[] {
  const now = input.now ?? Date.now();
  const q = query.trim().toLowerCase();
  const seen = new Set<string>();
  const out: Scored[] = [];
  const fresh = (s: Scored) => {
    const key = `${s.item.kind}\0${s.item.path}`;
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  };
  if (!q) {
    for (const s of parent ? children(input, parent, now) : topLevel(input, now)) {
      if (fresh(s)) out.push(s);
      if (out.length >= limit) break;
    }
    return out.map((s) => s.item);
  }
  const words = q.split(/\s+/);
  const under = parent ? `${parent.replace(/\/+$/, '')}/` : '';
  for (const s of parent && !under.includes('://') ? everythingUnder(input, under, now) : parent ? children(input, parent, now) : everything(input, now)) {
    const text = s.text || (s.item.rel_path || s.item.name).toLowerCase();
    if (!words.every((w) => text.includes(w)) || !fresh(s)) continue;
    out.push({ item: s.item, text });
    if (out.length >= MAX_MATCHES) break;
  }
  const named = (s: Scored) => (words.every((w) => s.item.name.toLowerCase().includes(w)) ? 0 : 1);
  out.sort(
    (a, b) =>
      named(a) - named(b) ||
      KIND_ORDER.indexOf(a.item.kind) - KIND_ORDER.indexOf(b.item.kind) ||
      a.text.length - b.text.length ||
      (a.text < b.text ? -1 : a.text > b.text ? 1 : 0),
  );
  return out.slice(0, limit).map((s) => s.item);
}

function* everythingUnder(input: SearchInput, under: string, now: number): Generator<Scored> {
  for (const s of everything(input, now)) if ((s.item.kind === 'dir' || s.item.kind === 'file') && s.item.path.startsWith(under)) yield s;
}
