// The sync client's loop: one hub at a time, cycles on change, on a timer, on focus and
// when the hub announces a change, one cycle at a time, backing off after failures while
// the journal keeps every change. What a cycle reads and writes locally is given to it.

import type { SyncHub } from '../serve/serve.svelte';
import type { PullRun } from '../storage/syncApply';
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
/** Epoch changes in a row that rerun the cycle at once; more wait out the back-off. */
export const MAX_EPOCH_RERUNS = 3;

export interface SyncClientDeps {
  journal: SyncJournal;
  /** The hub's transport; `signal` aborts its requests once the hub is no longer followed. */
  transport(hub: SyncHub, signal: AbortSignal): HubTransport;
  loadState(): Promise<SyncState>;
  saveState?(state: SyncState): Promise<void>;
  /** Records every local workspace, folder, chat and message (the hub's store is new to this device). */
  journalEverything(): Promise<void>;
  /** Records the chats whose header changed since `fingerprints`, with their messages. */
  reconcile(fingerprints: Record<string, string>): Promise<void>;
  fingerprints(): Promise<Record<string, string>>;
  /** Applies a pulled page; `hub` is the transport it came from (for its pictures), `run` shared by the pages of its pull. */
  apply(hub: HubTransport, parents: Change[], changes: Change[], run: PullRun): Promise<void>;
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
  #epochReruns = 0;
  #abort: AbortController | null = null;
  #followed: string | null = null;
  #reconciled = false;
  #timer: ReturnType<typeof setTimeout> | null = null;
  #stops: Array<() => void> = [];
  #running: Promise<void> | null = null;
  #again = false;

  constructor(deps: SyncClientDeps) {
    this.#deps = deps;
  }

  /**
   * Follows the owner's choice: `chosen` is the chosen hub's id (null for none), `hub` the
   * hub while it is available. A chosen hub that is unavailable for now (unreachable at
   * start, this computer's daemon restarting) stops the cycles but keeps the journal
   * recording, so what changes meanwhile is sent once the hub is back. Calls that change
   * nothing do nothing.
   */
  follow(chosen: string | null, hub: SyncHub | null): Promise<void> {
    const key = JSON.stringify([chosen, hub && [hub.id, hub.baseUrl, hub.apiKey, hub.daemonId]]);
    if (key === this.#followed) return Promise.resolve();
    this.#followed = key;
    return this.configure(hub, chosen !== null);
  }

  /** Follows `hub`; null stops sync, and with `chosen` false (no hub chosen) the journal stops recording. */
  async configure(hub: SyncHub | null, chosen = hub !== null): Promise<void> {
    const id = ++this.#hubId;
    this.#stop();
    this.#failures = 0;
    this.#epochReruns = 0;
    this.#hub = hub;
    this.#reconciled = false;
    if (!hub) {
      this.phase = 'off';
      this.hubName = null;
      this.#deps.journal.enable(chosen);
      if (chosen) await this.#deps.journal.load();
      return;
    }
    this.hubName = hub.name;
    this.#abort = new AbortController();
    this.#transport = this.#deps.transport(hub, this.#abort.signal);
    this.#deps.journal.enable(true);
    let state: SyncState;
    try {
      await this.#deps.journal.load();
      state = await this.#deps.loadState();
    } catch (e) {
      if (id === this.#hubId) [this.phase, this.lastError] = ['error', e instanceof Error ? e.message : String(e)];
      throw e;
    }
    if (id !== this.#hubId) return;
    const key = hubKey(hub);
    if (state.hub !== key) {
      // Entries pending for another hub go: the new hub gets everything in the full sync.
      // A state of no hub (the first sync, or one set aside as unreadable) keeps them.
      if (state.hub !== null) await this.#deps.journal.clear();
      Object.assign(state, { hub: key, epoch: null, cursor: 0, fingerprints: {} });
      await this.#save(state, id);
    }
    // Changes the journal lost with an unreadable file are found again by the reconcile.
    if (this.#deps.journal.takeSetAside()) state.fingerprints = {};
    this.#state = state;
    this.phase = state.epoch ? 'idle' : 'initial';
    this.#stops.push(this.#deps.journal.subscribe(() => this.schedule(CHANGE_DELAY_MS)));
    const every = setInterval(() => this.schedule(0), INTERVAL_MS);
    this.#stops.push(() => clearInterval(every));
    this.#stops.push(this.#deps.onFocus(() => this.schedule(0)));
    this.#stream(id, this.#abort.signal);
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
    // Whatever a cycle of a hub no longer followed still brings is dropped, not applied or saved.
    const current = () => {
      if (id !== this.#hubId) throw new Error('the sync hub changed');
    };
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
        await this.#save(state, id);
        this.#reconciled = true;
      } else if (!this.#reconciled) {
        await this.#deps.reconcile(state.fingerprints);
        this.#reconciled = true;
      }
      const pulled = await pull({
        hub: transport,
        state,
        epoch: remote.epoch,
        apply: (parents, changes, run) => (current(), this.#deps.apply(transport, parents, changes, run)),
        saveState: (s) => this.#save(s, id),
        progress: (n) => id === this.#hubId && (this.progress += n),
      });
      current();
      const pushed = await this.#deps.push(transport, state, remote.maxPushBytes);
      if (id !== this.#hubId) return;
      // A push that went through without refusals clears the note of earlier ones.
      if (pushed.pushed > 0) this.refused = pushed.refused;
      if (pulled || pushed.pushed > 0) {
        state.fingerprints = await this.#deps.fingerprints();
        await this.#save(state, id);
      }
      if (id !== this.#hubId) return;
      this.#failures = 0;
      this.#epochReruns = 0;
      this.lastError = null;
      this.lastSyncedAt = Date.now();
      this.phase = 'idle';
    } catch (e) {
      if (id !== this.#hubId) return;
      if (e instanceof HubError && e.status === 410) {
        state.epoch = null;
        // A hub answering 410 to every pull is asked again only after the back-off.
        if (++this.#epochReruns <= MAX_EPOCH_RERUNS) {
          this.#again = true;
          return;
        }
        this.#epochReruns = 0;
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

  #stream(id: number, signal: AbortSignal): void {
    const transport = this.#transport!;
    let wait = STREAM_RETRY_MIN_MS;
    const run = async () => {
      while (!signal.aborted && id === this.#hubId) {
        let ended = false;
        try {
          await transport.events(signal, (name) => {
            // A stream that worked starts the waits afresh when it fails later.
            wait = STREAM_RETRY_MIN_MS;
            if (name === 'ready' || name === 'changed') this.schedule(EVENT_KICK_MS);
          });
          ended = true;
        } catch {
          if (signal.aborted) return;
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
    // The running cycle's requests and the event stream end here.
    this.#abort?.abort();
    this.#abort = null;
    this.#transport = null;
    this.#state = null;
  }

  /** Saves the state of the hub configuration `id`; a later configuration's state is not overwritten. */
  async #save(state: SyncState, id: number): Promise<void> {
    if (id !== this.#hubId) return;
    await (this.#deps.saveState ?? saveStateFile)(state);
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
