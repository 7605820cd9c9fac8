import { afterEach, describe, expect, it, vi } from 'vitest';
import { invoke, listen, setTransport } from '../native';
import { fakeTransport, type FakeHandler } from '../native/fake';
import { notify, resetNotifyForTests } from '../shell/notify';
import { AUTO_STOPPED_BODY, RecordingsStore, type RecordingMeta, type RecordingStatus } from './store.svelte';

afterEach(() => vi.useRealTimers());

const rec = (id: string, more: Partial<RecordingMeta> = {}): RecordingMeta => ({
  id,
  label: null,
  title: null,
  started_at_ms: 1_700_000_000_000,
  duration_ms: 60_000,
  status: { kind: 'done' },
  audio_path: `/r/${id}/audio.wav`,
  calendar_event_id: null,
  calendar_account_id: null,
  ...more,
});
const transcribing = (progress: number): RecordingStatus => ({ kind: 'transcribing', progress });

/**
 * A store over the fake core with the page's own `invoke`, `listen` and `notify`: the core
 * lists `list` (a test may change it), answers edits by applying them to its copy, and
 * counts every command; `returned()` plays the window gaining focus.
 */
function setup(list: RecordingMeta[] = [], handlers: Record<string, FakeHandler> = {}) {
  const core = fakeTransport({
    recording_list: () => state.list,
    recording_get_transcript: (a) => ({ segments: [{ start_ms: 0, end_ms: 500, text: `words of ${a.id}` }] }),
    recording_get_summary: (a) => state.summaries[a.id as string] ?? '',
    recording_update: (a) => {
      const r = { ...state.list.find((x) => x.id === a.id)! };
      for (const e of a.edits as Array<Record<string, unknown>>) {
        if (e.field === 'title') r.title = e.value as string | null;
        if (e.field === 'label') r.label = e.value as string | null;
        if (e.field === 'event') {
          const link = e.link as { account_id: string; event_id: string } | null;
          r.calendar_account_id = link?.account_id ?? null;
          r.calendar_event_id = link?.event_id ?? null;
        }
      }
      state.list = state.list.map((x) => (x.id === r.id ? r : x));
      return r;
    },
    recording_delete: () => null,
    'plugin:notification|is_permission_granted': () => true,
    'plugin:notification|notify': () => null,
    ...handlers,
  });
  setTransport(core);
  resetNotifyForTests();
  const state = { list, summaries: {} as Record<string, string>, focused: true };
  const returns: Array<() => void> = [];
  const listens: string[] = [];
  const store = new RecordingsStore({
    invoke,
    listen: (event, handler) => {
      listens.push(event);
      return listen(event, handler);
    },
    onReturn: (h) => void returns.push(h),
    focused: () => state.focused,
    notify,
  });
  const count = (cmd: string) => core.calls.filter((c) => c.cmd === cmd).length;
  const argsOf = (cmd: string) => core.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  return { core, store, state, listens, count, argsOf, returned: () => returns.forEach((h) => h()) };
}

/** A command answered only when the test says so: `pending[i].resolve(value)`, in any order. */
function gated() {
  const pending: Array<{ resolve(v: unknown): void; reject(e: unknown): void }> = [];
  const handler: FakeHandler = () => new Promise((resolve, reject) => pending.push({ resolve, reject }));
  return { pending, handler };
}

describe('RecordingsStore', () => {
  it('loads the list, listens to each event once, and refreshes when the window comes back', async () => {
    const t = setup([rec('a', { status: transcribing(0.5) })]);
    await t.store.load();
    await t.store.load();
    expect(t.store.loaded).toBe(true);
    expect([...t.listens].sort()).toEqual([
      'recording:auto-stopped',
      'recording:progress',
      'recording:started',
      'recording:stopped',
      'recording:warn',
    ]);
    expect(t.store.recordings.map((r) => r.id)).toEqual(['a']);
    const finished: string[] = [];
    t.store.onTranscribed((id) => finished.push(id));
    t.core.fire('recording:progress', { id: 'a', status: { kind: 'done' } });
    expect(finished).toEqual(['a']);
    const before = t.count('recording_list');
    t.state.list = [rec('b'), rec('a')];
    t.returned();
    await vi.waitFor(() => expect(t.store.recordings.map((r) => r.id)).toEqual(['b', 'a']));
    expect(t.count('recording_list')).toBe(before + 1);
  });

  it('a listen that fails leaves the store unsubscribed: the next load subscribes again, once per event', async () => {
    const t = setup([rec('a', { status: transcribing(0.5) })]);
    let refuse = true;
    const store = new RecordingsStore({
      invoke,
      listen: (event, handler) => {
        t.listens.push(event);
        if (refuse && event === 'recording:warn') return Promise.reject(new Error('no events'));
        return listen(event, handler);
      },
      onReturn: () => {},
      focused: () => true,
      notify,
    });
    await expect(store.load()).rejects.toThrow('no events');
    refuse = false;
    await store.load();
    expect(store.loaded).toBe(true);
    expect(t.listens.filter((e) => e === 'recording:warn')).toHaveLength(2);
    const finished: string[] = [];
    store.onTranscribed((id) => finished.push(id));
    t.core.fire('recording:progress', { id: 'a', status: { kind: 'done' } });
    t.core.fire('recording:warn', { id: 'a', kind: 'mic', message: 'quiet' });
    expect([finished, store.warnings]).toEqual([['a'], [{ kind: 'mic', message: 'quiet' }]]);
  });

  it('a recording under way when the window opens is the active one: it runs from its start and stops from here', async () => {
    const live = rec('live', { status: { kind: 'recording' }, started_at_ms: 1_700_000_000_000 });
    const t = setup([live, rec('old')], { recording_stop: () => null });
    await t.store.load();
    expect([t.store.activeId, t.store.startedAt]).toEqual(['live', null]);
    await t.store.stop();
    expect([t.store.stoppingId, t.argsOf('recording_stop')]).toEqual(['live', [{ id: 'live' }]]);
    // Its end, missed by this window, comes with the next list.
    t.state.list = [{ ...live, status: transcribing(0) }, rec('old')];
    await t.store.refresh();
    expect(t.store.activeId).toBeNull();
  });

  it("the warnings of a recording go when it stops, not another recording's stop", async () => {
    const live = rec('live', { status: { kind: 'recording' }, started_at_ms: 1_700_000_000_000 });
    const t = setup([live, rec('old')]);
    await t.store.load();
    const lost = { id: null, kind: 'mic_stream_failed', message: 'Microphone capture stopped: gone. Audio recorded up to this point is kept.' };
    t.core.fire('recording:warn', lost);
    t.core.fire('recording:stopped', { id: 'old', status: transcribing(0) });
    expect(t.store.warnings).toEqual([{ kind: lost.kind, message: lost.message }]);
    t.core.fire('recording:stopped', { id: 'live', status: transcribing(0) });
    expect([t.store.activeId, t.store.warnings]).toEqual([null, []]);
  });

  it('a recording this window starts stays active while a list read before it says nothing of it', async () => {
    const list = gated();
    const t = setup([], { recording_list: list.handler, recording_start: () => rec('new', { status: { kind: 'recording' } }) });
    const refreshing = t.store.refresh();
    await vi.waitFor(() => expect(list.pending).toHaveLength(1));
    await t.store.start();
    list.pending[0].resolve([rec('old')]);
    await refreshing;
    expect(t.store.activeId).toBe('new');
  });

  it('a list that cannot be read is told, not shown as empty, until one is read', async () => {
    let refuse = true;
    const t = setup([rec('a')], {
      recording_list: () => {
        if (refuse) throw 'recordings folder: not a directory';
        return [rec('a')];
      },
    });
    await expect(t.store.load()).rejects.toBe('recordings folder: not a directory');
    expect([t.store.listError, t.store.recordings]).toEqual(['recordings folder: not a directory', []]);
    refuse = false;
    await t.store.refresh();
    expect([t.store.listError, t.store.recordings.map((r) => r.id)]).toEqual([null, ['a']]);
  });

  it('three refreshes during a fetch make one more fetch, and an older slower list never overwrites a newer one', async () => {
    const list = gated();
    const t = setup([], { recording_list: list.handler });
    const loading = t.store.load();
    await vi.waitFor(() => expect(list.pending).toHaveLength(1));
    // A refresh begins while the load's fetch is still out; it answers first.
    const first = t.store.refresh();
    const second = t.store.refresh();
    const third = t.store.refresh();
    expect(second).toBe(first);
    expect(third).toBe(first);
    await vi.waitFor(() => expect(list.pending).toHaveLength(2));
    list.pending[1].resolve([rec('new')]);
    await vi.waitFor(() => expect(list.pending).toHaveLength(3));
    list.pending[2].resolve([rec('newest'), rec('new')]);
    await first;
    expect(t.count('recording_list')).toBe(3);
    list.pending[0].resolve([rec('old')]);
    await loading;
    expect(t.store.recordings.map((r) => r.id)).toEqual(['newest', 'new']);
  });

  it.each<[string, string, string | null]>([
    ['the headline', 'Weekly sync', null],
    ['the headline with spaces around', '  Weekly sync  ', null],
    ['blanks', '   ', null],
    ['a title of its own', ' Budget review ', 'Budget review'],
  ])('renaming to %s', async (_, text, stored) => {
    const t = setup([rec('a', { title: 'Old title', label: 'Standup' })]);
    t.state.summaries.a = '\n## Weekly sync\n\n## Decisions\n- none\n';
    await t.store.load();
    await t.store.loadSummary('a');
    expect(t.store.headline('a')).toBe('Weekly sync');
    await t.store.rename('a', text);
    expect(t.argsOf('recording_update').at(-1)).toEqual({ id: 'a', edits: [{ field: 'title', value: stored }] });
    const r = t.store.recordings[0];
    expect(r.title ?? null).toBe(stored);
    expect(t.store.title(r)).toBe(stored ?? 'Weekly sync');
    expect(t.store.subtitle(r)).toBe('Standup');
  });

  it('display texts fall back from the title to the headline, the label and the start time', async () => {
    const t = setup();
    const at = rec('x', { label: '  ' });
    expect(t.store.title(rec('x', { title: ' T ', label: 'L' }))).toBe('T');
    expect(t.store.title(rec('x', { label: ' L ' }))).toBe('L');
    expect(t.store.subtitle(rec('x', { label: ' L ' }))).toBeNull();
    expect(t.store.title(at)).toBe(new Date(at.started_at_ms).toLocaleString());
    t.store.summaries = { x: '\n  ###  Headline  \nrest' };
    expect(t.store.title(rec('x', { label: 'L' }))).toBe('Headline');
    expect(t.store.subtitle(rec('x', { label: 'L' }))).toBe('L');
    // Only the first line with anything on it counts, even when it is all hashes.
    t.store.summaries = { x: '#   \nHeadline' };
    expect(t.store.headline('x')).toBeNull();
    t.store.summaries = { x: null };
    expect(t.store.title(rec('x', { label: 'L' }))).toBe('L');
    await t.store.setLabel('x', '   ').catch(() => {});
    expect(t.argsOf('recording_update').at(-1)).toEqual({ id: 'x', edits: [{ field: 'label', value: null }] });
  });

  it.each<[string, string | null, string | null, string | null, unknown[]]>([
    ['an empty subtitle takes the new event’s name', '', 'Planning', ' Retro ', [{ field: 'label', value: 'Retro' }]],
    ['the previous event’s name is replaced', ' Planning ', 'Planning', 'Retro', [{ field: 'label', value: 'Retro' }]],
    ['a subtitle the owner typed stays', 'My notes', 'Planning', 'Retro', []],
    ['the same name is not written again', 'Retro', 'Planning', 'Retro', []],
    ['an event without a name leaves the subtitle', '', 'Planning', '  ', []],
  ])('linking an event: %s', async (_, label, previous, next, more) => {
    const t = setup([rec('a', { label })]);
    await t.store.load();
    await t.store.setEvent('a', { account_id: 'acc', event_id: 'ev' }, previous, next);
    expect(t.argsOf('recording_update')).toEqual([
      { id: 'a', edits: [{ field: 'event', link: { account_id: 'acc', event_id: 'ev' } }, ...more] },
    ]);
    expect(t.store.recordings[0].calendar_event_id).toBe('ev');
  });

  it('unlinking sends only the event edit', async () => {
    const t = setup([rec('a', { label: 'Planning', calendar_event_id: 'ev', calendar_account_id: 'acc' })]);
    await t.store.load();
    await t.store.setEvent('a', null, 'Planning', 'Retro');
    expect(t.argsOf('recording_update')).toEqual([{ id: 'a', edits: [{ field: 'event', link: null }] }]);
    expect(t.store.recordings[0].calendar_event_id).toBeNull();
  });

  it('a progress event for an unlisted recording refreshes the list and applies nothing', async () => {
    const t = setup([rec('a')]);
    await t.store.load();
    t.state.list = [rec('b', { status: transcribing(0.2) }), rec('a')];
    const finished: string[] = [];
    t.store.onTranscribed((id) => finished.push(id));
    t.core.fire('recording:progress', { id: 'b', status: { kind: 'done' } });
    await vi.waitFor(() => expect(t.store.recordings.map((r) => r.id)).toEqual(['b', 'a']));
    expect(t.store.recordings[0].status).toEqual(transcribing(0.2));
    expect(finished).toEqual([]);
    expect(t.count('recording_get_transcript')).toBe(0);
  });

  it('the transcript reloads at most once per whole percent, and the finish calls the handlers once', async () => {
    const t = setup([rec('a', { status: { kind: 'failed', error: 'no model' } })]);
    await t.store.load();
    const finished: string[] = [];
    const drop = t.store.onTranscribed((id) => finished.push(id));
    t.store.onTranscribed((id) => finished.push(`second ${id}`));
    const steps: Array<[RecordingStatus, number]> = [
      [transcribing(0), 1], // a new transcription
      [transcribing(0.004), 1], // still 0 %
      [transcribing(0.012), 2],
      [transcribing(0.019), 2],
      [transcribing(0.019), 2], // the same status changes nothing
      [transcribing(0.35), 3],
      [{ kind: 'done' }, 4],
      [{ kind: 'done' }, 4],
    ];
    for (const [status, loads] of steps) {
      t.core.fire('recording:progress', { id: 'a', status });
      expect(t.store.recordings[0].status).toEqual(status);
      expect(t.count('recording_get_transcript'), JSON.stringify(status)).toBe(loads);
    }
    expect(finished).toEqual(['a', 'second a']);
    await vi.waitFor(() => expect(t.store.transcripts.a?.segments[0].text).toBe('words of a'));
    drop();
    t.core.fire('recording:progress', { id: 'a', status: transcribing(0.1) });
    t.core.fire('recording:progress', { id: 'a', status: { kind: 'done' } });
    expect(finished).toEqual(['a', 'second a', 'second a']);
  });

  describe('a list and an event bringing the same finish', () => {
    /** A store over `a` at 90 % whose lists are answered by the test; the load's list is in. */
    async function finishing() {
      const list = gated();
      const t = setup([], { recording_list: list.handler });
      const loading = t.store.load();
      await vi.waitFor(() => expect(list.pending).toHaveLength(1));
      list.pending[0].resolve([rec('a', { status: transcribing(0.9) })]);
      await loading;
      const finished: string[] = [];
      t.store.onTranscribed((id) => finished.push(id));
      let n = 1;
      const refresh = async (answer: RecordingStatus) => {
        const done = t.store.refresh();
        await vi.waitFor(() => expect(list.pending).toHaveLength(n + 1));
        return async () => {
          list.pending[n++].resolve([rec('a', { status: answer })]);
          await done;
        };
      };
      const fire = (status: RecordingStatus) => t.core.fire('recording:progress', { id: 'a', status });
      return { t, finished, refresh, fire };
    }

    it('the list first: the finish runs the handlers and reloads the transcript once, the event then nothing', async () => {
      const { t, finished, refresh, fire } = await finishing();
      await (await refresh({ kind: 'done' }))();
      expect(t.store.recordings[0].status).toEqual({ kind: 'done' });
      expect(finished).toEqual(['a']);
      expect(t.count('recording_get_transcript')).toBe(1);
      fire({ kind: 'done' });
      expect(finished).toEqual(['a']);
      expect(t.count('recording_get_transcript')).toBe(1);
      await vi.waitFor(() => expect(t.store.transcripts.a).toBeDefined());
    });

    it('the event first: a list read before it does not bring the old status back, and a later list runs nothing again', async () => {
      const { t, finished, refresh, fire } = await finishing();
      const answer = await refresh(transcribing(0.95));
      fire({ kind: 'done' });
      expect(finished).toEqual(['a']);
      await answer();
      expect(t.store.recordings[0].status).toEqual({ kind: 'done' });
      expect(t.store.processing).toEqual([]);
      await (await refresh({ kind: 'done' }))();
      expect(finished).toEqual(['a']);
      expect(t.count('recording_get_transcript')).toBe(1);
    });
  });

  it('two warnings of one kind show once; a start clears them', async () => {
    const t = setup([], { recording_start: () => rec('n', { status: { kind: 'recording' } }) });
    await t.store.load();
    const warn = (kind: string, message: string) => t.core.fire('recording:warn', { id: 'n', kind, message });
    warn('system_audio_unavailable', 'first');
    warn('system_audio_unavailable', 'second');
    warn('mic_stream_failed', 'mic');
    expect(t.store.warnings).toEqual([
      { kind: 'system_audio_unavailable', message: 'first' },
      { kind: 'mic_stream_failed', message: 'mic' },
    ]);
    await t.store.start();
    expect(t.store.warnings).toEqual([]);
  });

  it.each<[string, boolean, string | null, number, string | null]>([
    ['focused: selected, no notification', true, ' Standup ', 0, null],
    ['unfocused: one notification with the label', false, ' Standup ', 1, 'Standup'],
    ['unfocused without a label: "Meeting"', false, '  ', 1, 'Meeting'],
  ])('an automatic stop, %s', async (_, focused, label, shown, title) => {
    const t = setup([rec('a', { label, status: { kind: 'recording' } })]);
    await t.store.load();
    t.state.focused = focused;
    t.core.fire('recording:auto-stopped', { id: 'a' });
    expect(t.store.stoppingId).toBe('a');
    expect(t.store.selectedId).toBe('a');
    await vi.waitFor(() => expect(t.count('recording_get_summary')).toBe(1));
    if (shown) await vi.waitFor(() => expect(t.count('plugin:notification|notify')).toBe(shown));
    // Whatever else was going to be sent has been by the time both loads answered.
    await vi.waitFor(() => expect(t.store.transcripts.a).toBeDefined());
    expect(t.argsOf('plugin:notification|notify')).toEqual(title ? [{ options: { title, body: AUTO_STOPPED_BODY } }] : []);
  });

  it('an automatic stop keeps what the owner selected', async () => {
    const t = setup([rec('a'), rec('b', { status: { kind: 'recording' } })]);
    await t.store.load();
    t.store.select('a');
    t.core.fire('recording:auto-stopped', { id: 'b' });
    expect(t.store.selectedId).toBe('a');
  });

  it.each<[RecordingStatus, string]>([
    [{ kind: 'recording' }, 'Recording'],
    [transcribing(0.456), 'Transcribing 46%'],
    [transcribing(0.004), 'Transcribing 0%'],
    [transcribing(1), 'Transcribing 100%'],
    [{ kind: 'done' }, 'Done'],
    [{ kind: 'failed', error: 'no speech' }, 'Failed: no speech'],
  ])('statusLabel of %j', (status, text) => expect(setup().store.statusLabel(status)).toBe(text));

  it('start sends every argument, absent ones as null, and puts the recording first until listed', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(1_800_000_000_000);
    const t = setup([rec('old')], { recording_start: () => rec('n', { status: { kind: 'recording' } }) });
    await t.store.load();
    await t.store.start();
    await t.store.start({ label: 'Call', captureSystemAudio: false, calendar: { accountId: 'acc', eventId: 'ev' }, callApps: ['zoom'] });
    expect(t.argsOf('recording_start')).toEqual([
      { label: null, captureSystemAudio: true, calendarEventId: null, calendarAccountId: null, callApps: null },
      { label: 'Call', captureSystemAudio: false, calendarEventId: 'ev', calendarAccountId: 'acc', callApps: ['zoom'] },
    ]);
    expect(t.store.recordings.map((r) => r.id)).toEqual(['n', 'old']);
    expect(t.store.activeId).toBe('n');
    expect(t.store.startedAt).toBe(1_800_000_000_000);
    t.core.fire('recording:stopped', { id: 'n', status: transcribing(0) });
    expect(t.store.activeId).toBeNull();
    expect(t.store.startedAt).toBeNull();
    await vi.waitFor(() => expect(t.store.recordings.map((r) => r.id)).toEqual(['old']));
  });

  it('a recording started elsewhere becomes the active one and is fetched', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(1_800_000_000_000);
    const t = setup();
    await t.store.load();
    t.state.list = [rec('m', { status: { kind: 'recording' } })];
    t.core.fire('recording:started', { id: 'm' });
    expect(t.store.activeId).toBe('m');
    expect(t.store.startedAt).toBe(1_800_000_000_000);
    await vi.waitFor(() => expect(t.store.recordings.map((r) => r.id)).toEqual(['m']));
  });

  it('a failed stop clears stoppingId and rethrows; a stopped event clears it', async () => {
    let fail = true;
    const t = setup([], {
      recording_start: () => rec('n', { status: { kind: 'recording' } }),
      recording_stop: () => {
        if (fail) throw 'microphone gone';
        return null;
      },
    });
    await t.store.load();
    await t.store.stop();
    expect(t.count('recording_stop')).toBe(0);
    await t.store.start();
    await expect(t.store.stop()).rejects.toBe('microphone gone');
    expect(t.store.stoppingId).toBeNull();
    fail = false;
    await t.store.stop();
    expect(t.store.stoppingId).toBe('n');
    expect(t.store.processing.map((r) => r.id)).toEqual(['n']);
    t.core.fire('recording:stopped', { id: 'n', status: transcribing(0) });
    expect(t.store.stoppingId).toBeNull();
    expect(t.store.processing.map((r) => r.id)).toEqual(['n']);
  });

  it('a stop refused as already saving (a reload during its own stop) shows the recording as being saved, not as an error', async () => {
    const saving = rec('s', { status: { kind: 'recording' } });
    const t = setup([saving, rec('old')], {
      recording_stop: () => {
        throw 'recording is already saving or transcribing';
      },
    });
    await t.store.load();
    expect(t.store.activeId).toBe('s');
    await t.store.stop();
    expect([t.store.activeId, t.store.startedAt, t.store.stoppingId]).toEqual([null, null, 's']);
    expect(t.store.processing.map((r) => r.id)).toEqual(['s']);
    // Lists read while its save runs still say "recording": it is not taken up again.
    await t.store.refresh();
    expect([t.store.activeId, t.store.stoppingId]).toEqual([null, 's']);
    // Its stopped event went to the page before the reload: the list tells of its next phase.
    t.state.list = [{ ...saving, status: transcribing(0) }, rec('old')];
    await t.store.refresh();
    expect([t.store.activeId, t.store.stoppingId, t.store.processing.map((r) => r.id)]).toEqual([null, null, ['s']]);
  });

  it('an import is put first and selected; a removal drops it, its caches and the selection', async () => {
    const t = setup([rec('old')], { recording_import: (a) => rec('imp', { label: a.label as string, status: transcribing(0) }) });
    t.state.summaries.imp = '# Notes';
    await t.store.load();
    const meta = await t.store.import('/m/call.wav');
    expect(t.argsOf('recording_import')).toEqual([{ filePath: '/m/call.wav', label: null }]);
    expect(meta.id).toBe('imp');
    expect(t.store.recordings.map((r) => r.id)).toEqual(['imp', 'old']);
    expect(t.store.selectedId).toBe('imp');
    await vi.waitFor(() => expect(t.store.summaries.imp).toBe('# Notes'));
    await vi.waitFor(() => expect(t.store.transcripts.imp).toBeDefined());
    t.store.select('imp');
    expect(t.count('recording_get_transcript') + t.count('recording_get_summary')).toBe(2);
    await t.store.remove('imp');
    expect(t.store.recordings.map((r) => r.id)).toEqual(['old']);
    expect('imp' in t.store.transcripts || 'imp' in t.store.summaries).toBe(false);
    expect(t.store.selectedId).toBeNull();
  });

  it('a failed removal changes nothing', async () => {
    const t = setup([rec('a')], {
      recording_delete: () => {
        throw 'recording is saving or transcribing';
      },
    });
    await t.store.load();
    t.store.select('a');
    await expect(t.store.remove('a')).rejects.toBe('recording is saving or transcribing');
    expect(t.store.recordings.map((r) => r.id)).toEqual(['a']);
    expect(t.store.selectedId).toBe('a');
  });

  it.each<[string, RecordingMeta[], string | null, string | null]>([
    ['a valid selection stays', [rec('a'), rec('b')], 'b', 'b'],
    ['the first done recording', [rec('a', { status: transcribing(0.1) }), rec('b'), rec('c')], null, 'b'],
    ['a gone selection is replaced', [rec('a', { status: { kind: 'recording' } }), rec('b')], 'gone', 'b'],
    ['else the first recording', [rec('a', { status: { kind: 'failed', error: 'x' } })], null, 'a'],
    ['nothing to select', [], 'gone', null],
  ])('selectMostRecentIfNone: %s', async (_, list, selected, want) => {
    const t = setup(list);
    await t.store.load();
    t.store.selectedId = selected;
    t.store.selectMostRecentIfNone();
    expect(t.store.selectedId).toBe(want);
  });
});
