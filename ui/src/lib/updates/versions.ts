// Versions and release notes of application updates: the order of two versions, the
// notes to show for an offered update, and how its dates read.

const VERSION = /^(\d+)\.(\d+)\.(\d+)(?:-([\dA-Za-z.-]+))?(?:\+[\dA-Za-z.-]+)?$/;
const NUMERIC = /^\d+$/;
const DAY = /^(\d{4})-(\d{2})-(\d{2})$/;

/** A number whose sign orders `a` against `b`, or null when either is not a version. */
export function compare(a: string, b: string): number | null {
  const ma = VERSION.exec(a);
  const mb = VERSION.exec(b);
  if (!ma || !mb) return null;
  for (let i = 1; i <= 3; i++) {
    const d = Number(ma[i]) - Number(mb[i]);
    if (d !== 0) return d;
  }
  const pa = ma[4] ? ma[4].split('.') : [];
  const pb = mb[4] ? mb[4].split('.') : [];
  // A version without a pre-release ranks above the same version with one.
  if (pa.length === 0 || pb.length === 0) return pb.length - pa.length;
  for (let i = 0; i < Math.min(pa.length, pb.length); i++) {
    const x = pa[i];
    const y = pb[i];
    if (x === y) continue;
    const nx = NUMERIC.test(x);
    const ny = NUMERIC.test(y);
    if (nx && ny) return Number(x) - Number(y);
    if (nx !== ny) return nx ? -1 : 1;
    return x < y ? -1 : 1;
  }
  return pa.length - pb.length;
}

export interface ReleaseNote {
  version: string;
  /** `YYYY-MM-DD`, or null. */
  date: string | null;
  notes: string;
}

const isText = (v: unknown): v is string => typeof v === 'string';

/**
 * The notes of every release newer than the running one up to the offered one, newest
 * first, from the manifest's `releases`; else the manifest's own notes for the offered
 * version; else nothing.
 */
export function buildWhatsNew(
  manifest: unknown,
  notes: string | null | undefined,
  offered: string,
  current: string,
  date: string | null | undefined,
): ReleaseNote[] {
  const releases = (manifest as { releases?: unknown } | null)?.releases;
  const list: unknown[] = Array.isArray(releases) ? releases : [];
  const taken = new Set<string>();
  const kept: ReleaseNote[] = [];
  for (const entry of list) {
    if (!entry || typeof entry !== 'object' || Array.isArray(entry)) continue;
    const { version, notes: text, date: day } = entry as Record<string, unknown>;
    if (!isText(version) || !isText(text) || !text.trim()) continue;
    if (taken.has(version)) continue;
    taken.add(version);
    const c = compare(version, offered);
    if (c === null || c > 0) continue;
    const l = compare(version, current);
    if (l === null ? c !== 0 : !(l > 0)) continue;
    kept.push({ version, date: isText(day) && DAY.test(day) ? day : null, notes: text.trim() });
  }
  kept.sort((x, y) => compare(y.version, x.version) ?? 0);
  if (kept.length > 0) return kept;
  if (notes && notes.trim()) return [{ version: offered, date: date ? date.slice(0, 10) : null, notes: notes.trim() }];
  return [];
}

/** A `YYYY-MM-DD` day in local time, or any other date-time text; null when unreadable. */
export function parseUpdateDate(text: string | null | undefined): Date | null {
  if (!text) return null;
  const day = DAY.exec(text);
  const d = day ? new Date(Number(day[1]), Number(day[2]) - 1, Number(day[3])) : new Date(text);
  return Number.isNaN(d.getTime()) ? null : d;
}

/** The date in the system's locale ("1 Jun 2026"), or null when it cannot be shown. */
export function formatUpdateDate(text: string | null | undefined, locale?: string): string | null {
  const d = parseUpdateDate(text);
  return d ? d.toLocaleDateString(locale, { day: 'numeric', month: 'short', year: 'numeric' }) : null;
}
