import * as fs from 'node:fs/promises';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { diskCore, type DiskCore } from '../storage/testing/diskCore';
import { ReadCache } from './cache';
import { CalendarMirrors, GoogleCalendarMirror, LocalCalendar, MailMirror, attachmentOf, eventFile, mirrorReader, eventText, rangeFile, shortTitle, type CalendarEvent } from './index';
import { searchSources } from './search';
import { searchInput } from './testing/sources';

// The core's own mailbox fixture, as its store writes one.
const MAILBOX = join(__dirname, '../../../../libs/korvelith-agent/tests/data/mailbox');

let d: DiskCore;
beforeEach(() => {
  d = diskCore();
});
afterEach(() => d.cleanup());

const gmailDir = (id: string) => join(d.config, 'integrations', 'gmail', id);
const calendarDir = (id: string) => join(d.config, 'integrations', 'calendar', id);
const reads = (suffix: string) => d.core.calls.filter((c) => c.cmd === 'plugin:fs|read_text_file' && String(c.args.path).endsWith(suffix)).length;

async function writeMailbox(id: string, index: Record<string, unknown>, labels?: unknown[]) {
  await fs.mkdir(join(gmailDir(id), 'messages'), { recursive: true });
  await fs.writeFile(join(gmailDir(id), 'index.json'), JSON.stringify(index));
  if (labels) await fs.writeFile(join(gmailDir(id), 'labels.json'), JSON.stringify(labels));
}

const entry = (thread: string, date: string, subject: string, labels: string[], from = 'ann@example.com') => ({
  id: 'x',
  thread_id: thread,
  from,
  to: 'me@example.com',
  subject,
  date,
  snippet: `${subject} snippet`,
  body: '',
  label_ids: labels,
});

// The calendar store's form: every field present, nulls where unset.
const event = (id: string, fields: Partial<CalendarEvent> = {}): CalendarEvent => ({
  id,
  calendar_id: 'ann@example.com',
  status: null,
  summary: null,
  description: null,
  location: null,
  start: { date_time: '2026-03-01T09:00:00Z', date: null, time_zone: null },
  end: { date_time: '2026-03-01T09:30:00Z', date: null, time_zone: null },
  attendees: [],
  organizer: null,
  html_link: null,
  recurring_event_id: null,
  recurrence: [],
  updated: null,
  created: null,
  ical_uid: null,
  hangout_link: null,
  url: null,
  all_day: false,
  ...fields,
});

async function writeCalendar(id: string, calendars: unknown[], events: Record<string, Record<string, CalendarEvent>>) {
  await fs.mkdir(calendarDir(id), { recursive: true });
  await fs.writeFile(join(calendarDir(id), 'calendars.json'), JSON.stringify(calendars));
  await fs.writeFile(join(calendarDir(id), 'events.json'), JSON.stringify(events));
}

describe('mail mirror', () => {
  it('reads the core mailbox, lays the index labels over a message, and never reads an unusable id', async () => {
    await fs.cp(MAILBOX, gmailDir('acct'), { recursive: true });
    const mail = new MailMirror();
    const index = JSON.parse(await fs.readFile(join(gmailDir('acct'), 'index.json'), 'utf8'));
    index.m1.label_ids = ['INBOX', 'Label_1'];
    await fs.writeFile(join(gmailDir('acct'), 'index.json'), JSON.stringify(index));
    const m1 = await mail.message('acct', 'm1');
    expect(m1).toMatchObject({ from: 'Ann <ann@example.com>', subject: 'Café "menu"', body: 'Line one\r\nLine two', label_ids: ['INBOX', 'Label_1'] });
    expect(await mail.syncState('acct')).toEqual({ history_id: '1234', last_synced_at: 1700000000, backfill_complete: true, last_error: null });
    // m2_x has no message file: the thread holds what can be read.
    expect((await mail.threadMessages('acct', 't1'))?.map((m) => m.id)).toEqual(['m1']);
    expect(await mail.threadMessages('acct', 'nope')).toBeNull();

    await fs.writeFile(join(gmailDir('acct'), 'secret.json'), '{"id":"s"}');
    const before = d.core.calls.length;
    for (const bad of ['../acct/secret', 'a/b', 'x'.repeat(65), '', 'm1.json'])
      expect(await mail.message('acct', bad)).toBeNull();
    expect(await mail.message('../gmail/acct', 'm1')).toBeNull();
    expect(d.core.calls.slice(before).filter((c) => c.cmd === 'plugin:fs|read_text_file')).toEqual([]);
    expect(await mail.message('acct', 'x'.repeat(64))).toBeNull();

    const sections = await mail.labelSections('acct');
    expect(sections.map((s) => [s.label_id, s.label_name, s.type, s.threads.map((t) => [t.subject, t.message_count])])).toEqual([
      ['INBOX', 'Inbox', 'system', [['Café "menu"', 2]]],
      ['Label_1', 'Receipts', 'user', [['Café "menu"', 2]]],
    ]);
  });

  it('names labels by id without labels.json, and always has an Inbox first', async () => {
    await writeMailbox('a', { m1: entry('t1', 'Tue, 14 Nov 2023 10:00:00 +0000', 'Hi', ['Label_9', 'UNREAD', 'CATEGORY_UPDATES']) });
    const sections = await new MailMirror().labelSections('a');
    expect(sections.map((s) => [s.label_id, s.label_name, s.type, s.threads.length])).toEqual([
      ['INBOX', 'Inbox', 'system', 0],
      ['Label_9', 'Label_9', 'user', 1],
    ]);
    // A mailbox never synced: nothing but the empty Inbox, and default state.
    expect((await new MailMirror().labelSections('none')).map((s) => s.label_id)).toEqual(['INBOX']);
    expect(await new MailMirror().syncState('none')).toEqual({ history_id: null, last_synced_at: null, backfill_complete: false, last_error: null });
  });

  it('orders sections and summarises threads from their newest message', async () => {
    const label = (id: string, name: string, type: string, visibility: string | null = null) => ({ id, name, type, label_list_visibility: visibility });
    await writeMailbox(
      'a',
      {
        m1: entry('t1', 'Mon, 13 Nov 2023 10:00:00 +0000', 'First subject', ['INBOX', 'Label_z']),
        m2: entry('t1', 'Tue, 14 Nov 2023 10:00:00 +0000', '', ['SENT'], 'me@example.com'),
        m3: entry('t2', 'Wed, 15 Nov 2023 10:00:00 +0000', 'Newer', ['INBOX', 'Label_unknown']),
        m4: entry('t3', 'Wed, 15 Nov 2023 11:00:00 +0000', 'Chat', ['CHAT', 'SPAM']),
      },
      [
        label('Label_z', 'Zeta', 'user'),
        label('Label_a', 'Alpha', 'user'),
        label('Label_h', 'Hidden', 'user', 'labelHide'),
        label('SENT', 'SENT', 'system'),
        label('STARRED', 'STARRED', 'system'),
        label('IMPORTANT', 'IMPORTANT', 'system'),
        label('CATEGORY_SOCIAL', 'CATEGORY_SOCIAL', 'system'),
        label('INBOX', 'INBOX', 'system'),
      ],
    );
    const sections = await new MailMirror().labelSections('a');
    expect(sections.map((s) => s.label_name)).toEqual(['Inbox', 'Starred', 'Important', 'Sent', 'Alpha', 'Zeta']);
    const inbox = sections[0].threads;
    expect(inbox.map((t) => t.thread_id)).toEqual(['t2', 't1']);
    expect(inbox[1]).toMatchObject({ subject: 'First subject', from: 'me@example.com', message_count: 2, snippet: ' snippet' });
  });

  it('shares one index read between first reads, and keeps no read that a drop overtook', async () => {
    await writeMailbox('a', { m1: entry('t1', '', 'One', ['INBOX']) });
    const mail = new MailMirror();
    const [x, y] = await Promise.all([mail.index('a'), mail.index('a')]);
    expect(x).toBe(y);
    await mail.index('a');
    expect(reads('a/index.json')).toBe(1);

    const cache = new ReadCache<string, number>();
    let release!: (n: number) => void;
    const stale = cache.get('k', () => new Promise((r) => (release = r)));
    cache.drop('k');
    const fresh = cache.get('k', async () => 2);
    release(1);
    expect(await stale).toBe(1);
    expect(await fresh).toBe(2);
    expect(await cache.get('k', async () => 3)).toBe(2);
    await expect(cache.get('e', async () => Promise.reject('no'))).rejects.toBe('no');
    expect(await cache.get('e', async () => 4)).toBe(4);
  });

  it('reads a label of thousands of threads without walking the index per thread, a few files at a time', async () => {
    const index: Record<string, unknown> = {};
    for (let t = 0; t < 2000; t++)
      for (let m = 0; m < 2; m++) index[`m${t}_${m}`] = entry(`t${t}`, `Tue, 14 Nov 2023 22:1${m}:00 +0000`, `S${t}`, ['INBOX']);
    for (let m = 0; m < 30; m++) index[`big${m}`] = entry('big', `Tue, 14 Nov 2023 22:${10 + m}:00 +0000`, 'Big', ['INBOX']);
    await writeMailbox('a', index);
    const mail = new MailMirror();
    // Count every look at an entry's thread from here on.
    let looks = 0;
    for (const e of Object.values(await mail.index('a'))) {
      const thread = e.thread_id;
      Object.defineProperty(e, 'thread_id', { get: () => (looks++, thread) });
    }
    let open = 0;
    let most = 0;
    mail.message = async (_account, id, e) => {
      most = Math.max(most, ++open);
      await new Promise((r) => setTimeout(r, 0));
      open--;
      return { id, thread_id: e!.thread_id, label_ids: [], from: '', to: '', date: e!.date, subject: '', snippet: '', body: null };
    };
    const ids = await mail.labelThreadIds('a', 'INBOX');
    expect(ids).toHaveLength(2001);
    const threads = await Promise.all(ids.map((t) => mail.threadMessages('a', t)));
    expect(threads.every((t) => t !== null && t.length >= 2)).toBe(true);
    expect(looks).toBeLessThan(20_000);
    expect(most).toBeGreaterThan(1);
    expect(most).toBeLessThanOrEqual(8);
    const big = await mail.threadMessages('a', 'big');
    expect(big!.map((m) => m.id)).toEqual(Array.from({ length: 30 }, (_, m) => `big${m}`));
    expect(await mail.threadMessages('a', 'none')).toBeNull();
  });

  it('reads broken mirror files as their defaults and leaves them in place', async () => {
    await fs.mkdir(gmailDir('a'), { recursive: true });
    await fs.writeFile(join(gmailDir('a'), 'index.json'), '{"m1":');
    await fs.writeFile(join(gmailDir('a'), 'labels.json'), '{"not":"a list"}');
    await fs.mkdir(calendarDir('a'), { recursive: true });
    await fs.writeFile(join(calendarDir('a'), 'events.json'), '[1,');
    await fs.writeFile(join(calendarDir('a'), 'sync-state.json'), '"x"');
    expect(await new MailMirror().index('a')).toEqual({});
    expect(await new MailMirror().labels('a')).toEqual([]);
    const google = new GoogleCalendarMirror();
    expect(await google.events('a')).toEqual({});
    expect(await google.syncState('a')).toEqual({ calendars: {}, last_synced_at: null, last_error: null });
    expect((await fs.readdir(gmailDir('a'))).sort()).toEqual(['index.json', 'labels.json']);
  });
});

describe('calendar mirrors', () => {
  const now = Date.parse('2026-03-01T12:00:00Z');
  const localWith = (calendars: unknown[], events: CalendarEvent[], fail = false) => {
    d.core.handle('macos_calendar_calendars', () => (fail ? Promise.reject('no access') : calendars));
    d.core.handle('macos_calendar_events', ({ fromMs, toMs }) =>
      fail ? Promise.reject('no access') : events.filter((e) => Date.parse(e.start!.date_time!) >= Number(fromMs) && Date.parse(e.start!.date_time!) < Number(toMs)),
    );
    return new LocalCalendar(undefined, undefined, () => now);
  };

  it('shows a meeting in both calendars once, the local copy with the Google links; sections in order', async () => {
    const shared = { ical_uid: 'uid-1', summary: 'Review', start: { date_time: '2026-03-02T09:00:00Z' }, end: { date_time: '2026-03-02T10:00:00Z' } };
    await writeCalendar(
      'g1',
      [
        { id: 'team', summary: ' Team ', summary_override: null, primary: false, background_color: '#00f' },
        { id: 'ann@example.com', summary: '', primary: true },
        { id: 'other', summary: null, summary_override: 'Zoo', primary: false },
      ],
      {
        'ann@example.com': {
          g: event('g', { ...shared, hangout_link: 'https://meet.example/abc', html_link: 'https://cal.example/g' }),
          past1: event('past1', { summary: 'Old', start: { date_time: '2026-02-27T09:00:00Z' } }),
          past2: event('past2', { summary: 'Older', start: { date_time: '2026-02-20T09:00:00Z' } }),
          gone: event('gone', { status: 'cancelled', start: { date_time: '2026-03-05T09:00:00Z' } }),
          soon: event('soon', { summary: '', start: { date: '2026-03-03' }, end: { date: '2026-03-04' }, all_day: true }),
        },
        team: {},
      },
    );
    const local = localWith([{ id: 'home', summary: 'Home' }], [event('L@1772442000000', { ...shared, calendar_id: 'home' })]);
    const mirrors = new CalendarMirrors(new GoogleCalendarMirror(), local);
    const ctx = (id: string, account_id: string) => ({ id, kind: 'calendar', account_id });
    const sections = await mirrors.sections(
      [ctx('c1', 'macos'), ctx('c2', 'g1'), ctx('c3', 'unknown')],
      [{ id: 'g1', email: 'ann@example.com' }],
      now,
    );
    expect(sections.map((s) => [s.ctx.id, s.account.email, s.event_count])).toEqual([
      ['c1', 'This computer', 1],
      ['c2', 'ann@example.com', 3],
    ]);
    const [home] = sections[0].calendars;
    expect(home.upcoming.map((e) => e.event_id)).toEqual(['L@1772442000000']);
    const google = sections[1].calendars;
    expect(google.map((c) => c.calendar_name)).toEqual(['ann@example.com', 'Team', 'Zoo']);
    expect(google[0].upcoming.map((e) => [e.event_id, e.title, e.all_day])).toEqual([['soon', '(no title)', true]]);
    expect(google[0].past.map((e) => e.event_id)).toEqual(['past1', 'past2']);

    const local1 = await local.event('L@1772442000000');
    expect(local1?.summary).toBe('Review');
    expect(await local.event('no-number')).toBeNull();
    const merged = await mirrors.eventsInWindow(['g1', 'macos'], now, now + 86_400_000 * 2);
    expect(merged.map((m) => [m.accountId, m.event.id, m.event.hangout_link])).toEqual([
      ['macos', 'L@1772442000000', 'https://meet.example/abc'],
      ['g1', 'soon', null],
    ]);
    expect(eventText(merged[0].event)).toContain('Meet: https://meet.example/abc');
  });

  it('reads this computer as empty when its calendars fail, and reads again after a change', async () => {
    const local = localWith([], [], true);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(await local.calendars()).toEqual([]);
    localWith([{ id: 'home' }], []);
    expect((await local.calendars()).map((c) => c.id)).toEqual(['home']);
    const calls = () => d.core.calls.filter((c) => c.cmd === 'macos_calendar_calendars').length;
    await local.calendars();
    expect(calls()).toBe(2);
    const heard = vi.fn();
    local.onChange(heard);
    local.changed();
    expect(heard).toHaveBeenCalledTimes(1);
    await local.calendars();
    expect(calls()).toBe(3);
    warn.mockRestore();
  });
});

describe('event texts', () => {
  it('writes one event, all-day forms, attendees and links', () => {
    const e = event('e1', {
      summary: 'Planning',
      location: 'Room 4',
      organizer: { display_name: null, email: 'boss@example.com' },
      attendees: [
        { display_name: 'Ann', email: 'ann@example.com', organizer: true, response_status: 'accepted' },
        { display_name: null, email: 'bob@example.com', optional: true, response_status: null },
        { display_name: null, email: null },
      ],
      recurrence: ['RRULE:FREQ=WEEKLY', 'EXDATE:20260308'],
      html_link: 'https://cal.example/e1',
      description: '  Agenda\n',
    });
    const lines = eventText(e).split('\n');
    expect(lines[0]).toBe('Title: Planning');
    expect(lines[1]).toMatch(/^When: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d → .+ \(\w+day, local time\)$/);
    expect(lines.slice(2)).toEqual([
      'Where: Room 4',
      'Organizer: boss@example.com',
      'Attendees:',
      '- Ann (organizer) [accepted]',
      '- bob@example.com (optional)',
      '- (unknown)',
      'Recurrence: RRULE:FREQ=WEEKLY; EXDATE:20260308',
      'Link: https://cal.example/e1',
      '',
      'Description:',
      'Agenda',
    ]);
    const day = (start: string, end?: string) =>
      eventText(event('d', { start: { date: start }, end: end ? { date: end } : null, all_day: true })).split('\n')[1];
    expect(day('2026-03-03')).toBe('When: 2026-03-03 (all-day)');
    expect(day('2026-03-03', '2026-03-03')).toBe('When: 2026-03-03 (all-day)');
    expect(day('2026-03-03', '2026-03-05')).toBe('When: 2026-03-03 – 2026-03-05 (all-day)');
    expect(eventText(event('z', { start: { date_time: '2026-03-03T09:00:00Z', time_zone: 'Europe/Berlin' } })).split('\n')[1]).toMatch(
      /; scheduled in Europe\/Berlin\)$/,
    );
  });

  it('makes the attachment records of an event and a range, titles cut whole', () => {
    const long = `${'a'.repeat(79)}😀 tail`;
    expect(shortTitle(long)).toBe('a'.repeat(79));
    expect(shortTitle(`  x \n y  `)).toBe('x y');
    const f = eventFile('acct', 'cal', event('e1', { summary: long }));
    expect(f).toMatchObject({ abs_path: 'gcal://acct/cal/e1', rel_path: `acct/cal/${'a'.repeat(79)}` });
    expect(f.size).toBe(f.content.length);

    const from = Date.parse('2026-03-01T00:00:00Z');
    const to = Date.parse('2026-03-02T00:00:00Z');
    const range = rangeFile('acct', 'cal', from, to, [event('b', { summary: 'B', start: { date_time: '2026-03-01T15:00:00Z' } }), event('a', { summary: 'A' })]);
    expect(range.abs_path).toBe(`gcal-range://acct/cal/${from}-${to}`);
    expect(range.rel_path).toBe('acct/cal/range/2026-03-01T00:00:00.000Z–2026-03-02T00:00:00.000Z');
    const parts = range.content.split('\n\n---\n\n');
    expect(parts[0].split('\n').slice(0, 4)).toEqual([
      'Calendar: acct / cal',
      'Range: 2026-03-01T00:00:00.000Z → 2026-03-02T00:00:00.000Z',
      'Events: 2',
      '',
    ]);
    expect(parts.map((p) => p.match(/Title: (\w)/)?.[1])).toEqual(['A', 'B']);
    expect(rangeFile('acct', 'cal', from, to, []).content.endsWith('Events: 0\n\n(no events)')).toBe(true);
  });
});

describe('mirror reader', () => {
  it('reads a range no date can hold as nothing, instead of failing the whole message', async () => {
    const reader = mirrorReader(new MailMirror(), new CalendarMirrors(), () => null);
    for (const [from, to] of [
      [0, 99999999999999999999],
      [8.64e15 + 1, 8.64e15 + 2],
      [Number.NaN, 5],
    ])
      expect(await reader.rangeFiles('acct', 'cal', from, to)).toEqual([]);
    expect((await reader.rangeFiles('acct', 'cal', 0, 86_400_000)).map((f) => f.content.split('\n')[2])).toEqual(['Events: 0']);
  });
});

describe('source search', () => {
  const input = searchInput;

  it('ranks name matches first, then by kind, then shorter texts; lists the top level and children without a query', () => {
    expect(searchSources(input, 'inv').map((m) => [m.kind, m.name])).toEqual([
      ['dir', 'invoices'],
      ['file', 'invoice.pdf'],
      ['email', 'Your invoice'],
      ['dir', '2024'],
      ['file', 'summary.txt'],
      ['event', 'Pay'],
    ]);
    expect(searchSources(input, 'inv', 2)).toHaveLength(2);
    expect(searchSources(input, '').map((m) => [m.kind, m.name])).toEqual([
      ['dir', 'docs'],
      ['dir', 'invoices'],
      ['file', 'top.md'],
      ['label', 'Inbox'],
      ['calendar', 'Work'],
    ]);
    const calendar = searchSources(input, '').at(-1)!;
    expect(calendar.ref).toEqual({ kind: 'calendar-range', account_id: 'acct', calendar_id: 'cal', from_ms: 1000, to_ms: 1000 + 30 * 86_400_000, name: 'Work (next 30d)' });
    expect(searchSources(input, '', 50, 'gmail-label://acct/INBOX').map((m) => m.ref)).toEqual([
      { kind: 'email', account_id: 'acct', thread_id: 't1', name: 'Your invoice' },
    ]);
    expect(searchSources(input, '', 50, 'gcal-cal://acct/cal').map((m) => m.path)).toEqual(['gcal://acct/cal/e']);
    expect(searchSources(input, 'ann@').map((m) => m.kind)).toEqual(['label', 'calendar', 'event']);
  });

  it('gives labels, calendars and events their second lines, and a chosen calendar the next 30 days from then', () => {
    const allDay = { ...input.calendars[0].calendars[0].upcoming[0], event_id: 'd', title: 'Holiday', start_ts: Date.UTC(2026, 2, 3), all_day: true, location: '' };
    const two = structuredClone(input);
    two.calendars[0].calendars[0].upcoming.push(allDay);
    const lines = Object.fromEntries(searchSources(two, 'a').map((m) => [m.name, m.rel_path]));
    expect(lines).toMatchObject({ Inbox: 'ann@example.com · 1 thread', Work: 'ann@example.com · 2 events', Holiday: 'March 3 (all-day) · ann@example.com' });
    expect(lines.Pay).toMatch(/^January 1, .+ · Invercargill · ann@example\.com$/);
    const calendar = searchSources(input, 'work')[0];
    expect(attachmentOf(calendar.kind, calendar.ref!, 50_000)).toMatchObject({ from_ms: 50_000, to_ms: 50_000 + 30 * 86_400_000, name: 'Work (next 30d)' });
    const event = searchSources(input, 'pay')[0];
    expect(attachmentOf(event.kind, event.ref!, 50_000)).toBe(event.ref);
  });
});
