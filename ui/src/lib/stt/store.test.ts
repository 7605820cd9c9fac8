// @vitest-environment jsdom
import { flushSync } from 'svelte';
import { SvelteSet } from 'svelte/reactivity';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Downloads, LOCAL_TARGET, type DownloadTarget, type ProgressEvent } from '../downloads/downloads.svelte';
import type { SpeechHostRef } from '../tts/speechListings.svelte';
import { graniteName, hostSttRows, WHISPER_MODELS, WHISPER_REPO } from './models';
import { PermissionsStore, type PermissionKind } from './permissions.svelte';
import { SttStore } from './store.svelte';
import { WarmupStore, WARMUP_LINGER_MS } from './warmup.svelte';

afterEach(() => vi.useRealTimers());

const ROOT = '/home/o/.config/korvelith/models';
const DIR = `${ROOT}/${WHISPER_REPO}`;
const VAD = { repo: 'deepghs/silero-vad-onnx', file: 'silero_vad.onnx', size_bytes: 2_327_524, path: `${ROOT}/deepghs/silero-vad-onnx/silero_vad.onnx` };

/** A store on a fake core, preferences and downloads; `calls` records each command sent. */
function setup(
  prefs: Record<string, unknown> = {},
  opts: { files?: string[]; mlx?: boolean; granite?: boolean; vad?: boolean; fail?: string[]; hosts?: SpeechHostRef[]; failSave?: string } = {},
) {
  const stored: Record<string, unknown> = { ...prefs };
  const calls: Array<[string, Record<string, unknown> | undefined]> = [];
  const files = new Set(opts.files ?? []);
  let granite = opts.granite ?? false;
  const vad = { downloaded: opts.vad ?? true };
  let emit: (e: ProgressEvent) => void = () => {};
  let jobs = 0;
  const started: string[] = [];
  const local: DownloadTarget = {
    id: LOCAL_TARGET,
    label: 'This computer',
    listActive: async () => [],
    listInterrupted: async () => [],
    start: async (repo, file) => {
      started.push(`${repo}/${file}`);
      return `job-${++jobs}`;
    },
    pause: async () => {},
    cancel: async () => {},
    discard: async () => {},
    onDisk: async () => [],
    watch(handler) {
      emit = handler;
      return () => {};
    },
  };
  const downloads = new Downloads(() => local);
  const invoke = async <T>(cmd: string, args?: Record<string, unknown>): Promise<T> => {
    calls.push([cmd, args]);
    if (opts.fail?.includes(cmd)) throw new Error(`${cmd} failed`);
    if (cmd === 'hf_models_root') return ROOT as T;
    if (cmd === 'whisper_list_models') return [...files].map((name) => ({ name, path: `${DIR}/${name}` })) as T;
    if (cmd === 'tts_mlx_supported') return (opts.mlx ?? false) as T;
    if (cmd === 'stt_model_status') return { downloaded: granite } as T;
    if (cmd === 'stt_delete_model') granite = false;
    if (cmd === 'vad_status') return { ...VAD, downloaded: vad.downloaded } as T;
    if (cmd === 'dictation_request_accessibility') return true as T;
    return null as T;
  };
  // Reactive, as the daemon store's list is: a host can appear after the load.
  const hosts = new SvelteSet(opts.hosts ?? []);
  const store = new SttStore({
    invoke,
    readPrefs: async () => ({ ...stored }),
    savePrefs: async (changes) => {
      if (opts.failSave && opts.failSave in changes) throw new Error('disk full');
      return Object.assign(stored, changes);
    },
    downloads,
    hosts: () => [...hosts],
    listings: { refresh: async () => {} },
  });
  // Each finished download's reaction, so a test can wait for it to have run.
  const reactions: Promise<void>[] = [];
  downloads.onCompleted((r) => void reactions.push(store.onDownloaded(r.jobId, r.dest)));
  const reacted = async (n: number) => {
    await vi.waitFor(() => expect(reactions.length).toBeGreaterThanOrEqual(n));
    await reactions[n - 1];
  };
  const sent = (cmd: string) => calls.filter(([c]) => c === cmd).map(([, a]) => a);
  /** A local job finishing with its file in place. */
  const finish = async (jobId: string, dest: string) => {
    if (dest.startsWith(DIR)) files.add(dest.slice(DIR.length + 1));
    if (jobId === 'stt:granite') granite = true;
    await downloads.ensureInitialized();
    emit({ job_id: jobId, downloaded_bytes: 1, done: true, dest });
  };
  return { store, stored, calls, sent, started, downloads, finish, reacted, vad, hosts, files };
}

describe('SttStore choices', () => {
  it.each([
    { name: 'Granite without framework support stays Whisper', prefs: { stt_engine: 'granite' }, mlx: false, engine: 'whisper' },
    { name: 'Granite with support is Granite', prefs: { stt_engine: 'granite' }, mlx: true, engine: 'granite' },
    { name: 'an unknown engine reads as Whisper', prefs: { stt_engine: 'kaldi' }, mlx: true, engine: 'whisper' },
  ])('$name', async ({ prefs, mlx, engine }) => {
    const { store } = setup(prefs, { mlx });
    await store.load();
    expect(store.effectiveEngine).toBe(engine);
  });

  const studio: SpeechHostRef = { id: 'studio', name: 'Studio', baseUrl: 'http://studio:8080/v1', apiKey: 'k' };
  it.each([
    { name: 'nothing chosen', prefs: {}, files: [], hosts: [], has: false, label: null, warm: 'whisper' },
    { name: 'a Whisper file present', prefs: { whisper_active_model: 'ggml-base.en.bin' }, files: ['ggml-base.en.bin'], hosts: [], has: true, label: 'Whisper (ggml-base.en.bin)', warm: 'ggml-base.en.bin' },
    { name: 'a Whisper file gone from the folder', prefs: { whisper_active_model: 'ggml-small.bin' }, files: ['ggml-base.en.bin'], hosts: [], has: false, label: null, warm: 'ggml-small.bin' },
    { name: 'Granite downloaded', prefs: { stt_engine: 'granite' }, files: [], hosts: [], mlx: true, granite: true, has: true, label: 'Granite Speech 5.0 2B', warm: 'Granite Speech 5.0 2B' },
    { name: 'a host model', prefs: { stt_target: 'studio', stt_remote_model: 'whisper/ggml-base' }, files: [], hosts: [studio], has: true, label: 'whisper/ggml-base (Studio)', warm: 'whisper/ggml-base' },
    { name: 'a host whose connection is gone', prefs: { stt_target: 'studio', stt_remote_model: 'whisper/ggml-base', whisper_active_model: 'ggml-base.en.bin' }, files: ['ggml-base.en.bin'], hosts: [], has: false, label: null, warm: 'ggml-base.en.bin' },
  ])('transcriber and labels: $name', async ({ prefs, files, hosts, mlx, granite, has, label, warm }) => {
    const { store } = setup(prefs, { files, hosts, mlx, granite });
    await store.load();
    expect(store.hasTranscriber).toBe(has);
    expect(store.activeModelLabel).toBe(label);
    expect(store.warmLabel).toBe(warm);
  });

  it('binds a host model with its address, key need and timestamps', async () => {
    const { store, sent } = setup({ voice_enabled: true }, { hosts: [studio] });
    await store.load();
    await store.setRemoteModel('studio', 'granite');
    expect(sent('dictation_set_model').at(-1)).toEqual({
      engine: 'whisper',
      path: null,
      language: 'en',
      flashAttn: true,
      remote: { providerId: 'studio', baseUrl: 'http://studio:8080/v1', model: 'granite', requiresKey: true, timestamps: false },
      preload: true,
    });
  });

  it('a host model is bound once its host shows up after the load, and again when its address changes', async () => {
    const { store, sent, hosts } = setup({ voice_enabled: true, stt_target: 'studio', stt_remote_model: 'whisper/ggml-base' });
    const stop = store.followRemote();
    try {
      await store.load();
      flushSync();
      expect(store.hasTranscriber).toBe(false);
      expect(sent('dictation_set_model')).toEqual([]);
      hosts.add(studio);
      flushSync();
      await vi.waitFor(() => expect(sent('dictation_set_model')).toHaveLength(1));
      expect(sent('dictation_set_model')[0]?.remote).toEqual({
        providerId: 'studio',
        baseUrl: 'http://studio:8080/v1',
        model: 'whisper/ggml-base',
        requiresKey: true,
        timestamps: true,
      });
      // The same host read again is no new binding; a re-probe with a new address is.
      hosts.delete(studio);
      hosts.add({ ...studio });
      flushSync();
      await Promise.resolve();
      expect(sent('dictation_set_model')).toHaveLength(1);
      hosts.clear();
      hosts.add({ ...studio, baseUrl: 'http://127.0.0.1:41000/v1' });
      flushSync();
      await vi.waitFor(() => expect(sent('dictation_set_model')).toHaveLength(2));
      expect((sent('dictation_set_model')[1]?.remote as { baseUrl: string }).baseUrl).toBe('http://127.0.0.1:41000/v1');
    } finally {
      stop();
    }
  });

  it('with voice off a host showing up is bound without warming, for recordings', async () => {
    const { store, sent, hosts } = setup({ stt_target: 'studio', stt_remote_model: 'whisper/ggml-base' });
    const stop = store.followRemote();
    try {
      await store.load();
      expect(sent('dictation_set_model')).toEqual([]);
      hosts.add(studio);
      flushSync();
      await vi.waitFor(() => expect(sent('dictation_set_model')).toHaveLength(1));
      expect(sent('dictation_set_model')[0]).toMatchObject({ remote: { providerId: 'studio', model: 'whisper/ggml-base' }, preload: false });
    } finally {
      stop();
    }
  });

  // Recordings and imports transcribe with whatever the core was told, voice on or off.
  const base = { engine: 'whisper', path: `${DIR}/ggml-base.en.bin`, language: 'en', flashAttn: true, remote: null, preload: false };
  it.each([
    { name: 'the stored choice at load', prefs: { whisper_active_model: 'ggml-base.en.bin' }, act: async () => {}, bound: [base] },
    { name: 'a model chosen', prefs: {}, act: (s: SttStore) => s.setActiveModel('ggml-base.en.bin'), bound: [base] },
    {
      name: 'a language chosen',
      prefs: { whisper_active_model: 'ggml-base.en.bin' },
      act: (s: SttStore) => s.setTranscriptionLanguage('de'),
      bound: [base, { ...base, language: 'de' }],
    },
    { name: 'nothing at load without a transcriber', prefs: { whisper_active_model: 'ggml-small.bin' }, act: async () => {}, bound: [] },
  ])('with voice off the core is told $name, without warming', async ({ prefs, act, bound }) => {
    const { store, sent } = setup(prefs, { files: ['ggml-base.en.bin'] });
    await store.load();
    await act(store);
    expect(sent('dictation_set_model')).toEqual(bound);
    expect(store.loadError).toBeNull();
  });

  it.each([
    { field: 'dictation hotkey', set: (s: SttStore) => s.setDictationHotkey('  '), key: 'dictation_hotkey', value: 'CommandOrControl+E', cmd: 'dictation_set_hotkey' },
    { field: 'push-to-talk hotkey', set: (s: SttStore) => s.setPttHotkey(''), key: 'ptt_hotkey', value: 'F8', cmd: 'chat_ptt_set_hotkey' },
    { field: 'language', set: (s: SttStore) => s.setTranscriptionLanguage(''), key: 'transcription_language', value: 'en', cmd: 'dictation_set_model' },
  ])('a blank $field falls back to its default', async ({ set, key, value, cmd }) => {
    const { store, stored, sent } = setup({ voice_enabled: true, [key]: 'X' });
    await store.load();
    await set(store);
    expect(stored[key]).toBe(value);
    const last = sent(cmd).at(-1)!;
    expect(cmd === 'dictation_set_model' ? last.language : last.accelerator).toBe(value);
  });

  it('blank stored hotkeys and language read as the defaults', async () => {
    const { store } = setup({ dictation_hotkey: '', ptt_hotkey: null, transcription_language: '' });
    await store.load();
    expect([store.dictationHotkey, store.pttHotkey, store.transcriptionLanguage]).toEqual(['CommandOrControl+E', 'F8', 'en']);
  });

  it('a refused hotkey reaches the caller and is still stored', async () => {
    const { store, stored } = setup({ voice_enabled: true }, { fail: ['chat_ptt_set_hotkey'] });
    await store.load();
    await expect(store.setPttHotkey('F11')).rejects.toThrow('chat_ptt_set_hotkey failed');
    expect(stored.ptt_hotkey).toBe('F11');
  });

  it('a refused dictation hotkey goes back to the one the core kept, in the store and the preferences', async () => {
    const { store, stored } = setup({ voice_enabled: true, dictation_hotkey: 'F9' }, { fail: ['dictation_set_hotkey'] });
    await store.load();
    await expect(store.setDictationHotkey('F11')).rejects.toThrow('dictation_set_hotkey failed');
    expect([store.dictationHotkey, stored.dictation_hotkey]).toEqual(['F9', 'F9']);
  });

  it.each([
    { key: 'dictation_hotkey', set: (s: SttStore) => s.setDictationHotkey('F9') },
    { key: 'ptt_hotkey', set: (s: SttStore) => s.setPttHotkey('F10') },
  ])('a hotkey that could not be saved ($key) reaches the caller', async ({ key, set }) => {
    const { store } = setup({ voice_enabled: true }, { failSave: key });
    await store.load();
    await expect(set(store)).rejects.toThrow('disk full');
  });

  it('at load an enabled store binds the hotkeys only; enabling also binds the model and asks', async () => {
    const { store, sent, calls } = setup({ voice_enabled: true, whisper_active_model: 'ggml-base.en.bin' }, { files: ['ggml-base.en.bin'] });
    await store.load();
    expect(sent('dictation_set_hotkey')).toEqual([{ accelerator: 'CommandOrControl+E' }]);
    expect(sent('chat_ptt_set_hotkey')).toEqual([{ accelerator: 'F8' }]);
    expect(sent('dictation_set_model')).toEqual([]);
    expect(sent('dictation_request_accessibility')).toEqual([]);
    expect(await store.setEnabled(false)).toBe(false);
    expect(calls.slice(-2).map(([c]) => c)).toEqual(['dictation_unbind_hotkey', 'chat_ptt_unbind_hotkey']);
    expect(await store.setEnabled(true)).toBe(true);
    expect(sent('dictation_set_model')).toEqual([{ engine: 'whisper', path: `${DIR}/ggml-base.en.bin`, language: 'en', flashAttn: true, remote: null, preload: true }]);
  });
});

describe('SttStore downloads', () => {
  it('the first finished Whisper download is selected and the second is not', async () => {
    const { store, stored, started, finish } = setup({ voice_enabled: true });
    await store.load();
    const base = WHISPER_MODELS.find((m) => m.file === 'ggml-base.en.bin')!;
    const tiny = WHISPER_MODELS.find((m) => m.file === 'ggml-tiny.bin')!;
    await store.downloadWhisper(base);
    await store.downloadWhisper(base);
    await store.downloadWhisper(tiny);
    expect(started).toEqual([`${WHISPER_REPO}/ggml-base.en.bin`, `${WHISPER_REPO}/ggml-tiny.bin`]);
    await finish('job-1', `${DIR}/ggml-base.en.bin`);
    await vi.waitFor(() => expect(store.activeModel).toBe('ggml-base.en.bin'));
    expect(stored.whisper_active_model).toBe('ggml-base.en.bin');
    await finish('job-2', `${DIR}/ggml-tiny.bin`);
    await vi.waitFor(() => expect(store.models.map((m) => m.name)).toContain('ggml-tiny.bin'));
    expect(store.activeModel).toBe('ggml-base.en.bin');
  });

  it.each([
    { name: 'nothing chosen, voice off', prefs: {}, chosen: 'ggml-tiny.bin' },
    { name: 'a chosen file gone from the folder', prefs: { whisper_active_model: 'ggml-small.bin' }, chosen: 'ggml-tiny.bin' },
    { name: 'a chosen file present', prefs: { whisper_active_model: 'ggml-base.en.bin' }, chosen: 'ggml-base.en.bin' },
    { name: 'a host chosen', prefs: { stt_target: 'studio', stt_remote_model: 'whisper/ggml-base' }, chosen: null },
  ])('a finished download with $name: the choice is $chosen', async ({ prefs, chosen }) => {
    const { store, stored, finish, reacted } = setup(prefs, { files: ['ggml-base.en.bin'] });
    await store.load();
    await store.downloadWhisper(WHISPER_MODELS.find((m) => m.file === 'ggml-tiny.bin')!);
    await finish('job-1', `${DIR}/ggml-tiny.bin`);
    await reacted(1);
    expect(store.target ? null : store.activeModel).toBe(chosen);
    if (chosen === 'ggml-tiny.bin') expect(stored.whisper_active_model).toBe('ggml-tiny.bin');
  });

  it('Granite finishing with no transcriber switches to it; with one it does not', async () => {
    for (const had of [false, true]) {
      const { store, finish, reacted, sent, stored } = setup(
        had ? { whisper_active_model: 'ggml-base.en.bin' } : {},
        { mlx: true, files: had ? ['ggml-base.en.bin'] : [] },
      );
      await store.load();
      await store.downloadGranite();
      expect(sent('stt_download_model')).toEqual([{ engine: 'granite' }]);
      await finish('stt:granite', `${ROOT}/granite`);
      // The reaction itself is awaited, so "does not switch" is read after it has run.
      await reacted(1);
      expect(store.granite?.downloaded).toBe(true);
      expect(store.effectiveEngine).toBe(had ? 'whisper' : 'granite');
      expect(stored.stt_engine).toBe(had ? undefined : 'granite');
    }
  });

  it('a missing voice-activity model downloads once voice is on, once, and refreshes when done', async () => {
    const { store, started, finish, vad } = setup({}, { vad: false });
    await store.load();
    expect(started).toEqual([]);
    await store.setEnabled(true);
    await store.downloadVadModel();
    expect(started).toEqual([`${VAD.repo}/${VAD.file}`]);
    vad.downloaded = true;
    await finish('job-1', VAD.path);
    await vi.waitFor(() => expect(store.vadModel?.downloaded).toBe(true));
  });

  it('the chosen Whisper file is bound again when it is downloaded again, and unbound when deleted', async () => {
    const prefs = { voice_enabled: true, whisper_active_model: 'ggml-base.en.bin' };
    const { store, sent, finish, reacted, files } = setup(prefs, { files: ['ggml-base.en.bin'] });
    await store.load();
    const base = WHISPER_MODELS.find((m) => m.file === 'ggml-base.en.bin')!;
    files.delete(base.file);
    await store.deleteWhisper(base);
    expect(sent('dictation_set_model').at(-1)).toMatchObject({ engine: 'whisper', path: null, remote: null });
    await store.downloadWhisper(base);
    await finish('job-1', `${DIR}/${base.file}`);
    await reacted(1);
    expect(store.activeModel).toBe(base.file);
    expect(sent('dictation_set_model').at(-1)).toMatchObject({ engine: 'whisper', path: `${DIR}/${base.file}` });
    // Another file going away leaves the binding alone.
    const n = sent('dictation_set_model').length;
    await store.deleteWhisper({ file: 'ggml-tiny.bin' });
    expect(sent('dictation_set_model')).toHaveLength(n);
  });

  it('deleting the chosen Granite tells the core', async () => {
    const { store, sent } = setup({ voice_enabled: true, stt_engine: 'granite' }, { mlx: true, granite: true });
    await store.load();
    expect(store.hasTranscriber).toBe(true);
    const n = sent('dictation_set_model').length;
    await store.deleteGranite();
    expect(sent('dictation_set_model')).toHaveLength(n + 1);
  });

  it('a refused Granite download lands in loadError and frees its row', async () => {
    const { store, downloads } = setup({}, { mlx: true, fail: ['stt_download_model'] });
    await store.load();
    await store.downloadGranite();
    expect(store.loadError).toBe('stt_download_model failed');
    expect(downloads.findActive((d) => d.jobId === 'stt:granite' && !d.finished)).toBeUndefined();
  });

  it('warmForStartup skips without voice or model, else binds and warms', async () => {
    expect(await setup().store.warmForStartup()).toEqual({ status: 'skipped', detail: 'disabled' });
    expect(await setup({ voice_enabled: true }).store.warmForStartup()).toEqual({ status: 'skipped', detail: 'no model' });
    const { store, calls } = setup({ voice_enabled: true, whisper_active_model: 'ggml-base.en.bin' }, { files: ['ggml-base.en.bin'] });
    expect(await store.warmForStartup()).toEqual({ status: 'ready', detail: 'ggml-base.en.bin' });
    expect(calls.slice(-2).map(([c]) => c)).toEqual(['dictation_set_model', 'dictation_warm_model']);
  });
});

describe('speech host rows', () => {
  const listing = (stt: unknown[]) => ({ tts: [], stt, loading: false, error: null });
  it('names entries and offers what the host could download', () => {
    const rows = hostSttRows({
      name: 'Studio',
      canPull: true,
      advertised: ['whisper', 'granite'],
      listing: listing([
        { id: 'whisper/ggml-base.en', name: 'ggml-base.en.bin', engine: 'whisper', multilingual: false, installed: true, size_bytes: 5 },
        { id: 'granite', name: 'Granite Speech 5.0 2B', engine: 'granite', multilingual: true, installed: true, size_bytes: 6 },
        { id: 'g1', name: 'granite-speech-3.3-8b-q4_k_m.gguf', engine: 'granite', canonical_id: 'ibm-granite/old/granite-speech-3.3-8b-q4_k_m.gguf', installed: true, size_bytes: 7 },
        { id: 'g2', name: 'granite-speech-3.3-8b-Q8_0.gguf', engine: 'granite', canonical_id: 'ibm-granite/old/granite-speech-3.3-8b-Q8_0.gguf', installed: true, size_bytes: 8 },
      ]),
    });
    const models = rows.filter((r) => r.kind === 'model');
    expect(models.map((r) => [r.name, r.tags.join(' ')])).toEqual([
      ['base.en', 'English Whisper'],
      ['Granite Speech 5.0 2B', 'MLX Multilingual'],
      ['Granite Speech 3.3 8B Q4_K_M', 'GGUF'],
      ['Granite Speech 3.3 8B Q8_0', 'GGUF'],
    ]);
    expect(rows.filter((r) => r.kind === 'whisper-download').map((r) => r.key)).not.toContain('ggml-base.en.bin');
    expect(rows.filter((r) => r.kind === 'whisper-download')).toHaveLength(9);
    // The framework Granite is listed, so no GGUF download row.
    expect(rows.some((r) => r.kind === 'granite-download')).toBe(false);
  });

  it('offers the GGUF pair when the host lists no current Granite, and nothing without pull', () => {
    const input = { name: 'Studio', advertised: ['granite'], listing: listing([]) };
    expect(hostSttRows({ ...input, canPull: true }).map((r) => r.kind)).toEqual(['granite-download']);
    expect(hostSttRows({ ...input, canPull: false })).toEqual([]);
  });

  it.each([
    ['granite-speech-5.0-2b-Q8_0.gguf', 'Granite Speech 5.0 2B', 'Q8_0'],
    ['dir/granite-speech-3.3.1-8b.gguf', 'Granite Speech 3.3.1 8B', null],
    ['mmproj-model-f16.gguf', null, null],
  ])('Granite name of %s', (file, label, quant) => {
    const got = graniteName(file);
    expect(got?.label ?? null).toBe(label);
    if (got) expect(got.quant).toBe(quant);
  });
});

describe('WarmupStore', () => {
  const warmer = (detail: string | null, warm: () => Promise<{ status: 'ready' | 'skipped'; detail: string }>) => ({
    wanted: () => (detail === null ? null : { detail }),
    warm,
  });

  it('a selection that fails to load leaves the chat model still warming', async () => {
    const none = warmer(null, async () => ({ status: 'ready', detail: '' }));
    const w = new WarmupStore({
      loaded: async () => Promise.reject(new Error('prefs unreadable')),
      llm: warmer('tiny', async () => ({ status: 'ready', detail: 'tiny' })),
      tts: none,
      stt: none,
      log: () => {},
    });
    await w.run();
    expect(w.items.map((i) => [i.id, i.status])).toEqual([['llm', 'ready']]);
  });

  it('with nothing to warm shows no badge', async () => {
    const none = warmer(null, async () => ({ status: 'ready', detail: '' }));
    const w = new WarmupStore({ loaded: async () => {}, llm: none, tts: none, stt: none });
    await w.run();
    expect([w.started, w.active, w.items.length, w.busy]).toEqual([true, false, 0, false]);
  });

  it('a failing text-to-speech item still lets speech-to-text run, the count reaches the total, and the badge lingers', async () => {
    vi.useFakeTimers();
    const order: string[] = [];
    const log = vi.fn();
    const w = new WarmupStore({
      loaded: async () => {},
      llm: warmer(null, async () => ({ status: 'ready', detail: '' })),
      tts: warmer('Kokoro', async () => {
        order.push('tts');
        throw new Error('engine crashed');
      }),
      stt: warmer('ggml-base.en.bin', async () => {
        order.push('stt');
        return { status: 'ready', detail: 'ggml-base.en.bin' };
      }),
      log,
    });
    const running = w.run();
    // Before its items are known the run already counts as busy: the scheduler must not start a model then.
    expect([w.started, w.busy, w.inFlight]).toEqual([true, true, false]);
    await running;
    await w.run();
    expect(order).toEqual(['tts', 'stt']);
    expect(w.items.map((i) => [i.id, i.label, i.status, i.detail])).toEqual([
      ['tts', 'Text-to-speech', 'error', 'engine crashed'],
      ['stt', 'Speech-to-text', 'ready', 'ggml-base.en.bin'],
    ]);
    expect([w.doneCount, w.total, w.percent, w.allSettled, w.inFlight, w.busy]).toEqual([2, 2, 100, true, false, false]);
    expect(log).toHaveBeenCalledWith('model warm-up failed for tts:', expect.any(Error));
    expect(w.active).toBe(true);
    vi.advanceTimersByTime(WARMUP_LINGER_MS);
    expect(w.active).toBe(false);
  });
  it('hiding the badge while items load keeps the run busy until the last one settles', async () => {
    let finishStt: (r: { status: 'ready'; detail: string }) => void = () => {};
    const none = warmer(null, async () => ({ status: 'ready', detail: '' }));
    const w = new WarmupStore({
      loaded: async () => {},
      llm: none,
      tts: none,
      stt: warmer('ggml-base.en.bin', () => new Promise((r) => (finishStt = r))),
    });
    const running = w.run();
    await vi.waitFor(() => expect(w.items[0]?.status).toBe('loading'));
    w.dismiss();
    expect([w.active, w.busy]).toEqual([false, true]);
    finishStt({ status: 'ready', detail: 'ggml-base.en.bin' });
    await running;
    expect(w.busy).toBe(false);
    w.dismiss();
  });
});

describe('PermissionsStore', () => {
  function perms(fail: string[] = []) {
    const calls: string[] = [];
    let focus: () => void = () => {};
    const p = new PermissionsStore({
      invoke: async <T>(cmd: string) => {
        calls.push(cmd);
        if (fail.includes(cmd)) throw new Error(`${cmd} refused`);
        return (cmd === 'microphone_request_access') as T;
      },
      onFocus: (h) => {
        focus = h;
        return () => (focus = () => {});
      },
    });
    return { p, calls, focus: () => focus() };
  }

  it('a second "Grant access…" opens settings', async () => {
    const { p, calls } = perms();
    await p.request('systemAudio');
    expect(p.states.systemAudio).toEqual({ granted: false, asked: true, busy: false, error: null });
    await p.request('systemAudio');
    expect(calls).toEqual(['system_audio_request_access', 'system_audio_open_settings']);
  });

  it('failing reads and requests land in error; focus refreshes; reset forgets', async () => {
    const { p, calls, focus } = perms(['dictation_accessibility_status', 'microphone_open_settings']);
    const stop = p.watchFocus(['accessibility'] as PermissionKind[]);
    await vi.waitFor(() => expect(p.states.accessibility.error).toBe('dictation_accessibility_status refused'));
    expect(p.states.accessibility.granted).toBe(false);
    focus();
    await vi.waitFor(() => expect(calls.filter((c) => c === 'dictation_accessibility_status')).toHaveLength(2));
    stop();
    await p.request('microphone');
    expect(p.states.microphone.granted).toBe(true);
    await p.request('microphone');
    expect(p.states.microphone.error).toBe('microphone_open_settings refused');
    p.reset();
    expect(p.states.microphone).toEqual({ granted: null, asked: false, busy: false, error: null });
  });

  it('the calendar asks the meetings store once it is given', async () => {
    const access = { refreshMacAccess: vi.fn(async () => 'granted'), requestMacAccess: vi.fn(async () => 'denied') };
    const p = new PermissionsStore({ invoke: async () => false as never, calendar: () => access, onFocus: () => () => {} });
    await p.refresh('calendar');
    expect(p.states.calendar.granted).toBe(true);
    await p.request('calendar');
    expect(p.states.calendar.granted).toBe(false);
    expect(access.requestMacAccess).toHaveBeenCalledOnce();
  });
});
