// The sync client's loop: one hub at a time, cycles on change, on a timer, on focus and
// when the hub announces a change, one cycle at a time, backing off after failures while
// the journal keeps every change. What a cycle reads and writes locally is given to it.

import type { SyncHub } from '../serve/serve.svelte';
import type { SyncJournal } from './journal';
import { backoffMs, isOffline, refusedNote, type PushResult } from './policy';
import { pull } from './pull';
import { hubKey, saveState as saveStateFile, type SyncState } from './state';
import { HubError, type Change, type HubTransport } from './transport';

export type SyncPhase = 'off' | 'initial' | 'syncing' | 'idle' | 'offline' | 'error';

export const CHANGE_DELAY_MS = 1000;
export const INTERVAL_MS = 60_000;
export const EVENT_KICK_MS = 300;
export const STREAM_RETRY_MIN_MS = 1000;
export const STREAM_RETRY_MAX_MS = 300_000;

export interface SyncClientDeps {
  journal: SyncJournal;
  transport(hub: SyncHub): HubTransport;
  loadState(): Promise<SyncState>;
  saveState?(state: SyncState): Promise<void>;
  /** Records every local workspace, folder, chat and message (the hub's store is new to this device). */
  journalEverything(): Promise<void>;
  /** Records the chats whose header changed since `fingerprints`, with their messages. */
  reconcile(fingerprints: Record<string, string>): Promise<void>;
  fingerprints(): Promise<Record<string, string>>;
  apply(parents: Change[], changes: Change[]): Promise<void>;
  push(hub: HubTransport, state: SyncState, maxPushBytes: number | null): Promise<{ pushed: number; refused: PushResult[] }>;
  onFocus(listener: () => void): () => void;
}

export class SyncClient {
  phase = $state<SyncPhase>('off');
  lastError = $state<string | null>(null);
  lastSyncedAt = $state<number | null>(null);
  hubName = $state<string | null>(null);
  progress = $state(0);
  /** The items the hub refused in the last push that had any. */
  refused = $state<PushResult[]>([]);

  #deps: SyncClientDeps;
  #hub: SyncHub | null = null;
  #hubId = 0;
  #transport: ReturnType<SyncClientDeps['transport']> | null = null;
  #state: SyncState | null = null;
  #failures = 0;
  #reconciled = false;
  #timer: ReturnType<typeof setTimeout> | null = null;
  #stops: Array<() => void> = [];
  #running: Promise<void> | null = null;
  #again = false;

  constructor(deps: SyncClientDeps) {
    this.#deps = deps;
  }

  /** Follows the chosen hub; null turns sync off. */
  async configure(hub: SyncHub | null): Promise<void> {
    const id = ++this.#hubId;
    this.#stop();
    this.#failures = 0;
    this.#hub = hub;
    this.#reconciled = false;
    if (!hub) {
      this.#deps.journal.enable(false);
      this.phase = 'off';
      this.hubName = null;
      return;
    }
    this.hubName = hub.name;
    this.#transport = this.#deps.transport(hub);
    this.#deps.journal.enable(true);
    await this.#deps.journal.load();
    const state = await this.#deps.loadState();
    if (id !== this.#hubId) return;
    const key = hubKey(hub);
    if (state.hub !== key) {
      Object.assign(state, { hub: key, epoch: null, cursor: 0, fingerprints: {} });
      await this.#deps.journal.clear();
      await this.#save(state);
    }
    this.#state = state;
    this.phase = state.epoch ? 'idle' : 'initial';
    this.#stops.push(this.#deps.journal.subscribe(() => this.schedule(CHANGE_DELAY_MS)));
    const every = setInterval(() => this.schedule(0), INTERVAL_MS);
    this.#stops.push(() => clearInterval(every));
    this.#stops.push(this.#deps.onFocus(() => this.schedule(0)));
    this.#stream(id);
    this.schedule(0);
  }

  /** Asks for a cycle after `delayMs`, replacing any request still waiting. */
  schedule(delayMs: number): void {
    if (!this.#hub) return;
    if (this.#timer) clearTimeout(this.#timer);
    this.#timer = setTimeout(() => {
      this.#timer = null;
      void this.runNow();
    }, delayMs);
  }

  /** Runs a cycle now, or once more after the one running. */
  runNow(): Promise<void> {
    if (this.#running) {
      this.#again = true;
      return this.#running;
    }
    this.#running = (async () => {
      try {
        do {
          this.#again = false;
          await this.#cycle();
        } while (this.#again && this.#hub);
      } finally {
        this.#running = null;
      }
    })();
    return this.#running;
  }

  async #cycle(): Promise<void> {
    const hub = this.#hub;
    const transport = this.#transport;
    const state = this.#state;
    const id = this.#hubId;
    if (!hub || !transport || !state) return;
    this.phase = state.epoch ? 'syncing' : 'initial';
    let remote;
    try {
      remote = await transport.state();
    } catch (e) {
      if (id === this.#hubId) this.#failed(e, true);
      return;
    }
    if (id !== this.#hubId) return;
    try {
      if (remote.epoch !== state.epoch) {
        await this.#deps.journalEverything();
        Object.assign(state, { epoch: remote.epoch, cursor: 0, fingerprints: {} });
        this.progress = 0;
        await this.#save(state);
        this.#reconciled = true;
      } else if (!this.#reconciled) {
        await this.#deps.reconcile(state.fingerprints);
        this.#reconciled = true;
      }
      const pulled = await pull({
        hub: transport,
        state,
        epoch: remote.epoch,
        apply: (parents, changes) => this.#deps.apply(parents, changes),
        saveState: (s) => this.#save(s),
        progress: (n) => (this.progress += n),
      });
      const pushed = await this.#deps.push(transport, state, remote.maxPushBytes);
      if (id !== this.#hubId) return;
      // A push that went through without refusals clears the note of earlier ones.
      if (pushed.pushed > 0) this.refused = pushed.refused;
      if (pulled || pushed.pushed > 0) {
        state.fingerprints = await this.#deps.fingerprints();
        await this.#save(state);
      }
      this.#failures = 0;
      this.lastError = null;
      this.lastSyncedAt = Date.now();
      this.phase = 'idle';
    } catch (e) {
      if (id !== this.#hubId) return;
      if (e instanceof HubError && e.status === 410) {
        state.epoch = null;
        this.#again = true;
        return;
      }
      this.#failed(e, false);
    }
  }

  #failed(e: unknown, stateRequest: boolean): void {
    const message = e instanceof Error ? e.message : String(e);
    this.#failures++;
    this.lastError = message;
    this.phase = isOffline(message, stateRequest) ? 'offline' : 'error';
    this.schedule(backoffMs(this.#failures));
  }

  #stream(id: number): void {
    const abort = new AbortController();
    this.#stops.push(() => abort.abort());
    let wait = STREAM_RETRY_MIN_MS;
    const run = async () => {
      while (!abort.signal.aborted && id === this.#hubId) {
        let ended = false;
        try {
          await this.#transport!.events(abort.signal, (name) => {
            if (name === 'ready' || name === 'changed') this.schedule(EVENT_KICK_MS);
          });
          ended = true;
        } catch {
          if (abort.signal.aborted) return;
        }
        // A stream that ended normally starts the waits afresh; a hub that ends every
        // stream at once is still asked no more than once a second.
        if (ended) wait = STREAM_RETRY_MIN_MS;
        await new Promise((r) => setTimeout(r, wait));
        if (!ended) wait = Math.min(wait * 2, STREAM_RETRY_MAX_MS);
      }
    };
    void run();
  }

  #stop(): void {
    if (this.#timer) clearTimeout(this.#timer);
    this.#timer = null;
    for (const stop of this.#stops.splice(0)) stop();
    this.#transport = null;
    this.#state = null;
  }

  #save(state: SyncState): Promise<void> {
    return (this.#deps.saveState ?? saveStateFile)(state);
  }
}

/** The Sync section's status line. */
export function syncStatusLine(
  c: Pick<SyncClient, 'phase' | 'lastError' | 'lastSyncedAt' | 'hubName' | 'progress' | 'refused'>,
  choice: { chosen: string | null; available: boolean; hubsAvailable: boolean },
  time: (ms: number) => string = (ms) => new Date(ms).toLocaleTimeString(),
): string {
  if (!choice.chosen)
    return choice.hubsAvailable
      ? 'Off. Choose a Korvelith daemon to keep chats in step with your other devices.'
      : 'Connect a Korvelith daemon with sync enabled to keep chats in step with your other devices.';
  if (!choice.available)
    return choice.chosen === 'this-mac'
      ? "This computer is the hub, but it isn't serving: turn on Serve to my devices above, or choose a daemon."
      : 'Waiting for the hub to answer…';
  const hub = c.hubName ?? '';
  switch (c.phase) {
    case 'initial':
      return `First sync with ${hub}…${c.progress ? ` ${c.progress} changes` : ''}`;
    case 'syncing':
      return `Syncing with ${hub}…`;
    case 'offline':
      return `${hub} is unreachable; changes are kept and sent when it's back.`;
    case 'error':
      return c.lastError || 'Sync failed.';
    case 'idle':
      return (c.lastSyncedAt ? `In sync with ${hub} (${time(c.lastSyncedAt)}).` : `Syncing with ${hub}.`) + refusedNote(c.refused.length);
    default:
      return '';
  }
}
