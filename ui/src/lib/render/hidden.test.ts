import { describe, expect, it } from 'vitest';
import { hasHidden, markHidden, showHidden, type TextRun } from './hidden';

const c = (n: number) => String.fromCodePoint(n);
const codes = (...n: number[]) => n.map(c).join('');
/** The text the runs stand for: each mark back to its character. */
const unmarked = (runs: TextRun[]) =>
  runs.map((r) => (r.hidden ? String.fromCodePoint(parseInt(r.text.slice(3, -1), 16)) : r.text)).join('');

describe('hidden characters', () => {
  const family = codes(0x1f468, 0x200d, 0x1f469, 0x200d, 0x1f467);
  const scotland = codes(0x1f3f4, 0xe0067, 0xe0062, 0xe0073, 0xe0063, 0xe0074, 0xe007f);
  it.each([
    ['plain text, tabs and line breaks', 'a\tb\r\nc é 日本', 'a\tb\r\nc é 日本'],
    ['every direction control', [0x200e, 0x200f, 0x202a, 0x202b, 0x202c, 0x202d, 0x202e, 0x2066, 0x2067, 0x2068, 0x2069, 0x061c].map(c).join(''), '⟨U+200E⟩⟨U+200F⟩⟨U+202A⟩⟨U+202B⟩⟨U+202C⟩⟨U+202D⟩⟨U+202E⟩⟨U+2066⟩⟨U+2067⟩⟨U+2068⟩⟨U+2069⟩⟨U+061C⟩'],
    ['zero-width ones, the word joiner and the byte-order mark', `a${c(0x200b)}${c(0x200c)}${c(0x200d)}${c(0x2060)}${c(0xfeff)}b`, 'a⟨U+200B⟩⟨U+200C⟩⟨U+200D⟩⟨U+2060⟩⟨U+FEFF⟩b'],
    ['controls, separators, fillers and a tag', `${c(0)}${c(0x1b)}${c(0x85)}${c(0x2029)}${c(0x3164)}${c(0xe007f)}`, '⟨U+0000⟩⟨U+001B⟩⟨U+0085⟩⟨U+2029⟩⟨U+3164⟩⟨U+E007F⟩'],
    ['a lone surrogate', `x\ud800y`, 'x⟨U+D800⟩y'],
    // A visible character followed by selectors can carry a byte in each of them.
    ['variation selectors after a letter', `a${c(0xfe00)}${c(0xfe0f)}b${c(0xe0100)}${c(0xe01ef)}`, 'a⟨U+FE00⟩⟨U+FE0F⟩b⟨U+E0100⟩⟨U+E01EF⟩'],
    ['Mongolian and Khmer ones', `ᠠ${c(0x180b)}${c(0x180e)}${c(0x180f)}ក${c(0x17b4)}${c(0x17b5)}`, 'ᠠ⟨U+180B⟩⟨U+180E⟩⟨U+180F⟩ក⟨U+17B4⟩⟨U+17B5⟩'],
    ['ignorable code points kept for later', codes(0x2065, 0xfff0, 0xfff8, 0xe0000, 0xe0002, 0xe0080, 0xe0fff), '⟨U+2065⟩⟨U+FFF0⟩⟨U+FFF8⟩⟨U+E0000⟩⟨U+E0002⟩⟨U+E0080⟩⟨U+E0FFF⟩'],
    ['an emoji with its presentation selector, and one selector too many', `❤${c(0xfe0f)} ☺${c(0xfe0e)}${c(0xfe0f)}`, `❤${c(0xfe0f)} ☺${c(0xfe0e)}⟨U+FE0F⟩`],
    ['an emoji sequence joined, and a flag of tags', `${family} ${scotland}`, `${family} 🏴⟨U+E0067⟩⟨U+E0062⟩⟨U+E0073⟩⟨U+E0063⟩⟨U+E0074⟩⟨U+E007F⟩`],
    ['joined emoji with a skin tone or a selector, and keycaps', `👩${c(0x1f3fd)}${c(0x200d)}💻 ❤${c(0xfe0f)}${c(0x200d)}🔥 1${c(0xfe0f)}${c(0x20e3)} #${c(0xfe0f)}${c(0x20e3)}`, `👩${c(0x1f3fd)}${c(0x200d)}💻 ❤${c(0xfe0f)}${c(0x200d)}🔥 1${c(0xfe0f)}${c(0x20e3)} #${c(0xfe0f)}${c(0x20e3)}`],
    ['a joiner after a letter, a doubled one, and a selector on a digit without its keycap', `a${c(0x200d)}💻 👩${c(0x200d)}${c(0x200d)}💻 1${c(0xfe0f)}`, `a⟨U+200D⟩💻 👩⟨U+200D⟩⟨U+200D⟩💻 1⟨U+FE0F⟩`],
    ['look-alike blanks, which only exact text marks', `a${c(0xa0)}b${c(0x3000)}${c(0x2800)}`, `a${c(0xa0)}b${c(0x3000)}${c(0x2800)}`],
  ])('%s', (_name, text, shown) => {
    expect(showHidden(text)).toBe(shown);
    expect(hasHidden(text)).toBe(shown !== text);
    const runs = markHidden(text);
    expect(runs.map((p) => p.text).join('')).toBe(shown);
    expect(unmarked(runs)).toBe(text);
  });

  it('exact text marks every blank but the plain space, and the braille blank', () => {
    const blanks = codes(0xa0, 0x1680, 0x2000, 0x2007, 0x200a, 0x202f, 0x205f, 0x3000, 0x2800);
    const text = `rm -rf ~/x${blanks}y\t${c(0x202e)}`;
    const shown = 'rm -rf ~/x⟨U+00A0⟩⟨U+1680⟩⟨U+2000⟩⟨U+2007⟩⟨U+200A⟩⟨U+202F⟩⟨U+205F⟩⟨U+3000⟩⟨U+2800⟩y\t⟨U+202E⟩';
    expect(showHidden(text, 'exact')).toBe(shown);
    expect(markHidden(text, 'exact').filter((r) => r.hidden)).toHaveLength(10);
    expect(unmarked(markHidden(text, 'exact'))).toBe(text);
    expect([hasHidden('ls -la /tmp', 'exact'), hasHidden(`ls${c(0xa0)}-la`, 'exact'), hasHidden(`ls${c(0xa0)}-la`)]).toEqual([false, true, false]);
  });
});
