import { describe, expect, it } from 'vitest';
import type { Workflow } from './store.svelte';
import { badgeText, MINUTES_REFUSAL, minutesProblem } from './texts';

const workflow = (change: Partial<Workflow>): Workflow =>
  ({ id: 'w', enabled: true, last_status: null, schedule: { kind: 'interval', minutes: 5 }, ...change }) as Workflow;

describe('the Workflows tab', () => {
  it.each([
    ['running', workflow({}), 'w', ['w'], 'Running'],
    ['queued', workflow({}), null, ['w'], 'Queued'],
    ['disabled while queued', workflow({ enabled: false }), null, ['w'], null],
    ['disabled after a failed run', workflow({ enabled: false, last_status: 'error' }), null, ['w'], 'error'],
  ] as const)('the badge of a workflow %s', (_what, w, running, queued, want) => {
    expect(badgeText(w, running, queued)).toBe(want);
  });

  it.each([
    [1, null],
    [90, null],
    [0, MINUTES_REFUSAL],
    [-5, MINUTES_REFUSAL],
    [1.5, MINUTES_REFUSAL],
    [null, MINUTES_REFUSAL],
  ])('minutes %s are refused as %s', (minutes, want) => {
    expect(minutesProblem(minutes)).toBe(want);
  });
});
