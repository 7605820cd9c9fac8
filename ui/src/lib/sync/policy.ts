// The sync client's rules that need no hub: how long to wait after failures, which failures
// mean the hub is offline, how pushed items fill batches, and the idle line's refusals.

export const MAX_BACKOFF_MS = 300_000;
export const MIN_BATCH_CHARS = 65_536;

/** The wait before the next cycle after `failures` failures in a row. */
export function backoffMs(failures: number): number {
  return Math.min(1000 * 2 ** failures, MAX_BACKOFF_MS);
}

const OFFLINE = /network|fetch|connect|refused|time(d)? ?out|HTTP 5\d\d/i;

/** Whether a failed cycle means the hub cannot be reached (rather than that it answered wrongly). */
export function isOffline(message: string, stateRequestFailed: boolean): boolean {
  return stateRequestFailed || OFFLINE.test(message);
}

/** The characters of item JSON a push batch may hold. */
export function batchBudget(maxPushBytes: number | null | undefined): number {
  const max = typeof maxPushBytes === 'number' && Number.isFinite(maxPushBytes) ? maxPushBytes : 0;
  return Math.max(MIN_BATCH_CHARS, Math.floor(0.8 * max));
}

/**
 * Splits items into batches of at most `budget` characters of their JSON; an item that would
 * pass the budget closes the batch before it, and one larger than the budget goes alone.
 */
export function intoBatches<T>(items: T[], budget: number, size: (item: T) => number = (i) => JSON.stringify(i).length): T[][] {
  const out: T[][] = [];
  let current: T[] = [];
  let used = 0;
  for (const item of items) {
    const n = size(item);
    if (current.length > 0 && used + n > budget) {
      out.push(current);
      current = [];
      used = 0;
    }
    current.push(item);
    used += n;
  }
  if (current.length > 0) out.push(current);
  return out;
}

export interface PushResult {
  kind: string;
  id: string;
  status: string;
  reason?: string;
}

/** The results the hub refused: pushing them again cannot succeed, but the owner is told. */
export function refusedOf(results: PushResult[]): PushResult[] {
  return results.filter((r) => r.status === 'rejected' || r.status === 'conflict');
}

/** The log line of a refused item (its texts come from the hub, so control characters are escaped). */
export function refusedLine(r: PushResult): string {
  const clean = (s: string) => s.replace(/[\u0000-\u001f\u007f]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
  return `[sync] ${clean(r.kind)} ${clean(r.id)}: ${clean(r.status)} (${clean(r.reason ?? '')})`;
}

/** What the idle line adds while the last push had refusals. */
export function refusedNote(count: number): string {
  return count > 0 ? ` ${count} change(s) were refused by the hub.` : '';
}
