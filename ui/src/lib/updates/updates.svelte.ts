// The update store: checks once at launch and on request, keeps the owner's remind-later
// and skip choices, installs with progress and restarts the app.

import { buildWhatsNew, type ReleaseNote } from './versions';

export type UpdatePhase = 'idle' | 'checking' | 'uptodate' | 'available' | 'downloading' | 'ready' | 'error';

export const REMIND_LATER_MS = 86_400_000;

/** What `plugin:updater|check` answers for an offered update. */
export interface CheckedUpdate {
  rid: number;
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
  rawJson?: unknown;
}

type DownloadEvent =
  | { event: 'Started'; data?: { contentLength?: number | null } }
  | { event: 'Progress'; data?: { chunkLength?: number } }
  | { event: 'Finished' };

export interface UpdateDeps {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** A channel for the download's events, as the command argument takes it. */
  channel(onmessage: (m: DownloadEvent) => void): unknown;
  readPrefs(): Promise<Record<string, unknown>>;
  saveRemindAfter(ms: number): Promise<unknown>;
  saveSkipVersion(version: string): Promise<unknown>;
  now(): number;
}

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

export class UpdateStore {
  phase = $state<UpdatePhase>('idle');
  version = $state<string | null>(null);
  currentVersion = $state('');
  whatsNew = $state<ReleaseNote[]>([]);
  date = $state<string | null>(null);
  progress = $state(0);
  error = $state<string | null>(null);

  #pending: CheckedUpdate | null = null;
  #remindAfter: number | null = null;
  #skipVersion: string | null = null;
  #initialised = false;
  readonly #deps: UpdateDeps;

  constructor(deps: UpdateDeps) {
    this.#deps = deps;
  }

  get available(): boolean {
    return this.phase === 'available' || this.phase === 'downloading' || this.phase === 'ready';
  }

  get checking(): boolean {
    return this.phase === 'checking';
  }

  /** An offer being installed: a check now would let go of it and so stop the download. */
  get installing(): boolean {
    return this.phase === 'downloading' || this.phase === 'ready';
  }

  /** Once per page: the running version, the owner's choices, then an automatic check. */
  async init(): Promise<void> {
    if (this.#initialised) return;
    this.#initialised = true;
    try {
      this.currentVersion = String(await this.#deps.invoke('plugin:app|version'));
    } catch {
      return;
    }
    try {
      const prefs = await this.#deps.readPrefs();
      const after = prefs.update_remind_after;
      const skip = prefs.update_skip_version;
      this.#remindAfter = typeof after === 'number' && Number.isFinite(after) ? after : null;
      this.#skipVersion = typeof skip === 'string' ? skip : null;
    } catch {
      // Unreadable preferences remind of nothing and skip nothing.
    }
    await this.checkForUpdates({ auto: true });
  }

  /** An automatic check honours remind-later and a skipped version; a manual one neither. */
  async checkForUpdates({ auto = false }: { auto?: boolean } = {}): Promise<void> {
    if (this.installing) return;
    if (auto && this.#remindAfter !== null && this.#deps.now() < this.#remindAfter) return;
    this.phase = 'checking';
    this.error = null;
    try {
      const update = (await this.#deps.invoke('plugin:updater|check', {})) as CheckedUpdate | null;
      if (!update) {
        this.#release();
        this.phase = 'uptodate';
        return;
      }
      if (auto && update.version === this.#skipVersion) {
        this.#close(update.rid);
        this.phase = 'idle';
        return;
      }
      if (this.#pending && this.#pending.rid !== update.rid) this.#release();
      this.#pending = update;
      this.version = update.version;
      this.date = update.date ?? null;
      this.whatsNew = buildWhatsNew(update.rawJson, update.body, update.version, this.currentVersion, update.date);
      this.phase = 'available';
    } catch (e) {
      this.error = messageOf(e);
      this.phase = 'error';
    }
  }

  async install(): Promise<void> {
    const update = this.#pending;
    if (!update) return;
    this.phase = 'downloading';
    this.progress = 0;
    this.error = null;
    let total = 0;
    let received = 0;
    const onEvent = this.#deps.channel((m) => {
      if (m.event === 'Started') {
        total = m.data?.contentLength ?? 0;
      } else if (m.event === 'Progress') {
        received += m.data?.chunkLength ?? 0;
        this.progress = total > 0 ? Math.min(received / total, 1) : 0;
      } else if (m.event === 'Finished') {
        this.progress = 1;
      }
    });
    try {
      await this.#deps.invoke('plugin:updater|download_and_install', { rid: update.rid, onEvent });
      // The core let go of the offer once it was installed.
      this.#pending = null;
      this.phase = 'ready';
      await this.#deps.invoke('plugin:process|restart');
    } catch (e) {
      this.error = messageOf(e);
      this.phase = 'error';
    } finally {
      (onEvent as { close?: () => void }).close?.();
    }
  }

  remindLater(): void {
    this.#remindAfter = this.#deps.now() + REMIND_LATER_MS;
    void this.#deps.saveRemindAfter(this.#remindAfter).catch((e) => console.error('[updates] could not save:', e));
    this.#release();
    this.phase = 'idle';
  }

  skipVersion(): void {
    if (this.version) {
      this.#skipVersion = this.version;
      void this.#deps.saveSkipVersion(this.version).catch((e) => console.error('[updates] could not save:', e));
    }
    this.#release();
    this.phase = 'idle';
  }

  #release(): void {
    if (this.#pending) this.#close(this.#pending.rid);
    this.#pending = null;
  }

  #close(rid: number): void {
    void this.#deps.invoke('plugin:resources|close', { rid }).catch(() => {});
  }
}

/** The General pane's "Check for updates" sub-text for where the store stands. */
export function updateRowText(s: Pick<UpdateStore, 'phase' | 'version' | 'error'>): string {
  switch (s.phase) {
    case 'checking':
      return 'Checking for updates…';
    case 'available':
      return `Update available: ${s.version}. See the badge in the top bar to install.`;
    case 'downloading':
    case 'ready':
      return 'Installing update…';
    case 'uptodate':
      return "You're on the latest version.";
    case 'error':
      return s.error || 'Update check failed.';
    default:
      return 'Automatically checks for updates on launch.';
  }
}
