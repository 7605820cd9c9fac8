// The numbers the top bar's badges show: mail-index and mail-reading progress, and sizes
// of memory.

export interface MailIndexStatus {
  enabled?: boolean;
  messages?: number;
  summarized?: number;
  pending?: number;
  target?: number;
  /** Present while the index's last save failed: the file is behind what it holds. */
  save_error?: string;
  [k: string]: unknown;
}

export interface DetectStatus {
  pending?: number;
  done?: number;
}

export interface Progress {
  title: string;
  caption: string;
  done: number;
  total: number;
  fraction: number;
  percent: number;
}

const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const grouped = (v: number) => v.toLocaleString();

function progress(title: string, caption: (done: string, total: string) => string, done: number, total: number): Progress {
  return {
    title,
    caption: caption(grouped(done), grouped(total)),
    done,
    total,
    fraction: Math.min(1, done / total),
    percent: Math.min(100, Math.round((done / total) * 1000) / 10),
  };
}

const indexActive = (s: MailIndexStatus | null, indexing: boolean) => !!s && s.enabled === true && (n(s.pending) > 0 || indexing);

/**
 * The baseline after a new index status: the count already summarised when this batch
 * began, kept while the batch runs and cleared once nothing is pending.
 */
export function nextBaseline(status: MailIndexStatus | null, indexing: boolean, baseline: number | null): number | null {
  if (!indexActive(status, indexing)) return null;
  return baseline ?? Math.max(0, n(status!.messages) - n(status!.pending));
}

export function mailWork(status: MailIndexStatus | null, indexing: boolean, baseline: number | null): Progress | null {
  if (!indexActive(status, indexing)) return null;
  const s = status!;
  const base = baseline ?? 0;
  const summarised = Math.max(0, n(s.messages) - n(s.pending));
  const done = Math.max(0, summarised - base);
  const total = Math.max(Math.max(n(s.target), n(s.messages)) - base, done, 1);
  return progress('Indexing mail', (d, t) => `${d} of ${t} summarised`, done, total);
}

export function detectWork(status: DetectStatus | null, detecting: boolean): Progress | null {
  if (!status || !(n(status.pending) > 0 || detecting)) return null;
  const done = n(status.done);
  const total = Math.max(n(status.pending) + done, 1);
  return progress('Reading mail', (d, t) => `${d} of ${t} emails checked`, done, total);
}

const MIB = 1_048_576;

/** A memory size: MB with one decimal below 100, whole MB from 100, GB with two decimals from 1024 MB. */
export function memorySize(bytes: number): string {
  const mb = Math.max(0, n(bytes)) / MIB;
  // Chosen by the figure as written, so 99.96 MB reads "100 MB" and 1023.6 MB "1.00 GB".
  const tenths = mb.toFixed(1);
  if (Number(tenths) < 100) return `${tenths} MB`;
  const whole = Math.round(mb);
  return whole < 1024 ? `${whole} MB` : `${(mb / 1024).toFixed(2)} GB`;
}
