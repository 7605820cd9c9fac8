// The assistant's scheduled jobs as the Reminders & routines tab shows and makes them.

import type { Json } from './client';

export type ScheduleKind = 'at' | 'daily' | 'every' | 'cron';

export const KINDS: ReadonlyArray<{ kind: ScheduleKind; label: string; value: string; placeholder: string }> = [
  { kind: 'at', label: 'Once at', value: '', placeholder: '' },
  { kind: 'daily', label: 'Daily at', value: '09:00', placeholder: '09:00' },
  { kind: 'every', label: 'Every', value: '1h', placeholder: '30m, 2h, 1d' },
  { kind: 'cron', label: 'Cron', value: '0 9 * * 1', placeholder: '0 9 * * 1' },
];

/** `at` as a date-time field holds it in this computer's zone, to the minute. */
export function localMinute(at: Date): string {
  const p = (n: number, w = 2) => String(n).padStart(w, '0');
  return `${p(at.getFullYear(), 4)}-${p(at.getMonth() + 1)}-${p(at.getDate())}T${p(at.getHours())}:${p(at.getMinutes())}`;
}

/**
 * What a kind's field starts with. A reminder's date and time start at the next minute
 * (an empty field's arrow keys would start at year 1).
 */
export function kindDefault(kind: ScheduleKind, now = new Date()): string {
  if (kind === 'at') return localMinute(new Date(Math.floor(now.getTime() / 60_000) * 60_000 + 60_000));
  return KINDS.find((k) => k.kind === kind)!.value;
}

export const TEMPLATES: ReadonlyArray<{ name: string; description: string; kind: ScheduleKind; value: string; prompt: string }> = [
  {
    name: 'Morning briefing',
    description: 'Your day, urgent email, and open commitments.',
    kind: 'daily',
    value: '08:00',
    prompt:
      'Prepare a short morning briefing using my shared calendar, email, and saved notes. Highlight today’s meetings, scheduling conflicts, urgent messages, and commitments due today. Link to sources where available and suggest the three most useful next actions. Say which sources you could not access; do not invent missing details or send messages.',
  },
  {
    name: 'Meeting prep',
    description: 'A short brief before an upcoming meeting.',
    kind: 'every',
    value: '30m',
    prompt:
      'Check my shared calendar for meetings starting in the next 45 minutes. For each meeting not already covered in recent daily notes, use related email and saved notes to summarize the agenda, open questions, and useful preparation. Include the start time and timezone. Record which meetings you covered in daily memory. If there is nothing new to prepare, reply exactly NO_REPLY. If calendar access is unavailable, report that once and remember it rather than repeating the notice.',
  },
  {
    name: 'Follow-up review',
    description: 'Find promises and unanswered requests.',
    kind: 'daily',
    value: '16:00',
    prompt:
      'Review recent shared email and saved notes for explicit commitments due soon and requests I still need to answer. Check the latest thread before calling anything unanswered. Give a short list with sources and suggested reply drafts; do not send them. Avoid repeating unchanged items already reported in daily notes, and save newly reported items there. If nothing needs attention, reply exactly NO_REPLY. State any missing access without inventing results.',
  },
  {
    name: 'Weekly review',
    description: 'Close loose ends and prepare for next week.',
    kind: 'cron',
    value: '0 16 * * 5',
    prompt:
      'Review this week’s saved notes and shared calendar. Summarize accomplishments, unresolved commitments, and next week’s important dates. Suggest a short prioritized plan and link to sources where available. Distinguish explicit commitments from your suggestions. Say which sources were unavailable; do not invent activity or make changes.',
  },
];

export const PAST_REMINDER = 'Choose a future date and time for your reminder.';

const schedule = (j: Json) => (j.schedule ?? {}) as { kind?: string; at?: string };
export const isOnce = (j: Json) => schedule(j).kind === 'once';
/** A one-off job that has had its attempt. */
export const hasRun = (j: Json) => isOnce(j) && !!j.last_run;

export function jobTags(j: Json): string[] {
  const tags: string[] = [];
  if (hasRun(j)) tags.push(j.last_status === 'ok' && !j.last_error ? 'completed' : 'finished — check result');
  else if (j.enabled === false) tags.push('paused');
  if (j.created_by === 'assistant') tags.push('by the assistant');
  return tags;
}

export const timeZone = () => Intl.DateTimeFormat().resolvedOptions().timeZone;
/** A short date and time, or null when `at` is none. */
export const shortTime = (at: unknown): string | null => {
  const d = typeof at === 'string' || typeof at === 'number' ? new Date(at) : null;
  return d && !Number.isNaN(d.getTime()) ? d.toLocaleString(undefined, { dateStyle: 'short', timeStyle: 'short' }) : null;
};

/** "{schedule} · next {next} · last {last}", and " ({status})" when the last run has one. */
export function jobLine(j: Json, zone = timeZone()): string {
  const when = isOnce(j) ? `Once at ${shortTime(schedule(j).at) ?? '—'} (${zone})` : String(j.schedule_text ?? '');
  const next = j.enabled === false ? '—' : (shortTime(j.next_run) ?? '—');
  const last = shortTime(j.last_run) ?? '—';
  const status = typeof j.last_status === 'string' && j.last_status ? ` (${j.last_status})` : '';
  return `${when} · next ${next} · last ${last}${status}`;
}

export interface JobForm {
  name: string;
  text: string;
  kind: ScheduleKind;
  value: string;
  ownSession: boolean;
}

/** The job to create from the form, or the reason it cannot be. */
export function newJob(f: JobForm, now = new Date()): { job: Json } | { refused: string } {
  const value = f.value.trim();
  let scheduled: string = value;
  if (f.kind === 'at') {
    const at = new Date(value);
    if (Number.isNaN(at.getTime()) || at.getTime() <= now.getTime()) return { refused: PAST_REMINDER };
    scheduled = at.toISOString();
  }
  return {
    job: {
      name: f.name.trim(),
      prompt: f.text.trim(),
      schedule: { [f.kind]: scheduled },
      session: f.ownSession ? 'isolated' : 'main',
    },
  };
}
