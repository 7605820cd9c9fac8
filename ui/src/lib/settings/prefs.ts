// What the shell and Settings read and write of the preferences; the settings store
// provides it at boot.

export interface PrefsAccess {
  get(key: string): unknown;
  set(key: string, value: unknown): Promise<void>;
}

/** Preferences kept in memory only, until the store is wired. */
export function memoryPrefs(initial: Record<string, unknown> = {}): PrefsAccess & { values: Record<string, unknown> } {
  const values = { ...initial };
  return {
    values,
    get: (key) => values[key],
    set: async (key, value) => {
      values[key] = value;
    },
  };
}
