// The voice bar's level meter: jumps up to a louder level at once and falls back gently.

export const BAR_WEIGHTS = [0.55, 0.85, 1, 0.8, 0.5] as const;
const FALL = 0.15;
const MIN_BAR = 0.12;

/** The meter value one frame later, from the shown value and the level (root mean square) now. */
export function meterStep(shown: number, level: number): number {
  const target = Math.min(1, Math.sqrt(Math.max(0, level)) * 2.2);
  return target >= shown ? target : shown + (target - shown) * FALL;
}

/** Each bar's height as a fraction of the meter's. */
export function barHeights(value: number): number[] {
  return BAR_WEIGHTS.map((w) => Math.max(MIN_BAR, value * w));
}
