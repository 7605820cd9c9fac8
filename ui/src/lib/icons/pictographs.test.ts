import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { describe, expect, it } from 'vitest';

// Set-up installs no colour-emoji font, so an emoji in a page shows as an empty box on
// the owner's desktop: icons go through Icon.svelte, which draws them itself.
const PICTOGRAPH = /[\p{Extended_Pictographic}\p{Emoji_Presentation}]/u;

// A component can also hold one written as a character reference (&#x1F4C1;) or as a
// script or style escape (\u{1F4C1}, \uD83D\uDCC1, \1F4C1): those are read as the
// characters they stand for.
function unescaped(line: string): string {
  const of = (hex: string, radix = 16) => {
    const cp = parseInt(hex, radix);
    return cp <= 0x10ffff ? String.fromCodePoint(cp) : '';
  };
  return line
    .replace(/&#x([0-9a-f]{1,6});?/gi, (_, hex) => of(hex))
    .replace(/&#([0-9]{1,7});?/g, (_, dec) => of(dec, 10))
    .replace(/\\u\{([0-9a-f]{1,6})\}/gi, (_, hex) => of(hex))
    .replace(/\\u(d[89ab][0-9a-f]{2})\\u(d[c-f][0-9a-f]{2})/gi, (_, hi, lo) => String.fromCharCode(parseInt(hi, 16), parseInt(lo, 16)))
    .replace(/\\u([0-9a-f]{4})/gi, (_, hex) => of(hex))
    .replace(/\\([0-9a-f]{1,6})/gi, (_, hex) => of(hex));
}

function pictographs(text: string): { line: number; char: string }[] {
  const found: { line: number; char: string }[] = [];
  text.split('\n').forEach((line, i) => {
    for (const char of unescaped(line)) if (PICTOGRAPH.test(char)) found.push({ line: i + 1, char });
  });
  return found;
}

function svelteFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return svelteFiles(path);
    return entry.name.endsWith('.svelte') ? [path] : [];
  });
}

describe('pictographs in components', () => {
  it.each([
    ['📁', true],
    ['🎙', true],
    ['⚙', true],
    ['⏏', true],
    ['✉', true],
    ['⚠', true],
    ['✓', false],
    ['→', false],
    ['▾', false],
    ['×', false],
    ['Start recording', false],
    ['<span>&#x1F4C1;</span>', true],
    ['<span>&#128193;</span>', true],
    ["{muted ? '\\u{1F507}' : ''}", true],
    ["'\\uD83C\\uDF99'", true],
    ['.mic::before { content: "\\1F399"; }', true],
    ['&#x2713; &#8594; \\u00d7', false],
    ['/\\d+\\s/', false],
  ])('%s counts as a pictograph: %s', (text, flagged) => {
    expect(pictographs(text).length > 0).toBe(flagged);
  });

  it('no .svelte file under src holds one', () => {
    const root = join(__dirname, '..', '..');
    const files = svelteFiles(root);
    expect(files.length).toBeGreaterThan(50);
    const offenders = files.flatMap((file) =>
      pictographs(readFileSync(file, 'utf8')).map(
        ({ line, char }) => `${relative(root, file)}:${line} U+${char.codePointAt(0)!.toString(16).toUpperCase()}`,
      ),
    );
    expect(offenders).toEqual([]);
  });
});
