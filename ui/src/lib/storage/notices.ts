// Owner-facing notices from the storage layer (a file set aside because it could not be
// read). Notices raised before anyone listens are kept and handed to the first listener,
// so one raised while the stores boot is not lost.

export interface StorageNotice {
  /** The configuration-relative file that could not be read. */
  path: string;
  /** Where its content was kept. */
  keptAs: string;
  message: string;
}

type Listener = (notice: StorageNotice) => void;

const listeners = new Set<Listener>();
let waiting: StorageNotice[] = [];

export function reportNotice(notice: StorageNotice): void {
  if (listeners.size === 0) {
    waiting.push(notice);
    return;
  }
  for (const l of [...listeners]) {
    try {
      l(notice);
    } catch (e) {
      console.error('[storage] notice listener failed:', e);
    }
  }
}

/** Delivers every notice (first those raised before this call). Returns the unsubscribe function. */
export function onStorageNotice(listener: Listener): () => void {
  listeners.add(listener);
  const backlog = waiting;
  waiting = [];
  for (const n of backlog) listener(n);
  return () => listeners.delete(listener);
}
