// The main window's view of the owner's meeting recordings: the core's list, mirrored and
// kept current by the core's recording events, the transcripts and summaries loaded so
// far, and the owner's edits. The core makes, saves and transcribes; this store follows.

import { errorText } from '../chat/turnSupport';

export type RecordingStatus =
  | { kind: 'recording' }
  | { kind: 'transcribing'; progress: number }
  | { kind: 'done' }
  | { kind: 'failed'; error: string };

export interface RecordingMeta {
  id: string;
  label?: string | null;
  title?: string | null;
  started_at_ms: number;
  duration_ms: number;
  status: RecordingStatus;
  audio_path: string;
  calendar_event_id?: string | null;
  calendar_account_id?: string | null;
  [key: string]: unknown;
}

export interface TranscriptSegment {
  start_ms: number;
  end_ms: number;
  text: string;
  [key: string]: unknown;
}

export interface Transcript {
  segments: TranscriptSegment[];
  [key: string]: unknown;
}

export interface EventLink {
  account_id: string;
  event_id: string;
}

export type MetaEdit =
  | { field: 'title'; value: string | null }
  | { field: 'label'; value: string | null }
  | { field: 'event'; link: EventLink | null };

export interface RecordingWarning {
  kind: string;
  message: string;
}

export interface ProgressPayload {
  id: string;
  status: RecordingStatus;
}

export interface StartOptions {
  label?: string | null;
  captureSystemAudio?: boolean;
  calendar?: { accountId: string; eventId: string } | null;
  callApps?: string[] | null;
}

export interface RecordingsDeps {
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T>(event: string, handler: (e: { payload: T }) => void): Promise<unknown>;
  /** Calls the handler when the window gains focus or the page becomes visible. */
  onReturn(handler: () => void): void;
  /** Whether the window has the focus now. */
  focused(): boolean;
  notify(title: string, body: string): Promise<void>;
  now?(): number;
}

export const AUTO_STOPPED_BODY = 'Call ended — recording stopped.';

const EVENTS = ['recording:started', 'recording:stopped', 'recording:progress', 'recording:warn', 'recording:auto-stopped'] as const;

/** The core's refusal of a stop whose recording a stop or its transcription already holds. */
const ALREADY_SAVING = 'recording is already saving or transcribing';

const trimmed = (v: unknown): string => (typeof v === 'string' ? v.trim() : '');
const percent = (progress: number) => Math.floor(progress * 100);

function sameStatus(a: RecordingStatus, b: RecordingStatus): boolean {
  if (a.kind !== b.kind) return false;
  if (a.kind === 'transcribing') return a.progress === (b as typeof a).progress;
  if (a.kind === 'failed') return a.error === (b as typeof a).error;
  return true;
}

/** The first non-empty line of a summary without its heading marks, or null. */
export function headlineOf(summary: string | null | undefined): string | null {
  if (!summary) return null;
  const line = summary.split('\n').find((l) => l.trim() !== '');
  if (line === undefined) return null;
  const text = line.trim().replace(/^#+\s*/, '');
  return text || null;
}

export class RecordingsStore {
  recordings = $state<RecordingMeta[]>([]);
  activeId = $state<string | null>(null);
  startedAt = $state<number | null>(null);
  loaded = $state(false);
  selectedId = $state<string | null>(null);
  editingTitleId = $state<string | null>(null);
  // Always replaced whole, and a long meeting's transcript is reloaded often: no deep proxies.
  transcripts = $state.raw<Record<string, Transcript>>({});
  summaries = $state<Record<string, string | null>>({});
  warnings = $state<RecordingWarning[]>([]);
  stoppingId = $state<string | null>(null);
  /** Why the last reading of the list failed, until one succeeds; the list shown may be older. */
  listError = $state<string | null>(null);

  readonly processing: RecordingMeta[] = $derived(
    this.recordings.filter((r) => r.id === this.stoppingId || r.status.kind === 'transcribing'),
  );

  listGeneration = 0;
  refreshing: Promise<void> | null = null;
  refreshQueued = false;
  /** The list generation at which each recording's last event was applied. */
  readonly #eventAt = new Map<string, number>();
  readonly #transcribed = new Set<(id: string) => void>();
  #subscribed = false;
  #subscribing: Promise<void> | null = null;
  readonly #deps: RecordingsDeps;

  constructor(deps: RecordingsDeps) {
    this.#deps = deps;
  }

  #now(): number {
    return this.#deps.now?.() ?? Date.now();
  }

  #listed(id: string): RecordingMeta | undefined {
    return this.recordings.find((r) => r.id === id);
  }

  #putFirst(meta: RecordingMeta): void {
    if (!this.#listed(meta.id)) this.recordings = [meta, ...this.recordings];
  }

  #replace(meta: RecordingMeta): void {
    this.recordings = this.recordings.map((r) => (r.id === meta.id ? meta : r));
  }

  async load(): Promise<void> {
    if (!this.#subscribed) {
      this.#subscribing ??= this.#subscribe().finally(() => (this.#subscribing = null));
      await this.#subscribing;
    }
    // A fetch of its own: a refresh an event starts meanwhile may answer first, and wins.
    await this.#fetch();
    this.loaded = true;
  }

  /**
   * Follows the core's recording events. Counted as done only once every listen took: a
   * failed one drops the others, so the next load subscribes afresh instead of never.
   */
  async #subscribe(): Promise<void> {
    const on = <T>(event: (typeof EVENTS)[number], handler: (payload: T) => void) =>
      this.#deps.listen<T>(event, (e) => handler(e.payload));
    const results = await Promise.allSettled([
      on<{ id: string }>('recording:started', (p) => this.#onStarted(p.id)),
      on<ProgressPayload>('recording:stopped', (p) => this.#onStopped(p)),
      on<ProgressPayload>('recording:progress', (p) => this.applyProgress(p)),
      on<RecordingWarning & { id: string }>('recording:warn', (p) => this.#onWarn(p)),
      on<{ id: string }>('recording:auto-stopped', (p) => this.#onAutoStopped(p.id)),
    ]);
    const failed = results.find((r): r is PromiseRejectedResult => r.status === 'rejected');
    if (failed) {
      for (const r of results) if (r.status === 'fulfilled' && typeof r.value === 'function') (r.value as () => void)();
      throw failed.reason;
    }
    this.#subscribed = true;
    this.#deps.onReturn(() => void this.refresh().catch((e) => console.warn('[recordings] refresh failed:', e)));
  }

  /** The list again; calls during a fetch share it and ask for one more fetch after it. */
  refresh(): Promise<void> {
    if (this.refreshing) {
      this.refreshQueued = true;
      return this.refreshing;
    }
    this.refreshing = (async () => {
      try {
        do {
          this.refreshQueued = false;
          await this.#fetch();
        } while (this.refreshQueued);
      } finally {
        this.refreshing = null;
      }
    })();
    return this.refreshing;
  }

  async #fetch(): Promise<void> {
    const generation = ++this.listGeneration;
    let answer: RecordingMeta[];
    try {
      answer = await this.#deps.invoke<RecordingMeta[]>('recording_list');
    } catch (e) {
      if (generation === this.listGeneration) this.listError = errorText(e);
      throw e;
    }
    if (generation !== this.listGeneration) return;
    this.listError = null;
    const list = Array.isArray(answer) ? answer : [];
    // The core writes a finished status to disk before it sends the event, so a list can bring
    // the change first; it then goes through the same transition as the event would have, and
    // the event finds nothing left to do. A status an event brought while this list was being
    // read is newer than the list's and stays.
    const changes: Array<[string, RecordingStatus, RecordingStatus]> = [];
    const listed = new Map(this.recordings.map((r) => [r.id, r]));
    this.recordings = list.map((r) => {
      const before = listed.get(r.id);
      if (!before) return r;
      if ((this.#eventAt.get(r.id) ?? 0) >= generation) return { ...r, status: before.status };
      if (!sameStatus(before.status, r.status)) changes.push([r.id, before.status, r.status]);
      return r;
    });
    for (const [id, was, now] of changes) this.#transition(id, was, now);
    this.#followCapture();
  }

  /**
   * The list tells of a recording under way that no event of this window has (one started
   * before the window opened, or while its events were missed), and of the end of one whose
   * stop was missed. A recording this window is starting is not listed yet and stays active.
   */
  #followCapture(): void {
    // A stop is over once the list has it past its capture, whether or not its event came.
    const stopping = this.stoppingId === null ? undefined : this.#listed(this.stoppingId);
    if (stopping && stopping.status.kind !== 'recording') this.stoppingId = null;
    const active = this.activeId === null ? undefined : this.#listed(this.activeId);
    if (active && active.status.kind !== 'recording') {
      this.activeId = null;
      this.startedAt = null;
    }
    if (this.activeId !== null) return;
    const capturing = this.recordings.find((r) => r.status.kind === 'recording' && r.id !== this.stoppingId);
    if (!capturing) return;
    this.activeId = capturing.id;
    // Its time runs from its own start, not from when this window read the list.
    this.startedAt = null;
  }

  #onStarted(id: string): void {
    this.activeId = id;
    this.startedAt = this.#now();
    if (!this.#listed(id)) void this.refresh().catch((e) => console.warn('[recordings] refresh failed:', e));
  }

  #onStopped(p: ProgressPayload): void {
    if (this.activeId === p.id) {
      this.activeId = null;
      this.startedAt = null;
      // What went wrong while it recorded (a lost microphone, no system audio) ends with it.
      this.warnings = [];
    }
    if (this.stoppingId === p.id) this.stoppingId = null;
    this.applyProgress(p);
    void this.refresh().catch((e) => console.warn('[recordings] refresh failed:', e));
  }

  #onWarn(p: RecordingWarning): void {
    if (this.warnings.some((w) => w.kind === p.kind)) return;
    this.warnings = [...this.warnings, { kind: p.kind, message: p.message }];
  }

  #onAutoStopped(id: string): void {
    this.stoppingId = id;
    if (!this.selectedId) this.select(id);
    if (!this.#deps.focused()) void this.#deps.notify(trimmed(this.#listed(id)?.label) || 'Meeting', AUTO_STOPPED_BODY);
  }

  async start(opts: StartOptions = {}): Promise<RecordingMeta> {
    this.warnings = [];
    const meta = await this.#deps.invoke<RecordingMeta>('recording_start', {
      label: opts.label ?? null,
      captureSystemAudio: opts.captureSystemAudio ?? true,
      calendarEventId: opts.calendar?.eventId ?? null,
      calendarAccountId: opts.calendar?.accountId ?? null,
      callApps: opts.callApps ?? null,
    });
    this.activeId = meta.id;
    this.startedAt = this.#now();
    this.#putFirst(meta);
    return meta;
  }

  /**
   * Stops the active recording. One whose save is already running (a stop of an earlier page,
   * or of the call watch, while its meta still says "recording") is no capture any more: it
   * shows as being saved until its stopped event or a list tells of its next phase.
   */
  async stop(): Promise<void> {
    const id = this.activeId;
    if (!id) return;
    this.stoppingId = id;
    try {
      await this.#deps.invoke('recording_stop', { id });
    } catch (e) {
      if (errorText(e) === ALREADY_SAVING) {
        if (this.activeId === id) {
          this.activeId = null;
          this.startedAt = null;
        }
        void this.refresh().catch((err) => console.warn('[recordings] refresh failed:', err));
        return;
      }
      if (this.stoppingId === id) this.stoppingId = null;
      throw e;
    }
  }

  async import(filePath: string, label?: string | null): Promise<RecordingMeta> {
    const meta = await this.#deps.invoke<RecordingMeta>('recording_import', { filePath, label: label ?? null });
    this.#putFirst(meta);
    this.select(meta.id);
    return meta;
  }

  title(r: RecordingMeta): string {
    return trimmed(r.title) || this.headline(r.id) || trimmed(r.label) || new Date(r.started_at_ms).toLocaleString();
  }

  subtitle(r: RecordingMeta): string | null {
    const label = trimmed(r.label);
    return label && label !== this.title(r) ? label : null;
  }

  headline(id: string): string | null {
    return headlineOf(this.summaries[id]);
  }

  retranscribe(id: string): Promise<void> {
    return this.#deps.invoke('recording_retranscribe', { id });
  }

  async loadTranscript(id: string): Promise<Transcript> {
    const transcript = await this.#deps.invoke<Transcript>('recording_get_transcript', { id });
    this.transcripts = { ...this.transcripts, [id]: transcript };
    return transcript;
  }

  /** The summary, or null; the core answers an empty text for a recording without one. */
  async loadSummary(id: string): Promise<string | null> {
    const text = await this.#deps.invoke<string | null>('recording_get_summary', { id });
    const summary = typeof text === 'string' && text !== '' ? text : null;
    this.summaries = { ...this.summaries, [id]: summary };
    return summary;
  }

  async setSummary(id: string, markdown: string): Promise<RecordingMeta> {
    const meta = await this.#deps.invoke<RecordingMeta>('recording_set_summary', { id, markdown });
    this.summaries = { ...this.summaries, [id]: markdown };
    this.#replace(meta);
    return meta;
  }

  async update(id: string, edits: MetaEdit[]): Promise<RecordingMeta> {
    const meta = await this.#deps.invoke<RecordingMeta>('recording_update', { id, edits });
    this.#replace(meta);
    return meta;
  }

  /** A title that is blank or the summary's headline is no title of its own: the headline shows. */
  rename(id: string, text: string): Promise<RecordingMeta> {
    const value = text.trim();
    const cleared = value === '' || value === this.headline(id);
    return this.update(id, [{ field: 'title', value: cleared ? null : value }]);
  }

  setLabel(id: string, text: string): Promise<RecordingMeta> {
    return this.update(id, [{ field: 'label', value: text.trim() || null }]);
  }

  /**
   * Links or unlinks a calendar event. A subtitle that was empty or the previous event's
   * name follows the new event; one the owner typed stays.
   */
  setEvent(
    id: string,
    link: EventLink | null,
    previousSummary?: string | null,
    nextSummary?: string | null,
  ): Promise<RecordingMeta> {
    const edits: MetaEdit[] = [{ field: 'event', link: link ? { account_id: link.account_id, event_id: link.event_id } : null }];
    const next = trimmed(nextSummary);
    const label = trimmed(this.#listed(id)?.label);
    if (link && next && (label === '' || label === trimmed(previousSummary)) && label !== next)
      edits.push({ field: 'label', value: next });
    return this.update(id, edits);
  }

  select(id: string | null): void {
    this.selectedId = id;
    if (!id) return;
    if (!(id in this.transcripts)) void this.loadTranscript(id).catch(() => {});
    if (!(id in this.summaries)) void this.loadSummary(id).catch(() => {});
  }

  selectMostRecentIfNone(): void {
    if (this.selectedId && this.#listed(this.selectedId)) return;
    const pick = this.recordings.find((r) => r.status.kind === 'done') ?? this.recordings[0];
    if (pick) this.select(pick.id);
    else this.selectedId = null;
  }

  async remove(id: string): Promise<void> {
    await this.#deps.invoke('recording_delete', { id });
    this.recordings = this.recordings.filter((r) => r.id !== id);
    this.#eventAt.delete(id);
    const { [id]: _t, ...transcripts } = this.transcripts;
    const { [id]: _s, ...summaries } = this.summaries;
    this.transcripts = transcripts;
    this.summaries = summaries;
    if (this.selectedId === id) this.selectedId = null;
  }

  applyProgress(p: ProgressPayload): void {
    const before = this.#listed(p.id);
    if (!before) {
      void this.refresh().catch((e) => console.warn('[recordings] refresh failed:', e));
      return;
    }
    this.#eventAt.set(p.id, this.listGeneration);
    const was = before.status;
    const now = p.status;
    if (sameStatus(was, now)) return;
    this.#replace({ ...before, status: now });
    this.#transition(p.id, was, now);
  }

  /** What a change of status sets off, whether an event or a fetched list brought it. */
  #transition(id: string, was: RecordingStatus, now: RecordingStatus): void {
    if (now.kind === 'done' && was.kind === 'transcribing')
      for (const handler of [...this.#transcribed]) {
        try {
          handler(id);
        } catch (e) {
          console.error('[recordings] a transcription handler failed:', e);
        }
      }
    // The transcript fills in while transcription runs, at most once per percent.
    const reload =
      now.kind === 'done' ||
      (now.kind === 'transcribing' && (was.kind !== 'transcribing' || percent(now.progress) > percent(was.progress)));
    if (reload) void this.loadTranscript(id).catch(() => {});
  }

  statusLabel(status: RecordingStatus): string {
    switch (status.kind) {
      case 'recording':
        return 'Recording';
      case 'transcribing':
        return `Transcribing ${Math.round(status.progress * 100)}%`;
      case 'done':
        return 'Done';
      case 'failed':
        return `Failed: ${status.error}`;
    }
  }

  /** Calls `handler` with the id whenever a transcription finishes; returns its removal. */
  onTranscribed(handler: (id: string) => void): () => void {
    this.#transcribed.add(handler);
    return () => this.#transcribed.delete(handler);
  }

  dismissWarnings(): void {
    this.warnings = [];
  }
}
