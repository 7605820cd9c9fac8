import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { invoke, listen, setTransport } from '../native';
import { fakeTransport } from '../native/fake';
import { CalendarMirrors, GoogleCalendarMirror, LocalCalendar, inWindow, type CalendarEvent } from '../mirrors/calendar';
import type { StartOptions } from '../recordings/store.svelte';
import type { Prefs } from '../storage/prefs';
import { BUILT_IN_CALL_APPS } from './callApps';
import { videoLinkOf } from './links';
import { MeetingsStore, NEEDS_TRANSCRIBER, SCAN_INTERVAL_MS, type MicUser, type PromptView } from './store.svelte';

const NOW = Date.UTC(2026, 2, 2, 9, 0, 0);
const iso = (ms: number) => new Date(ms).toISOString();
const MEET = 'https://meet.google.com/abc-defg-hij';

/** An event starting `fromS` seconds from now, `lengthS` long (none: no end). */
const ev = (id: string, fromS: number, lengthS: number | null, extra: Partial<CalendarEvent> = {}): CalendarEvent => ({
  id,
  summary: `Meeting ${id}`,
  start: { date_time: iso(NOW + fromS * 1000) },
  end: lengthS === null ? null : { date_time: iso(NOW + (fromS + lengthS) * 1000) },
  location: MEET,
  ...extra,
});

const user = (bundle_id: string, name = bundle_id, is_app = true): MicUser => ({ pid: 1, bundle_id, name, is_app });
const ZOOM = BUILT_IN_CALL_APPS[0];

/**
 * A store over the fake core: this computer's calendars answer `state.local` through the
 * real merged listing, the Google accounts `state.google`; `view()` is what the prompt
 * window shows now (null while hidden).
 */
async function setup(
  prefs: Prefs = {},
  opts: {
    google?: Record<string, CalendarEvent[]>;
    local?: CalendarEvent[];
    heldListens?: Array<() => void>;
    /** What the prompt window shows when the page loads, as a page before a reload left it. */
    shown?: PromptView;
    recording?: boolean;
    /** The core lists a recording under way, which no event of this page has told of. */
    coreRecording?: boolean;
    /** Leave the store unloaded: the test calls `load` itself. */
    deferLoad?: boolean;
  } = {},
) {
  const state = {
    access: 'granted' as unknown,
    local: opts.local ?? [],
    google: opts.google ?? {},
    prefs: { ...prefs },
    transcriber: true,
    voice: true,
    startError: null as string | null,
    shown: (opts.shown ?? null) as PromptView | null,
  };
  const core = fakeTransport({
    macos_calendar_status: () => state.access,
    macos_calendar_request_access: () => true,
    macos_calendar_events: (a) => state.local.filter((e) => inWindow(e, a.fromMs as number, a.toMs as number)),
    meeting_mic_watch: () => null,
    meeting_prompt_show: (a) => void (state.shown = a.view as PromptView),
    meeting_prompt_hide: () => void (state.shown = null),
    meeting_prompt_current: () => state.shown,
    recording_list: () => (opts.coreRecording ? [{ id: 'r0', status: { kind: 'recording' } }, { id: 'r-1', status: { kind: 'done' } }] : [{ id: 'r-1', status: { kind: 'done' } }]),
  });
  setTransport(core);
  class Google extends GoogleCalendarMirror {
    override async allEvents(id: string) {
      return state.google[id] ?? [];
    }
  }
  const calendars = new CalendarMirrors(new Google(), new LocalCalendar(invoke, listen, () => Date.now()));
  const started: StartOptions[] = [];
  const recordings = {
    activeId: (opts.recording ? 'r0' : null) as string | null,
    async start(o: StartOptions) {
      if (state.startError) throw new Error(state.startError);
      started.push(o);
      recordings.activeId = 'r1';
      return {};
    },
  };
  const saved: Prefs[] = [];
  const logs: string[] = [];
  // With `heldListens`, the microphone subscription waits until the test lets it through.
  const held = opts.heldListens;
  const store = new MeetingsStore({
    invoke,
    listen: (event, handler) =>
      held && event === 'meetings:mic-users' ? new Promise((r) => held.push(() => r(listen(event, handler)))) : listen(event, handler),
    readPrefs: async () => ({ ...state.prefs }),
    savePrefs: async (c) => {
      saved.push(c);
      Object.assign(state.prefs, c);
    },
    recordings,
    hasTranscriber: () => state.transcriber,
    voiceOn: () => state.voice,
    googleCalendarAccounts: () => Object.keys(state.google),
    events: (ids, from, to) => calendars.eventsInWindow(ids, from, to),
    log: (line) => void logs.push(line),
  });
  if (!opts.deferLoad) {
    await store.load();
    await flush();
  }
  const view = (): PromptView | null => {
    const last = core.calls.filter((c) => c.cmd === 'meeting_prompt_show' || c.cmd === 'meeting_prompt_hide').at(-1);
    return last?.cmd === 'meeting_prompt_show' ? (last.args.view as PromptView) : null;
  };
  const mic = async (...users: MicUser[]) => {
    core.fire('meetings:mic-users', users);
    await flush();
  };
  const answer = async (key: string, action: string) => {
    core.fire('meeting-prompt:action', { key, action });
    await flush();
  };
  return { core, state, store, started, recordings, saved, logs, view, mic, answer };
}

const flush = () => vi.advanceTimersByTimeAsync(0);
const hhmm = (ms: number) => {
  const d = new Date(ms);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
};

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
});
afterEach(() => vi.useRealTimers());

describe('voice off', () => {
  it('offers no meeting at all: no calendar prompt, no call watch; both come back with voice', async () => {
    const prefs = { auto_detect_meetings: true, meeting_mic_prompt: 'any' };
    const t = await setup(prefs, { local: [ev('a', 50, 1800)], deferLoad: true });
    t.state.voice = false;
    await t.store.load();
    await vi.advanceTimersByTimeAsync(SCAN_INTERVAL_MS);
    const watches = () => t.core.calls.filter((c) => c.cmd === 'meeting_mic_watch').map((c) => c.args.enabled);
    expect([t.view(), watches()]).toEqual([null, [false]]);
    t.state.voice = true;
    await t.store.voiceChanged();
    await flush();
    expect([t.view()?.title, watches()]).toEqual(['Meeting a', [false, true]]);
    // Off again: the prompt goes with the watch, and the owner's settings stay as they were.
    t.state.voice = false;
    await t.store.voiceChanged();
    await flush();
    expect([t.view(), watches(), t.store.enabled, t.store.micMode]).toEqual([null, [false, true, false], true, 'any']);
  });
});

describe('the calendar scan', () => {
  it.each([
    { name: 'started 61 s ago', event: ev('a', -61, 1800), prompts: false },
    { name: 'started 60 s ago', event: ev('a', -60, 1800), prompts: true },
    { name: 'starting in exactly 60 s', event: ev('a', 60, 1800), prompts: true },
    { name: 'starting in 61 s', event: ev('a', 61, 1800), prompts: false },
    { name: 'all day, on now, with a link', event: ev('a', 0, null, { start: { date: '2026-03-02' }, end: { date: '2026-03-03' } }), prompts: false },
    { name: 'on now without a video link', event: ev('a', 0, 1800, { location: 'Room 4 / https://example.com/agenda' }), prompts: false },
    { name: 'cancelled', event: ev('a', 0, 1800, { status: 'cancelled' }), prompts: false },
  ])('an event $name prompts: $prompts', async ({ event, prompts }) => {
    const t = await setup({ auto_detect_meetings: true }, { local: [event] });
    expect(t.store.pendingPrompt?.key ?? null).toBe(prompts ? 'a' : null);
  });

  it('one meeting in both calendars prompts once, as this computer’s; skipped, it stays skipped', async () => {
    const shared = { ical_uid: 'U1' };
    const t = await setup(
      { auto_detect_meetings: true },
      { local: [ev('L1', 30, 1800, shared)], google: { g1: [ev('G1', 30, 1800, { ...shared, location: null, hangout_link: MEET })] } },
    );
    const key = `uid:U1@${NOW + 30_000}`;
    expect([t.store.pendingPrompt?.key, t.store.pendingPrompt?.accountId, t.store.pendingPrompt?.meetingUrl]).toEqual([key, 'macos', MEET]);
    expect(t.view()).toEqual({
      key,
      head: `Meeting starting · ${hhmm(NOW + 30_000)}`,
      title: 'Meeting L1',
      neverLabel: null,
      starting: false,
      error: null,
      timeoutMs: 30000,
    });
    await t.answer(key, 'never'); // a calendar prompt has no "never"
    expect(t.store.pendingPrompt?.key).toBe(key);
    await t.answer(key, 'skip');
    expect([t.store.pendingPrompt, t.view()]).toEqual([null, null]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(t.store.pendingPrompt).toBeNull();
  });

  it('the countdown dismisses its own prompt only; a meeting that ends withdraws it; switching off hides it', async () => {
    const t = await setup({ auto_detect_meetings: true }, { local: [ev('a', 0, 1800)] });
    await vi.advanceTimersByTimeAsync(20_000);
    const first = t.store.pendingPrompt!;
    t.store.setPrompt({ ...first, key: 'b' });
    await vi.advanceTimersByTimeAsync(15_000); // the first prompt's 30 s are past
    expect(t.store.pendingPrompt?.key).toBe('b');
    await vi.advanceTimersByTimeAsync(15_000);
    expect([t.store.pendingPrompt, t.store.dismissedIds.has('b'), t.store.dismissedIds.has('a')]).toEqual([null, true, false]);

    // "a" was never skipped: the next scan offers it again, and its end withdraws it.
    await t.store.scan();
    expect(t.store.pendingPrompt?.key).toBe('a');
    t.store.expireCalendarPrompt(NOW + 1_799_999);
    expect(t.store.pendingPrompt?.key).toBe('a');
    t.store.expireCalendarPrompt(NOW + 1_800_000);
    expect([t.store.pendingPrompt, t.view()]).toEqual([null, null]);
    t.store.setPrompt({ ...first, event: { ...first.event!, end: null } });
    t.store.expireCalendarPrompt(NOW + 60_000);
    expect(t.store.pendingPrompt).toBeNull();

    await t.store.scan();
    expect(t.store.pendingPrompt?.key).toBe('a');
    await t.store.setEnabled(false);
    expect([t.store.pendingPrompt, t.view(), t.saved.at(-1)]).toEqual([null, null, { auto_detect_meetings: false }]);
  });

  it('reads this computer’s calendars only with access; an unreadable status is unsupported', async () => {
    const t = await setup({ auto_detect_meetings: true }, { local: [ev('a', 0, 1800)], google: { g1: [ev('g', 10, 1800)] } });
    expect(t.store.calendarAccountIds()).toEqual(['macos', 'g1']);
    t.state.access = 'denied';
    await t.store.refreshMacAccess();
    expect(t.store.calendarAccountIds()).toEqual(['g1']);
    t.core.handle('macos_calendar_status', () => {
      throw new Error('no calendar');
    });
    expect(await t.store.refreshMacAccess()).toBe('unsupported');
  });
});

describe('microphone prompts', () => {
  it('prompts for a watched application, withdraws when it lets go, and a skip lasts until it re-takes the microphone', async () => {
    const t = await setup({ meeting_mic_prompt: 'listed' });
    expect(t.core.calls.find((c) => c.cmd === 'meeting_mic_watch')?.args).toEqual({ enabled: true });
    await t.mic(user(ZOOM.id, 'Zoom'), user('proc:arecord', 'arecord', false));
    expect(t.view()).toMatchObject({ key: `mic:${ZOOM.id}`, head: 'Zoom is using the microphone', title: 'Record this call?', neverLabel: 'Never for Zoom', timeoutMs: 30000 });
    await t.mic(user('proc:arecord', 'arecord', false));
    expect([t.store.pendingPrompt, t.view()]).toEqual([null, null]);

    await t.mic(user(ZOOM.id, 'Zoom'));
    await t.answer(`mic:${ZOOM.id}`, 'skip');
    await t.mic(user(ZOOM.id, 'Zoom'), user('x.y', 'Other'));
    expect(t.store.pendingPrompt).toBeNull();
    await t.mic();
    await t.mic(user(ZOOM.id, 'Zoom'));
    expect(t.store.pendingPrompt?.key).toBe(`mic:${ZOOM.id}`);
    expect(t.store.seenMicApps).toEqual({ [ZOOM.id]: 'Zoom', 'proc:arecord': 'arecord', 'x.y': 'Other' });

    await t.store.setMicMode('off');
    expect([t.store.pendingPrompt, t.core.calls.filter((c) => c.cmd === 'meeting_mic_watch').at(-1)?.args]).toEqual([null, { enabled: false }]);
  });

  it.each([
    { mode: 'listed' as const, apps: BUILT_IN_CALL_APPS.slice(1).map((a) => a.id), ignored: [] },
    { mode: 'any' as const, apps: BUILT_IN_CALL_APPS.map((a) => a.id), ignored: [ZOOM.id] },
  ])('"never" in $mode mode', async ({ mode, apps, ignored }) => {
    const t = await setup({ meeting_mic_prompt: mode });
    await t.mic(user(ZOOM.id, 'Zoom'));
    await t.answer(`mic:${ZOOM.id}`, 'never');
    expect([t.store.pendingPrompt, t.store.micApps, t.store.micIgnored]).toEqual([null, apps, ignored]);
    expect(t.state.prefs[mode === 'listed' ? 'meeting_mic_apps' : 'meeting_mic_ignored']).toEqual(mode === 'listed' ? apps : ignored);
    await t.mic();
    await t.mic(user(ZOOM.id, 'Zoom'));
    expect(t.store.pendingPrompt).toBeNull();
  });

  it('a mode switched on and off again while the subscription is pending ends off', async () => {
    const heldListens: Array<() => void> = [];
    const t = await setup({}, { heldListens });
    const on = t.store.setMicMode('listed');
    await flush();
    const off = t.store.setMicMode('off');
    await flush();
    heldListens.splice(0).forEach((go) => go());
    await Promise.all([on, off]);
    await flush();
    expect(t.core.calls.filter((c) => c.cmd === 'meeting_mic_watch').at(-1)?.args).toEqual({ enabled: false });
    await t.mic(user(ZOOM.id, 'Zoom'));
    expect(t.store.pendingPrompt).toBeNull();
  });

  it('prompts switched off or a recording begun during the calendar look-up bring no prompt', async () => {
    const cases: Array<(t: Awaited<ReturnType<typeof setup>>) => Promise<void>> = [
      async (t) => void (await t.store.setMicMode('off')),
      async (t) => void (t.recordings.activeId = 'r0'),
    ];
    for (const meanwhile of cases) {
      const t = await setup({ meeting_mic_prompt: 'listed' });
      let answerEvents!: () => void;
      t.core.handle('macos_calendar_events', () => new Promise((r) => (answerEvents = () => r([]))));
      await t.mic(user(ZOOM.id, 'Zoom'));
      await meanwhile(t);
      answerEvents();
      await flush();
      expect(t.store.pendingPrompt).toBeNull();
    }
  });

  it('the calendar scan brings no prompt once switched off or recording during its look-up', async () => {
    const cases: Array<(t: Awaited<ReturnType<typeof setup>>) => Promise<void>> = [
      (t) => t.store.setEnabled(false),
      async (t) => void (t.recordings.activeId = 'r0'),
    ];
    for (const meanwhile of cases) {
      const t = await setup({ auto_detect_meetings: true });
      let answerEvents!: () => void;
      t.core.handle('macos_calendar_events', () => new Promise((r) => (answerEvents = () => r([ev('a', 0, 1800)]))));
      await vi.advanceTimersByTimeAsync(30_000);
      await meanwhile(t);
      answerEvents();
      await flush();
      expect(t.store.pendingPrompt).toBeNull();
    }
  });

  it('a linked event starting at the far end of the five minutes still names the call', async () => {
    const t = await setup({ meeting_mic_prompt: 'listed' }, { local: [ev('edge', 300, 1800)] });
    await t.mic(user(ZOOM.id, 'Zoom'));
    expect(t.view()).toMatchObject({ title: 'Meeting edge' });
  });

  it('"any" mode takes applications and watched identifiers, not other processes', async () => {
    const t = await setup({ meeting_mic_prompt: 'any' });
    await t.mic(user('proc:arecord', 'arecord', false));
    expect(t.store.pendingPrompt).toBeNull();
    await t.mic(user('proc:arecord', 'arecord', false), user('org.example.Call', 'Caller'));
    expect(t.store.pendingPrompt?.app).toEqual({ bundleId: 'org.example.Call', name: 'Caller' });
  });

  it('the title is the linked event nearest to now, else "Record this call?"; the look-up is checked again after it', async () => {
    const t = await setup(
      { meeting_mic_prompt: 'listed' },
      {
        local: [
          ev('early', -600, 560), // ended 40 s ago: in the last minute
          ev('linkless', 5, 1800, { location: 'Room 4' }),
          ev('soon', 200, 1800),
          ev('later', 400, 1800), // past the next five minutes
        ],
      },
    );
    await t.mic(user(ZOOM.id, 'Zoom'));
    expect(t.view()).toMatchObject({ title: 'Meeting soon', head: 'Zoom is using the microphone' });
    expect(t.store.pendingPrompt).toMatchObject({ accountId: 'macos', startMs: NOW + 200_000, meetingUrl: MEET });

    // The application lets go while the calendar is read: no prompt comes.
    let answerEvents!: () => void;
    t.core.handle('macos_calendar_events', () => new Promise((r) => (answerEvents = () => r([]))));
    await t.mic();
    await t.mic(user(ZOOM.id, 'Zoom'));
    await t.mic();
    answerEvents();
    await flush();
    expect(t.store.pendingPrompt).toBeNull();
  });
});

describe('answers', () => {
  it('Record without a transcriber keeps the prompt with its error; a failed start shows its error and counts down again', async () => {
    const t = await setup({ meeting_mic_prompt: 'listed' });
    await t.mic(user(ZOOM.id, 'Zoom'));
    t.state.transcriber = false;
    await t.answer(`mic:${ZOOM.id}`, 'record');
    expect([t.store.pendingPrompt?.key, t.view()?.error, t.started]).toEqual([`mic:${ZOOM.id}`, NEEDS_TRANSCRIBER, []]);

    t.state.transcriber = true;
    t.state.startError = 'no microphone';
    await t.answer(`mic:${ZOOM.id}`, 'record');
    expect(t.view()).toMatchObject({ error: 'no microphone', starting: false, timeoutMs: 30000 });
    const shows = t.core.calls.filter((c) => c.cmd === 'meeting_prompt_show').map((c) => (c.args.view as PromptView).starting);
    expect(shows.slice(-2)).toEqual([true, false]);
  });

  it.each([
    { name: 'auto-stop off', autoStop: false, source: 'mic', callApps: null },
    { name: 'a microphone prompt', autoStop: true, source: 'mic', callApps: [ZOOM.id] },
    { name: 'a calendar prompt', autoStop: true, source: 'calendar', callApps: BUILT_IN_CALL_APPS.map((a) => a.id) },
  ])('recording from $name hands over the call applications', async ({ autoStop, source, callApps }) => {
    const prefs = { meeting_auto_stop: autoStop, auto_detect_meetings: source === 'calendar', meeting_mic_prompt: source === 'mic' ? 'listed' : 'off' };
    const t = await setup(prefs, { local: source === 'calendar' ? [ev('a', 0, 1800, { summary: '  Standup  ' })] : [] });
    if (source === 'mic') await t.mic(user(ZOOM.id, 'Zoom'));
    const key = t.store.pendingPrompt!.key;
    await t.answer(key, 'record');
    expect(t.started).toEqual([
      source === 'mic'
        ? { label: 'Zoom call', captureSystemAudio: true, calendar: null, callApps }
        : { label: 'Standup', captureSystemAudio: true, calendar: { accountId: 'macos', eventId: 'a' }, callApps },
    ]);
    expect([t.store.pendingPrompt, t.view()]).toEqual([null, null]);
    // Recorded: no prompt for it again, even once the recording is over.
    t.recordings.activeId = null;
    await t.store.scan();
    expect(t.store.pendingPrompt).toBeNull();
  });

  it('an answer whose key is not the prompt on screen does nothing', async () => {
    const t = await setup({ meeting_mic_prompt: 'listed' });
    await t.mic(user(ZOOM.id, 'Zoom'));
    for (const action of ['record', 'skip', 'never']) await t.answer('mic:other', action);
    expect([t.store.pendingPrompt?.key, t.started, t.saved]).toEqual([`mic:${ZOOM.id}`, [], []]);
  });
});

describe('a prompt left on screen by the page before a reload', () => {
  const left = (key: string, extra: Partial<PromptView> = {}): PromptView => ({
    key,
    head: 'Meeting starting · 09:00',
    title: 'Standup',
    neverLabel: null,
    starting: false,
    error: null,
    timeoutMs: 30000,
    ...extra,
  });
  const zoom = left(`mic:${ZOOM.id}`, { head: 'Zoom is using the microphone', title: 'Record this call?', neverLabel: 'Never for Zoom' });

  it.each([
    {
      name: 'a calendar meeting',
      shown: left('a'),
      started: { label: 'Standup', captureSystemAudio: true, calendar: { accountId: 'macos', eventId: 'a' }, callApps: BUILT_IN_CALL_APPS.map((a) => a.id) },
    },
    {
      name: 'a meeting no calendar lists any more',
      shown: left('gone', { title: 'Weekly sync' }),
      started: { label: 'Weekly sync', captureSystemAudio: true, calendar: null, callApps: BUILT_IN_CALL_APPS.map((a) => a.id) },
    },
    { name: 'an application', shown: zoom, started: { label: 'Zoom call', captureSystemAudio: true, calendar: null, callApps: [ZOOM.id] } },
    {
      name: 'an application in a meeting it named',
      shown: { ...zoom, title: 'Standup' },
      started: { label: 'Standup', captureSystemAudio: true, calendar: { accountId: 'macos', eventId: 'a' }, callApps: [ZOOM.id] },
    },
  ])('is taken over, $name: shown as it was, counting again, and Record records it', async ({ shown, started }) => {
    const t = await setup({ auto_detect_meetings: true }, { local: [ev('a', -10, 1800, { summary: 'Standup' })], shown });
    expect(t.store.pendingPrompt?.key).toBe(shown.key);
    expect(t.view()).toEqual({ ...shown, timeoutMs: 30000 });
    await t.answer(shown.key, 'record');
    expect(t.started).toEqual([started]);
    expect([t.store.pendingPrompt, t.view()]).toEqual([null, null]);
  });

  it('Skip hides it, and so does its countdown run out', async () => {
    const skipped = await setup({ meeting_mic_prompt: 'listed' }, { shown: zoom });
    await skipped.answer(zoom.key, 'skip');
    expect([skipped.store.pendingPrompt, skipped.view(), skipped.started]).toEqual([null, null, []]);

    const waited = await setup({}, { shown: left('gone') });
    await vi.advanceTimersByTimeAsync(29_999);
    expect(waited.view()?.key).toBe('gone');
    await vi.advanceTimersByTimeAsync(1);
    expect([waited.store.pendingPrompt, waited.view()]).toEqual([null, null]);
  });

  it('an answer given to it before this page has taken it over is answered once it has', async () => {
    const t = await setup({ meeting_mic_prompt: 'listed' });
    t.state.shown = zoom;
    let letGo!: () => void;
    const gate = new Promise<void>((r) => (letGo = r));
    t.core.handle('meeting_prompt_current', async () => {
      await gate;
      return t.state.shown;
    });
    const adopting = t.store.adoptShownPrompt();
    await t.answer(`mic:other`, 'skip');
    await t.answer(zoom.key, 'record');
    letGo();
    await adopting;
    await flush();
    expect(t.started).toEqual([{ label: 'Zoom call', captureSystemAudio: true, calendar: null, callApps: [ZOOM.id] }]);
    expect([t.store.pendingPrompt, t.view()]).toEqual([null, null]);
  });

  it('an answer given while the page loads, before it asks for the prompt on screen, is answered once it has taken it over', async () => {
    const t = await setup({ meeting_mic_prompt: 'listed' }, { deferLoad: true });
    t.state.shown = zoom;
    let letGo!: () => void;
    const gate = new Promise<void>((r) => (letGo = r));
    t.core.handle('macos_calendar_status', async () => {
      await gate;
      return 'granted';
    });
    const loading = t.store.load();
    await flush();
    await t.answer(zoom.key, 'record');
    letGo();
    await loading;
    await flush();
    expect(t.started).toEqual([{ label: 'Zoom call', captureSystemAudio: true, calendar: null, callApps: [ZOOM.id] }]);
  });

  it('is hidden while a recording runs or was being started; one that does not count down is not this store’s and is left alone', async () => {
    const recording = await setup({}, { shown: left('a'), recording: true });
    expect([recording.store.pendingPrompt, recording.view()]).toEqual([null, null]);
    // After a reload only the core knows of the recording.
    const reloaded = await setup({}, { shown: left('a'), coreRecording: true });
    expect([reloaded.store.pendingPrompt, reloaded.state.shown]).toEqual([null, null]);
    // Nor when the core's list cannot be read: Record could only be refused.
    const unread = await setup({}, { shown: left('a'), deferLoad: true });
    unread.core.handle('recording_list', () => {
      throw 'recordings folder: not a directory';
    });
    await unread.store.load();
    await flush();
    expect([unread.store.pendingPrompt, unread.state.shown, unread.logs]).toEqual([null, null, ['[meetings] recordings:']]);
    // The old page's start may have reached the core: its prompt is not offered again.
    const starting = await setup({}, { shown: left('gone', { starting: true, timeoutMs: null }) });
    expect([starting.store.pendingPrompt, starting.state.shown]).toEqual([null, null]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(starting.started).toEqual([]);

    const foreign = left('cal:1', { timeoutMs: null });
    const t = await setup({}, { shown: foreign });
    expect(t.store.pendingPrompt).toBeNull();
    expect(t.core.calls.filter((c) => c.cmd === 'meeting_prompt_show' || c.cmd === 'meeting_prompt_hide')).toEqual([]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(t.state.shown).toEqual(foreign);
  });
});

describe('video links', () => {
  it.each([
    ['the Meet link', { hangout_link: MEET, location: 'https://zoom.us/j/1' }, MEET],
    ['a Zoom link on a subdomain', { location: 'Dial in: https://acme.zoom.us/j/123?pwd=x' }, 'https://acme.zoom.us/j/123?pwd=x'],
    ['Zoom wins over an earlier Meet link', { location: `${MEET}`, description: 'or https://zoom.us/j/9' }, 'https://zoom.us/j/9'],
    ['a Meet link on a subdomain is refused', { location: 'https://x.meet.google.com/abc' }, null],
    ['a Teams link', { description: 'https://teams.microsoft.com/l/meetup-join/19%3a' }, 'https://teams.microsoft.com/l/meetup-join/19%3a'],
    ['Webex and Whereby', { url: 'https://acme.webex.com/meet/ann', location: 'https://whereby.com/room' }, 'https://acme.webex.com/meet/ann'],
    ['a link ended by an angle bracket', { description: '<https://zoom.us/j/5>' }, 'https://zoom.us/j/5'],
    ['a link ended by a quote', { description: '<a href="https://zoom.us/j/6">Join</a>' }, 'https://zoom.us/j/6'],
    ['HTML notes with an escaped query', { description: 'https://zoom.us/j/9?pwd=a&amp;x=1' }, 'https://zoom.us/j/9?pwd=a&x=1'],
    ['a sentence ending after the link', { description: 'Join at HTTPS://zoom.us/j/9.' }, 'https://zoom.us/j/9'],
    ['a domain with nothing after it', { location: 'https://zoom.us/' }, null],
    ['another web address', { location: 'https://example.com/call' }, null],
    ['a script address as the Meet link', { hangout_link: 'javascript:alert(1)' }, null],
    ['a data address as the Meet link', { hangout_link: 'data:text/html,hi' }, null],
    ['a script Meet link falls back to the notes', { hangout_link: 'javascript:alert(1)', description: 'https://zoom.us/j/1' }, 'https://zoom.us/j/1'],
    ['a link after other words in the location', { location: 'Room 4 / https://zoom.us/j/123' }, 'https://zoom.us/j/123'],
  ] as const)('%s', (_name, extra, link) => {
    expect(videoLinkOf({ id: 'e', location: null, ...extra } as CalendarEvent)).toBe(link);
  });
});
