import { describe, expect, it } from 'vitest';
import {
  chunkBlocks,
  ensureStop,
  filterCodeFences,
  isShortSentence,
  lastSentenceEnd,
  markdownToSpeechBlocks,
  mergeShortSentences,
  normaliseChunkEnd,
  packSentences,
  splitFastFirst,
  splitSentences,
  wrapWords,
  type FenceState,
} from './speech';

describe('Markdown to speech blocks', () => {
  it.each<[string, string, Array<[string, number]>]>([
    ['headings and list items get a final stop', '# Plan\n- buy milk\n- call *Bob*\n\nDone', [['Plan.', 0.45], ['buy milk.', 0.22], ['call Bob.', 0.22], ['Done', 0.45]]],
    ['numbered items, quotes and emphasis', '> **Note** this\n1. first _one_\n2. ~~gone~~ two', [['Note this.', 0.45], ['first one.', 0.22], ['gone two.', 0.22]]],
    [
      'table rows read as comma-separated cells; the separator row ends the paragraph',
      'Prices:\n| Fruit | Cost |\n|:---|---:|\n| Apple | 2 |',
      [['Prices:', 0.45], ['Fruit, Cost.', 0.22], ['Apple, 2', 0.22]],
    ],
    ['images and link targets are not read', 'See ![chart](http://x/c.png) the [docs](http://example.com/d) now', [['See the docs now', 0.45]]],
    ['fenced code is dropped and inline code unwrapped', 'Run `make` here.\n```sh\nrm -rf /\n```\nThen rest', [['Run make here.', 0.45], ['Then rest', 0.45]]],
    ['horizontal rules end paragraphs', 'one\n- - -\ntwo\n***\nthree', [['one.', 0.45], ['two.', 0.45], ['three', 0.45]]],
    ['a paragraph joins its lines', 'a line\nand more\n\n', [['a line and more', 0.45]]],
    ['empty blocks are dropped', '# \n\n**  **\n\nword', [['word', 0.45]]],
    ['a fence never closed (a cut-off answer) is dropped to the end', 'Run:\n```\ncode\nmore', [['Run:', 0.45]]],
    ['underscores inside words are kept; around words they are emphasis', 'Set my_var_name to __on__ and _try_ it', [['Set my_var_name to on and try it', 0.45]]],
  ])('%s', (_name, md, want) => {
    expect(markdownToSpeechBlocks(md).map((b) => [b.text, b.gapAfter])).toEqual(want);
  });
});

describe('stops and chunk ends', () => {
  it.each([
    ['Hello', 'Hello.'],
    ['Hello!', 'Hello!'],
    ['List:', 'List:'],
    ['「はい」', '「はい」'],
    ['終わり。', '終わり。'],
  ])('ensureStop(%j) = %j', (text, want) => expect(ensureStop(text)).toBe(want));

  it.each([
    ['Hello  ', 'Hello.'],
    ['and then,', 'and then.'],
    ['so;: ', 'so.'],
    ['Really?', 'Really?'],
    ['言った。」', '言った。」'],
    ['それで、', 'それで.'],
  ])('normaliseChunkEnd(%j) = %j', (text, want) => expect(normaliseChunkEnd(text)).toBe(want));
});

describe('sentences', () => {
  it.each<[string, string[]]>([
    ['One. Two! Three?', ['One.', 'Two!', 'Three?']],
    ['He said "go." Then left', ['He said "go."', 'Then left']],
    ['Pi is 3.14 today.', ['Pi is 3.14 today.']],
    ['first line\n\nsecond line', ['first line', 'second line']],
    ['今日は晴れ。明日は雨！', ['今日は晴れ。', '明日は雨！']],
    ['「はい。」次', ['「はい。」', '次']],
    ['  no end at all ', ['no end at all']],
    ['   ', []],
  ])('splitSentences(%j)', (text, want) => expect(splitSentences(text)).toEqual(want));

  it.each<[string, boolean]>([
    ['Hi.', true],
    ['Fourteen chars', true],
    ['Only three words', true],
    ['This has four words.', false],
    // Fifteen CJK characters with no spaces: one word plus five.
    ['今日はとても良い天気ですね散歩に行', false],
    ['今日はとても良い天気', true],
  ])('isShortSentence(%j) = %j', (s, want) => expect(isShortSentence(s)).toBe(want));

  it('"Hi." merges into the next sentence, and a short last one into the one before', () => {
    expect(mergeShortSentences(['Hi.', 'This is a much longer sentence.', 'Bye.'])).toEqual(['Hi. This is a much longer sentence. Bye.']);
    expect(mergeShortSentences(['Hi.', 'Yo.'])).toEqual(['Hi. Yo.']);
  });

  it('CJK short sentences merge with the next', () => {
    expect(mergeShortSentences(['はい。', '今日はとても良い天気ですね散歩に行きましょう。'])).toEqual(['はい。 今日はとても良い天気ですね散歩に行きましょう。']);
  });
});

describe('where streamed text is cut', () => {
  it.each<[string, string, number]>([
    ['a stop at the end of the buffer may still go on', 'Pi is 3.', 0],
    ['a stop before white space ends the sentence', 'Pi is 3. Or', 8],
    ['the last sentence end counts', 'One. Two! Three', 9],
    ['closing quotes go with the sentence', 'He said "no." Then', 13],
    ['the number opening a list item is no sentence end', 'Steps:\n1. Open', 0],
    ['nor an indented one, while a later stop is', 'Steps:\n  12. Open it. Then', 21],
    ['a CJK full stop ends the sentence at the end of the buffer', '好的。', 3],
  ])('%s', (_name, text, want) => {
    expect(lastSentenceEnd(text)).toBe(want);
  });
});

describe('wrapping, packing and chunking', () => {
  const words = (n: number) => Array.from({ length: n }, (_, i) => `word${i}`).join(' ');

  it('wrapWords keeps 220 whole and packs longer text by words; one huge word stays one piece', () => {
    const exact = 'x'.repeat(220);
    expect(wrapWords(exact)).toEqual([exact]);
    const long = words(60);
    const pieces = wrapWords(long);
    expect(pieces.length).toBeGreaterThan(1);
    expect(pieces.every((p) => p.length <= 220)).toBe(true);
    expect(pieces.join(' ')).toBe(long);
    expect(wrapWords(`a ${'y'.repeat(300)} b`)).toEqual(['a', 'y'.repeat(300), 'b']);
  });

  it('packSentences joins sentences up to 220', () => {
    const s = `${'a'.repeat(100)}.`;
    expect(packSentences([s, s, s])).toEqual([`${s} ${s}`, s]);
  });

  it('sentence mode: the owed pause on the first sentence, 0.2 on later ones, the gap carried to the next block', () => {
    const blocks = markdownToSpeechBlocks('# Title\nThe first sentence is here. And the second one is here too\n- an item of the list');
    const { chunks, trailingGap } = chunkBlocks(blocks, true, 0.3);
    expect(chunks).toEqual([
      { text: 'Title.', pauseBefore: 0.3 },
      { text: 'The first sentence is here.', pauseBefore: 0.45 },
      { text: 'And the second one is here too.', pauseBefore: 0.2 },
      { text: 'an item of the list.', pauseBefore: 0.45 },
    ]);
    expect(trailingGap).toBe(0.22);
  });

  it('without sentence mode a block is packed into as few chunks as fit', () => {
    const { chunks } = chunkBlocks(markdownToSpeechBlocks('One sentence here. Another one here.\n\nNext block'), false);
    expect(chunks).toEqual([
      { text: 'One sentence here. Another one here.', pauseBefore: 0 },
      { text: 'Next block', pauseBefore: 0.45 },
    ]);
  });
});

describe('fast first', () => {
  it.each<[string, string, string[]]>([
    ['a clause mark ending between 20 and 44', 'Well, the weather today is fine; we should go out and walk a while.', ['Well, the weather today is fine.', 'we should go out and walk a while.']],
    ['an early comma is passed over', 'So, you want to know how the engine works in detail, right?', ['So, you want to know.', 'how the engine works in detail, right?']],
    ['no mark: the first space from 20', 'Thisisalongwordrunning tomorrow and later we will see much more of it', ['Thisisalongwordrunning.', 'tomorrow and later we will see much more of it']],
    ['44 characters or fewer stays whole', 'Short enough, really, to stay one piece here', ['Short enough, really, to stay one piece here']],
    ['no space or mark in reach stays whole', `${'z'.repeat(50)} tail`, [`${'z'.repeat(50)} tail`]],
  ])('%s', (_name, text, want) => {
    const out = splitFastFirst([
      { text, pauseBefore: 0.45 },
      { text: 'Next.', pauseBefore: 0.2 },
    ]);
    expect(out.slice(0, -1).map((c) => c.text)).toEqual(want);
    expect(out[0].pauseBefore).toBe(0.45);
    if (want.length === 2) expect(out[1].pauseBefore).toBe(0);
    expect(out.at(-1)).toEqual({ text: 'Next.', pauseBefore: 0.2 });
  });
});

describe('code fences in streamed text', () => {
  const run = (deltas: string[]) => {
    const fence: FenceState = { open: false, carry: '' };
    return { text: deltas.map((d) => filterCodeFences(d, fence)).join(''), fence };
  };

  it.each<[string, string[], string]>([
    ['a whole fence in one delta', ['Look:\n```js\nx()\n```\nDone.'], 'Look:\n\n\n\nDone.'],
    ['backticks split across deltas', ['Look:\n`', '``js\nx()\n`', '`', '`\nDone.'], 'Look:\n\n\n\nDone.'],
    ['inline code passes', ['Use `x` here.'], 'Use `x` here.'],
  ])('%s', (_name, deltas, want) => {
    expect(run(deltas).text).toBe(want);
  });

  it('one or two trailing backticks wait for the next delta', () => {
    const { text, fence } = run(['a ``']);
    expect([text, fence]).toEqual(['a ', { open: false, carry: '``' }]);
  });
});
