// The calendar mirrors the core keeps under `integrations/calendar/{account id}` (read,
// never written; the events cached per account), this computer's own calendars through
// the core (the calendars and a window around now cached until they change), the merging
// of both, and the calendar sections the context pane shows.

import { invoke, listen } from '../native';
import { peekJson } from '../storage/files';
import { ReadCache } from './cache';
import { isObject, usableAccount } from './mail';

export const LOCAL_ACCOUNT = 'macos';
export const LOCAL_ACCOUNT_NAME = 'This computer';

export interface EventTime {
  date_time?: string | null;
  date?: string | null;
  time_zone?: string | null;
}
export interface Attendee {
  display_name?: string | null;
  email?: string | null;
  organizer?: boolean | null;
  optional?: boolean | null;
  response_status?: string | null;
}
export interface CalendarEvent {
  id: string;
  calendar_id?: string | null;
  status?: string | null;
  summary?: string | null;
  description?: string | null;
  location?: string | null;
  start?: EventTime | null;
  end?: EventTime | null;
  attendees?: Attendee[] | null;
  organizer?: Attendee | null;
  hangout_link?: string | null;
  html_link?: string | null;
  recurrence?: string[] | null;
  recurring_event_id?: string | null;
  ical_uid?: string | null;
  all_day?: boolean | null;
  [key: string]: unknown;
}
export interface StoredCalendar {
  id: string;
  summary?: string | null;
  summary_override?: string | null;
  primary?: boolean | null;
  background_color?: string | null;
  [key: string]: unknown;
}
export interface CalendarSyncState {
  calendars: Record<string, { backfill_complete: boolean; [key: string]: unknown }>;
  last_synced_at: number | null;
  last_error: string | null;
}
export type EventsByCalendar = Record<string, Record<string, CalendarEvent>>;

export interface Account {
  id: string;
  email: string;
}

const DAY = 86_400_000;
const folder = (accountId: string) => `integrations/calendar/${accountId}`;

/** A time with `date_time` is that instant; a `date` alone is midnight UTC of it; else none. */
export function instantOf(t: EventTime | null | undefined): number | null {
  if (t?.date_time) {
    const ms = Date.parse(t.date_time);
    return Number.isFinite(ms) ? ms : null;
  }
  if (t?.date) {
    const ms = Date.parse(`${t.date}T00:00:00Z`);
    return Number.isFinite(ms) ? ms : null;
  }
  return null;
}

/** The same meeting in two calendars shares its iCalendar UID and start. */
export const meetingKey = (e: CalendarEvent) => (e.ical_uid ? `uid:${e.ical_uid}@${instantOf(e.start)}` : e.id);

const live = (e: CalendarEvent) => e.status !== 'cancelled';

export function inWindow(e: CalendarEvent, fromMs: number, toMs: number): boolean {
  const start = instantOf(e.start);
  if (start === null) return false;
  const end = instantOf(e.end) ?? start;
  return start < toMs && end >= fromMs;
}

/**
 * Google events without the ones this computer's calendars also hold; such a local event
 * takes the Google meeting and web links it lacks (the local copies are changed).
 */
export function withoutLocalRepeats(google: CalendarEvent[], local: CalendarEvent[]): CalendarEvent[] {
  const byKey = new Map(local.map((e) => [meetingKey(e), e]));
  return google.filter((g) => {
    const mine = byKey.get(meetingKey(g));
    if (!mine) return true;
    if (!mine.hangout_link && g.hangout_link) mine.hangout_link = g.hangout_link;
    if (!mine.html_link && g.html_link) mine.html_link = g.html_link;
    return false;
  });
}

function eventsOf(v: unknown): EventsByCalendar {
  const out: EventsByCalendar = {};
  if (!isObject(v)) return out;
  for (const [cal, events] of Object.entries(v)) {
    if (!isObject(events)) continue;
    out[cal] = {};
    for (const [id, e] of Object.entries(events))
      if (isObject(e)) out[cal][id] = { ...e, id: typeof e.id === 'string' ? e.id : id, calendar_id: cal } as CalendarEvent;
  }
  return out;
}

function calendarsOf(v: unknown): StoredCalendar[] {
  return Array.isArray(v) ? (v.filter((c) => isObject(c) && typeof c.id === 'string') as StoredCalendar[]) : [];
}

export class GoogleCalendarMirror {
  #events = new ReadCache<string, EventsByCalendar>();

  async syncState(accountId: string): Promise<CalendarSyncState> {
    const v = usableAccount(accountId) ? await peekJson<unknown>(`${folder(accountId)}/sync-state.json`, null) : null;
    const s = isObject(v) ? v : {};
    const calendars: CalendarSyncState['calendars'] = {};
    if (isObject(s.calendars))
      for (const [id, c] of Object.entries(s.calendars))
        calendars[id] = { ...(isObject(c) ? c : {}), backfill_complete: isObject(c) && c.backfill_complete === true };
    return {
      calendars,
      last_synced_at: typeof s.last_synced_at === 'number' ? s.last_synced_at : null,
      last_error: typeof s.last_error === 'string' ? s.last_error : null,
    };
  }

  async calendars(accountId: string): Promise<StoredCalendar[]> {
    return usableAccount(accountId) ? calendarsOf(await peekJson<unknown>(`${folder(accountId)}/calendars.json`, [])) : [];
  }

  events(accountId: string): Promise<EventsByCalendar> {
    return this.#events.get(accountId, async () =>
      usableAccount(accountId) ? eventsOf(await peekJson<unknown>(`${folder(accountId)}/events.json`, {})) : {},
    );
  }

  async event(accountId: string, calendarId: string, eventId: string): Promise<CalendarEvent | null> {
    return (await this.events(accountId))[calendarId]?.[eventId] ?? null;
  }

  async allEvents(accountId: string): Promise<CalendarEvent[]> {
    return Object.values(await this.events(accountId)).flatMap((m) => Object.values(m));
  }

  async calendarEvents(accountId: string, calendarId: string): Promise<CalendarEvent[]> {
    return Object.values((await this.events(accountId))[calendarId] ?? {});
  }

  async calendarEventsIn(accountId: string, calendarId: string, fromMs: number, toMs: number): Promise<CalendarEvent[]> {
    return (await this.calendarEvents(accountId, calendarId)).filter((e) => inWindow(e, fromMs, toMs));
  }

  drop(accountId: string): void {
    this.#events.drop(accountId);
  }

  /** The core deletes the account's calendar mirror; nothing read of it before is kept. */
  async forget(accountId: string): Promise<void> {
    try {
      await invoke('calendar_forget', { accountId });
    } finally {
      this.drop(accountId);
    }
  }
}

type Invoke = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
type Listen = (event: string, handler: () => void) => Promise<unknown>;

/** This computer's calendars, through the core. */
export class LocalCalendar {
  #calendars: Promise<StoredCalendar[]> | null = null;
  #window: { from: number; to: number; events: Promise<CalendarEvent[]> } | null = null;
  #subscribed = false;
  #subscribers = new Set<() => void>();

  constructor(
    private readonly call: Invoke = invoke,
    private readonly on: Listen = listen,
    private readonly now: () => number = Date.now,
  ) {}

  #subscribe(): void {
    if (this.#subscribed) return;
    this.#subscribed = true;
    void this.on('calendar:mac-changed', () => this.changed()).catch((e) => {
      this.#subscribed = false;
      console.warn('[calendar] local calendar changes not followed:', e);
    });
  }

  /** The calendars and the window are read again; every subscriber hears of it. */
  changed(): void {
    this.#calendars = null;
    this.#window = null;
    for (const f of this.#subscribers) f();
  }

  onChange(f: () => void): () => void {
    this.#subscribe();
    this.#subscribers.add(f);
    return () => this.#subscribers.delete(f);
  }

  // Until the local calendar reads are in place on this system, a failed read shows as
  // an empty calendar; it is not kept, so the next look tries again.
  #kept<T>(read: Promise<T>, empty: T, forget: () => void): Promise<T> {
    return read.catch((e) => {
      forget();
      console.warn('[calendar] local calendar unavailable:', typeof e === 'string' ? e : String(e));
      return empty;
    });
  }

  calendars(): Promise<StoredCalendar[]> {
    this.#subscribe();
    if (!this.#calendars) {
      const p = this.#kept(
        this.call<unknown>('macos_calendar_calendars').then(calendarsOf),
        [],
        () => this.#calendars === p && (this.#calendars = null),
      );
      this.#calendars = p;
    }
    return this.#calendars;
  }

  /** The events from 30 days before now to 90 days after, read once. */
  windowEvents(): Promise<CalendarEvent[]> {
    this.#subscribe();
    if (!this.#window) {
      const now = this.now();
      const from = now - 30 * DAY;
      const to = now + 90 * DAY;
      const events = this.#kept(
        this.eventsIn(from, to, true),
        [],
        () => this.#window?.events === events && (this.#window = null),
      );
      this.#window = { from, to, events };
    }
    return this.#window.events;
  }

  async calendarEvents(calendarId: string): Promise<CalendarEvent[]> {
    return (await this.windowEvents()).filter((e) => e.calendar_id === calendarId);
  }

  /** Any window, read afresh; failures read as none unless `raise`. */
  async eventsIn(fromMs: number, toMs: number, raise = false): Promise<CalendarEvent[]> {
    const read = this.call<unknown>('macos_calendar_events', { fromMs: Math.trunc(fromMs), toMs: Math.trunc(toMs) }).then((v) =>
      Array.isArray(v) ? (v.filter((e) => isObject(e) && typeof e.id === 'string') as CalendarEvent[]) : [],
    );
    if (raise) return read;
    return read.catch((e) => {
      console.warn('[calendar] local calendar unavailable:', typeof e === 'string' ? e : String(e));
      return [];
    });
  }

  /** A local event's id ends with "@" and its start in ms: the days around it are read. */
  async event(eventId: string): Promise<CalendarEvent | null> {
    const at = eventId.lastIndexOf('@');
    const tail = at >= 0 ? eventId.slice(at + 1) : '';
    if (!/^-?\d+$/.test(tail)) return null;
    const start = Number(tail);
    return (await this.eventsIn(start - DAY, start + DAY)).find((e) => e.id === eventId) ?? null;
  }
}

export interface EventSummary {
  account_id: string;
  account_email: string;
  calendar_id: string;
  event_id: string;
  title: string;
  start_ts: number;
  end_ts: number | null;
  all_day: boolean;
  location: string | null;
  attendees_count: number;
}
export interface CalendarListing {
  calendar_id: string;
  calendar_name: string;
  primary: boolean;
  background_color: string | null;
  upcoming: EventSummary[];
  past: EventSummary[];
}
export interface CalendarSection<C> {
  ctx: C;
  account: Account;
  calendars: CalendarListing[];
  event_count: number;
}

export const eventTitle = (e: CalendarEvent) => (e.summary ?? '').trim() || '(no title)';

function summaryOf(account: Account, calendarId: string, e: CalendarEvent): EventSummary {
  return {
    account_id: account.id,
    account_email: account.email,
    calendar_id: calendarId,
    event_id: e.id,
    title: eventTitle(e),
    start_ts: instantOf(e.start) ?? 0,
    end_ts: instantOf(e.end),
    all_day: e.all_day === true || (!!e.start?.date && !e.start?.date_time),
    location: e.location || null,
    attendees_count: Array.isArray(e.attendees) ? e.attendees.length : 0,
  };
}

export function calendarName(c: StoredCalendar, account: Account): string {
  const own = (c.summary_override ?? '').trim() || (c.summary ?? '').trim();
  if (own) return own;
  if (c.primary) return account.email || 'Primary';
  return c.id;
}

export class CalendarMirrors {
  constructor(
    readonly google = new GoogleCalendarMirror(),
    readonly local = new LocalCalendar(),
  ) {}

  /** The sections of a workspace's calendar contexts; contexts of unknown accounts are left out. */
  async sections<C extends { id: string }>(contexts: C[], roster: Account[], now = Date.now()): Promise<CalendarSection<C>[]> {
    type Read = { ctx: C; account: Account; cals: Array<{ cal: StoredCalendar; events: CalendarEvent[] }> };
    const reads = await Promise.all(
      contexts.map(async (ctx): Promise<Read | null> => {
        const id = String((ctx as { account_id?: unknown }).account_id ?? '');
        const account = id === LOCAL_ACCOUNT ? { id, email: LOCAL_ACCOUNT_NAME } : roster.find((a) => a.id === id);
        if (!account) return null;
        try {
          const local = id === LOCAL_ACCOUNT;
          const calendars = local ? await this.local.calendars() : await this.google.calendars(id);
          const cals = await Promise.all(
            calendars.map(async (cal) => ({
              cal,
              events: (local
                ? (await this.local.calendarEvents(cal.id)).map((e) => ({ ...e }))
                : await this.google.calendarEvents(id, cal.id)
              ).filter(live),
            })),
          );
          return { ctx, account, cals };
        } catch (e) {
          console.warn('[calendar] calendars unavailable:', id, e);
          return null;
        }
      }),
    );
    const kept = reads.filter((r): r is Read => r !== null);
    const localEvents = kept.filter((r) => r.account.id === LOCAL_ACCOUNT).flatMap((r) => r.cals.flatMap((c) => c.events));
    if (localEvents.length > 0)
      for (const r of kept)
        if (r.account.id !== LOCAL_ACCOUNT) for (const c of r.cals) c.events = withoutLocalRepeats(c.events, localEvents);
    return kept.map((r) => {
      const calendars = r.cals.map(({ cal, events }): CalendarListing => {
        const all = events.map((e) => summaryOf(r.account, cal.id, e));
        return {
          calendar_id: cal.id,
          calendar_name: calendarName(cal, r.account),
          primary: cal.primary === true,
          background_color: cal.background_color ?? null,
          upcoming: all.filter((e) => e.start_ts >= now).sort((a, b) => a.start_ts - b.start_ts).slice(0, 500),
          past: all.filter((e) => e.start_ts < now).sort((a, b) => b.start_ts - a.start_ts).slice(0, 200),
        };
      });
      calendars.sort((a, b) => Number(b.primary) - Number(a.primary) || a.calendar_name.localeCompare(b.calendar_name));
      return { ctx: r.ctx, account: r.account, calendars, event_count: r.cals.reduce((n, c) => n + c.events.length, 0) };
    });
  }

  /** The events of several accounts in a window, this computer's first, each meeting once. */
  async eventsInWindow(accountIds: string[], fromMs: number, toMs: number): Promise<Array<{ event: CalendarEvent; accountId: string }>> {
    const ids = [...new Set(accountIds)].sort((a, b) => Number(b === LOCAL_ACCOUNT) - Number(a === LOCAL_ACCOUNT));
    const per = await Promise.all(
      ids.map(async (id) => {
        try {
          const events = id === LOCAL_ACCOUNT ? await this.local.eventsIn(fromMs, toMs) : (await this.google.allEvents(id)).filter((e) => inWindow(e, fromMs, toMs));
          return { id, events: events.filter(live) };
        } catch {
          return { id, events: [] };
        }
      }),
    );
    const local = per.filter((p) => p.id === LOCAL_ACCOUNT).flatMap((p) => p.events);
    const seen = new Set<string>();
    const out: Array<{ event: CalendarEvent; accountId: string }> = [];
    for (const p of per) {
      const events = p.id === LOCAL_ACCOUNT ? p.events : withoutLocalRepeats(p.events, local);
      for (const event of events) {
        const key = event.ical_uid ? meetingKey(event) : `${p.id}\0${event.id}`;
        if (seen.has(key)) continue;
        seen.add(key);
        out.push({ event, accountId: p.id });
      }
    }
    return out;
  }

  event(accountId: string, calendarId: string, eventId: string): Promise<CalendarEvent | null> {
    return accountId === LOCAL_ACCOUNT ? this.local.event(eventId) : this.google.event(accountId, calendarId, eventId);
  }

  async eventsInRange(accountId: string, calendarId: string, fromMs: number, toMs: number): Promise<CalendarEvent[]> {
    const events =
      accountId === LOCAL_ACCOUNT
        ? (await this.local.eventsIn(fromMs, toMs)).filter((e) => e.calendar_id === calendarId)
        : await this.google.calendarEventsIn(accountId, calendarId, fromMs, toMs);
    return events.filter(live);
  }
}
