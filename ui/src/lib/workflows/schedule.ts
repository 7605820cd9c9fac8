// When a workflow is due. Daily times are the owner's local time, so the day's moment is
// built from calendar fields: a day with a clock change still runs at the time written.

export type WorkflowSchedule = { kind: 'daily'; time: string } | { kind: 'interval'; minutes: number };

const MINUTE = 60_000;

/** "HH:MM" as hours 0–23 and minutes 0–59; a part that does not parse counts 0. */
export function timeOfDay(time: unknown): { hours: number; minutes: number } {
  const [h, m] = String(time ?? '').split(':');
  const part = (p: string | undefined, max: number) => {
    const n = Number.parseInt(p ?? '', 10);
    return Number.isFinite(n) ? Math.min(max, Math.max(0, n)) : 0;
  };
  return { hours: part(h, 23), minutes: part(m, 59) };
}

/** The next moment the workflow should run, in Unix milliseconds. */
export function dueAt(w: { schedule: WorkflowSchedule; last_run_at: number | null; created_at: number }): number {
  const s = w.schedule;
  if (s?.kind === 'interval') {
    const minutes = Number.isFinite(s.minutes) ? s.minutes : 1;
    return (w.last_run_at ?? 0) + Math.max(1, minutes) * MINUTE;
  }
  const ref = w.last_run_at ?? w.created_at;
  const { hours, minutes } = timeOfDay(s?.kind === 'daily' ? s.time : '');
  const day = new Date(ref);
  const at = new Date(day.getFullYear(), day.getMonth(), day.getDate(), hours, minutes).getTime();
  return at > ref ? at : new Date(day.getFullYear(), day.getMonth(), day.getDate() + 1, hours, minutes).getTime();
}
