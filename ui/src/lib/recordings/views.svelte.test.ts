// @vitest-environment jsdom
import { flushSync, mount, tick, unmount } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { invoke, listen, setTransport } from '../native';
import { fakeTransport } from '../native/fake';
import RecordingDetails from './RecordingDetails.svelte';
import RecordingsPanel from './RecordingsPanel.svelte';
import RecordingView from './RecordingView.svelte';
import { RecordingsStore, type RecordingMeta, type RecordingStatus } from './store.svelte';

const rec = (id: string, status: RecordingStatus, more: Partial<RecordingMeta> = {}): RecordingMeta => ({
  id,
  label: null,
  title: null,
  started_at_ms: 1_700_000_000_000,
  duration_ms: 61_000,
  status,
  audio_path: `/r/${id}/audio.wav`,
  ...more,
});

const settle = async () => {
  for (let i = 0; i < 5; i++) await tick();
  flushSync();
};

/** The detail pane and the tabs over a real store on the fake core, the summary writer a plain stand-in. */
async function open(list: RecordingMeta[], summaries: Record<string, string> = {}, segments: Record<string, Array<{ start_ms: number; text: string }>> = {}) {
  const core = fakeTransport({
    recording_list: () => list,
    recording_get_transcript: (a) => ({ segments: (segments[a.id as string] ?? []).map((s) => ({ end_ms: s.start_ms + 1, ...s })) }),
    recording_get_summary: (a) => summaries[a.id as string] ?? '',
    recording_retranscribe: () => null,
    recording_update: (a) => ({ ...list.find((r) => r.id === a.id)!, title: (a.edits as Array<{ value: string | null }>)[0].value }),
  });
  setTransport(core);
  const store = new RecordingsStore({ invoke, listen, onReturn: () => {}, focused: () => true, notify: async () => {} });
  await store.load();
  const generating = new Set<string>();
  const writer = { isGenerating: (id: string) => generating.has(id), generate: async () => {}, autoErrors: {} as Record<string, string> };
  const target = document.createElement('div');
  document.body.append(target);
  const apps = [
    mount(RecordingView, { target, props: { store, writer } }),
    mount(RecordingDetails, {
      target,
      props: { store, writer, transcriber: { activeModelLabel: 'Whisper (ggml-base.bin)' }, findEvent: async () => null, onPickEvent: () => {} },
    }),
  ];
  flushSync();
  const buttons = () => [...target.querySelectorAll('[data-testid=recording-details] button')] as HTMLButtonElement[];
  const button = (text: string) => buttons().find((b) => b.textContent?.trim() === text) ?? null;
  return {
    core,
    store,
    target,
    generating,
    button,
    text: () => target.textContent ?? '',
    done: () => {
      for (const a of apps) unmount(a);
      target.remove();
    },
  };
}

let shown: Awaited<ReturnType<typeof open>> | null = null;
afterEach(() => {
  shown?.done();
  shown = null;
});

describe('the detail pane', () => {
  it.each([
    ['done, with segments', { kind: 'done' }, true, 'Regenerate transcript', true],
    ['done, no segments', { kind: 'done' }, false, 'Generate transcript', true],
    ['failed', { kind: 'failed', error: 'boom' }, false, 'Generate transcript', true],
    ['transcribing', { kind: 'transcribing', progress: 0.3 }, true, 'Transcribing…', false],
    ['recording', { kind: 'recording' }, false, 'Generate transcript', false],
  ] as const)('%s: the transcript button reads and enables as the status allows', async (_n, status, withSegments, label, enabled) => {
    shown = await open([rec('a', status)], {}, withSegments ? { a: [{ start_ms: 0, text: 'hi' }] } : {});
    shown.store.select('a');
    await settle();
    const b = shown.button(label);
    expect(b, shown.text()).not.toBeNull();
    expect(b!.disabled).toBe(!enabled);
    expect(shown.text()).toContain("Re-runs Whisper (ggml-base.bin) over this recording's audio.");
  });

  it.each([
    ['done, no summary', { kind: 'done' }, null, false, 'Generate summary', true],
    ['done, with a summary', { kind: 'done' }, 'Head\n\nbody', false, 'Regenerate summary', true],
    ['done, being written', { kind: 'done' }, null, true, 'Generating…', false],
    ['transcribing', { kind: 'transcribing', progress: 0 }, null, false, 'Generate summary', false],
  ] as const)('%s: the summary button reads and enables as the status allows', async (_n, status, summary, writing, label, enabled) => {
    shown = await open([rec('a', status)], summary ? { a: summary } : {});
    if (writing) shown.generating.add('a');
    shown.store.select('a');
    await settle();
    expect(shown.button(label)?.disabled).toBe(!enabled);
    expect(shown.text().includes('Available once transcription finishes.')).toBe(status.kind !== 'done');
  });

  it.each([
    ['a reveal the core took says where the file is, for a desktop where no file manager opens', null, '/r/a/audio.wav'],
    ['a refused reveal says why and nothing else', 'the file manager has not answered the last requests yet', null],
  ])('%s', async (_n, refusal, path) => {
    shown = await open([rec('a', { kind: 'done' })]);
    shown.core.handle('reveal_in_finder', () => {
      if (refusal) throw new Error(refusal);
      return null;
    });
    shown.store.select('a');
    await settle();
    shown.button('Show in the file manager')!.click();
    await settle();
    const note = shown.target.querySelector('[data-testid=reveal-note]');
    expect(note?.querySelector('code')?.textContent ?? null).toBe(path);
    if (refusal) expect(shown.text()).toContain(refusal);
    expect(shown.core.calls.filter((c) => c.cmd === 'reveal_in_finder').map((c) => c.args)).toEqual([{ path: '/r/a/audio.wav' }]);
  });

  it('a reveal answered after another recording was chosen says nothing on that one', async () => {
    shown = await open([rec('a', { kind: 'done' }), rec('b', { kind: 'done' })]);
    let answer!: () => void;
    shown.core.handle('reveal_in_finder', () => new Promise<null>((r) => (answer = () => r(null))));
    shown.store.select('a');
    await settle();
    shown.button('Show in the file manager')!.click();
    await settle();
    shown.store.select('b');
    await settle();
    answer();
    await settle();
    expect(shown.target.querySelector('[data-testid=reveal-note]')).toBeNull();
  });

  it('a retranscription of a failed recording is asked of the core', async () => {
    shown = await open([rec('a', { kind: 'failed', error: 'boom' })]);
    shown.store.select('a');
    await settle();
    shown.button('Generate transcript')!.click();
    await settle();
    expect(shown.core.calls.filter((c) => c.cmd === 'recording_retranscribe').map((c) => c.args)).toEqual([{ id: 'a' }]);
  });

  it.each([
    ['an unchanged title saves nothing', 'Standup', 0],
    ['an emptied title without a stored one saves nothing', '', 0],
    ['a new title is saved', 'Weekly', 1],
  ])('%s', async (_n, typed, updates) => {
    shown = await open([rec('a', { kind: 'done' }, { label: 'Standup' })]);
    shown.store.select('a');
    shown.store.editingTitleId = 'a';
    await settle();
    const field = shown.target.querySelector('input[aria-label=Title]') as HTMLInputElement;
    expect(field.value).toBe('Standup');
    field.value = typed;
    field.dispatchEvent(new Event('input', { bubbles: true }));
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    await settle();
    expect(shown.core.calls.filter((c) => c.cmd === 'recording_update')).toHaveLength(updates);
    expect(shown.store.editingTitleId).toBeNull();
  });

  it('what is typed in the title survives refreshes, progress and summaries arriving', async () => {
    shown = await open(
      [rec('a', { kind: 'transcribing', progress: 0.1 }, { label: 'Standup' }), rec('b', { kind: 'done' })],
      { b: '# Other' },
    );
    shown.store.select('a');
    shown.store.editingTitleId = 'a';
    await settle();
    const field = shown.target.querySelector('input[aria-label=Title]') as HTMLInputElement;
    field.value = 'Weekly sync';
    field.dispatchEvent(new Event('input', { bubbles: true }));
    await settle();
    await shown.store.refresh();
    await settle();
    await shown.store.loadSummary('b');
    await settle();
    shown.store.applyProgress({ id: 'a', status: { kind: 'transcribing', progress: 0.5 } });
    await settle();
    expect((shown.target.querySelector('input[aria-label=Title]') as HTMLInputElement).value).toBe('Weekly sync');
    expect(shown.store.editingTitleId).toBe('a');
  });

  it('another selection ends the title editing', async () => {
    shown = await open([rec('a', { kind: 'done' }), rec('b', { kind: 'done' })]);
    shown.store.select('a');
    shown.store.editingTitleId = 'a';
    await settle();
    expect(shown.target.querySelector('input[aria-label=Title]')).not.toBeNull();
    shown.store.select('b');
    await settle();
    expect(shown.target.querySelector('input[aria-label=Title]')).toBeNull();
    expect(shown.store.editingTitleId).toBeNull();
  });
});

describe('the tabs', () => {
  it('show the transcript by segment start and go back to the summary on a new selection', async () => {
    shown = await open(
      [rec('a', { kind: 'done' }), rec('b', { kind: 'done' })],
      { a: '# Headline\n\nText' },
      { a: [{ start_ms: 0, text: ' One.' }, { start_ms: 61_000, text: '   ' }, { start_ms: 3_661_000, text: ' Two.' }] },
    );
    shown.store.select('a');
    await settle();
    const tab = (name: string) => [...shown!.target.querySelectorAll('[role=tab]')].find((t) => t.textContent === name) as HTMLButtonElement;
    expect(shown.target.querySelector('.summary h1')?.textContent).toBe('Headline');
    tab('Transcript').click();
    await settle();
    const paragraphs = [...shown.target.querySelectorAll('.segment')].map((p) => [p.querySelector('.at')?.textContent, p.lastChild?.textContent]);
    expect(paragraphs).toEqual([
      ['0:00', 'One.'],
      ['1:01:01', 'Two.'],
    ]);
    shown.store.select('b');
    await settle();
    expect(tab('Summary').getAttribute('aria-selected')).toBe('true');
    expect(shown.text()).toContain('No summary yet for this recording.');
  });
});

describe('the recordings panel', () => {
  it('tells why the list could not be read in its place, then shows the list once it is read', async () => {
    let refuse = true;
    setTransport(
      fakeTransport({
        recording_list: () => {
          if (refuse) throw 'recordings folder: not a directory';
          return [rec('a', { kind: 'done' }, { label: 'Standup' })];
        },
        recording_get_summary: () => '',
      }),
    );
    const store = new RecordingsStore({ invoke, listen, onReturn: () => {}, focused: () => true, notify: async () => {} });
    await store.load().catch(() => {});
    const target = document.createElement('div');
    document.body.append(target);
    const app = mount(RecordingsPanel, {
      target,
      props: { store, writer: { isGenerating: () => false }, transcriber: { hasTranscriber: true }, onEditTitle: () => {} },
    });
    try {
      flushSync();
      const list = () => target.querySelector('[aria-label=Recordings]')?.textContent?.replace('⋯', '').trim();
      const failure = () => target.querySelector('[data-testid=recordings-list-error]')?.textContent?.trim() ?? null;
      expect([failure(), list()]).toEqual(["Couldn't read the recordings: recordings folder: not a directory", '']);
      refuse = false;
      await store.refresh();
      await settle();
      expect([failure(), list()]).toEqual([null, 'Standup']);
    } finally {
      unmount(app);
      target.remove();
    }
  });
});

describe('the record button', () => {
  it('on a recording whose save already runs (the page reloaded during its stop) shows it as saving, with no error', async () => {
    setTransport(
      fakeTransport({
        recording_list: () => [rec('s', { kind: 'recording' }, { label: 'Standup' })],
        recording_get_summary: () => '',
        recording_stop: () => {
          throw 'recording is already saving or transcribing';
        },
      }),
    );
    const store = new RecordingsStore({ invoke, listen, onReturn: () => {}, focused: () => true, notify: async () => {} });
    await store.load();
    const target = document.createElement('div');
    document.body.append(target);
    const app = mount(RecordingsPanel, {
      target,
      props: { store, writer: { isGenerating: () => false }, transcriber: { hasTranscriber: true }, onEditTitle: () => {} },
    });
    try {
      flushSync();
      const record = () => target.querySelector<HTMLButtonElement>('button.record')!;
      const shown = () => [
        record().textContent?.trim(),
        target.querySelector('[data-testid=recording-phase]')?.textContent?.trim(),
        target.querySelector('[role=alert]')?.textContent ?? null,
      ];
      expect(shown()).toEqual(['● Stop recording', expect.stringMatching(/^Recording · [\d:]+$/), null]);
      record().click();
      await settle();
      expect(shown()).toEqual(['Start recording', 'Saving…', null]);
    } finally {
      unmount(app);
      target.remove();
    }
  });
});

describe('a recording under way', () => {
  afterEach(() => vi.useRealTimers());
  it('shows the same time in its row and in the details', async () => {
    const NOW = 1_800_000_000_000;
    vi.useFakeTimers({ now: NOW, toFake: ['Date'] });
    shown = await open([rec('live', { kind: 'recording' }, { started_at_ms: NOW - 14_500, duration_ms: 0 })]);
    const panel = mount(RecordingsPanel, {
      target: shown.target,
      props: { store: shown.store, writer: { isGenerating: () => false }, transcriber: { hasTranscriber: true }, onEditTitle: () => {} },
    });
    try {
      shown.store.select('live');
      await settle();
      const phase = shown.target.querySelector('[data-testid=recording-phase]')?.textContent?.trim();
      const duration = shown.target.querySelector('[data-testid=recording-duration]')?.textContent?.trim();
      expect([phase, duration]).toEqual(['Recording · 0:14', '0:14']);
    } finally {
      unmount(panel);
    }
  });
});
