import { afterEach, describe, expect, it, vi } from 'vitest';
import { Downloads } from '../downloads/downloads.svelte';
import { TtsPlayer } from './player.svelte';
import { engineInfo } from './engines';
import { catalogueGroups } from './rows';
import { LISTING_MAX, SpeechListings } from './speechListings.svelte';

afterEach(() => vi.useRealTimers());

/** A player on a fake core and preferences; `calls` records each command sent. */
function setup(prefs: Record<string, unknown> = {}, opts: { downloaded?: string[]; mlx?: boolean; fail?: string[] } = {}) {
  const stored: Record<string, unknown> = { ...prefs };
  const calls: Array<[string, Record<string, unknown> | undefined]> = [];
  const installs: string[] = [];
  // The real store: its entries are what the rows read.
  const downloads = new Downloads();
  let imports = 0;
  const downloaded = new Set(opts.downloaded ?? []);
  const invoke = async <T>(cmd: string, args?: Record<string, unknown>): Promise<T> => {
    calls.push([cmd, args]);
    if (opts.fail?.includes(cmd)) throw new Error(`${cmd} failed`);
    if (cmd === 'tts_mlx_supported') return (opts.mlx ?? false) as T;
    if (cmd === 'tts_model_status') return { downloaded: downloaded.has(args!.engine as string) } as T;
    if (cmd === 'tts_import_voice') return `/voices/clip-${++imports}.wav` as T;
    return null as T;
  };
  const listings = new SpeechListings({
    hosts: () => [{ id: 'studio', name: 'Studio', baseUrl: 'http://studio', apiKey: 'k' }],
    fetch: async () =>
      new Response(JSON.stringify({ tts: [{ engine: 'kokoro', installed: true, size_bytes: 1 }, { engine: 'chatterbox', installed: false, size_bytes: 42 }], stt: [] })),
    installEngine: async (id, engine) => {
      installs.push(`${id} ${engine}`);
      return `job-${installs.length}`;
    },
    register: (id, jobId, repo, file, o) => downloads.register(id, jobId, repo, file, o),
  });
  const player = new TtsPlayer({
    invoke,
    readPrefs: async () => ({ ...stored }),
    savePrefs: async (changes) => Object.assign(stored, changes),
    downloads,
    listings,
  });
  const sent = (cmd: string) => calls.filter(([c]) => c === cmd).map(([, a]) => a);
  const registered = () => downloads.active.filter((e) => !e.finished).map((e) => `${e.targetId} ${e.jobId} ${e.repo}/${e.file} ${e.total}`);
  const rowOf = (group: string, engine: string) =>
    catalogueGroups({
      player,
      listings,
      daemons: { speechHosts: [], canPull: () => false },
      downloads,
    })
      .find((g) => g.id === group)
      ?.rows.find((r) => r.engine.id === engine);
  return { player, stored, calls, sent, registered, installs, listings, downloads, rowOf };
}

describe('TtsPlayer selection', () => {
  it('reads the defaults from empty preferences', async () => {
    const { player } = setup();
    await player.load();
    expect([player.enabled, player.prewarm, player.selectedEngine, player.engine, player.activeVoice]).toEqual([false, true, null, 'kokoro', 3]);
    expect([player.speed, player.exaggeration, player.activeEdit, player.activeRefPath]).toEqual([1, 0.5, null, null]);
  });

  it.each([
    ['emotion:sad', 'emotion:sad'],
    ['emotion:bored', null],
    [null, null],
  ])('a stored Step-Audio delivery %j is active as %j', async (delivery, want) => {
    const { player } = setup({ tts_engine: 'step_audio', tts_step_audio_delivery: delivery });
    await player.load();
    expect(player.activeEdit).toBe(want);
  });

  it('shares a running load and loads again after it', async () => {
    const { player, sent } = setup();
    await Promise.all([player.load(), player.load()]);
    expect(sent('tts_mlx_supported')).toHaveLength(1);
    await player.load();
    expect(sent('tts_mlx_supported')).toHaveLength(2);
  });

  it('a choice made while the preferences are read is not undone by the load', async () => {
    const { player, stored } = setup({ tts_enabled: false, tts_speed: 1.5, tts_voice: 4 });
    const loading = player.load();
    const turnedOn = player.setEnabled(true);
    await player.setVoice(7);
    await Promise.all([loading, turnedOn]);
    expect([player.enabled, player.activeVoice, player.speed]).toEqual([true, 7, 1.5]);
    expect([stored.tts_enabled, stored.tts_voice]).toEqual([true, 7]);
  });

  it('imports as 1000 then 1001, and deleting the selected one returns Chatterbox to 0', async () => {
    const { player, stored, sent } = setup({ tts_engine: 'chatterbox' }, { downloaded: ['chatterbox'] });
    await player.load();
    const a = await player.importVoice('/clips/Me.wav');
    const b = await player.importVoice('/clips/Other take.flac');
    expect([a?.id, a?.name, b?.id, b?.name]).toEqual([1000, 'Me', 1001, 'Other take']);
    expect(stored.tts_chatterbox_voice).toBe(1001);
    expect(player.activeRefPath).toBe('/voices/clip-2.wav');
    expect(sent('tts_prepare_voice').at(-1)).toEqual({ engine: 'chatterbox', voice: 1001, refPath: '/voices/clip-2.wav' });

    await player.deleteVoice(1000); // not the selected one
    expect(stored.tts_chatterbox_voice).toBe(1001);
    await player.deleteVoice(1001);
    expect(sent('tts_delete_voice')).toEqual([{ file: '/voices/clip-1.wav' }, { file: '/voices/clip-2.wav' }]);
    expect([stored.tts_chatterbox_voice, stored.tts_custom_voices, player.activeVoice]).toEqual([0, [], 0]);
  });

  it('an imported voice whose clip the core cannot delete still leaves the list', async () => {
    const { player, stored } = setup({ tts_custom_voices: [{ id: 1000, name: 'Me', file: '/voices/a.wav' }], tts_chatterbox_voice: 1000 }, { fail: ['tts_delete_voice'] });
    await player.load();
    await player.deleteVoice(1000);
    expect([stored.tts_custom_voices, stored.tts_chatterbox_voice]).toEqual([[], 0]);
  });

  it('an import the core refuses adds nothing and shows why', async () => {
    const { player, stored } = setup({}, { fail: ['tts_import_voice'] });
    await player.load();
    expect(await player.importVoice('/clips/x.txt')).toBeNull();
    expect(player.error).toBe('tts_import_voice failed');
    expect(stored.tts_custom_voices).toBeUndefined();
  });

  it('only the non-Kokoro voice setters prepare the voice', async () => {
    const { player, stored, sent } = setup({}, { downloaded: ['kokoro', 'voxtral'] });
    await player.load();
    await player.setVoice(2);
    expect(sent('tts_prepare_voice')).toHaveLength(0);
    await player.setEngine('voxtral');
    await player.setVoxtralVoice(4);
    expect([stored.tts_voice, stored.tts_voxtral_voice, stored.tts_engine]).toEqual([2, 4, 'voxtral']);
    expect(sent('tts_prepare_voice')).toEqual([{ engine: 'voxtral', voice: 4, refPath: null }]);
  });

  it('downloads for this computer through a tts job, selecting the engine when none is', async () => {
    const { player, stored, registered, sent } = setup();
    await player.load();
    vi.useFakeTimers();
    await player.downloadModel('kokoro', null);
    expect(registered()).toEqual(['local tts:kokoro tts/kokoro-multi-lang-v1_0 319815680']);
    expect(sent('tts_download_model')).toEqual([{ engine: 'kokoro' }]);
    expect(stored.tts_engine).toBe('kokoro');
  });

  it('a download the core refuses ends as failed, and its row offers it again', async () => {
    const { player, registered, rowOf, sent } = setup({}, { fail: ['tts_download_model'] });
    await player.load();
    await player.downloadModel('kokoro', null);
    expect(registered()).toEqual([]);
    expect(rowOf('local', 'kokoro')?.state).toEqual({ kind: 'failed', text: 'Download failed: tts_download_model failed' });
    expect(player.error).toBe('tts_download_model failed');
    await player.downloadModel('kokoro', null);
    expect(sent('tts_download_model')).toHaveLength(2);
  });

  it('an uninstalled engine on a host is installed there, not selected, and followed in the downloads list', async () => {
    const { player, stored, installs, registered, listings } = setup({ tts_engine: 'kokoro' });
    vi.useFakeTimers();
    await player.load();
    await player.downloadModel('voxtral', 'studio');
    expect(registered()).toEqual([`studio job-1 tts/${engineInfo('voxtral').model} ${engineInfo('voxtral').bytes}`]);
    // Once listed, the host's own size stands over the table's.
    await listings.refresh('studio');
    await player.downloadModel('chatterbox', 'studio');
    expect(installs).toEqual(['studio voxtral', 'studio chatterbox']);
    expect(registered().at(-1)).toBe('studio job-2 tts/chatterbox-fp16 42');
    expect([player.selectedEngine, player.target, stored.tts_target]).toEqual(['kokoro', null, undefined]);
  });

  it('a host target reads downloaded from its listing and never warms', async () => {
    const { player, stored, sent } = setup({ tts_enabled: true });
    await player.load();
    await player.setTarget('studio', 'kokoro');
    expect([stored.tts_target, stored.tts_engine, player.downloaded]).toEqual(['studio', 'kokoro', true]);
    expect(sent('tts_warm')).toHaveLength(0);
  });

  it.each([
    [{}, ['kokoro'], { status: 'skipped', detail: 'disabled' }],
    [{ tts_enabled: true }, [], { status: 'skipped', detail: 'not downloaded' }],
    [{ tts_enabled: true, tts_prewarm: false }, ['kokoro'], { status: 'skipped', detail: 'pre-warm off' }],
    [{ tts_enabled: true }, ['kokoro'], { status: 'ready', detail: 'Kokoro' }],
  ])('start-up warm-up with %j and %j', async (prefs, downloaded, want) => {
    const { player, sent } = setup(prefs, { downloaded });
    expect(await player.warmForStartup()).toEqual(want);
    expect(sent('tts_warm')).toHaveLength(want.status === 'ready' ? 1 : 0);
  });

  it('a failing status keeps the one known before', async () => {
    const s = setup({}, { downloaded: ['kokoro'] });
    await s.player.load();
    expect(s.player.statuses.kokoro?.downloaded).toBe(true);
    const failing = setup({}, { downloaded: ['kokoro'], fail: ['tts_model_status'] });
    failing.player.statuses = { kokoro: { downloaded: true } };
    await failing.player.refreshAllStatuses();
    expect(failing.player.statuses.kokoro?.downloaded).toBe(true);
  });
});

describe('SpeechListings', () => {
  it('keeps the previous lists on failure and records why', async () => {
    let answer: () => Promise<Response> = async () => new Response(JSON.stringify({ tts: [{ engine: 'kokoro', installed: true }], stt: [] }));
    const asked: Array<string | undefined> = [];
    const listings = new SpeechListings({
      hosts: () => [
        { id: 'a', name: 'A', baseUrl: 'http://a/', apiKey: 'secret' },
        { id: 'b', name: 'B', baseUrl: 'http://b', apiKey: null },
      ],
      fetch: async (url, init) => {
        asked.push(`${url} ${init.headers.Authorization ?? '-'}`);
        return url.startsWith('http://b') ? new Response('{}') : answer();
      },
      installEngine: async () => 'job',
      register: () => {},
    });
    await listings.refreshAll();
    expect(asked).toEqual(['http://a/audio/models Bearer secret', 'http://b/audio/models -']);
    expect(listings.ttsModel('a', 'kokoro')?.installed).toBe(true);

    answer = async () => new Response(JSON.stringify({ error: { message: 'invalid API key' } }), { status: 401 });
    await listings.refresh('a');
    expect(listings.listing('a')).toMatchObject({ error: 'invalid API key', loading: false, tts: [{ engine: 'kokoro' }] });

    answer = async () => {
      throw new Error('connection refused');
    };
    await listings.refresh('a');
    expect(listings.listing('a')).toMatchObject({ error: 'connection refused', tts: [{ engine: 'kokoro' }] });
  });

  const kokoro = { engine: 'kokoro', installed: true, size_bytes: 1000 };
  const whisper = { id: 'whisper/ggml-base.bin', engine: 'whisper', name: 'ggml-base.bin', multilingual: true, canonical_id: 'x/y', installed: true, size_bytes: 5 };
  it.each([
    { name: 'a well-formed listing', body: JSON.stringify({ tts: [kokoro], stt: [whisper] }), tts: [kokoro], stt: [whisper], error: null },
    {
      name: 'entries of the wrong shape are left out',
      body: JSON.stringify({ tts: [kokoro, 'kokoro', { engine: 7 }, null, { installed: true }], stt: [whisper, { id: 3 }, [], { name: 'no id' }] }),
      tts: [kokoro],
      stt: [whisper],
      error: null,
    },
    {
      name: 'odd fields are read as nothing',
      body: JSON.stringify({ tts: [{ engine: 'kokoro', installed: 'yes', size_bytes: -4 }], stt: [{ id: 'g', size_bytes: 'big' }] }),
      tts: [{ engine: 'kokoro', installed: false, size_bytes: null }],
      stt: [{ id: 'g', engine: '', name: '', multilingual: false, canonical_id: '', installed: false, size_bytes: 0 }],
      error: null,
    },
    { name: 'a body that is no listing', body: '[1,2]', tts: [], stt: [], error: 'the host sent no model listing' },
    { name: 'a listing too large to read', body: `{"tts":[],"pad":"${'x'.repeat(LISTING_MAX)}"}`, tts: [], stt: [], error: 'the host sent a listing too large to read' },
  ])('$name', async ({ body, tts, stt, error }) => {
    const listings = new SpeechListings({
      hosts: () => [{ id: 'a', name: 'A', baseUrl: 'http://a', apiKey: null }],
      fetch: async () => new Response(body),
      installEngine: async () => 'job',
      register: () => {},
    });
    await listings.refresh('a');
    expect(listings.listing('a')).toEqual({ tts, stt, loading: false, error });
  });
});
