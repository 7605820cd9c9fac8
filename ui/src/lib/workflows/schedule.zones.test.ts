import { afterEach, describe, expect, it } from 'vitest';
import { dueAt, timeOfDay } from './schedule';

describe('when a workflow is due', () => {
  const saved = process.env.TZ;
  afterEach(() => {
    process.env.TZ = saved;
  });
  const local = (y: number, mo: number, d: number, h: number, mi = 0) => new Date(y, mo - 1, d, h, mi).getTime();
  const daily = (time: string, created_at: number, last_run_at: number | null = null) => ({ schedule: { kind: 'daily' as const, time }, created_at, last_run_at });

  it.each(['Europe/Berlin', 'America/New_York', 'Asia/Kolkata'])('daily at 09:00 in %s', (zone) => {
    process.env.TZ = zone;
    expect(dueAt(daily('09:00', local(2026, 6, 10, 10)))).toBe(local(2026, 6, 11, 9));
    expect(dueAt(daily('09:00', local(2026, 6, 10, 8)))).toBe(local(2026, 6, 10, 9));
    // A run counts from its end: the next one is the following morning.
    expect(dueAt(daily('09:00', local(2026, 6, 1, 8), local(2026, 6, 10, 9, 2)))).toBe(local(2026, 6, 11, 9));
    // Exactly at the time is not after it.
    expect(dueAt(daily('09:00', local(2026, 6, 10, 9)))).toBe(local(2026, 6, 11, 9));
  });

  it('keeps the written time across a clock change', () => {
    process.env.TZ = 'America/New_York';
    // Clocks went forward on March 8, 2026: the day has 23 hours.
    expect(new Date(dueAt(daily('09:30', local(2026, 3, 7, 12)))).getHours()).toBe(9);
    expect(dueAt(daily('09:30', local(2026, 3, 7, 12)))).toBe(local(2026, 3, 8, 9, 30));
  });

  it.each([
    ['09:00', 9, 0],
    ['7:5', 7, 5],
    ['25:99', 23, 59],
    ['-3:-1', 0, 0],
    ['nine:30', 0, 30],
    ['', 0, 0],
  ])('time %j reads as %i:%i', (time, hours, minutes) => expect(timeOfDay(time)).toEqual({ hours, minutes }));

  it.each([
    ['never run: at once', 30, null, 30 * 60_000],
    ['after a run', 30, 1_000_000, 1_000_000 + 30 * 60_000],
    ['0 minutes: every minute', 0, 1_000_000, 1_000_000 + 60_000],
    ['no number: every minute', Number.NaN, 1_000_000, 1_000_000 + 60_000],
  ])('interval %s', (_n, minutes, last_run_at, want) => {
    expect(dueAt({ schedule: { kind: 'interval', minutes }, created_at: 5, last_run_at })).toBe(want);
  });
});
