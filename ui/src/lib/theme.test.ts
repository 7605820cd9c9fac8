import { afterEach, describe, expect, it, vi } from 'vitest';
import { initialTheme, readPreference, resolve, THEME_KEY } from './theme';

function stubStorage(value: string | null, throws = false) {
  vi.stubGlobal('localStorage', {
    getItem: (k: string) => {
      if (throws) throw new Error('denied');
      return k === THEME_KEY ? value : null;
    },
  });
}

describe('theme', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('reads only the three known preferences', () => {
    for (const [stored, pref] of [
      ['light', 'light'],
      ['dark', 'dark'],
      ['system', 'system'],
      ['purple', 'system'],
      [null, 'system'],
    ] as const) {
      stubStorage(stored);
      expect(readPreference()).toBe(pref);
    }
    stubStorage('light', true);
    expect(readPreference()).toBe('system');
  });

  it('resolves "system" from the appearance, and to dark without media queries', () => {
    expect(resolve('system', true)).toBe('dark');
    expect(resolve('system', false)).toBe('light');
    expect(resolve('light', true)).toBe('light');
    stubStorage('purple');
    vi.stubGlobal('matchMedia', () => ({ matches: false }));
    expect(initialTheme()).toBe('light');
    vi.stubGlobal('matchMedia', undefined);
    expect(initialTheme()).toBe('dark');
  });
});
