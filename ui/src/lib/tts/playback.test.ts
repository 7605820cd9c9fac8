// The playing half of the player against a fake audio output whose clock the tests move,
// and a backend whose answers the tests hold and release. An encoded "audio" piece is the
// base64 of its own duration in seconds, so the fake decoder knows how long it plays.

import { describe, expect, it, vi } from 'vitest';
import { Downloads } from '../downloads/downloads.svelte';
import type { Toast } from '../toasts.svelte';
import type { StreamPayload, TtsBackend } from './backends';
import { TtsPlayer, type PlaybackReference } from './player.svelte';
import { SpeechListings } from './speechListings.svelte';

class FakeSource {
  buffer: { duration: number } | null = null;
  startAt: number | null = null;
  stopAt: number | null = null;
  onended: (() => void) | null = null;
  ended = false;
  connect() {}
  start(t: number) {
    this.startAt = t;
  }
  stop(t: number) {
    this.stopAt = t;
  }
}

class FakeAudio {
  currentTime = 0;
  state = 'suspended';
  outputLatency = 0.01;
  baseLatency = 0.005;
  destination = {};
  sources: FakeSource[] = [];
  gains: Array<{ gain: { setTargetAtTime: ReturnType<typeof vi.fn> } }> = [];
  async resume() {
    this.state = 'running';
  }
  async decodeAudioData(data: ArrayBuffer) {
    const text = new TextDecoder().decode(data);
    if (!Number(text)) throw new Error(`cannot decode ${text}`);
    return { duration: Number(text) };
  }
  createGain() {
    const g = { gain: { setTargetAtTime: vi.fn() }, connect() {} };
    this.gains.push(g);
    return g;
  }
  createAnalyser() {
    return { fftSize: 0, connect() {}, getFloatTimeDomainData: (a: Float32Array) => a.fill(0.5) };
  }
  createBufferSource() {
    const s = new FakeSource();
    this.sources.push(s);
    return s;
  }
  /** Moves the clock; sources that have played out end. */
  advance(to: number) {
    this.currentTime = to;
    for (const s of this.sources)
      if (!s.ended && s.stopAt === null && s.startAt !== null && s.startAt + s.buffer!.duration <= to) {
        s.ended = true;
        s.onended?.();
      }
  }
  get starts() {
    return this.sources.filter((s) => s.startAt !== null).map((s) => Math.round(s.startAt! * 1000) / 1000);
  }
}

const flush = async () => {
  for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
};

/** A backend whose whole-file answers last `duration` s and may be held; streams are driven by `emit`. */
function fakeBackend() {
  const texts: string[] = [];
  const streamed: string[] = [];
  let hold = false;
  let waiting: Array<() => void> = [];
  const callbacks = new Map<string, (p: StreamPayload) => void>();
  const early = new Map<string, StreamPayload[]>();
  let fail: string | null = null;
  let cancelled = 0;
  const cancelledIds: Array<string | undefined> = [];
  let holdStreams = false;
  let streamWaiting: Array<() => void> = [];
  const backend: TtsBackend = {
    async speak(a) {
      texts.push(a.text);
      if (hold) await new Promise<void>((r) => waiting.push(r));
      if (fail) throw new Error(fail);
      return { mime: 'audio/wav', data_base64: btoa('1') };
    },
    async speakStream(a) {
      streamed.push(a.text);
      const id = `s-${streamed.length}`;
      if (holdStreams) await new Promise<void>((r) => streamWaiting.push(r));
      return id;
    },
    onStreamChunk(id, cb) {
      callbacks.set(id, cb);
      for (const p of early.get(id) ?? []) cb(p);
      return () => callbacks.delete(id);
    },
    async cancelStream(id) {
      cancelled++;
      cancelledIds.push(id);
    },
  };
  return {
    backend,
    texts,
    streamed,
    hold: () => (hold = true),
    release: () => {
      hold = false;
      for (const w of waiting) w();
      waiting = [];
    },
    failWith: (m: string) => (fail = m),
    /** Holds the answers of `speakStream` until `releaseStreams`. */
    holdStreams: () => (holdStreams = true),
    releaseStreams: () => {
      holdStreams = false;
      for (const w of streamWaiting) w();
      streamWaiting = [];
    },
    cancelledIds,
    emit(id: string, p: StreamPayload) {
      const cb = callbacks.get(id);
      if (cb) cb(p);
      else early.set(id, [...(early.get(id) ?? []), p]);
    },
    piece: (seconds: number) => ({ chunk: btoa(String(seconds)) }),
    get cancelled() {
      return cancelled;
    },
  };
}

async function setup(engine = 'kokoro', opts: { downloaded?: boolean; logging?: boolean } = {}) {
  const audio = new FakeAudio();
  const b = fakeBackend();
  const toasts: Toast[] = [];
  const opened: string[] = [];
  const logs: string[] = [];
  const player = new TtsPlayer({
    invoke: async <T,>(cmd: string) => (cmd === 'tts_model_status' ? { downloaded: opts.downloaded ?? true } : false) as T,
    readPrefs: async () => ({ tts_enabled: true, tts_engine: engine }),
    savePrefs: async () => {},
    downloads: new Downloads(),
    listings: new SpeechListings({ hosts: () => [], fetch: async () => new Response('{}'), installEngine: async () => '', register: () => {} }),
    backend: () => b.backend,
    audioContext: () => audio as unknown as AudioContext,
    toast: (t) => toasts.push(t),
    openVoices: () => opened.push('tts'),
    log: (l) => logs.push(l),
    logging: () => opts.logging ?? true,
  });
  await player.load();
  const told: Array<[string, number?]> = [];
  const reference: PlaybackReference = {
    scheduled: (_buf, s) => told.push(['scheduled', Math.round(s * 1000) / 1000]),
    stopped: () => told.push(['stopped']),
  };
  player.setPlaybackReference(reference);
  return { player, audio, b, toasts, opened, logs, told };
}

const TWO_PARAGRAPHS = 'The first paragraph is right here.\n\nAnd the second paragraph follows it.';

describe('reading a finished text', () => {
  it('schedules chunk after chunk on the output clock with the paragraph gap, one chunk synthesised ahead', async () => {
    const { player, audio, b, told } = await setup();
    b.hold();
    const speaking = player.speak('m1', `${TWO_PARAGRAPHS}\n\nA third paragraph closes the reply.`);
    await flush();
    expect([player.loading, player.playing, b.texts.length]).toEqual(['m1', null, 1]);
    b.release();
    await flush();
    b.release();
    await flush();
    b.release();
    await speaking;
    expect(b.texts).toEqual(['The first paragraph is right here.', 'And the second paragraph follows it.', 'A third paragraph closes the reply.']);
    // 0.02 s lead, then the previous end plus 0.45 s.
    expect(audio.starts).toEqual([0.02, 1.47, 2.92]);
    expect([player.loading, player.playing]).toEqual([null, 'm1']);
    expect(told).toEqual([
      ['scheduled', 0.035],
      ['scheduled', 1.485],
      ['scheduled', 2.935],
    ]);
    const idle = player.whenIdle();
    audio.advance(2);
    expect(player.playing).toBe('m1');
    audio.advance(4);
    await idle;
    expect(player.playing).toBeNull();
    // Played out, not cut: the reference hears no stop.
    expect(told.filter(([k]) => k === 'stopped')).toEqual([]);
  });

  it('a stop during synthesis leaves nothing scheduled, even when the engine answers later', async () => {
    const { player, audio, b, told } = await setup();
    b.hold();
    const speaking = player.speak('m1', TWO_PARAGRAPHS);
    await flush();
    player.stop();
    b.release();
    await speaking;
    await flush();
    expect([audio.sources.length, player.loading, player.playing, told]).toEqual([0, null, null, []]);
  });

  it('a stop while playing fades the bus and stops every source 0.04 s on; the reference is told', async () => {
    const { player, audio, told } = await setup();
    await player.speak('m1', TWO_PARAGRAPHS);
    audio.advance(0.5);
    player.stop();
    expect(audio.gains[0].gain.setTargetAtTime).toHaveBeenCalledWith(0, 0.5, 0.01);
    expect(audio.sources.map((s) => s.stopAt)).toEqual([0.54, 0.54]);
    expect([player.playing, told.at(-1)]).toEqual([null, ['stopped']]);
    // The next reading plays through a new bus.
    await player.speak('m2', 'Another reply to read out loud now.');
    expect(audio.gains.length).toBe(2);
  });

  it('toggle: the playing message stops, another one switches to it', async () => {
    const { player, audio } = await setup();
    await player.toggle('m1', TWO_PARAGRAPHS);
    expect(player.playing).toBe('m1');
    await player.toggle('m2', 'A different answer to read out.');
    expect(player.playing).toBe('m2');
    expect(audio.sources.slice(0, 2).map((s) => s.stopAt)).toEqual([0.04, 0.04]);
    await player.toggle('m2', 'A different answer to read out.');
    expect([player.playing, audio.sources.length]).toEqual([null, 3]);
  });

  it('failures become the toast: text cut to 400 with "…", and "Voices" opens the picker', async () => {
    const { player, b, toasts, opened } = await setup();
    b.failWith('x'.repeat(450));
    await player.toggle('m1', TWO_PARAGRAPHS);
    expect([player.playing, player.loading]).toEqual([null, null]);
    expect(toasts).toHaveLength(1);
    const t = toasts[0];
    expect([t.kind, t.key, t.title, t.body, t.action?.label]).toEqual(['error', 'tts-read-aloud', "Couldn't read this aloud", `${'x'.repeat(400)}…`, 'Voices']);
    t.action!.run();
    expect(opened).toEqual(['tts']);
  });

  it('a missing model is named in the toast and nothing is synthesised', async () => {
    const { player, b, toasts } = await setup('kokoro', { downloaded: false });
    await player.toggle('m1', TWO_PARAGRAPHS);
    expect([b.texts, toasts[0].body]).toEqual([[], 'Kokoro TTS model not downloaded — see Settings → Text-to-Speech.']);
  });
});

describe('a finished text through an engine stream', () => {
  it('fish: chunk after chunk, each stream asked for once the one before is done; speak resolves when all is scheduled', async () => {
    const { player, audio, b } = await setup('fish');
    const speaking = player.speak('m1', TWO_PARAGRAPHS);
    await flush();
    expect([b.streamed, player.loading]).toEqual([['The first paragraph is right here.'], 'm1']);
    b.emit('s-1', b.piece(1));
    b.emit('s-1', { done: true });
    await flush();
    expect(b.streamed).toHaveLength(2);
    b.emit('s-2', b.piece(1));
    b.emit('s-2', { done: true });
    await speaking;
    expect([audio.starts, player.loading, player.playing]).toEqual([[0.25, 1.7], null, 'm1']);
  });

  it('fish: switched to from another message while its stream is asked for, it waits for its own reading, and its failure is one toast', async () => {
    const { player, b, toasts } = await setup('fish');
    b.holdStreams();
    const first = player.toggle('m1', 'The first answer is long enough to read.');
    await flush();
    let switched = false;
    const second = player.toggle('m2', 'The second answer is long enough too.').then(() => (switched = true));
    await flush();
    b.releaseStreams();
    await flush();
    // The stale stream is cancelled by its own id; the new reading is asked for after it.
    expect([b.streamed, b.cancelledIds, switched]).toEqual([['The first answer is long enough to read.', 'The second answer is long enough too.'], ['s-1'], false]);
    b.emit('s-2', { done: true, error: 'host says no' });
    await Promise.all([first, second]);
    expect([player.loading, toasts.map((t) => t.body)]).toEqual([null, ['host says no']]);
  });

  it('a stream the core ended early is logged', async () => {
    const { player, b, logs } = await setup('fish');
    const speaking = player.speak('m1', 'The first answer is long enough to read.');
    await flush();
    b.emit('s-1', { cancelled: true, done: true });
    await speaking;
    expect([player.error, logs.filter((l) => l === '[tts] stream cancelled')]).toEqual([null, ['[tts] stream cancelled']]);
  });
});

describe('streaming a reply while it is written', () => {
  it('drops a fenced block whose backticks arrive split, leaving a paragraph pause; rekey moves the playing id', async () => {
    const { player, audio, b } = await setup();
    player.beginStream('stream-1');
    expect(player.loading).toBe('stream-1');
    for (const d of ['Here is how:\n`', '``py\nprint(1)\n`', '``\nThat is all for today, my friend.']) player.pushText(d);
    await flush();
    player.rekey('stream-1', 'm7');
    player.endStream();
    await flush();
    expect(b.texts).toEqual(['Here is how.', 'That is all for today, my friend.']);
    expect(audio.starts).toEqual([0.02, 1.47]);
    expect([player.loading, player.playing]).toEqual([null, 'm7']);
    audio.advance(3);
    expect(player.playing).toBeNull();
  });

  it('a reply begun and closed while the pump of the one before still waits is finished', async () => {
    const { player, b } = await setup('breeze');
    b.holdStreams();
    player.beginStream('r1');
    player.pushText('The first sentence is long enough here. ');
    await flush();
    // An empty reply (or only code) closes with nothing queued.
    player.beginStream('r2');
    player.endStream();
    b.releaseStreams();
    await flush();
    expect([player.loading, b.cancelledIds]).toEqual([null, ['s-1']]);
    await player.whenIdle();
  });

  it.each<[string, string[], string[]]>([
    ['a decimal split across deltas is one sentence', ['Pi is roughly 3', '.', '14, or a little more than that. ', 'Good.'], ['Pi is roughly 3.14, or a little more than that.', 'Good.']],
    [
      'a list number that came alone stays with its item',
      ['Here is what to do:\n1.', ' Open the lid of the box.\n2', '. Close it again afterwards. '],
      ['Here is what to do.', 'Open the lid of the box.', 'Close it again afterwards.'],
    ],
  ])('streamed sentences end before white space only: %s', async (_name, deltas, want) => {
    const { player, b } = await setup('breeze');
    player.beginStream('r');
    for (const d of deltas) {
      player.pushText(d);
      await flush();
      for (let i = 1; i <= b.streamed.length; i++) b.emit(`s-${i}`, { done: true });
      await flush();
    }
    player.endStream();
    await flush();
    for (let i = 1; i <= b.streamed.length; i++) b.emit(`s-${i}`, { done: true });
    await flush();
    expect(b.streamed).toEqual(want);
  });

  it('text past 220 characters without a sentence end is cut between words', async () => {
    const { player, b } = await setup();
    const words = Array.from({ length: 60 }, (_, i) => `word${i}`);
    const text = words.join(' ');
    player.beginStream('s');
    for (let i = 0; i < text.length; i += 7) player.pushText(text.slice(i, i + 7));
    player.endStream();
    await flush();
    expect(b.texts.length).toBeGreaterThan(1);
    // Each chunk gets its final stop.
    expect(b.texts.map((t) => t.replace(/\.$/, '')).join(' ').split(' ')).toEqual(words);
  });

  it('300 characters without a sentence end are flushed once the buffer passes 220', async () => {
    const { player, b } = await setup();
    player.beginStream('s');
    for (let i = 0; i < 60; i++) player.pushText('word ');
    await flush();
    const before = b.texts.join(' ');
    expect(before.split(' ').length).toBe(45);
    expect(b.texts.every((t) => t.length <= 220)).toBe(true);
    player.endStream();
    await flush();
    expect(b.texts.join(' ').split(' ').length).toBe(60);
  });

  it('fish: first audio 0.25 s ahead, pieces back to back, 0.35 s after running dry, a chunk\'s pause before its first piece', async () => {
    const { player, audio, b } = await setup('fish');
    player.beginStream('r');
    player.pushText('The first sentence is long enough here. The second sentence is long enough too. ');
    await flush();
    expect(b.streamed).toEqual(['The first sentence is long enough here.']);
    b.emit('s-1', b.piece(1));
    await flush();
    audio.advance(0.5);
    b.emit('s-1', b.piece(1));
    b.emit('s-1', { done: true });
    await flush();
    expect(b.streamed).toHaveLength(2);
    audio.advance(3);
    b.emit('s-2', b.piece(1)); // first of its chunk: its 0.2 s pause, no underrun lead
    await flush();
    audio.advance(5);
    b.emit('s-2', b.piece(1)); // ran dry
    b.emit('s-2', { done: true });
    player.endStream();
    await flush();
    expect(audio.starts).toEqual([0.25, 1.25, 3.02, 5.35]);
    expect(player.playing).toBe('r');
    audio.advance(7);
    expect(player.playing).toBeNull();
  });

  it('fish: an error after audio is only logged, before audio it is the error; a bad piece is skipped', async () => {
    const { player, audio, b, logs } = await setup('fish');
    player.beginStream('r');
    player.pushText('The first sentence is long enough here. The second sentence is long enough too. ');
    player.endStream();
    await flush();
    b.emit('s-1', { chunk: btoa('garbage') });
    b.emit('s-1', b.piece(1));
    b.emit('s-1', { done: true, error: 'engine hiccup' });
    await flush();
    expect(player.error).toBeNull();
    expect(logs.some((l) => l.includes(' stream mid-chunk error: engine hiccup'))).toBe(true);
    expect(logs.some((l) => l.includes('did not decode'))).toBe(true);
    b.emit('s-2', { done: true, error: 'engine down' });
    await flush();
    expect([player.error, audio.sources.length, player.loading]).toEqual(['engine down', 1, null]);
  });

  it('a stop while an engine stream is received unsubscribes and cancels it; late pieces are ignored', async () => {
    const { player, audio, b } = await setup('breeze');
    player.beginStream('r');
    player.pushText('The first sentence is long enough here. ');
    await flush();
    player.stop();
    await flush();
    b.emit('s-1', b.piece(1));
    await flush();
    expect([b.cancelled, audio.sources.length, player.loading]).toEqual([1, 0, null]);
  });
});

describe('logging', () => {
  it('"voice ready" follows the tts_debug switch like every other line', async () => {
    const on = await setup('fish');
    await on.player.prepareVoice();
    const off = await setup('fish', { logging: false });
    await off.player.prepareVoice();
    expect([on.logs.filter((l) => l.startsWith('[tts] voice ready')).length, off.logs]).toEqual([1, []]);
  });
});

describe('output level', () => {
  it('is the RMS of the analyser while playing, else 0', async () => {
    const { player, audio } = await setup();
    expect(player.outputLevel()).toBe(0);
    await player.speak('m1', TWO_PARAGRAPHS);
    expect(player.outputLevel()).toBeCloseTo(0.5);
    audio.advance(10);
    expect(player.outputLevel()).toBe(0);
  });
});
