// A set of folder watches kept in step with a list of folders: one watch per folder,
// new folders watched, dropped ones stopped. Used for the models folders and the
// workspace roots.

import { Channel, invoke } from './ipc';

export interface FolderWatchOptions {
  /** The core command that starts a watch (`watch_models_folder`, `watch_workspace`). */
  command: string;
  delayMs: number;
  onChange(folder: string): void;
  onError(folder: string, message: string): void;
}

export class FolderWatches {
  /** A running watch has `stop`; one still starting has none yet. */
  #watches = new Map<string, { stop?: () => void }>();
  #o: FolderWatchOptions;

  constructor(options: FolderWatchOptions) {
    this.#o = options;
  }

  watched(folder: string): boolean {
    return !!this.#watches.get(folder)?.stop;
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
    const channel = new Channel<null>(() => this.#o.onChange(folder));
    try {
      const rid = await invoke<number>(this.#o.command, { path: folder, onChange: channel, delayMs: this.#o.delayMs });
      const stop = () => {
        channel.close();
        void invoke('unwatch_workspace', { rid }).catch(() => {});
      };
      if (this.#watches.get(folder) === entry) entry.stop = stop;
      else stop();
    } catch (e) {
      channel.close();
      if (this.#watches.get(folder) === entry) this.#watches.delete(folder);
      this.#o.onError(folder, typeof e === 'string' ? e : String((e as Error)?.message ?? e));
    }
  }
}
