import { describe, expect, it } from 'vitest';
import {
  TTS_ENGINES,
  chooseAction,
  deliveryOf,
  engineInfo,
  hostNote,
  hostRows,
  importedName,
  kokoroLabel,
  localEngines,
  nextImportedId,
  rowMatches,
  rowState,
  type HostGroupInput,
} from './engines';
import { engineVoices } from '../voices/catalog';

describe('stored values', () => {
  it.each([
    ['emotion:happy', 'emotion:happy'],
    ['style:whisper', 'style:whisper'],
    ['', ''],
    ['emotion:bored', ''],
    ['Happy', ''],
    [null, ''],
    [3, ''],
  ])('delivery %j reads as %j', (stored, want) => expect(deliveryOf(stored)).toBe(want));

  it.each([
    [[], 1000],
    [[{ id: 1000 }], 1001],
    [[{ id: 1003 }, { id: 1001 }], 1004],
    [[{ id: 5 }], 1000],
  ])('imported ids after %j: %i', (ids, want) =>
    expect(nextImportedId(ids.map((v) => ({ ...v, name: 'x', file: 'x' })))).toBe(want),
  );

  it.each([
    ['/home/me/clips/My Voice.wav', 'My Voice'],
    ['/home/me/take.2.mp3', 'take.2'],
    ['/home/me/.wav', '.wav'],
    ['/home/me/', 'Voice'],
  ])('an import of %s is named %s', (path, want) => expect(importedName(path)).toBe(want));
});

describe('engines offered', () => {
  it('this computer offers only Kokoro without framework support, all six with it', () => {
    expect(localEngines(false).map((e) => e.id)).toEqual(['kokoro']);
    expect(localEngines(true).map((e) => e.id)).toEqual(['kokoro', 'chatterbox', 'voxtral', 'fish', 'breeze', 'step_audio']);
  });

  it('tags framework engines MLX and Kokoro ONNX in the filter', () => {
    expect(TTS_ENGINES.filter((e) => rowMatches(e, 'onnx')).map((e) => e.id)).toEqual(['kokoro']);
    expect(TTS_ENGINES.filter((e) => rowMatches(e, 'MLX'))).toHaveLength(5);
  });

  it.each([
    ['', 6],
    ['  ', 6],
    ['fish', 1], // name
    ['step_audio', 1], // key only
    ['NON-COMMERCIAL', 2], // blurb, any case
    ['cloning', 2],
    ['nothing like it', 0],
  ])('the query %j matches %i rows', (q, n) => expect(TTS_ENGINES.filter((e) => rowMatches(e, q))).toHaveLength(n));

  it('labels Kokoro voices by gender, with Heart first as the default', () => {
    const { voices, defaultId } = engineVoices('kokoro');
    expect(defaultId).toBe(3);
    expect(kokoroLabel(voices[0])).toBe('Heart (F)');
    expect(kokoroLabel(voices.find((v) => v.key === 'am_adam')!)).toBe('Adam (M)');
    expect(kokoroLabel(voices.find((v) => v.key === 'af_bella')!)).toBe('Bella (F)');
  });
});

describe('row states', () => {
  const none = { installed: false, active: false, progress: null, failure: null };
  it.each([
    [none, { kind: 'available' }],
    [{ ...none, progress: { downloaded: 50, total: 200 } }, { kind: 'downloading', text: '25%' }],
    [{ ...none, progress: { downloaded: 300, total: 200 } }, { kind: 'downloading', text: '100%' }],
    [{ ...none, progress: { downloaded: 50, total: null } }, { kind: 'downloading', text: 'Downloading…' }],
    [{ ...none, failure: 'HTTP 404' }, { kind: 'failed', text: 'Download failed: HTTP 404' }],
    [{ ...none, installed: true }, { kind: 'installed', title: 'Installed' }],
    [{ ...none, installed: true, active: true }, { kind: 'installed', title: 'Active' }],
    // A new download of a failed model shows its progress, not the old failure.
    [{ ...none, failure: 'x', progress: { downloaded: 0, total: 10 } }, { kind: 'downloading', text: '0%' }],
  ])('%j shows %j', (facts, want) => expect(rowState(facts)).toEqual(want));

  it.each([
    [false, false, 'fetch'],
    [true, false, 'select'],
    [false, true, 'none'],
    [true, true, 'none'],
  ] as const)('installed %s, downloading %s: %s', (installed, downloading, want) =>
    expect(chooseAction(installed, downloading)).toBe(want),
  );
});

describe('speech host groups', () => {
  const host = (over: Partial<HostGroupInput>): HostGroupInput => ({
    name: 'Studio',
    canPull: true,
    advertised: ['chatterbox', 'kokoro'],
    listing: { tts: [], stt: [], loading: false, error: null },
    ...over,
  });
  const listed = (tts: { engine: string; installed: boolean; size_bytes?: number }[]) => ({ tts, stt: [], loading: false, error: null });

  it('lists advertised engines in the table order, sizes from the listing when known', () => {
    const rows = hostRows(host({ listing: listed([{ engine: 'chatterbox', installed: true, size_bytes: 42 }, { engine: 'kokoro', installed: false }]) }));
    expect(rows.map((r) => [r.engine.id, r.installed, r.bytes])).toEqual([
      ['kokoro', false, engineInfo('kokoro').bytes],
      ['chatterbox', true, 42],
    ]);
  });

  it.each([
    ['a failed listing shows its error and no rows', host({ listing: { tts: [{ engine: 'kokoro', installed: true }], stt: [], loading: false, error: 'HTTP 401' } }), 0, 'HTTP 401'],
    ['a first listing on its way', host({ canPull: false, listing: { tts: [], stt: [], loading: true, error: null } }), 0, 'Loading…'],
    ['a listing on its way beside rows', host({ listing: { tts: [], stt: [], loading: true, error: null } }), 2, null],
    ['a host that can pull but advertises nothing', host({ advertised: [] }), 0, 'No text-to-speech engines on it yet'],
    [
      'a host without pulls lists only what it has',
      host({ canPull: false, listing: listed([{ engine: 'kokoro', installed: true }, { engine: 'chatterbox', installed: false }]) }),
      1,
      'Studio was started without --enable-pull, so only what it already has is listed.',
    ],
    ['a host with rows and pulls has no note', host({}), 2, null],
  ])('%s', (_, input, rows, note) => {
    const got = hostRows(input);
    expect(got).toHaveLength(rows);
    expect(hostNote(input, got.length)).toBe(note);
  });
});
