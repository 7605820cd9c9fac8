// What the recordings views show, as plain functions of the store's state: the phase line of
// a list row, the time texts, the progress badge's jobs and the event picker's window,
// search and order.
import { LOCAL_ACCOUNT, LOCAL_ACCOUNT_NAME, inWindow, instantOf, type CalendarEvent, type CalendarMirrors } from '../mirrors/calendar';
import type { EventLink, RecordingMeta } from './store.svelte';

export const STT_NEEDED = 'Pick a speech-to-text model in Settings → Speech-to-Text first.';

export type PhaseKind = 'none' | 'live' | 'busy' | 'progress' | 'failed';

export interface RowPhase {
  kind: PhaseKind;
  text: string;
  /** The transcription's share done, for the bar. */
  fraction?: number;
  /** The error of a failed recording, for its tooltip. */
  tooltip?: string;
}

export interface PhaseState {
  activeId: string | null;
  stoppingId: string | null;
  /** Milliseconds the active recording has run. */
  elapsedMs: number;
  writingSummary: boolean;
}

/** "m:ss", or "h:mm:ss" from one hour on; negative or broken spans read as 0:00. */
export function clockText(ms: number): string {
  const total = Number.isFinite(ms) && ms > 0 ? Math.floor(ms / 1000) : 0;
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

/** Elapsed time of the active recording: from when this window learned of it, else its start. */
export function elapsedMs(r: RecordingMeta, startedAt: number | null, now: number): number {
  return now - (startedAt ?? r.started_at_ms);
}

export function rowPhase(r: RecordingMeta, s: PhaseState): RowPhase {
  if (r.id === s.stoppingId) return { kind: 'busy', text: 'Saving…' };
  switch (r.status.kind) {
    case 'recording':
      return r.id === s.activeId
        ? { kind: 'live', text: `Recording · ${clockText(s.elapsedMs)}` }
        : { kind: 'busy', text: 'Saving…' };
    case 'transcribing':
      return r.status.progress > 0
        ? { kind: 'progress', text: `Transcribing ${Math.round(r.status.progress * 100)}%`, fraction: r.status.progress }
        : { kind: 'busy', text: 'Preparing transcription…' };
    case 'failed':
      return { kind: 'failed', text: 'Failed', tooltip: r.status.error };
    case 'done':
      return s.writingSummary ? { kind: 'busy', text: 'Writing summary…' } : { kind: 'none', text: '' };
  }
}

export interface BadgeJob {
  id: string;
  title: string;
  fraction: number | null;
  caption: string;
}

/** The recordings being stopped, transcribed or summarised, in list order. */
export function badgeJobs(
  recordings: RecordingMeta[],
  stoppingId: string | null,
  writing: (id: string) => boolean,
  title: (r: RecordingMeta) => string,
): BadgeJob[] {
  const jobs: BadgeJob[] = [];
  for (const r of recordings) {
    const stopping = r.id === stoppingId;
    const transcribing = r.status.kind === 'transcribing';
    const summarising = r.status.kind === 'done' && writing(r.id);
    if (!stopping && !transcribing && !summarising) continue;
    const progress = r.status.kind === 'transcribing' ? r.status.progress : 0;
    const fraction = transcribing && !stopping && progress > 0 ? progress : null;
    const caption =
      fraction !== null
        ? 'Transcribing'
        : transcribing && !stopping
          ? 'Preparing transcription…'
          : summarising && !stopping
            ? 'Writing summary…'
            : 'Saving…';
    jobs.push({ id: r.id, title: title(r), fraction, caption });
  }
  return jobs;
}

/** The badge's label for its first job. */
export function badgeLabel(job: BadgeJob): string {
  return job.fraction !== null ? `Transcribing ${Math.round(job.fraction * 100)}%` : `${job.title}: ${job.caption}`;
}

const DAY_MS = 24 * 3600 * 1000;

type Span = Pick<RecordingMeta, 'started_at_ms' | 'duration_ms'>;

/** The recording's span; a recording shorter than a minute counts as one minute long. */
export function recordingSpan(r: Span): { start: number; end: number } {
  return { start: r.started_at_ms, end: r.started_at_ms + Math.max(r.duration_ms || 0, 60_000) };
}

/** The span the picker lists: a day before the recording's start to a day after its end. */
export function pickerWindow(r: Span): { from: number; to: number } {
  const { start, end } = recordingSpan(r);
  return { from: start - DAY_MS, to: end + DAY_MS };
}

/** Whether the picker lists the event: it starts before the window closes and ends after it opens. */
export function listedInPicker(e: CalendarEvent, r: Span): boolean {
  const { from, to } = pickerWindow(r);
  return inWindow(e, from, to);
}

export function overlapsRecording(e: CalendarEvent, r: Span): boolean {
  const start = instantOf(e.start);
  if (start === null) return false;
  const end = instantOf(e.end) ?? start;
  const span = recordingSpan(r);
  return start < span.end && end > span.start;
}

/** The events to show: those matching the search, overlapping ones first, then by the distance of their start. */
export function pickerRows<E extends CalendarEvent>(events: E[], r: Span, query: string): E[] {
  const q = query.trim().toLowerCase();
  const match = (e: E) => !q || (e.summary ?? '').toLowerCase().includes(q) || (e.location ?? '').toLowerCase().includes(q);
  return events
    .filter(match)
    .map((e) => ({ e, over: overlapsRecording(e, r), distance: Math.abs((instantOf(e.start) ?? 0) - r.started_at_ms) }))
    .sort((a, b) => Number(b.over) - Number(a.over) || a.distance - b.distance)
    .map((x) => x.e);
}

const MEETING_URL = /https:\/\/[^\s<>"]+/;
const ENTITIES: Record<string, string> = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: ' ' };

/** Notes often arrive as HTML: their addresses carry `&amp;` and friends. */
function decodeEntities(text: string): string {
  return text.replace(/&(#x[0-9a-f]+|#[0-9]+|[a-z]+);/gi, (whole, name: string) => {
    if (name[0] !== '#') return ENTITIES[name.toLowerCase()] ?? whole;
    const code = name[1] === 'x' || name[1] === 'X' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
    return code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : whole;
  });
}

/** The address as a link may carry it, or null when it is not a web address (a `javascript:` one, say). */
function webAddress(text: string): string | null {
  try {
    const url = new URL(text);
    return url.protocol === 'https:' || url.protocol === 'http:' ? url.href : null;
  } catch {
    return null;
  }
}

/** The first web address in free text, without the sentence's punctuation that follows it. */
function addressIn(text: string): string | null {
  const found = MEETING_URL.exec(decodeEntities(text));
  if (!found) return null;
  let address = found[0];
  for (;;) {
    const last = address.at(-1);
    if (last && '.,;:!?'.includes(last)) address = address.slice(0, -1);
    else if (last === ')' && !address.includes('(')) address = address.slice(0, -1);
    else break;
  }
  return webAddress(address);
}

/** The link that joins the event's call: its Meet link, else the first web address of its location or notes. */
export function videoLinkOf(e: CalendarEvent): string | null {
  if (typeof e.hangout_link === 'string') {
    const link = webAddress(e.hangout_link.trim());
    if (link) return link;
  }
  for (const text of [e.location, e.description]) {
    const found = typeof text === 'string' ? addressIn(text) : null;
    if (found) return found;
  }
  return null;
}

/** The event a recording links to, by account and event id, or null when it is gone. */
export async function findLinkedEvent(calendars: CalendarMirrors, link: EventLink): Promise<CalendarEvent | null> {
  if (link.account_id === LOCAL_ACCOUNT) return calendars.local.event(link.event_id);
  return (await calendars.google.allEvents(link.account_id)).find((e) => e.id === link.event_id) ?? null;
}

/** The calendar accounts the picker lists from: this computer's when it has calendars, then the Google accounts. */
export async function pickerAccounts(
  calendars: CalendarMirrors,
  google: () => Promise<Array<{ id: string; email?: string | null }>>,
): Promise<Array<{ id: string; name: string }>> {
  const [local, accounts] = await Promise.all([calendars.local.calendars().catch(() => []), google().catch(() => [])]);
  return [
    ...(local.length > 0 ? [{ id: LOCAL_ACCOUNT, name: LOCAL_ACCOUNT_NAME }] : []),
    ...accounts.map((a) => ({ id: a.id, name: (a.email ?? '').trim() || a.id })),
  ];
}
