// What the recordings views show, as plain functions of the store's state: the phase line of
// a list row, the time texts, the progress badge's jobs and the event picker's window,
// search, order and account names.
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

/** The event a recording links to, by account and event id, or null when it is gone. */
export async function findLinkedEvent(calendars: CalendarMirrors, link: EventLink): Promise<CalendarEvent | null> {
  if (link.account_id === LOCAL_ACCOUNT) return calendars.local.event(link.event_id);
  return (await calendars.google.allEvents(link.account_id)).find((e) => e.id === link.event_id) ?? null;
}

/** The calendar accounts in use, named: this computer's calendars, then each Google account's address. */
export function pickerAccounts(ids: string[], google: Array<{ id: string; email?: string | null }>): Array<{ id: string; name: string }> {
  return ids.map((id) =>
    id === LOCAL_ACCOUNT ? { id, name: LOCAL_ACCOUNT_NAME } : { id, name: (google.find((a) => a.id === id)?.email ?? '').trim() || id },
  );
}
