// The local model lists follow the models folders: a file added, replaced or removed there
// while the app runs refreshes them. One watch per folder, kept in step with the local
// connections.

import { Channel, invoke } from '../native';

export class ModelFolderWatches {
  /** A running watch has `stop`; one still starting has none yet. */
  #watches = new Map<string, { stop?: () => void }>();
  #onChange: () => void;

  constructor(onChange: () => void) {
    this.#onChange = onChange;
  }

  /** Watches exactly `folders`: new ones are watched, dropped ones stopped. */
  async sync(folders: string[]): Promise<void> {
    const wanted = new Set(folders.filter((f) => !!f));
    for (const [folder, w] of [...this.#watches]) {
      if (wanted.has(folder)) continue;
      // A watch still starting is stopped by its start once it finds itself dropped.
      w.stop?.();
      this.#watches.delete(folder);
    }
    await Promise.all([...wanted].filter((f) => !this.#watches.has(f)).map((f) => this.#start(f)));
  }

  async #start(folder: string): Promise<void> {
    const entry: { stop?: () => void } = {};
    this.#watches.set(folder, entry);
    const channel = new Channel<null>(() => this.#onChange());
    try {
      const rid = await invoke<number>('watch_models_folder', { path: folder, onChange: channel, delayMs: 500 });
      const stop = () => {
        channel.close();
        void invoke('unwatch_workspace', { rid }).catch(() => {});
      };
      if (this.#watches.get(folder) === entry) entry.stop = stop;
      else stop();
    } catch (e) {
      channel.close();
      if (this.#watches.get(folder) === entry) this.#watches.delete(folder);
      // A folder that does not exist yet is listed as empty; the lists still refresh when
      // the picker opens.
      console.warn(`[models] cannot watch ${folder}: ${typeof e === 'string' ? e : (e as Error)?.message}`);
    }
  }
}
