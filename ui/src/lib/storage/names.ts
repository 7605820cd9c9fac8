// Ids, times and file names of the stored records.

function cryptoSource(): Crypto | undefined {
  const c = (globalThis as { crypto?: Crypto }).crypto;
  return c && typeof c.getRandomValues === 'function' ? c : undefined;
}

export function nowMs(): number {
  return Date.now();
}

/** A new record id: a version-4 UUID, or a base-36 random string and clock without a crypto source. */
export function newId(): string {
  const c = cryptoSource();
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  if (c) {
    const b = c.getRandomValues(new Uint8Array(16));
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
    return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
  }
  return Math.random().toString(36).slice(2) + Date.now().toString(36);
}

/** `count` random base-36 characters. */
export function randomBase36(count: number): string {
  const c = cryptoSource();
  let out = '';
  while (out.length < count) {
    if (c) for (const x of c.getRandomValues(new Uint8Array(count))) out += (x % 36).toString(36);
    else out += Math.random().toString(36).slice(2);
  }
  return out.slice(0, count);
}

/** Six base-36 characters for names that only need to differ from their neighbours. */
export function shortId(): string {
  const c = cryptoSource();
  if (!c) return (Math.random().toString(36).slice(2) + Date.now().toString(36)).slice(0, 6);
  const bytes = c.getRandomValues(new Uint8Array(4));
  return [...bytes]
    .map((x) => x.toString(36).padStart(2, '0'))
    .join('')
    .slice(0, 6);
}

const RESERVED = new Set(['CON', 'PRN', 'AUX', 'NUL', ...[1, 2, 3, 4, 5, 6, 7, 8, 9].flatMap((n) => [`COM${n}`, `LPT${n}`])]);

/** A name that is safe as a file or folder name on every common file system; may be empty. */
export function toSlug(text: string | null | undefined): string {
  let s = (text ?? '').toLowerCase();
  s = s.replace(/[\\/:*?"<>|\u0000-\u001f\u007f]/g, '-');
  s = s.replace(/\s+/g, '-').replace(/-+/g, '-');
  s = s.replace(/^[.-]+|[.-]+$/g, '');
  // Cut by code point so a surrogate pair is never split.
  const chars = Array.from(s);
  if (chars.length > 80) s = chars.slice(0, 80).join('').replace(/[.-]+$/, '');
  if (RESERVED.has(s.toUpperCase())) s = `_${s}`;
  return s;
}

/** `wanted`, or `wanted (n)` with the first n from 2 up that is not taken (exact comparison). */
export function uniqueName(wanted: string, taken: ReadonlySet<string>): string {
  if (!taken.has(wanted)) return wanted;
  for (let n = 2; ; n++) {
    const name = `${wanted} (${n})`;
    if (!taken.has(name)) return name;
  }
}

/** A copy through a JSON round trip; `undefined` stays `undefined`. */
export function deepCopy<T>(value: T): T {
  return value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T);
}
