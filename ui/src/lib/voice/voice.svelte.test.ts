// @vitest-environment jsdom
import { flushSync } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeTransport, type FakeTransport } from '../native/fake';
import { invoke, listen, setTransport } from '../native';
import { fromBase64 } from '../native/http';
import type { Toast } from '../toasts.svelte';
import type { PlaybackReference } from '../tts/player.svelte';
import { farEndReference, farEndSamples } from './farEnd';
import { PushToTalk } from './pushToTalk.svelte';
import { FILLERS, speakReply, type ReplyPlayer } from './speakReply';
import type { ReplyCallbacks, VoiceSurface } from './surface';
import { VoiceMode } from './voiceMode.svelte';

/**
 * A player that records what it was told. Like the real one it is loading from the start of
 * a stream until the stream is ended and its text handed out; `playing` is set by the test.
 */
class FakePlayer implements ReplyPlayer {
  log: string[] = [];
  playing: string | null = null;
  loading: string | null = null;
  error: string | null = null;
  reference: PlaybackReference | null = null;
  #idle: Array<() => void> = [];
  beginStream = (id: string) => {
    this.log.push(`begin ${id}`);
    this.loading = id;
  };
  pushText = (t: string) => void this.log.push(`push ${t}`);
  endStream = () => {
    this.log.push('end');
    this.loading = null;
    if (!this.playing) this.settle();
  };
  rekey = (a: string, b: string) => {
    this.log.push(`rekey ${a}->${b}`);
    if (this.loading === a) this.loading = b;
    if (this.playing === a) this.playing = b;
  };
  speak = async (id: string, text: string) => void this.log.push(`speak ${id} ${text}`);
  stop = () => {
    this.log.push('stop');
    this.playing = null;
    this.loading = null;
    this.settle();
  };
  whenIdle = () => (this.playing || this.loading ? new Promise<void>((r) => this.#idle.push(r)) : Promise.resolve());
  outputLevel = () => 0;
  setPlaybackReference = (r: PlaybackReference | null) => void (this.reference = r);
  settle() {
    const w = this.#idle;
    this.#idle = [];
    for (const r of w) r();
  }
}

/** A chat whose reply the test scripts: each send waits on `answer`, which the test drives. */
class ScriptedChat implements VoiceSurface {
  readonly kind = 'chat' as const;
  id = $state<string | null>('c1');
  streaming = false;
  stubborn = false;
  replies: Array<{ id: string; content: string }> = [];
  sent: string[] = [];
  callbacks: ReplyCallbacks | null = null;
  #finish: (() => void) | null = null;
  #fail: ((e: unknown) => void) | null = null;
  send(text: string, callbacks: ReplyCallbacks): Promise<void> {
    this.sent.push(text);
    this.callbacks = callbacks;
    this.streaming = true;
    return new Promise((resolve, reject) => {
      this.#finish = resolve;
      this.#fail = reject;
    });
  }
  /** Ends the reply, adding a finished message when `content` is given. */
  finish(reply?: { id: string; content: string }) {
    if (reply) this.replies.push(reply);
    this.streaming = false;
    this.#finish?.();
  }
  fail(e: unknown) {
    this.streaming = false;
    this.#fail?.(e);
  }
  cancel() {
    if (!this.stubborn) this.finish();
  }
  busy = () => this.streaming;
  latestReply = () => this.replies.at(-1) ?? null;
  conversation = () => this.id;
}

const flush = () => vi.advanceTimersByTimeAsync(0);

function setup(opts: { transcriber?: boolean; voice?: boolean; start?: () => unknown } = {}) {
  const core: FakeTransport = fakeTransport({
    voice_chat_start: opts.start ?? (() => null),
    voice_chat_stop: () => null,
    voice_chat_set_muted: () => null,
    voice_chat_active: () => false,
    voice_chat_far_end: () => null,
    voice_chat_far_end_clear: () => null,
  });
  setTransport(core);
  const player = new FakePlayer();
  const chat = new ScriptedChat();
  const toasts: Toast[] = [];
  const picked: string[] = [];
  const mode = new VoiceMode({
    invoke,
    listen,
    surfaces: { chat },
    player,
    hasTranscriber: () => opts.transcriber ?? true,
    hasVoice: () => opts.voice ?? true,
    bindTranscriber: async () => {},
    toast: (t) => void toasts.push(t),
    openPicker: (tab) => void picked.push(tab),
    log: () => {},
  });
  const cmds = () => core.calls.map((c) => c.cmd);
  const titles = () => toasts.map((t) => t.title);
  return { core, player, chat, toasts, picked, mode, cmds, titles };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('speakReply', () => {
  it.each([
    { name: 'reasoning for 600 ms gives one filler, then the answer', thinkMs: 600, log: ['begin m1', `push ${FILLERS[2]}`, 'push Hi.', 'end'] },
    { name: 'reasoning cut short by text gives no filler', thinkMs: 599, log: ['begin m1', 'push Hi.', 'end'] },
  ])('$name', async ({ thinkMs, log }) => {
    const { chat, player } = setup();
    const done = speakReply(chat, 'hello', { silenced: false }, player, () => 0.5);
    chat.callbacks!.onThinking('hmm', 'm1');
    chat.callbacks!.onThinking('more', 'm1');
    await vi.advanceTimersByTimeAsync(thinkMs);
    chat.callbacks!.onContent('Hi.', 'm1');
    await vi.advanceTimersByTimeAsync(1000);
    chat.finish({ id: 'm1', content: 'Hi.' });
    await done;
    expect(player.log).toEqual(log);
  });

  it('gives no filler when text came first', async () => {
    const { chat, player } = setup();
    const done = speakReply(chat, 'hello', { silenced: false }, player);
    chat.callbacks!.onContent('Hi', 'm1');
    chat.callbacks!.onThinking('hmm', 'm1');
    await vi.advanceTimersByTimeAsync(2000);
    chat.finish({ id: 'm1', content: 'Hi' });
    await done;
    expect(player.log).toEqual(['begin m1', 'push Hi', 'end']);
  });

  it.each([
    { name: 'a stream without an id is renamed to the reply', id: undefined, replies: [{ id: 'm9', content: 'Hi' }], log: ['begin voice-reply', 'push Hi', 'end', 'rekey voice-reply->m9'] },
    { name: 'a reply without deltas is read whole', id: null, replies: [{ id: 'm9', content: 'Whole.' }], log: ['speak m9 Whole.'] },
    { name: 'no new reply reads nothing', id: null, replies: [], log: [] },
    // An error or a cancel leaves the earlier reply latest: it must not take over the stream.
    { name: 'a stream that ends with no new reply keeps its own name', id: undefined, replies: [], log: ['begin voice-reply', 'push Hi', 'end'] },
    { name: 'a stream named by its reply is not renamed', id: 'm9', replies: [{ id: 'm9', content: 'Hi' }], log: ['begin m9', 'push Hi', 'end'] },
  ])('$name', async ({ id, replies, log }) => {
    const { chat, player } = setup();
    chat.replies.push({ id: 'old', content: 'Before.' });
    const done = speakReply(chat, 'hello', { silenced: false }, player);
    if (id !== null) chat.callbacks!.onContent('Hi', id);
    chat.finish(replies[0]);
    await done;
    expect(player.log).toEqual(log);
  });

  it('a silenced reply speaks no further word, filler included', async () => {
    const { chat, player } = setup();
    const flag = { silenced: false };
    const done = speakReply(chat, 'hello', flag, player);
    chat.callbacks!.onThinking('hmm', 'm1');
    flag.silenced = true;
    await vi.advanceTimersByTimeAsync(700);
    chat.callbacks!.onContent('Hi', 'm1');
    chat.finish({ id: 'm1', content: 'Hi' });
    await done;
    expect(player.log).toEqual([]);
  });
});

describe('the far-end audio', () => {
  it('a 48 kHz stereo buffer becomes these 16 kHz mono samples', () => {
    // Every third input frame is an output sample: the two channels' mean, clamped to ±1.
    const left = Float32Array.from([0, 9, 9, 1.5, 9, 9, -2, 9, 9, 0.25, 9, 9, 0.6]);
    const right = Float32Array.from([0, 9, 9, 1.3, 9, 9, -1, 9, 9, -0.25, 9, 9, 0.2]);
    expect(Array.from(farEndSamples([left, right], 48000))).toEqual([0, 32767, -32767, 0, 13107]);
  });

  it('resamples between input frames by linear interpolation', () => {
    // 8 kHz to 16 kHz: each second output sample lies half-way between two inputs.
    expect(Array.from(farEndSamples([Float32Array.from([0, 0.5, -0.5])], 8000))).toEqual([0, 8192, 16384, 0, -16383]);
  });

  it('sends little-endian PCM with the time until audible, and a clear on a cut', async () => {
    const { core } = setup();
    const ref = farEndReference(invoke, () => {});
    const buffer = { numberOfChannels: 1, sampleRate: 16000, getChannelData: () => Float32Array.from([1, -1, 0.5]) } as unknown as AudioBuffer;
    ref.scheduled(buffer, 0.25);
    ref.stopped();
    await flush();
    const [far, clear] = core.calls;
    expect(far.cmd).toBe('voice_chat_far_end');
    expect(far.args.startInMs).toBe(250);
    expect(Array.from(fromBase64(far.args.pcmBase64 as string))).toEqual([0xff, 0x7f, 0x01, 0x80, 0x00, 0x40]);
    expect(clear.cmd).toBe('voice_chat_far_end_clear');
  });
});

describe('VoiceMode', () => {
  async function started(opts: Parameters<typeof setup>[0] = {}) {
    const s = setup(opts);
    await s.mode.start('chat');
    return s;
  }
  /** The owner says `text`: speech, its end and its transcript, as the core sends them. */
  async function say(s: ReturnType<typeof setup>, text: string) {
    s.core.fire('voice-chat:speech-started');
    s.core.fire('voice-chat:speech-ended');
    s.core.fire('voice-chat:transcript', { text });
    await flush();
  }

  it('starts listening with the playback reference installed, and stops cleanly', async () => {
    const s = await started();
    expect(s.mode.surface).toBe('chat');
    expect(s.mode.phase).toBe('listening');
    expect(s.player.reference).not.toBeNull();
    await s.mode.stop();
    expect(s.mode.surface).toBeNull();
    expect(s.player.reference).toBeNull();
    expect(s.cmds()).toEqual(['voice_chat_start', 'voice_chat_stop']);
    // Events of the ended session do nothing.
    await say(s, 'hello');
    expect(s.chat.sent).toEqual([]);
  });

  it.each([
    { name: 'no transcriber', opts: { transcriber: false }, title: 'Voice mode needs a speech-to-text model.', tab: 'stt' },
    { name: 'no voice', opts: { voice: false }, title: 'Voice mode needs a text-to-speech voice.', tab: 'tts' },
  ])('a blocker ($name) toasts with "Choose one" and starts nothing', async ({ opts, title, tab }) => {
    const s = await started(opts);
    expect(s.mode.surface).toBeNull();
    expect(s.cmds()).toEqual([]);
    expect(s.toasts).toMatchObject([{ kind: 'info', key: 'voice-chat', title, action: { label: 'Choose one' } }]);
    s.toasts[0].action!.run();
    expect(s.picked).toEqual([tab]);
  });

  it('a refused microphone ends the start with its message', async () => {
    const s = await started({
      start: () => {
        throw 'mic: no microphone';
      },
    });
    expect(s.mode.surface).toBeNull();
    expect(s.titles()).toEqual(["Voice mode couldn't start: mic: no microphone"]);
  });

  it('an utterance is sent and its reply spoken; the phase shows thinking, then speaking', async () => {
    const s = await started();
    await say(s, ' hello ');
    expect(s.chat.sent).toEqual(['hello']);
    expect(s.mode.phase).toBe('thinking');
    s.chat.callbacks!.onContent('Hi there.', 'm1');
    s.player.playing = 'm1';
    expect(s.mode.phase).toBe('speaking');
    s.chat.finish({ id: 'm1', content: 'Hi there.' });
    await flush();
    expect(s.mode.phase).toBe('speaking');
    s.player.playing = null;
    s.player.settle();
    await flush();
    expect(s.mode.phase).toBe('listening');
    expect(s.player.log).toEqual(['stop', 'begin m1', 'push Hi there.', 'end']);
  });

  it('speech while a reply plays silences it and stops playback (barge-in)', async () => {
    const s = await started();
    await say(s, 'tell me a story');
    s.chat.callbacks!.onContent('Once upon a time.', 'm1');
    s.player.playing = 'm1';
    s.player.log = [];
    s.core.fire('voice-chat:speech-started');
    expect(s.player.log).toEqual(['stop']);
    expect(s.mode.phase).toBe('hearing');
    // The rest of the silenced reply is not spoken.
    s.chat.callbacks!.onContent(' The end.', 'm1');
    expect(s.player.log).toEqual(['stop']);
  });

  it.each([
    { name: 'with no reply pending returns to listening', pending: false, phase: 'listening' },
    { name: 'with a reply pending returns to replying', pending: true, phase: 'thinking' },
  ])('an empty transcript $name', async ({ pending, phase }) => {
    const s = await started();
    if (pending) await say(s, 'hello');
    s.core.fire('voice-chat:speech-started');
    s.core.fire('voice-chat:speech-ended');
    expect(s.mode.phase).toBe('transcribing');
    s.core.fire('voice-chat:transcript', { text: '  ' });
    expect(s.mode.phase).toBe(phase);
  });

  it('a new utterance cancels the streaming reply, then is answered', async () => {
    const s = await started();
    await say(s, 'first');
    await say(s, 'second');
    expect(s.chat.sent).toEqual(['first', 'second']);
  });

  it('a reply that will not stop within 3 s leaves the utterance unanswered with a warning', async () => {
    const s = await started();
    await say(s, 'first');
    s.chat.stubborn = true;
    await say(s, 'second');
    await vi.advanceTimersByTimeAsync(2980);
    expect(s.titles()).toEqual([]);
    await vi.advanceTimersByTimeAsync(20);
    expect(s.titles()).toEqual(["Voice mode: the reply in progress wouldn't stop."]);
    expect(s.chat.sent).toEqual(['first']);
    expect(s.mode.phase).toBe('listening');
  });

  it.each([
    { name: 'before any text', begin: async () => {}, log: [] },
    { name: 'after the first words', begin: async (c: ScriptedChat) => c.callbacks!.onContent('Hi. And', 'm1'), log: ['begin m1', 'push Hi. And', 'end'] },
    {
      name: 'after a filler',
      begin: async (c: ScriptedChat) => {
        c.callbacks!.onThinking('hmm', 'm1');
        await vi.advanceTimersByTimeAsync(600);
      },
      log: ['begin m1', expect.stringMatching(/^push /), 'end'],
    },
  ])('a send that fails $name warns and returns to listening', async ({ begin, log }) => {
    const s = await started();
    await say(s, 'hello');
    s.player.log = [];
    await begin(s.chat);
    s.chat.fail('the model is gone');
    await flush();
    expect(s.titles()).toEqual(['Voice mode: the model is gone']);
    expect(s.player.log).toEqual(log);
    expect(s.player.loading).toBeNull();
    expect(s.mode.phase).toBe('listening');
  });

  it('ten seconds of listening end voice mode; a muted session never times out', async () => {
    const s = await started();
    await vi.advanceTimersByTimeAsync(9999);
    expect(s.mode.surface).toBe('chat');
    await vi.advanceTimersByTimeAsync(1);
    expect(s.mode.surface).toBeNull();
    expect(s.toasts).toMatchObject([{ kind: 'info', key: 'voice-chat', title: 'Voice mode ended: nothing heard for 10 seconds.' }]);

    const m = await started();
    await m.mode.toggleMute();
    expect(m.mode.phase).toBe('muted');
    await vi.advanceTimersByTimeAsync(60_000);
    expect(m.mode.surface).toBe('chat');
    expect(m.core.calls.find((c) => c.cmd === 'voice_chat_set_muted')?.args).toEqual({ muted: true });
    // Unmuted, the wait starts again.
    await m.mode.toggleMute();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(m.mode.surface).toBeNull();
  });

  it('a mute the core refuses goes back, phase and all, and a transcript heard while muted is dropped', async () => {
    const s = await started();
    s.core.fire('voice-chat:speech-started');
    expect(s.mode.phase).toBe('hearing');
    s.core.handle('voice_chat_set_muted', () => {
      throw new Error('no microphone');
    });
    await s.mode.toggleMute();
    expect([s.mode.muted, s.mode.phase, s.titles()]).toEqual([false, 'hearing', ['Voice mode: no microphone']]);

    s.core.handle('voice_chat_set_muted', () => null);
    await s.mode.toggleMute();
    expect([s.mode.muted, s.mode.phase]).toEqual([true, 'muted']);
    s.core.fire('voice-chat:transcript', { text: 'said before the mute took' });
    await flush();
    expect([s.chat.sent, s.mode.phase]).toEqual([[], 'muted']);
  });

  it('words the core finished while a mute was on its way are sent when the core refuses the mute', async () => {
    const s = await started();
    s.core.fire('voice-chat:speech-started');
    let refuse!: (e: Error) => void;
    s.core.handle('voice_chat_set_muted', () => new Promise((_, reject) => (refuse = reject)));
    const muting = s.mode.toggleMute();
    expect(s.mode.phase).toBe('muted');
    s.core.fire('voice-chat:speech-ended');
    s.core.fire('voice-chat:transcript', { text: 'keep these words' });
    await flush();
    expect(s.chat.sent).toEqual([]);
    refuse(new Error('no microphone'));
    await muting;
    await flush();
    expect([s.mode.muted, s.chat.sent]).toEqual([false, ['keep these words']]);
  });

  it('an utterance ended during a refused mute waits for its transcript instead of hearing forever', async () => {
    const s = await started();
    s.core.fire('voice-chat:speech-started');
    let refuse!: (e: Error) => void;
    s.core.handle('voice_chat_set_muted', () => new Promise((_, reject) => (refuse = reject)));
    const muting = s.mode.toggleMute();
    s.core.fire('voice-chat:speech-ended');
    refuse(new Error('no microphone'));
    await muting;
    expect(s.mode.phase).toBe('transcribing');
    s.core.fire('voice-chat:transcript', { text: 'late words' });
    await flush();
    expect(s.chat.sent).toEqual(['late words']);
  });

  it('its own speech is no silence: the wait counts from the end of what it says', async () => {
    const s = await started();
    await vi.advanceTimersByTimeAsync(4000);
    // The reply's audio starts after its text and plays on past the ten seconds.
    s.player.playing = 'm1';
    await vi.advanceTimersByTimeAsync(20_000);
    expect(s.mode.surface).toBe('chat');
    s.player.playing = null;
    s.player.settle();
    await vi.advanceTimersByTimeAsync(9999);
    expect(s.mode.surface).toBe('chat');
    await vi.advanceTimersByTimeAsync(1);
    expect(s.mode.surface).toBeNull();
    expect(s.titles()).toEqual(['Voice mode ended: nothing heard for 10 seconds.']);
  });

  it('speech restarts the silence wait', async () => {
    const s = await started();
    await vi.advanceTimersByTimeAsync(9000);
    s.core.fire('voice-chat:speech-started');
    s.core.fire('voice-chat:transcript', { text: '' });
    await vi.advanceTimersByTimeAsync(9000);
    expect(s.mode.surface).toBe('chat');
  });

  it.each([
    { name: 'hearing', events: ['voice-chat:speech-started'] },
    { name: 'transcribing', events: ['voice-chat:speech-started', 'voice-chat:speech-ended'] },
  ])('muting while $name returns the phase to listening', async ({ events }) => {
    const s = await started();
    for (const e of events) s.core.fire(e);
    await s.mode.toggleMute();
    expect(s.mode.phase).toBe('muted');
    await s.mode.toggleMute();
    expect(s.mode.phase).toBe('listening');
  });

  it.each([
    { reason: 'the microphone went away', toasts: ['Voice mode ended: the microphone went away.'] },
    { reason: '', toasts: [] },
  ])('the core ending the session ("$reason") tears down', async ({ reason, toasts }) => {
    const s = await started();
    s.core.fire('voice-chat:ended', { reason });
    expect(s.mode.surface).toBeNull();
    expect(s.titles()).toEqual(toasts);
  });

  it('a transcription error is a warning', async () => {
    const s = await started();
    s.core.fire('voice-chat:error', { message: 'server down' });
    expect(s.toasts).toMatchObject([{ kind: 'warning', key: 'voice-chat', title: "Couldn't transcribe that: server down" }]);
  });

  it.each([
    { name: 'a draft becoming a real chat keeps voice mode', from: '__draft__', pending: true, active: 'chat' },
    { name: 'no chat becoming a chat while replying keeps voice mode', from: null, pending: true, active: 'chat' },
    { name: 'the owner opening a draft stops it', from: 'c1', pending: false, active: null },
    { name: 'a draft left without a pending reply stops it', from: '__draft__', pending: false, active: null },
  ])('$name', async ({ from, pending, active }) => {
    const s = setup();
    s.chat.id = from;
    await s.mode.start('chat');
    if (pending) await say(s, 'hello');
    s.chat.id = from === 'c1' ? '__draft__' : 'c7';
    flushSync();
    await flush();
    expect(s.mode.surface).toBe(active);
  });

  it('a reply that fails to speak warns once it is idle', async () => {
    const s = await started();
    await say(s, 'hello');
    s.chat.callbacks!.onContent('Hi.', 'm1');
    s.player.playing = 'm1';
    s.chat.finish({ id: 'm1', content: 'Hi.' });
    await flush();
    s.player.error = 'speech stopped arriving';
    s.player.playing = null;
    s.player.settle();
    await flush();
    expect(s.titles()).toEqual(["Couldn't speak the reply: speech stopped arriving"]);
  });

  it('toggle starts and ends; closeOrphan stops a session left by an earlier page', async () => {
    const s = setup();
    await s.mode.toggle('chat');
    await s.mode.toggle('chat');
    expect(s.cmds()).toEqual(['voice_chat_start', 'voice_chat_stop']);
    s.core.handle('voice_chat_active', () => true);
    await s.mode.closeOrphan();
    expect(s.cmds().slice(2)).toEqual(['voice_chat_active', 'voice_chat_stop']);
  });

  it('a voice mode started while the orphan check waits keeps its session', async () => {
    const s = setup();
    let answer!: (active: boolean) => void;
    s.core.handle('voice_chat_active', () => new Promise<boolean>((r) => (answer = r)));
    const checked = s.mode.closeOrphan();
    await flush();
    await s.mode.start('chat');
    answer(true);
    await checked;
    expect(s.cmds()).toEqual(['voice_chat_active', 'voice_chat_start']);
    expect(s.mode.surface).toBe('chat');
  });
});

describe('PushToTalk', () => {
  function ptt(opts: { canSpeak?: boolean } = {}) {
    const s = setup();
    const p = new PushToTalk({ listen, surface: () => s.chat, player: s.player, canSpeak: () => opts.canSpeak ?? true, toast: (t) => void s.toasts.push(t) });
    return { ...s, p };
  }

  it('follows the phases and warns on an error', async () => {
    const s = ptt();
    await s.p.init();
    await s.p.init();
    s.core.fire('chat-ptt:state', { phase: 'listening' });
    expect([s.p.listening, s.p.transcribing]).toEqual([true, false]);
    s.core.fire('chat-ptt:state', { phase: 'transcribing' });
    expect([s.p.listening, s.p.transcribing]).toEqual([false, true]);
    s.core.fire('chat-ptt:state', { phase: 'error', message: 'no microphone' });
    expect(s.titles()).toEqual(['Push-to-talk: no microphone']);
  });

  it('answers one transcript at a time; one arriving while the chat streams is dropped', async () => {
    const s = ptt();
    await s.p.init();
    s.core.fire('chat-ptt:transcript', { text: ' hello ' });
    await flush();
    expect(s.p.busy).toBe(true);
    s.core.fire('chat-ptt:transcript', { text: 'again' });
    s.core.fire('chat-ptt:transcript', { text: '' });
    s.chat.callbacks!.onContent('Hi.', 'm1');
    s.chat.finish({ id: 'm1', content: 'Hi.' });
    await flush();
    expect(s.p.busy).toBe(false);
    expect(s.chat.sent).toEqual(['hello']);
    expect(s.player.log).toEqual(['stop', 'begin m1', 'push Hi.', 'end']);
  });

  it('without a voice the reply is only written; a failure is a warning', async () => {
    const s = ptt({ canSpeak: false });
    await s.p.init();
    s.core.fire('chat-ptt:transcript', { text: 'hello' });
    await flush();
    s.chat.callbacks!.onContent('Hi.', 'm1');
    s.chat.fail('offline');
    await flush();
    expect(s.player.log).toEqual(['stop']);
    expect(s.titles()).toEqual(['Push-to-talk failed: offline']);
  });
});
