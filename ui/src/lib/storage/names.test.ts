import { describe, expect, it } from 'vitest';
import { shortId, toSlug, uniqueName } from './names';

describe('toSlug', () => {
  it.each([
    ['  Hello   big world  ', 'hello-big-world'],
    ['Yes, it works!', 'yes,-it-works!'],
    ['..con..', '_con'],
    ['LPT9', '_lpt9'],
    ['a/b\\c:d', 'a-b-c-d'],
    ['tab\there\u0001x', 'tab-here-x'],
    ['***', ''],
    [null, ''],
  ])('%j -> %j', (input, out) => expect(toSlug(input)).toBe(out));

  it('cuts long titles to 80 characters that never end in a hyphen or dot', () => {
    const s = toSlug(`${'a'.repeat(79)} ${'b'.repeat(20)}`);
    expect(s).toBe('a'.repeat(79));
    const emoji = toSlug('😀'.repeat(100));
    expect(Array.from(emoji)).toHaveLength(80);
    expect(emoji).toBe('😀'.repeat(80));
  });
});

describe('uniqueName and shortId', () => {
  it('takes the first free number, comparing exactly', () => {
    expect(uniqueName('chat', new Set(['chat', 'chat (2)']))).toBe('chat (3)');
    expect(uniqueName('Chat', new Set(['chat']))).toBe('Chat');
  });

  it('short ids are six base-36 characters', () => {
    for (let i = 0; i < 50; i++) expect(shortId()).toMatch(/^[0-9a-z]{6}$/);
  });
});
