// The picker's arrow keys over the rows of a catalogue tab: rows are named by a key, since a
// row that starts downloading leaves the choosable ones and an index would then shift.

/** The key of the next choosable row from `current` (or from just outside the list), or `current`. */
export function stepHighlight<T>(
  rows: T[],
  current: string | null,
  step: 1 | -1,
  keyOf: (r: T) => string,
  choosable: (r: T) => boolean,
): string | null {
  const n = rows.length;
  const at = rows.findIndex((r) => keyOf(r) === current);
  const from = at >= 0 ? at : step > 0 ? -1 : n;
  for (let i = 1; i <= n; i++) {
    const r = rows[(((from + step * i) % n) + n) % n];
    if (choosable(r)) return keyOf(r);
  }
  return current;
}
