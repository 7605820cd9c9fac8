import { describe, expect, it } from 'vitest';
import { barHeights, meterStep } from './meter';

describe('the voice bar meter', () => {
  it.each([
    { shown: 0, level: 0.04, next: 0.44 },
    { shown: 0, level: 0.5, next: 1 },
    { shown: 0.44, level: 0, next: 0.374 },
    { shown: 1, level: 0.01, next: 0.883 },
  ])('from $shown at level $level shows $next', ({ shown, level, next }) => {
    expect(meterStep(shown, level)).toBeCloseTo(next, 6);
  });

  it('weights the five bars and keeps each visible', () => {
    expect(barHeights(1)).toEqual([0.55, 0.85, 1, 0.8, 0.5]);
    expect(barHeights(0)).toEqual([0.12, 0.12, 0.12, 0.12, 0.12]);
    expect(barHeights(0.2).map((h) => +h.toFixed(3))).toEqual([0.12, 0.17, 0.2, 0.16, 0.12]);
  });
});
