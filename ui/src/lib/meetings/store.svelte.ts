// When to offer the owner a meeting recording: a calendar meeting with a video link that is
// starting now, or an application that starts using the microphone. The offer is drawn by
// the small prompt window, which the core shows and hides on command; its answers come
// back here as an event. Every rule of when to prompt, what it says, how long it stays and
// what an answer stores lives in this store.

import type { UnlistenFn } from '../native';
import { LOCAL_ACCOUNT, instantOf, meetingKey, type CalendarEvent } from '../mirrors/calendar';
import type { StartOptions } from '../recordings/store.svelte';
import type { Prefs } from '../storage/prefs';
import { BUILT_IN_CALL_APPS } from './callApps';
import { videoLinkOf } from './links';
import type { PromptView } from './view';

export type { PromptView };

export const SCAN_INTERVAL_MS = 30_000;
export const CALENDAR_BEFORE_MS = 60_000;
export const CALENDAR_AHEAD_MS = 60_000;
export const LINKED_BEFORE_MS = 60_000;
export const LINKED_AHEAD_MS = 300_000;
export const PROMPT_LIFETIME_MS = 30_000;
export const ASSUMED_LENGTH_MS = 60_000;

export const MIC_USERS_EVENT = 'meetings:mic-users';
export const PROMPT_ACTION_EVENT = 'meeting-prompt:action';
export const MIC_KEY_PREFIX = 'mic:';
export const NEEDS_TRANSCRIBER = 'Pick a speech-to-text model in Settings → Speech-to-Text first.';

export type MicMode = 'off' | 'listed' | 'any';
export type MacAccess = 'granted' | 'denied' | 'restricted' | 'not_determined' | 'write_only' | 'unsupported';
const ACCESS_WORDS: readonly MacAccess[] = ['granted', 'denied', 'restricted', 'not_determined', 'write_only'];

export interface MicUser {
  pid: number;
  bundle_id: string;
  name: string;
  is_app: boolean;
}

export interface MeetingPrompt {
  key: string;
  source: 'calendar' | 'mic';
  event: CalendarEvent | null;
  accountId: string | null;
  startMs: number;
  meetingUrl: string | null;
  app: { bundleId: string; name: string } | null;
  /** The texts on screen when this page took over a prompt another page had shown. */
  shown?: { head: string; title: string; neverLabel: string | null };
}

export interface LinkedEvent {
  event: CalendarEvent;
  accountId: string;
  startMs: number;
  link: string;
}

export interface MeetingsDeps {
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T>(event: string, handler: (e: { payload: T }) => void): Promise<UnlistenFn>;
  readPrefs(): Promise<Prefs>;
  savePrefs(changes: Prefs): Promise<unknown>;
  recordings: { readonly activeId: string | null; start(opts: StartOptions): Promise<unknown> };
  hasTranscriber(): boolean;
  /** Whether voice is on: with it off no meeting is offered at all (no call watch, no calendar prompt). */
  voiceOn(): boolean;
  /** The linked Google accounts that may read calendars. */
  googleCalendarAccounts(): string[];
  /** The merged listing: events overlapping the window, this computer's first, each meeting once. */
  events(accountIds: string[], fromMs: number, toMs: number): Promise<Array<{ event: CalendarEvent; accountId: string }>>;
  now?(): number;
  log?(line: string, error?: unknown): void;
}

const MIC_MODES: readonly MicMode[] = ['off', 'listed', 'any'];
const BUILT_IN_IDS = BUILT_IN_CALL_APPS.map((a) => a.id);
const messageOf = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));
const idList = (v: unknown): string[] | null => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : null);
const two = (n: number) => String(n).padStart(2, '0');
const trimmed = (v: unknown) => (typeof v === 'string' ? v.trim() : '');

/** The calendar event's key: the same meeting in two calendars has one. */
export const eventKey = (e: CalendarEvent): string => meetingKey(e);

const isAllDay = (e: CalendarEvent) => e.all_day === true || (!!e.start?.date && !e.start?.date_time);

export function promptView(p: MeetingPrompt, counting: boolean, starting: boolean, error: string | null): PromptView {
  const at = new Date(p.startMs);
  return {
    key: p.key,
    ...(p.shown ?? {
      head: p.app ? `${p.app.name} is using the microphone` : `Meeting starting · ${two(at.getHours())}:${two(at.getMinutes())}`,
      title: p.event ? trimmed(p.event.summary) || 'Untitled meeting' : 'Record this call?',
      neverLabel: p.app ? `Never for ${p.app.name}` : null,
    }),
    starting,
    error,
    timeoutMs: counting ? PROMPT_LIFETIME_MS : null,
  };
}

type HeldAnswer = { key: string; action: 'record' | 'skip' | 'never' };

export class MeetingsStore {
  enabled = $state(false);
  micMode = $state<MicMode>('off');
  micAppsPref = $state<string[] | null>(null);
  micIgnored = $state<string[]>([]);
  autoStop = $state(true);
  macAccess = $state<MacAccess>('unsupported');
  pendingPrompt = $state.raw<MeetingPrompt | null>(null);
  starting = $state(false);
  recordError = $state<string | null>(null);
  loaded = $state(false);
  seenMicApps = $state<Record<string, string>>({});

  readonly micApps: string[] = $derived(this.micAppsPref ?? BUILT_IN_IDS);

  readonly dismissedIds = new Set<string>();
  readonly actedIds = new Set<string>();
  readonly micQuiet = new Set<string>();
  micLive = new Set<string>();

  #scanTimer: ReturnType<typeof setInterval> | null = null;
  #expiryTimer: ReturnType<typeof setTimeout> | null = null;
  #micUnlisten: UnlistenFn | null = null;
  #micSync: Promise<void> = Promise.resolve();
  #actionsUnlisten: UnlistenFn | null = null;
  /** While the prompt on screen is being taken over, the last answer given to it. */
  #adopting = false;
  #heldAnswer: HeldAnswer | null = null;
  readonly #deps: MeetingsDeps;

  constructor(deps: MeetingsDeps) {
    this.#deps = deps;
  }

  #now(): number {
    return this.#deps.now?.() ?? Date.now();
  }

  #log(line: string, e: unknown): void {
    if (this.#deps.log) this.#deps.log(line, e);
    else console.warn(line, messageOf(e));
  }

  get recording(): boolean {
    return this.#deps.recordings.activeId !== null;
  }

  // --- preferences ----------------------------------------------------------------------

  async load(): Promise<void> {
    const prefs = await this.#deps.readPrefs();
    this.enabled = prefs.auto_detect_meetings === true;
    this.micMode = MIC_MODES.includes(prefs.meeting_mic_prompt as MicMode) ? (prefs.meeting_mic_prompt as MicMode) : 'off';
    this.micAppsPref = idList(prefs.meeting_mic_apps);
    this.micIgnored = idList(prefs.meeting_mic_ignored) ?? [];
    this.autoStop = prefs.meeting_auto_stop !== false;
    // An answer to a prompt left on screen by the page before a reload is held from the
    // moment this page listens until it has taken that prompt over.
    this.#adopting = true;
    this.#heldAnswer = null;
    try {
      await this.listenToast();
      await this.refreshMacAccess();
    } catch (e) {
      this.#adopting = false;
      throw e;
    }
    await this.adoptShownPrompt(true);
    if (this.enabled && this.#deps.voiceOn()) this.startWatching();
    await this.syncMicWatch();
    this.loaded = true;
  }

  async listenToast(): Promise<void> {
    if (this.#actionsUnlisten) return;
    try {
      this.#actionsUnlisten = await this.#deps.listen<{ key?: unknown; action?: unknown }>(PROMPT_ACTION_EVENT, (e) => {
        const { key, action } = e.payload ?? {};
        if (typeof key === 'string' && (action === 'record' || action === 'skip' || action === 'never'))
          void this.onToastAction(key, action).catch((err) => this.#log('[meetings] prompt answer:', err));
      });
    } catch (e) {
      this.#log('[meetings] prompt actions:', e);
    }
  }

  async setEnabled(on: boolean): Promise<void> {
    this.enabled = on;
    await this.#deps.savePrefs({ auto_detect_meetings: on });
    if (on && this.#deps.voiceOn()) this.startWatching();
    else this.stopWatching();
  }

  /** Voice turned on or off: the prompts follow, each with its own setting kept. */
  voiceChanged(): Promise<void> {
    if (!this.#deps.voiceOn()) {
      this.stopWatching();
      if (this.pendingPrompt) this.setPrompt(null);
    } else if (this.enabled) this.startWatching();
    return this.syncMicWatch();
  }

  async setMicMode(mode: MicMode): Promise<void> {
    this.micMode = mode;
    await this.#deps.savePrefs({ meeting_mic_prompt: mode });
    if (mode === 'off' && this.pendingPrompt?.source === 'mic') this.setPrompt(null);
    await this.syncMicWatch();
  }

  async setAutoStop(on: boolean): Promise<void> {
    this.autoStop = on;
    await this.#deps.savePrefs({ meeting_auto_stop: on });
  }

  async setMicApp(bundleId: string, on: boolean): Promise<void> {
    const next = [...this.micApps.filter((id) => id !== bundleId), ...(on ? [bundleId] : [])];
    this.micAppsPref = next;
    await this.#deps.savePrefs({ meeting_mic_apps: next });
  }

  async setMicIgnored(bundleId: string, on: boolean): Promise<void> {
    const next = [...this.micIgnored.filter((id) => id !== bundleId), ...(on ? [bundleId] : [])];
    this.micIgnored = next;
    await this.#deps.savePrefs({ meeting_mic_ignored: next });
  }

  async neverForApp(bundleId: string): Promise<void> {
    try {
      if (this.micMode === 'listed') await this.setMicApp(bundleId, false);
      else await this.setMicIgnored(bundleId, true);
    } finally {
      this.dismiss(MIC_KEY_PREFIX + bundleId);
    }
  }

  // --- answers --------------------------------------------------------------------------

  callApps(p: MeetingPrompt): string[] | null {
    if (!this.autoStop) return null;
    return p.app ? [p.app.bundleId] : [...this.micApps];
  }

  async onToastAction(key: string, action: 'record' | 'skip' | 'never'): Promise<void> {
    const p = this.pendingPrompt;
    if (!p || p.key !== key) {
      // A click on the prompt a reload left on screen, before this page has taken it over:
      // answered once it has.
      if (this.#adopting) this.#heldAnswer = { key, action };
      return;
    }
    if (action === 'record') await this.record(p);
    else if (action === 'skip') this.dismiss(key);
    else if (p.app) await this.neverForApp(p.app.bundleId);
  }

  dismiss(key: string): void {
    if (key.startsWith(MIC_KEY_PREFIX)) this.micQuiet.add(key.slice(MIC_KEY_PREFIX.length));
    else this.dismissedIds.add(key);
    if (this.pendingPrompt?.key === key) this.setPrompt(null);
  }

  markActed(p: MeetingPrompt): void {
    if (p.event) this.actedIds.add(eventKey(p.event));
    if (p.app) this.micQuiet.add(p.app.bundleId);
    if (this.pendingPrompt === p) this.setPrompt(null);
  }

  async record(p: MeetingPrompt): Promise<boolean> {
    if (this.starting) return false;
    if (!this.#deps.hasTranscriber()) {
      this.recordError = NEEDS_TRANSCRIBER;
      this.refreshToast();
      return false;
    }
    this.recordError = null;
    this.starting = true;
    this.refreshToast();
    const label =
      trimmed(p.event?.summary) || (p.app ? `${p.app.name} call` : (p.source === 'calendar' && trimmed(p.shown?.title)) || 'Meeting');
    try {
      await this.#deps.recordings.start({
        label,
        captureSystemAudio: true,
        calendar: p.event && p.accountId ? { accountId: p.accountId, eventId: p.event.id } : null,
        callApps: this.callApps(p),
      });
      this.markActed(p);
      return true;
    } catch (e) {
      this.recordError = messageOf(e);
      return false;
    } finally {
      this.starting = false;
      if (this.pendingPrompt) this.refreshToast();
    }
  }

  // --- the microphone -------------------------------------------------------------------

  micMatches(u: MicUser): boolean {
    switch (this.micMode) {
      case 'off':
        return false;
      case 'listed':
        return this.micApps.includes(u.bundle_id);
      case 'any':
        return (u.is_app || this.micApps.includes(u.bundle_id)) && !this.micIgnored.includes(u.bundle_id);
    }
  }

  async onMicUsers(users: MicUser[]): Promise<void> {
    const reported = Array.isArray(users) ? users.filter((u) => u && typeof u.bundle_id === 'string') : [];
    const live = new Set(reported.map((u) => u.bundle_id));
    for (const id of [...this.micQuiet]) if (!live.has(id)) this.micQuiet.delete(id);
    const app = this.pendingPrompt?.app;
    if (app && !live.has(app.bundleId)) this.setPrompt(null);
    const seen = { ...this.seenMicApps };
    let named = false;
    for (const u of reported)
      if (seen[u.bundle_id] !== u.name) {
        seen[u.bundle_id] = typeof u.name === 'string' && u.name ? u.name : u.bundle_id;
        named = true;
      }
    if (named) this.seenMicApps = seen;
    const fresh = reported.filter((u) => !this.micLive.has(u.bundle_id));
    this.micLive = live;
    if (this.recording || this.pendingPrompt) return;
    const user = fresh.find((u) => this.micMatches(u) && !this.micQuiet.has(u.bundle_id));
    if (!user) return;
    const now = this.#now();
    const linked = await this.findLinkedEvent(now - LINKED_BEFORE_MS, now + LINKED_AHEAD_MS, now);
    // The owner or the call may have moved on during the look-up.
    if (this.recording || this.pendingPrompt || this.micMode === 'off' || !this.micLive.has(user.bundle_id)) return;
    this.setPrompt({
      key: MIC_KEY_PREFIX + user.bundle_id,
      source: 'mic',
      event: linked?.event ?? null,
      accountId: linked?.accountId ?? null,
      startMs: linked?.startMs ?? now,
      meetingUrl: linked?.link ?? null,
      app: { bundleId: user.bundle_id, name: seen[user.bundle_id] },
    });
  }

  /**
   * Brings the core's microphone watch and this page's subscription to the current mode. The
   * calls run one after another, each reading the mode when its turn comes, so a quick run of
   * changes (arrowing through the select) ends on the last mode chosen.
   */
  syncMicWatch(): Promise<void> {
    const run = this.#micSync.then(() => this.#syncMicWatchNow());
    this.#micSync = run;
    return run;
  }

  async #syncMicWatchNow(): Promise<void> {
    const wanted = this.micMode !== 'off' && this.#deps.voiceOn();
    try {
      if (wanted && !this.#micUnlisten) {
        this.#micUnlisten = await this.#deps.listen<MicUser[]>(MIC_USERS_EVENT, (e) =>
          void this.onMicUsers(e.payload).catch((err) => this.#log('[meetings] mic users:', err)),
        );
      }
      await this.#deps.invoke('meeting_mic_watch', { enabled: wanted });
      if (!wanted) {
        this.#micUnlisten?.();
        this.#micUnlisten = null;
        this.micLive = new Set();
      }
    } catch (e) {
      this.#log('[meetings] mic watch:', e);
    }
  }

  // --- the calendar ---------------------------------------------------------------------

  startWatching(): void {
    if (this.#scanTimer !== null) return;
    this.#scanTimer = setInterval(() => void this.#scanLogged(), SCAN_INTERVAL_MS);
    void this.#scanLogged();
  }

  stopWatching(): void {
    if (this.#scanTimer !== null) clearInterval(this.#scanTimer);
    this.#scanTimer = null;
    if (this.pendingPrompt?.source === 'calendar') this.setPrompt(null);
  }

  #scanLogged(): Promise<void> {
    return this.scan().catch((e) => this.#log('[meetings] calendar scan:', e));
  }

  calendarAccountIds(): string[] {
    return [...(this.macAccess === 'granted' ? [LOCAL_ACCOUNT] : []), ...this.#deps.googleCalendarAccounts()];
  }

  /** Video-linked events starting up to `toMs` inclusive (and any overlapping `fromMs`). */
  async linkedEvents(fromMs: number, toMs: number): Promise<LinkedEvent[]> {
    const ids = this.calendarAccountIds();
    if (ids.length === 0) return [];
    const out: LinkedEvent[] = [];
    // The listing takes events starting before its end; one starting at the very end counts.
    for (const { event, accountId } of await this.#deps.events(ids, fromMs, toMs + 1)) {
      if (isAllDay(event)) continue;
      const startMs = instantOf(event.start);
      if (startMs === null) continue;
      const link = videoLinkOf(event);
      if (link) out.push({ event, accountId, startMs, link });
    }
    return out;
  }

  async findLinkedEvent(fromMs: number, toMs: number, now: number): Promise<LinkedEvent | null> {
    const overlapping = (await this.linkedEvents(fromMs, toMs)).filter((l) => {
      const end = instantOf(l.event.end) ?? l.startMs;
      return l.startMs <= toMs && end >= fromMs;
    });
    overlapping.sort((a, b) => Math.abs(a.startMs - now) - Math.abs(b.startMs - now));
    return overlapping[0] ?? null;
  }

  async scan(): Promise<void> {
    if (!this.enabled || !this.#deps.voiceOn()) return;
    const now = this.#now();
    this.expireCalendarPrompt(now);
    if (this.pendingPrompt || this.recording) return;
    const from = now - CALENDAR_BEFORE_MS;
    const to = now + CALENDAR_AHEAD_MS;
    const found = (await this.linkedEvents(from, to)).find((l) => {
      const key = eventKey(l.event);
      return l.startMs >= from && l.startMs <= to && !this.dismissedIds.has(key) && !this.actedIds.has(key);
    });
    // The owner may have switched prompts or voice off or started recording during the look-up.
    if (!found || this.pendingPrompt || !this.enabled || !this.#deps.voiceOn() || this.recording) return;
    this.setPrompt({
      key: eventKey(found.event),
      source: 'calendar',
      event: found.event,
      accountId: found.accountId,
      startMs: found.startMs,
      meetingUrl: found.link,
      app: null,
    });
  }

  expireCalendarPrompt(now: number): void {
    const p = this.pendingPrompt;
    if (p?.source !== 'calendar' || !p.event) return;
    const end = instantOf(p.event.end) ?? p.startMs + ASSUMED_LENGTH_MS;
    if (now >= end) this.setPrompt(null);
  }

  // --- the prompt window ----------------------------------------------------------------

  /**
   * Takes over the prompt the core still shows for the page before a reload, so that its
   * Record and Skip are answered here: the calendar's meeting or the application named by
   * its key, the texts as they stand. Its countdown starts again from its full length. One
   * the old page was starting a recording from is hidden, not taken over: that start may
   * have reached the core. While a recording runs (the core's list says so before any event
   * reaches this page), or when that list cannot be read, no prompt stays. An answer given
   * to it meanwhile is answered once it is taken over.
   */
  async adoptShownPrompt(holding = false): Promise<void> {
    if (!holding) {
      this.#adopting = true;
      this.#heldAnswer = null;
    }
    try {
      await this.#adoptShownPrompt();
    } finally {
      this.#adopting = false;
    }
    // Set by an answer that came during the await above.
    const held = this.#heldAnswer as HeldAnswer | null;
    this.#heldAnswer = null;
    if (held && this.pendingPrompt?.key === held.key)
      await this.onToastAction(held.key, held.action).catch((err) => this.#log('[meetings] prompt answer:', err));
  }

  /**
   * Whether the core may have a recording under way: after a reload, before any event says
   * so. A list that cannot be read counts as one: a prompt taken over then could only answer
   * its Record with "a recording is already in progress".
   */
  async #coreRecording(): Promise<boolean> {
    if (this.recording) return true;
    try {
      const list = await this.#deps.invoke<Array<{ status?: { kind?: unknown } }> | null>('recording_list');
      return Array.isArray(list) && list.some((r) => r?.status?.kind === 'recording');
    } catch (e) {
      this.#log('[meetings] recordings:', e);
      return true;
    }
  }

  async #adoptShownPrompt(): Promise<void> {
    let view: PromptView | null;
    try {
      view = await this.#deps.invoke<PromptView | null>('meeting_prompt_current');
    } catch (e) {
      this.#log('[meetings] prompt on screen:', e);
      return;
    }
    if (!view || typeof view.key !== 'string' || !view.key || this.pendingPrompt) return;
    // This store's prompts count down, or are starting a recording: one that does neither
    // is not one of them.
    if (!view.timeoutMs && !view.starting) return;
    if (view.starting || (await this.#coreRecording())) {
      if (this.pendingPrompt) return;
      void this.#deps.invoke('meeting_prompt_hide').catch((e) => this.#log('[meetings] prompt toast:', e));
      return;
    }
    const key = view.key;
    const now = this.#now();
    const shown = { head: String(view.head ?? ''), title: String(view.title ?? ''), neverLabel: view.neverLabel ?? null };
    let prompt: MeetingPrompt;
    if (key.startsWith(MIC_KEY_PREFIX)) {
      const bundleId = key.slice(MIC_KEY_PREFIX.length);
      const named = shown.neverLabel?.startsWith('Never for ') ? shown.neverLabel.slice('Never for '.length) : '';
      // The meeting the prompt names, if it named one.
      const linked = (await this.linkedEvents(now - LINKED_BEFORE_MS - PROMPT_LIFETIME_MS, now + LINKED_AHEAD_MS).catch(() => []))
        .filter((l) => (trimmed(l.event.summary) || 'Untitled meeting') === shown.title)
        .sort((a, b) => Math.abs(a.startMs - now) - Math.abs(b.startMs - now))[0];
      prompt = {
        key,
        source: 'mic',
        event: linked?.event ?? null,
        accountId: linked?.accountId ?? null,
        startMs: linked?.startMs ?? now,
        meetingUrl: linked?.link ?? null,
        app: { bundleId, name: named || this.seenMicApps[bundleId] || bundleId },
        shown,
      };
    } else {
      const from = now - CALENDAR_BEFORE_MS - PROMPT_LIFETIME_MS;
      const found = (await this.linkedEvents(from, now + CALENDAR_AHEAD_MS).catch(() => [])).find((l) => eventKey(l.event) === key);
      prompt = {
        key,
        source: 'calendar',
        event: found?.event ?? null,
        accountId: found?.accountId ?? null,
        startMs: found?.startMs ?? now,
        meetingUrl: found?.link ?? null,
        app: null,
        shown,
      };
    }
    // Something newer may have come meanwhile: a prompt of this page, or another on screen.
    if (this.pendingPrompt || this.recording) return;
    const still = await this.#deps.invoke<PromptView | null>('meeting_prompt_current').catch(() => null);
    if (still?.key !== key || this.pendingPrompt) return;
    this.pendingPrompt = prompt;
    this.refreshToast();
  }

  setPrompt(p: MeetingPrompt | null): void {
    if (!p && !this.pendingPrompt) return;
    this.pendingPrompt = p;
    if (p) this.recordError = null;
    this.refreshToast();
  }

  refreshToast(): void {
    if (this.#expiryTimer !== null) clearTimeout(this.#expiryTimer);
    this.#expiryTimer = null;
    const p = this.pendingPrompt;
    const counting = p !== null && !this.starting;
    if (p && counting) {
      const key = p.key;
      this.#expiryTimer = setTimeout(() => {
        this.#expiryTimer = null;
        if (this.pendingPrompt?.key === key) this.dismiss(key);
      }, PROMPT_LIFETIME_MS);
    }
    const shown = p
      ? this.#deps.invoke('meeting_prompt_show', { view: this.promptView(p, counting) })
      : this.#deps.invoke('meeting_prompt_hide');
    void shown.catch((e) => this.#log('[meetings] prompt toast:', e));
  }

  promptView(p: MeetingPrompt, counting: boolean): PromptView {
    return promptView(p, counting, this.starting, this.recordError);
  }

  // --- the calendar permission ----------------------------------------------------------

  async refreshMacAccess(): Promise<MacAccess> {
    try {
      const status = await this.#deps.invoke<unknown>('macos_calendar_status');
      this.macAccess = ACCESS_WORDS.includes(status as MacAccess) ? (status as MacAccess) : 'unsupported';
    } catch {
      this.macAccess = 'unsupported';
    }
    return this.macAccess;
  }

  async requestMacAccess(): Promise<boolean> {
    const granted = (await this.#deps.invoke<unknown>('macos_calendar_request_access')) === true;
    await this.refreshMacAccess();
    if (granted && this.enabled) await this.#scanLogged();
    return granted;
  }
}
