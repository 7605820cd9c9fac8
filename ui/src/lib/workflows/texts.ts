// What the Workflows tab says of a workflow: its schedule, its last and next runs, its badge.

import { dueAt } from './schedule';
import type { Workflow } from './store.svelte';

const shortDate = (ms: number) => new Date(ms).toLocaleString(undefined, { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' });

export function scheduleText(w: Pick<Workflow, 'schedule'>): string {
  return w.schedule?.kind === 'interval' ? `Every ${Math.max(1, Number(w.schedule.minutes) || 1)} min` : `Daily at ${w.schedule?.time ?? '09:00'}`;
}

export function lastRunText(w: Pick<Workflow, 'last_run_at' | 'last_status'>): string {
  if (w.last_run_at === null || w.last_run_at === undefined) return 'Never run';
  if (w.last_status === 'error') return `Failed ${shortDate(w.last_run_at)}`;
  if (w.last_status === 'cancelled') return `Cancelled ${shortDate(w.last_run_at)}`;
  return `Last run ${shortDate(w.last_run_at)}`;
}

export function nextRunText(w: Workflow, now: number): string {
  if (!w.enabled) return 'Disabled';
  const at = dueAt(w);
  return at <= now ? 'Due — runs when idle' : `Next ${shortDate(at)}`;
}

/** The row's badge: the run in progress or waiting, else how the last run went wrong. */
export function badgeText(w: Workflow, running: string | null, queued: readonly string[]): string | null {
  if (running === w.id) return 'Running';
  // A disabled workflow leaves the queue when it reaches its head: it is not waiting to run.
  if (w.enabled && queued.includes(w.id)) return 'Queued';
  return w.last_status === 'error' || w.last_status === 'cancelled' ? w.last_status : null;
}

export const EFFORT_CHOICES: Array<{ value: string | null; label: string }> = [
  { value: null, label: 'Model default' },
  { value: 'none', label: 'Off — no reasoning' },
  { value: 'low', label: 'Low' },
  { value: 'medium', label: 'Medium' },
  { value: 'high', label: 'High' },
  { value: 'xhigh', label: 'Extra High' },
];

export const RUNNING_REFUSAL = "This workflow is running — changes can't be saved until it finishes.";
export const NO_CONNECTIONS = 'Add a provider first (Settings → Connections).';
export const NO_WORKSPACES = 'Create a workspace first.';
export const MINUTES_REFUSAL = 'Minutes must be a whole number, at least 1.';

/** Why the interval's minutes cannot be saved, or null. */
export function minutesProblem(minutes: unknown): string | null {
  return typeof minutes === 'number' && Number.isInteger(minutes) && minutes >= 1 ? null : MINUTES_REFUSAL;
}
