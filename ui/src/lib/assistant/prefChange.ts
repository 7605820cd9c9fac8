// A change of the assistant's preferences as every settings pane makes it: the setter
// changes the value in memory and saves it, then the preferences are pushed to the core. A
// save that failed is taken back in memory (the sync pushes the old value again), and the
// answer is the owner's words for what went wrong, or null.

import { errorText } from '../chat/turnSupport';
import { refusedText } from './localAssistant.svelte';

export const saveFailedText = (e: unknown) => `Could not save the setting: ${errorText(e)}`;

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
  const before = read();
  const saving = save();
  const written = JSON.stringify(read());
  try {
    await saving;
  } catch (e) {
    // The old values go back unless something changed them since.
    if (JSON.stringify(read()) === written) keys.forEach((k, i) => (settings[k] = before[i]));
    return saveFailedText(e);
  }
  try {
    await push();
    return null;
  } catch (e) {
    return refusedText(e);
  }
}
