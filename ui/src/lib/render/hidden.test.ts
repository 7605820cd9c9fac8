import { describe, expect, it } from 'vitest';
import { hasHidden, markHidden, showHidden } from './hidden';

const c = (n: number) => String.fromCodePoint(n);

describe('hidden characters', () => {
  it.each([
    ['plain text, tabs and line breaks', 'a\tb\r\nc é 日本', 'a\tb\r\nc é 日本'],
    ['every direction control', [0x200e, 0x200f, 0x202a, 0x202b, 0x202c, 0x202d, 0x202e, 0x2066, 0x2067, 0x2068, 0x2069, 0x061c].map(c).join(''), '⟨U+200E⟩⟨U+200F⟩⟨U+202A⟩⟨U+202B⟩⟨U+202C⟩⟨U+202D⟩⟨U+202E⟩⟨U+2066⟩⟨U+2067⟩⟨U+2068⟩⟨U+2069⟩⟨U+061C⟩'],
    ['zero-width ones, the word joiner and the byte-order mark', `a${c(0x200b)}${c(0x200c)}${c(0x200d)}${c(0x2060)}${c(0xfeff)}b`, 'a⟨U+200B⟩⟨U+200C⟩⟨U+200D⟩⟨U+2060⟩⟨U+FEFF⟩b'],
    ['controls, separators, fillers and a tag', `${c(0)}${c(0x1b)}${c(0x85)}${c(0x2029)}${c(0x3164)}${c(0xe007f)}`, '⟨U+0000⟩⟨U+001B⟩⟨U+0085⟩⟨U+2029⟩⟨U+3164⟩⟨U+E007F⟩'],
    ['a lone surrogate', `x\ud800y`, 'x⟨U+D800⟩y'],
  ])('%s', (_name, text, shown) => {
    expect(showHidden(text)).toBe(shown);
    expect(hasHidden(text)).toBe(shown !== text);
    expect(markHidden(text).map((p) => p.text).join('')).toBe(shown);
  });
});
