// The page-wide colour theme: dark unless the owner chose light (or "system" resolves to
// light). Kept in local storage under `korvelith.theme`; written to the root element's
// `data-theme` attribute and to the window.

import { invoke } from './native';

export type ThemePreference = 'system' | 'light' | 'dark';
export type ResolvedTheme = 'light' | 'dark';

export const THEME_KEY = 'korvelith.theme';

function storage(): Storage | undefined {
  try {
    return globalThis.localStorage;
  } catch {
    return undefined;
  }
}

export function readPreference(): ThemePreference {
  let raw: string | null | undefined;
  try {
    raw = storage()?.getItem(THEME_KEY);
  } catch {
    raw = undefined;
  }
  return raw === 'light' || raw === 'dark' || raw === 'system' ? raw : 'system';
}

function systemQuery(): MediaQueryList | undefined {
  return typeof globalThis.matchMedia === 'function' ? globalThis.matchMedia('(prefers-color-scheme: dark)') : undefined;
}

export function resolve(preference: ThemePreference, systemDark: boolean): ResolvedTheme {
  if (preference === 'system') return systemDark ? 'dark' : 'light';
  return preference;
}

/** The theme to paint before any store exists; "system" is dark without media queries. */
export function initialTheme(): ResolvedTheme {
  return resolve(readPreference(), systemQuery()?.matches ?? true);
}

class ThemeStore {
  preference: ThemePreference = 'system';
  systemDark = true;
  #started = false;

  get resolved(): ResolvedTheme {
    return resolve(this.preference, this.systemDark);
  }

  start(): void {
    if (this.#started) return;
    this.#started = true;
    this.preference = readPreference();
    const query = systemQuery();
    if (query) {
      this.systemDark = query.matches;
      query.addEventListener?.('change', (e) => {
        this.systemDark = e.matches;
        this.apply();
      });
    }
    this.apply();
  }

  set(preference: ThemePreference): void {
    this.preference = preference;
    try {
      storage()?.setItem(THEME_KEY, preference);
    } catch {
      // a failing local storage leaves the choice for this page only
    }
    this.apply();
  }

  apply(): void {
    if (typeof document !== 'undefined') document.documentElement.setAttribute('data-theme', this.resolved);
    const value = this.preference === 'system' ? null : this.preference;
    invoke('plugin:window|set_theme', { theme: value }).catch(() => {});
  }
}

export const theme = new ThemeStore();
