import { describe, expect, it } from 'vitest';
import { decisionCurrentText, percentages, probeLine, type DecisionProbe } from './decision';

const probe = (over: Partial<DecisionProbe>): DecisionProbe => ({
  model: 'tiny',
  dedicated: true,
  question: 'Does this email ask the recipient to do something by a date?',
  options: ['Yes', 'No'],
  probs: [0.85, 0.15],
  mass: 0.97,
  millis: 42,
  ...over,
});

describe('the line after a decision test', () => {
  it('names the assistant’s model standing in and warns when few of the first word’s guesses were letters', () => {
    expect(probeLine(probe({ dedicated: false, mass: 0.85 }))).toBe(
      'tiny (the assistant’s model) answered “Does this email ask the recipient to do something by a date?” — Yes 85%, No 15% in 42 ms. ' +
        'Only 85% of its first word was an option letter, so it may not follow the format well.',
    );
  });

  it.each([
    // Just under the limit must not read as 90%.
    [0.895, 89],
    [0.57, 57],
    [0.29, 29],
  ])('a share of %s reads as %s percent', (mass, shown) => {
    expect(probeLine(probe({ mass }))).toContain(` Only ${shown}% of its first word`);
  });

  it('gives a dedicated model no note and no warning at or above nine tenths', () => {
    const line = probeLine(probe({ mass: 0.9 }));
    expect(line).toBe('tiny answered “Does this email ask the recipient to do something by a date?” — Yes 85%, No 15% in 42 ms.');
  });

  it.each([
    // Halves would each round up to 101.
    [[0.875, 0.125], [88, 12]],
    [[1 / 3, 1 / 3, 1 / 3], [34, 33, 33]],
    // A figure the server could not give counts as none.
    [[null, 0.5], [0, 100]],
    [[0, 0], [0, 0]],
  ])('percentages of %j add up to %j', (probs, expected) => {
    expect(percentages(probs)).toEqual(expected);
  });
});

describe('who answers decisions', () => {
  it.each([
    [{ model: 'judge.gguf', connection: 'This computer', local: true }, 'tiny', "judge.gguf on This computer. A local model other than the assistant's own runs beside it, so both stay in memory."],
    [{ model: 'judge', connection: 'Lab', local: false }, null, 'judge on Lab.'],
    [null, 'tiny', "The assistant's own model (tiny) answers. Choose another below with Use."],
    [null, null, "The assistant's own model answers, once one is chosen in Settings → Assistant."],
  ] as const)('%j with the assistant on %s', (chosen, assistant, text) => {
    expect(decisionCurrentText(chosen, assistant)).toBe(text);
  });
});
