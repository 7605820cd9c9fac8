// The process memory read-out: while at least one view holds the poller it asks the core
// for the breakdown at once and then every 2 s, never with two calls in flight; failures
// keep the last reading. The last holder's release stops it.

import { invoke } from '../native';

export interface ProcMem {
  pid: number;
  label: string;
  name: string;
  rss_bytes: number;
}

export interface MemoryBreakdown {
  processes: ProcMem[];
  total_rss_bytes: number;
  total_system_bytes: number;
  available_system_bytes: number;
}

export const MEMORY_POLL_MS = 2000;
export const MAIN_PROCESS_LABEL = 'Main process';

export class MemoryPoller {
  /** The last answer; null until the first one. */
  reading = $state<MemoryBreakdown | null>(null);
  #holders = 0;
  #timer: ReturnType<typeof setInterval> | null = null;
  #inFlight = false;

  /** Starts polling on the first hold; the returned release (once) stops it with the last. */
  hold(): () => void {
    if (this.#holders++ === 0) {
      void this.#tick();
      this.#timer = setInterval(() => void this.#tick(), MEMORY_POLL_MS);
    }
    let released = false;
    return () => {
      if (released) return;
      released = true;
      if (--this.#holders === 0 && this.#timer) {
        clearInterval(this.#timer);
        this.#timer = null;
      }
    };
  }

  async #tick(): Promise<void> {
    if (this.#inFlight) return;
    this.#inFlight = true;
    try {
      const next = await invoke<MemoryBreakdown>('get_memory_breakdown');
      if (next && Array.isArray(next.processes)) this.reading = next;
    } catch {
      // the next tick tries again
    } finally {
      this.#inFlight = false;
    }
  }
}

/** The page's one poller, shared by every view that shows memory. */
export const memoryPoller = new MemoryPoller();

/** The rows a read-out lists: every process but the app's own. */
export function listedProcesses(reading: MemoryBreakdown): ProcMem[] {
  return reading.processes.filter((p) => p.label !== MAIN_PROCESS_LABEL);
}
