// A change of the assistant's preferences as every settings pane makes it: the setter
// changes the value in memory and saves it, then the preferences are pushed to the core. A
// save that failed is taken back in memory (the sync pushes the stored value again), and the
// answer is the owner's words for what went wrong, or null.

import { errorText } from '../chat/turnSupport';
import { refusedText } from './localAssistant.svelte';

export const saveFailedText = (e: unknown) => `Could not save the setting: ${errorText(e)}`;

/** What is known of one preference's saves: the value last saved and the saves under way. */
interface Saves {
  /** The value in memory before the first of the pending saves, or the value the latest save that succeeded wrote. */
  saved: unknown;
  pending: number;
  /** The order of the saves begun, and of the one that wrote `saved`. */
  begun: number;
  savedAt: number;
}

// Per settings object and key: while saves of one key overlap, a failed one goes back to what
// was last saved, not to what the failed save found in memory (which may never have been saved).
const known = new WeakMap<object, Map<PropertyKey, Saves>>();

function savesOf(settings: object, key: PropertyKey, value: unknown): Saves {
  let keys = known.get(settings);
  if (!keys) known.set(settings, (keys = new Map()));
  let s = keys.get(key);
  if (!s) keys.set(key, (s = { saved: value, pending: 0, begun: 0, savedAt: 0 }));
  return s;
}

/**
 * Runs `save` (a setter of `keys` on `settings`), then `push`. `save` must change memory
 * before its first await, as the settings store's setters do.
 */
export async function saveThenPush<S extends object, K extends keyof S>(
  settings: S,
  keys: readonly K[],
  save: () => Promise<unknown>,
  push: () => Promise<void>,
): Promise<string | null> {
  const read = () => keys.map((k) => settings[k]);
  const saves = keys.map((k) => {
    const s = savesOf(settings, k, settings[k]);
    // With no other save of it under way, what memory holds now is what was stored.
    if (s.pending === 0) s.saved = settings[k];
    s.pending++;
    return { s, order: ++s.begun };
  });
  let saving: Promise<unknown>;
  try {
    saving = save();
  } catch (e) {
    saving = Promise.reject(e);
  }
  const values = read();
  const written = JSON.stringify(values);
  try {
    await saving;
    saves.forEach(({ s, order }, i) => {
      if (order > s.savedAt) [s.saved, s.savedAt] = [values[i], order];
    });
  } catch (e) {
    // The stored values go back unless something changed memory since.
    if (JSON.stringify(read()) === written) keys.forEach((k, i) => (settings[k] = saves[i].s.saved as S[K]));
    return saveFailedText(e);
  } finally {
    for (const { s } of saves) s.pending--;
  }
  try {
    await push();
    return null;
  } catch (e) {
    return refusedText(e);
  }
}
