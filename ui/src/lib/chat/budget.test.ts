import { describe, expect, it } from 'vitest';
import { makeFile } from './attachments';
import { cardTokens, computeBudget, contextUsed, fitFiles, forkAttachedLine, meterTokens, summarizeLabel, truncateFiles } from './budget';

const text = (tokens: number) => 'x'.repeat(tokens * 4);

describe('turn budget', () => {
  it.each([
    ['no history at 8,192', [], 8192, 1138],
    [
      'the walk stops at the last reported usage',
      [
        { role: 'user', content: text(900) },
        { role: 'assistant', content: text(50), input_tokens: 3000, output_tokens: 500 },
        { role: 'user', content: text(100) },
        { role: 'assistant', content: text(20) },
      ],
      16_384,
      Math.floor(16_384 * 0.7) - 3500 - 120 - 4596,
    ],
    ['a window too small gives nothing', [{ role: 'user', content: text(10) }], 4096, 0],
  ])('%s', (_name, messages, limit, want) => {
    expect(computeBudget(messages, limit)).toBe(want);
  });

  it.each([
    ['a chat without reported usage adds the system text and tools', [{ role: 'user', content: text(10) }], 1138 - 10 - 300],
    [
      'reported usage holds them already',
      [{ role: 'user', content: text(10) }, { role: 'assistant', content: text(5), input_tokens: 400, output_tokens: 5 }],
      1138 - 405,
    ],
  ])('%s', (_name, messages, want) => {
    expect(computeBudget(messages, 8192, 300)).toBe(want);
  });

  it.each([
    // The largest that fit go whole; the room left is shared by the rest, each cut to it.
    ['one file over the budget is cut to it', [['/a', 2000]], 1000, [], { '/a': 1000 }],
    ['the whole ones first, then the rest share what is left', [['/a', 600], ['/b', 500], ['/c', 450]], 1000, ['/a'], { '/b': 200, '/c': 200 }],
    ['a share too small for the cut line leaves a file out', [['/a', 990], ['/b', 500]], 1000, ['/a'], {}],
    ['all fit, none cut', [['/a', 10], ['/b', 20]], 1000, ['/a', '/b'], {}],
  ])('truncate: %s', (_name, sizes, budget, whole, cutTo) => {
    const files = (sizes as Array<[string, number]>).map(([p, n]) => makeFile(p, p.slice(1), text(n)));
    const { kept, cut } = truncateFiles(files, budget);
    expect([...kept].sort()).toEqual(whole);
    expect(Object.fromEntries([...cut].map(([p, c]) => [p, Math.ceil(c.length / 4)]))).toEqual(cutTo);
    for (const c of cut.values()) expect(c).toMatch(/\n\n\[cut to fit the context window: the first \d+ of \d+ characters are above\]$/);
  });

  it.each([
    [1000, ['a600']],
    [1100, ['a600', 'b500']],
    [1550, ['a600', 'b500', 'c450']],
    [400, []],
  ])('fitFiles keeps the largest that fit within %i, in path order', (budget, want) => {
    const files = [makeFile('/c', 'c450', text(450)), makeFile('/a', 'b500', text(500)), makeFile('/b', 'a600', text(600))];
    expect(fitFiles(files, budget).map((f) => f.rel_path)).toEqual(want);
  });
});

describe('what the card and the meter say', () => {
  it.each([
    [999, '999'],
    [1000, '1.0K'],
    [12_345, '12.3K'],
    [999_949, '999.9K'],
    [1_250_000, '1.3M'],
  ])('card tokens %i → %s', (n, want) => expect(cardTokens(n)).toBe(want));

  it('writes the attached line and the summary button for each cache state', () => {
    expect(forkAttachedLine(3, 12_345, 1138, 8192)).toBe(
      'Attached: 3 files · ~12.3K tokens (budget ~1.1K; model window 8.2K — your prompt would fill 151%).',
    );
    expect([null, 0, 3, 1].map((c) => summarizeLabel(3, c))).toEqual([
      'Summarize each (3 summaries)',
      'Summarize each (3 summaries — none cached)',
      'Summarize each (3 summaries — all cached)',
      'Summarize each (3 summaries — 1 cached)',
    ]);
    // One of a kind is said in the singular.
    expect(forkAttachedLine(1, 2000, 1138, 8192)).toBe(
      'Attached: 1 file · ~2.0K tokens (budget ~1.1K; model window 8.2K — your prompt would fill 24%).',
    );
    expect([null, 0, 1].map((c) => summarizeLabel(1, c))).toEqual([
      'Summarize each (1 summary)',
      'Summarize each (1 summary — none cached)',
      'Summarize each (1 summary — all cached)',
    ]);
  });

  it.each([
    [999, '999'],
    [1234, '1.2k'],
    [99_949, '99.9k'],
    [123_456, '123k'],
  ])('meter label %i → %s', (n, want) => expect(meterTokens(n)).toBe(want));

  const chat = [
    { role: 'user', content: text(100) },
    { role: 'assistant', content: text(40), thinking: text(10), input_tokens: 1000, output_tokens: 60 },
    { role: 'user', content: text(30) },
  ];
  it.each([
    ['the last input plus what came after', chat, { streaming: false, live: null, precount: 5 }, 1000 + 50 + 30],
    ['the pre-count without reported usage', [chat[0]], { streaming: false, live: null, precount: 77 }, 77],
    ['the estimates without either', [chat[0], chat[2]], { streaming: false, live: null, precount: null }, 130],
    ['the estimates with the system text and tools', [chat[0], chat[2]], { streaming: false, live: null, precount: null, overhead: 300 }, 430],
    ['an empty chat counts what any request sends', [], { streaming: false, live: null, precount: null, overhead: 300 }, 300],
    [
      'live usage while streaming, less the thinking shown so far',
      [...chat, { role: 'assistant', content: text(8), thinking: text(5), pending: true }],
      { streaming: true, live: { inputTokens: 1200, outputTokens: 20 }, precount: null },
      1200 + 15,
    ],
    [
      'estimates of the placeholder while streaming without usage',
      [...chat, { role: 'assistant', content: text(8), pending: true }],
      { streaming: true, live: null, precount: null },
      1000 + 50 + 30 + 8,
    ],
    ['an error bubble is not sent, so not counted', [...chat, { role: 'assistant', content: text(25), error: true }], { streaming: false, live: null, precount: null }, 1080],
    [
      'an error bubble after the estimates is not counted either',
      [chat[0], { role: 'assistant', content: text(25), error: true }],
      { streaming: false, live: null, precount: null, overhead: 300 },
      400,
    ],
    ['a placeholder left over is not counted', [...chat, { role: 'assistant', content: text(8), pending: true }], { streaming: false, live: null, precount: null }, 1080],
  ])('meter: %s', (_name, messages, opts, want) => {
    expect(contextUsed(messages, opts)).toBe(want);
  });
});
