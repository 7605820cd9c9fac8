import { describe, expect, it } from 'vitest';
import type { CalendarEvent } from '../mirrors/calendar';
import type { RecordingMeta, RecordingStatus } from './store.svelte';
import { badgeJobs, badgeLabel, clockText, listedInPicker, pickerAccounts, pickerRows, rowPhase, type PhaseState } from './views';

const rec = (id: string, status: RecordingStatus, extra: Partial<RecordingMeta> = {}): RecordingMeta => ({
  id,
  started_at_ms: Date.UTC(2026, 0, 10, 10, 0),
  duration_ms: 30 * 60_000,
  status,
  audio_path: `/r/${id}/audio.wav`,
  ...extra,
});
const idle: PhaseState = { activeId: null, stoppingId: null, elapsedMs: 0, writingSummary: false };

describe('rowPhase', () => {
  it.each([
    ['being stopped wins over its status', rec('a', { kind: 'recording' }), { ...idle, activeId: 'a', stoppingId: 'a' }, { kind: 'busy', text: 'Saving…' }],
    ['the active recording is live with its elapsed time', rec('a', { kind: 'recording' }), { ...idle, activeId: 'a', elapsedMs: 65_000 }, { kind: 'live', text: 'Recording · 1:05' }],
    ['recording but not active is being saved', rec('a', { kind: 'recording' }), { ...idle, activeId: 'b' }, { kind: 'busy', text: 'Saving…' }],
    ['transcribing with progress shows the rounded share', rec('a', { kind: 'transcribing', progress: 0.456 }), idle, { kind: 'progress', text: 'Transcribing 46%', fraction: 0.456 }],
    ['transcribing at 0 is preparing', rec('a', { kind: 'transcribing', progress: 0 }), idle, { kind: 'busy', text: 'Preparing transcription…' }],
    ['failed carries its error as tooltip', rec('a', { kind: 'failed', error: 'no audio' }), idle, { kind: 'failed', text: 'Failed', tooltip: 'no audio' }],
    ['done while a summary is written', rec('a', { kind: 'done' }), { ...idle, writingSummary: true }, { kind: 'busy', text: 'Writing summary…' }],
    ['done otherwise has no phase line', rec('a', { kind: 'done' }), idle, { kind: 'none', text: '' }],
  ])('%s', (_name, r, state, want) => {
    expect(rowPhase(r, state)).toEqual(want);
  });
});

describe('clockText', () => {
  it.each([
    [0, '0:00'],
    [59_000, '0:59'],
    [61_000, '1:01'],
    [59 * 60_000 + 59_999, '59:59'],
    [3_600_000, '1:00:00'],
    [3_661_000, '1:01:01'],
    [-5_000, '0:00'],
  ])('%i ms reads %s', (ms, text) => expect(clockText(ms)).toBe(text));
});

const start = Date.UTC(2026, 0, 10, 10, 0);
const at = (ms: number) => ({ date_time: new Date(ms).toISOString() });
const ev = (id: string, fromMin: number, toMin: number | null, extra: Partial<CalendarEvent> = {}): CalendarEvent => ({
  id,
  summary: id,
  start: at(start + fromMin * 60_000),
  end: toMin === null ? null : at(start + toMin * 60_000),
  ...extra,
});
const HOUR = 60;

describe('event picker', () => {
  const r = rec('r', { kind: 'done' });

  it('lists overlapping events first, then by the distance of their start', () => {
    const events = [
      ev('tomorrow', 20 * HOUR, 21 * HOUR),
      ev('just after', 40, 50),
      ev('long, started early', -3 * HOUR, 20),
      ev('just before', -20, -5),
      ev('during', 10, 20),
    ];
    expect(pickerRows(events, r, '').map((e) => e.id)).toEqual(['during', 'long, started early', 'just before', 'just after', 'tomorrow']);
  });

  it('searches summary and location without regard to case', () => {
    const events = [
      ev('Budget review', 0, 30),
      ev('Standup', 0, 15, { location: 'Room BUDGET-2' }),
      ev('Lunch', 60, 90, { location: 'Cafe' }),
      ev('x', 0, 10, { summary: null }),
    ];
    expect(pickerRows(events, r, '  budget ').map((e) => e.id)).toEqual(['Budget review', 'Standup']);
    expect(pickerRows(events, r, 'nothing')).toEqual([]);
  });

  it.each([
    ['ends 20 hours before the start', ev('e', -21 * HOUR, -20 * HOUR), true],
    ['ends 25 hours before the start', ev('e', -26 * HOUR, -25 * HOUR), false],
    ['starts 23 hours after the end', ev('e', 30 + 23 * HOUR, 30 + 24 * HOUR), true],
    ['starts 25 hours after the end', ev('e', 30 + 25 * HOUR, 30 + 26 * HOUR), false],
  ])('an event that %s is listed: %s', (_name, e, listed) => {
    expect(listedInPicker(e, r)).toBe(listed);
  });

  it('a recording shorter than a minute still spans one', () => {
    const short = rec('s', { kind: 'done' }, { duration_ms: 1_000 });
    const e = ev('e', 0.5, 2);
    expect(pickerRows([ev('f', -30, -20), e], short, '')[0].id).toBe('e');
  });
});

describe('pickerAccounts', () => {
  it('names this computer and each Google account by its address, else its id', () => {
    expect(pickerAccounts(['macos', 'g1', 'g2'], [{ id: 'g1', email: ' ann@x.test ' }, { id: 'g2', email: null }])).toEqual([
      { id: 'macos', name: 'This computer' },
      { id: 'g1', name: 'ann@x.test' },
      { id: 'g2', name: 'g2' },
    ]);
  });
});

describe('badge', () => {
  const list = [
    rec('saving', { kind: 'recording' }),
    rec('half', { kind: 'transcribing', progress: 0.5 }),
    rec('zero', { kind: 'transcribing', progress: 0 }),
    rec('stopping-late', { kind: 'transcribing', progress: 0.3 }),
    rec('summary', { kind: 'done' }),
    rec('idle', { kind: 'done' }),
    rec('failed', { kind: 'failed', error: 'x' }),
  ];
  const stoppingIds = new Set(['saving', 'stopping-late']);
  const jobs = list.flatMap((r) =>
    badgeJobs([r], stoppingIds.has(r.id) ? r.id : null, (id) => id === 'summary', (m) => `T ${m.id}`),
  );

  it('lists the recordings being stopped, transcribed or summarised with their captions', () => {
    expect(jobs).toEqual([
      { id: 'saving', title: 'T saving', fraction: null, caption: 'Saving…' },
      { id: 'half', title: 'T half', fraction: 0.5, caption: 'Transcribing' },
      { id: 'zero', title: 'T zero', fraction: null, caption: 'Preparing transcription…' },
      { id: 'stopping-late', title: 'T stopping-late', fraction: null, caption: 'Saving…' },
      { id: 'summary', title: 'T summary', fraction: null, caption: 'Writing summary…' },
    ]);
  });

  it.each([
    ['half', 'Transcribing 50%'],
    ['zero', 'T zero: Preparing transcription…'],
    ['saving', 'T saving: Saving…'],
    ['summary', 'T summary: Writing summary…'],
  ])('the label of %s reads %s', (id, label) => {
    expect(badgeLabel(jobs.find((j) => j.id === id)!)).toBe(label);
  });
});
