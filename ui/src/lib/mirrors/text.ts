// Calendar events as the text a chat message carries when the owner attaches them.

import { makeFile, type AttachedFile } from '../chat/attachments';
import { instantOf, type CalendarEvent, type EventTime } from './calendar';

const WEEKDAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];
const two = (n: number) => String(n).padStart(2, '0');

/** An instant in this machine's local time with its offset: 2026-03-03T09:00:00+01:00. */
export function localIso(ms: number): string {
  const d = new Date(ms);
  const off = -d.getTimezoneOffset();
  const a = Math.abs(off);
  return (
    `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}` +
    `${off < 0 ? '-' : '+'}${two(Math.floor(a / 60))}:${two(a % 60)}`
  );
}

const timed = (t: EventTime | null | undefined) => (t?.date_time ? instantOf(t) : null);

function when(e: CalendarEvent): string {
  if (e.start?.date && !e.start.date_time) {
    const s = e.start.date;
    const end = e.end?.date ?? s;
    return end === s ? `${s} (all-day)` : `${s} – ${end} (all-day)`;
  }
  if (!e.start?.date_time && e.all_day) return `? (all-day)`;
  const start = timed(e.start);
  const end = timed(e.end);
  const zone = e.start?.time_zone || e.end?.time_zone;
  const weekday = start === null ? '' : `${WEEKDAYS[new Date(start).getDay()]}, `;
  return (
    `${start === null ? '?' : localIso(start)} → ${end === null ? '?' : localIso(end)} ` +
    `(${weekday}local time${zone ? `; scheduled in ${zone}` : ''})`
  );
}

export function eventText(e: CalendarEvent): string {
  const lines = [`Title: ${(e.summary ?? '').trim() || '(no title)'}`, `When: ${when(e)}`];
  if (e.location) lines.push(`Where: ${e.location}`);
  const organizer = e.organizer?.display_name || e.organizer?.email;
  if (organizer) lines.push(`Organizer: ${organizer}`);
  const attendees = Array.isArray(e.attendees) ? e.attendees : [];
  if (attendees.length > 0) {
    lines.push('Attendees:');
    for (const a of attendees) {
      let line = `- ${a.display_name || a.email || '(unknown)'}`;
      if (a.organizer) line += ' (organizer)';
      else if (a.optional) line += ' (optional)';
      if (a.response_status) line += ` [${a.response_status}]`;
      lines.push(line);
    }
  }
  if (e.recurring_event_id) lines.push(`Recurring: instance of ${e.recurring_event_id}`);
  else if (Array.isArray(e.recurrence) && e.recurrence.length > 0) lines.push(`Recurrence: ${e.recurrence.join('; ')}`);
  if (e.hangout_link) lines.push(`Meet: ${e.hangout_link}`);
  if (e.html_link) lines.push(`Link: ${e.html_link}`);
  const description = (e.description ?? '').trim();
  if (description) lines.push('', 'Description:', description);
  return lines.join('\n');
}

/** Whitespace collapsed and cut to `max` UTF-16 units, never between the halves of a pair. */
export function shortTitle(title: string, max = 80): string {
  const flat = title.replace(/\s+/g, ' ').trim();
  if (flat.length <= max) return flat;
  let end = max;
  const last = flat.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return flat.slice(0, end);
}

export function eventFile(accountId: string, calendarId: string, e: CalendarEvent): AttachedFile {
  const title = shortTitle((e.summary ?? '').trim() || e.id);
  return makeFile(`gcal://${accountId}/${calendarId}/${e.id}`, `${accountId}/${calendarId}/${title}`, eventText(e));
}

const iso = (ms: number) => new Date(ms).toISOString();

export function rangeText(accountId: string, calendarId: string, fromMs: number, toMs: number, events: CalendarEvent[]): string {
  const sorted = [...events].sort((a, b) => (instantOf(a.start) ?? 0) - (instantOf(b.start) ?? 0));
  const head = `Calendar: ${accountId} / ${calendarId}\nRange: ${iso(fromMs)} → ${iso(toMs)}\nEvents: ${sorted.length}`;
  return `${head}\n\n${sorted.length === 0 ? '(no events)' : sorted.map(eventText).join('\n\n---\n\n')}`;
}

export function rangeFile(accountId: string, calendarId: string, fromMs: number, toMs: number, events: CalendarEvent[]): AttachedFile {
  return makeFile(
    `gcal-range://${accountId}/${calendarId}/${Math.trunc(fromMs)}-${Math.trunc(toMs)}`,
    `${accountId}/${calendarId}/range/${iso(fromMs)}–${iso(toMs)}`,
    rangeText(accountId, calendarId, fromMs, toMs, events),
  );
}
