// What the organizer's cards and panels show of an item, and the inputs they send: the
// link rule, dates, headings, the filters of the two panels, the new-item input and the
// prompts that go into the assistant's composer.

import type { Json } from './client';

export type FollowUpKind = 'reply' | 'deadline' | 'return' | 'event' | 'task';
export const FOLLOW_UP_LABELS: Record<FollowUpKind, string> = {
  reply: 'Reply owed',
  deadline: 'Deadline',
  return: 'Return',
  event: 'Event',
  task: 'To do',
};

const str = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);
export const watchOf = (item: Json): Json => ((item.watch ?? {}) as Json);
export const kindOf = (item: Json): string => String(watchOf(item).kind ?? 'commitment');
export const isFollowUp = (item: Json): boolean => kindOf(item) === 'follow_up';
export const isProposal = (item: Json): boolean => !!item.proposed && !item.done;

/**
 * The address to link to, or null. The link comes from mail or the model: only a plain web
 * address opens, never one that hides a login in it or starts another program.
 */
export function safeLink(url: unknown): string | null {
  if (typeof url !== 'string') return null;
  let parsed: URL;
  try {
    parsed = new URL(url.trim());
  } catch {
    return null;
  }
  if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') return null;
  if (parsed.username !== '' || parsed.password !== '') return null;
  return parsed.href;
}

/** The locale's long date with a short time. */
export function cardDate(at: unknown, locale?: string): string {
  const s = str(at);
  if (!s) return '';
  const d = new Date(s);
  if (Number.isNaN(d.getTime())) return s;
  return d.toLocaleString(locale, { dateStyle: 'long', timeStyle: 'short' });
}

/** A calendar date (YYYY-MM-DD) in the locale's long form, read as that day wherever this is. */
export function dayDate(day: unknown, locale?: string): string {
  const s = str(day);
  if (!s) return '';
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(s);
  if (!m) return s;
  return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])).toLocaleDateString(locale, { dateStyle: 'long' });
}

/** "Expected {from}" or "Expected {from}–{until}"; empty when the order gives no day. */
export function expectedLine(watch: Json, locale?: string): string {
  const from = str(watch.expected_from);
  const until = str(watch.expected_until);
  if (!from && !until) return '';
  if (from && until && until !== from) return `Expected ${dayDate(from, locale)}–${dayDate(until, locale)}`;
  return `Expected ${dayDate(from ?? until, locale)}`;
}

/** "{CARRIER} {number}", or empty without tracking. */
export function trackingLine(watch: Json): string {
  const t = watch.tracking as Json | null | undefined;
  const number = str(t?.number);
  if (!t || !number) return '';
  const carrier = str(t.carrier);
  return `${carrier ? carrier.toUpperCase() : 'Carrier'} ${number}`;
}

export function followUpLabel(watch: Json): string {
  return FOLLOW_UP_LABELS[watch.follow_up as FollowUpKind] ?? FOLLOW_UP_LABELS.task;
}

export function proposalHeading(item: Json): string {
  const w = watchOf(item);
  const title = String(item.title ?? '');
  switch (kindOf(item)) {
    case 'order': {
      const ref = str(w.order_ref);
      return `Order found: ${String(w.merchant ?? '')}${ref ? ` · ${ref}` : ''}`;
    }
    case 'follow_up':
      return `${followUpLabel(w)}: ${title}`;
    default:
      return title;
  }
}

/**
 * The source link's label. A proposal comes from mail unless it is a follow-up with no
 * thread; a kept item is from mail only when it is a follow-up on a thread.
 */
export function sourceLinkLabel(item: Json, card: 'proposal' | 'item'): string {
  const w = watchOf(item);
  const followUp = kindOf(item) === 'follow_up';
  const thread = !!str(w.thread_id);
  const email = card === 'proposal' ? !followUp || thread : followUp && thread;
  return email ? 'View email' : 'View source';
}

export function firstLine(text: unknown): string {
  return (typeof text === 'string' ? text.trim().split('\n')[0] : '') ?? '';
}

const byDue = (a: Json, b: Json) => {
  const ka = String(a.due_at ?? a.created_at ?? '');
  const kb = String(b.due_at ?? b.created_at ?? '');
  return ka < kb ? -1 : ka > kb ? 1 : 0;
};

export type InboxFilter = 'open' | 'snoozed' | 'done';
export const INBOX_FILTERS: ReadonlyArray<{ id: InboxFilter; label: string }> = [
  { id: 'open', label: 'Open' },
  { id: 'snoozed', label: 'Snoozed' },
  { id: 'done', label: 'Done' },
];

/** Commitments & alerts' list under a filter at `now`: neither proposals nor follow-ups. */
export function inboxList(items: readonly Json[], filter: InboxFilter, now: number): Json[] {
  const snoozed = (i: Json) => {
    const until = str(i.snoozed_until);
    return !!until && new Date(until).getTime() > now;
  };
  return items
    .filter((i) => !isProposal(i) && !isFollowUp(i))
    .filter((i) => (filter === 'done' ? !!i.done : !i.done && (filter === 'snoozed') === snoozed(i)))
    .sort(byDue);
}

/** The proposals shown under Commitments & alerts: those that are not follow-ups. */
export function inboxProposals(items: readonly Json[]): Json[] {
  return items.filter((i) => isProposal(i) && !isFollowUp(i));
}

export type FollowUpFilter = 'proposed' | 'open' | 'done';
export const FOLLOW_UP_FILTERS: ReadonlyArray<{ id: FollowUpFilter; label: string }> = [
  { id: 'proposed', label: 'Proposed' },
  { id: 'open', label: 'Open' },
  { id: 'done', label: 'Done' },
];

/** The follow-ups under each filter: proposals, accepted and open, accepted and done. */
export function followUpLists(items: readonly Json[]): Record<FollowUpFilter, Json[]> {
  const all = items.filter((i) => isFollowUp(i) && !(i.proposed && i.done));
  return {
    proposed: all.filter(isProposal),
    open: all.filter((i) => !i.proposed && !i.done).sort(byDue),
    done: all.filter((i) => !i.proposed && !!i.done).sort(byDue),
  };
}

/** The filter shown until the owner picks one. */
export function defaultFollowUpFilter(lists: Record<FollowUpFilter, Json[]>): FollowUpFilter {
  if (lists.proposed.length > 0) return 'proposed';
  return lists.open.length + lists.done.length > 0 ? 'open' : 'proposed';
}

/** A `datetime-local` value as ISO 8601 with this machine's offset; null when blank or unreadable. */
export function localIso(value: string): string | null {
  const v = value.trim();
  if (v === '') return null;
  const d = new Date(v);
  if (Number.isNaN(d.getTime())) return null;
  const pad = (n: number) => String(Math.trunc(Math.abs(n))).padStart(2, '0');
  const offset = -d.getTimezoneOffset();
  const sign = offset >= 0 ? '+' : '-';
  return (
    `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}` +
    `${sign}${pad(offset / 60)}:${pad(offset % 60)}`
  );
}

export type FormKind = 'commitment' | 'flight' | 'package';

export interface ItemForm {
  kind: FormKind;
  title: string;
  notes: string;
  source: string;
  sourceUrl: string;
  /** The commitment's reminder, as a `datetime-local` value. */
  remindAt: string;
  flightNumber: string;
  airport: string;
  /** The flight's departure, as a `datetime-local` value. */
  departure: string;
  trackingId: string;
  awayFrom: string;
  awayUntil: string;
}

export function emptyForm(kind: FormKind): ItemForm {
  return { kind, title: '', notes: '', source: '', sourceUrl: '', remindAt: '', flightNumber: '', airport: '', departure: '', trackingId: '', awayFrom: '', awayUntil: '' };
}

/** The create call's `input` for a form, or the owner's words for why it cannot be saved. */
export function newItemInput(form: ItemForm, now: number): { input: Json } | { error: string } {
  const title = form.title.trim();
  if (title === '') return { error: 'Give this item a title.' };
  let dueAt: string | null = null;
  if (form.kind === 'commitment' && form.remindAt.trim() !== '') {
    dueAt = localIso(form.remindAt);
    if (dueAt === null || new Date(dueAt).getTime() <= now) return { error: 'Choose a future date and time for your reminder.' };
  }
  let watch: Json;
  if (form.kind === 'flight') {
    watch = { kind: 'flight', ident: form.flightNumber.trim().toUpperCase(), departure_at: localIso(form.departure), destination: form.airport.trim().toUpperCase() };
  } else if (form.kind === 'package') {
    watch = { kind: 'package', tracking_id: form.trackingId.trim(), away_from: form.awayFrom.trim() || null, away_until: form.awayUntil.trim() || null };
  } else {
    watch = { kind: 'commitment' };
  }
  return {
    input: {
      title,
      notes: form.notes,
      source: form.source.trim() || 'Added by you',
      source_url: form.sourceUrl.trim() || null,
      due_at: dueAt,
      watch,
    },
  };
}

/** The composer prompt that sends an item's drafted reply after the owner has seen it. */
export function reviewSendPrompt(item: Json): string {
  const url = str(item.source_url);
  const where = url ? `${String(item.source ?? '')}, ${url}` : String(item.source ?? '');
  return (
    `Send this reply in the email thread for "${String(item.title ?? '')}" (${where}). ` +
    'Show it to me first and send it only when I confirm; keep its meaning, fix only what I ask. The reply:\n\n' +
    String(item.draft ?? '')
  );
}

export const FIND_COMMITMENTS_PROMPT =
  'Review my recent shared email and saved notes for explicit unresolved commitments and unanswered requests. ' +
  'Read the latest thread before deciding it is unresolved. Use list_commitments to avoid duplicates, then save_commitment ' +
  'to add supported items with evidence and source links. Do not invent deadlines or send messages.';

/** The approval card's arguments: a string as it is, anything else as indented JSON. */
export function argumentsText(args: unknown): string {
  return typeof args === 'string' ? args : JSON.stringify(args ?? null, null, 2);
}

/** Tools whose one-line summary leaves out what decides the act (the sending account,
 * Cc, the body, the attendees): their cards show every argument in the open. */
const OPEN_ARGUMENT_TOOLS = new Set(['send_email', 'create_calendar_event']);

/** The arguments whose line breaks are part of what is sent: the mail's body, the event's description. */
const MULTILINE_ARGUMENTS = new Set(['body', 'description']);
/** One-line arguments that are an address, a time or an id: exact text, where a blank that
 * is no plain space is marked too. Other one-line arguments (a subject, a title, a place)
 * are prose, where no-break and wide spaces are ordinary. */
export const EXACT_ARGUMENTS = new Set(['account_id', 'account', 'from', 'to', 'cc', 'bcc', 'reply_to', 'attendees', 'start', 'end', 'calendar_id', 'event_id', 'thread_id', 'message_id']);

/** Runs of what a header line folds: spaces, tabs and line breaks. Every other blank or
 * control (a vertical tab, a form feed, a no-break or wide space) stays as it is, for the
 * card to mark. */
const BLANKS = /[ \t\r\n]+/g;

/** One argument of a held call as its card shows it; `multiline` keeps its line breaks. */
export type ShownArgument = { name: string; text: string; multiline: boolean };

/** Every argument of such a held call in the order given, in the form it is sent: the body
 * and the description as written; any other text on one line (a header sends each line
 * break as a blank), its breaks and runs of blanks as one blank, trimmed, so padding cannot
 * push a recipient out of sight; the attendees as the list of addresses that is sent;
 * anything else as JSON. None for other tools or arguments that are no object. */
export function shownArguments(tool: unknown, args: unknown): ShownArgument[] {
  if (typeof tool !== 'string' || !OPEN_ARGUMENT_TOOLS.has(tool)) return [];
  if (args === null || typeof args !== 'object' || Array.isArray(args)) return [];
  return Object.entries(args as Record<string, unknown>).map(([name, v]) => {
    const multiline = MULTILINE_ARGUMENTS.has(name) && typeof v === 'string';
    let text: string;
    if (multiline) text = v as string;
    else if (typeof v === 'string') text = v.replace(BLANKS, ' ').replace(/^ | $/g, '');
    else if (name === 'attendees' && Array.isArray(v)) text = JSON.stringify(v.filter((a) => typeof a === 'string'));
    else text = JSON.stringify(v);
    return { name, text, multiline };
  });
}

/** The machine's IANA time zone name. */
export function timeZoneName(): string {
  return Intl.DateTimeFormat().resolvedOptions().timeZone ?? 'local time';
}
