import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { describe, expect, it } from 'vitest';

// Set-up installs no colour-emoji font, so an emoji in a page shows as an empty box on
// the owner's desktop: icons go through Icon.svelte, which draws them itself.
const PICTOGRAPH = /[\p{Extended_Pictographic}\p{Emoji_Presentation}]/u;

function pictographs(text: string): { line: number; char: string }[] {
  const found: { line: number; char: string }[] = [];
  text.split('\n').forEach((line, i) => {
    for (const char of line) if (PICTOGRAPH.test(char)) found.push({ line: i + 1, char });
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
