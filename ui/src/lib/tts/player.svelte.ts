// The read-aloud player. Its selection half: whether replies are read aloud, which engine
// and voice speak them, and where (this computer or a speech host), kept in the preferences
// and read back at boot. Its playing half: Markdown shaped into chunks, synthesised by the
// selected backend, decoded and scheduled gaplessly on one audio output, streamed replies
// spoken sentence by sentence while they are written, and a clean stop. Every awaited step
// compares its generation with the current one and gives up silently when a stop or a
// newer reading superseded it.

import { engineVoices, type TtsEngineId } from '../voices/catalog';
import {
  DEFAULT_ENGINE,
  TTS_ENGINE_IDS,
  TTS_REPO,
  VOICE_KEYS,
  deliveryOf,
  engineInfo,
  importedName,
  importedVoicesOf,
  isEngine,
  jobIdOf,
  nextImportedId,
  type ImportedVoice,
} from './engines';
import { LOCAL_TARGET } from '../downloads/downloads.svelte';
import type { SpeechListings } from './speechListings.svelte';
import type { StreamPayload, TtsBackend } from './backends';
import {
  CHUNK_LIMIT,
  chunkBlocks,
  filterCodeFences,
  lastSentenceEnd,
  lastWordBreak,
  markdownToSpeechBlocks,
  splitFastFirst,
  type Chunk,
  type FenceState,
} from './speech';
import { fromBase64 } from '../native/http';
import type { Toast } from '../toasts.svelte';

const FIRST_LEAD = 0.25;
const UNDERRUN_LEAD = 0.35;
const MIN_LEAD = 0.02;
const STOP_FADE = 0.04;
const FAILURE_TEXT_LIMIT = 400;
/** Engines that speak a finished text as a stream. */
const STREAMING_ENGINES = new Set<TtsEngineId>(['voxtral', 'fish', 'breeze']);
/** Engines whose streamed pieces arrive sentence by sentence, with jitter the leads absorb. */
const SENTENCE_STREAMS = new Set<TtsEngineId>(['fish', 'breeze']);

/** Voice mode's view of what is about to be heard, so it can tell the owner's voice from the speaker's. */
export interface PlaybackReference {
  scheduled(buffer: AudioBuffer, secondsUntilAudible: number): void;
  stopped(): void;
}

/** A failure of an engine stream; `gotChunks` when audio had already arrived for the text. */
export class StreamError extends Error {
  constructor(
    message: string,
    readonly gotChunks: boolean,
  ) {
    super(message);
  }
}

export interface TtsStatus {
  downloaded: boolean;
  /** Spoken with voices installed with the system (espeak-ng): there is no model to fetch. */
  system_voices?: boolean;
  [key: string]: unknown;
}

export interface StartupResult {
  status: 'ready' | 'skipped';
  detail: string;
}

export interface TtsPlayerDeps {
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  readPrefs(): Promise<Record<string, unknown>>;
  savePrefs(changes: Record<string, unknown>): Promise<unknown>;
  downloads: {
    register(targetId: string, jobId: string, repo: string, file: string, opts?: { total?: number | null }): void;
    abandon(targetId: string, jobId: string, error: string): void;
  };
  listings: Pick<SpeechListings, 'refresh' | 'listing' | 'ttsModel' | 'installTts'>;
  /** The backend that speaks for the selection (this computer when `target` is null). */
  backend?(target: string | null): TtsBackend;
  /** The one audio output; made on first use. */
  audioContext?(): AudioContext;
  toast?(toast: Toast): void;
  /** Opens the model picker on its text-to-speech tab. */
  openVoices?(): void;
  log?(line: string): void;
  /** False silences the "[tts] " console lines. */
  logging?(): boolean;
}

const messageOf = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));
const num = (v: unknown, fallback: number) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
const voiceDefaults: Record<TtsEngineId, number> = Object.fromEntries(
  TTS_ENGINE_IDS.map((e) => [e, engineVoices(e).defaultId]),
) as Record<TtsEngineId, number>;

/** What `load` reads from the preferences. */
type LoadedField = 'enabled' | 'prewarm' | 'selectedEngine' | 'target' | 'voices' | 'delivery' | 'customVoices' | 'speed' | 'exaggeration';

export class TtsPlayer {
  private readonly deps: TtsPlayerDeps;
  loaded = $state(false);
  enabled = $state(false);
  prewarm = $state(true);
  selectedEngine = $state<TtsEngineId | null>(null);
  target = $state<string | null>(null);
  voices = $state<Record<TtsEngineId, number>>({ ...voiceDefaults });
  delivery = $state('');
  customVoices = $state<ImportedVoice[]>([]);
  speed = $state(1);
  exaggeration = $state(0.5);
  statuses = $state<Partial<Record<TtsEngineId, TtsStatus>>>({});
  mlxSupported = $state(false);
  warmingEngine = $state<TtsEngineId | null>(null);
  error = $state<string | null>(null);

  readonly engine: TtsEngineId = $derived(this.selectedEngine ?? DEFAULT_ENGINE);
  readonly activeVoice: number = $derived(this.voices[this.engine]);
  readonly activeEdit: string | null = $derived(this.engine === 'step_audio' && this.delivery ? this.delivery : null);
  readonly activeRefPath: string | null = $derived(
    this.engine === 'chatterbox' && !this.target
      ? (this.customVoices.find((v) => v.id === this.voices.chatterbox)?.file ?? null)
      : null,
  );
  readonly modelStatus: TtsStatus | null = $derived(this.statuses[this.engine] ?? null);
  /** On a speech host: its listing has the engine installed; here: the model is on disk. */
  get downloaded(): boolean {
    return this.target
      ? this.deps.listings.ttsModel(this.target, this.engine)?.installed === true
      : this.modelStatus?.downloaded === true;
  }
  readonly warming: boolean = $derived(this.warmingEngine === this.engine);
  readonly warmingAny: boolean = $derived(this.warmingEngine !== null);

  #loading: Promise<void> | null = null;

  constructor(deps: TtsPlayerDeps) {
    this.deps = deps;
  }

  /** Calls made while a load runs share it; a later call loads again. */
  load(): Promise<void> {
    this.#loading ??= this.#load().finally(() => (this.#loading = null));
    return this.#loading;
  }

  async #load(): Promise<void> {
    // A choice made while the preferences are read is newer than what they hold: it stays.
    const before: Pick<TtsPlayer, LoadedField> = {
      enabled: this.enabled,
      prewarm: this.prewarm,
      selectedEngine: this.selectedEngine,
      target: this.target,
      voices: this.voices,
      delivery: this.delivery,
      customVoices: this.customVoices,
      speed: this.speed,
      exaggeration: this.exaggeration,
    };
    const p = await this.deps.readPrefs();
    const voices = { ...voiceDefaults };
    for (const e of TTS_ENGINE_IDS) voices[e] = Number.isInteger(p[VOICE_KEYS[e]]) ? (p[VOICE_KEYS[e]] as number) : voiceDefaults[e];
    const read: Pick<TtsPlayer, LoadedField> = {
      enabled: p.tts_enabled === true,
      prewarm: p.tts_prewarm !== false,
      selectedEngine: isEngine(p.tts_engine) ? p.tts_engine : null,
      target: typeof p.tts_target === 'string' && p.tts_target ? p.tts_target : null,
      voices,
      delivery: deliveryOf(p.tts_step_audio_delivery),
      customVoices: importedVoicesOf(p.tts_custom_voices),
      speed: Math.min(2, Math.max(0.5, num(p.tts_speed, 1))),
      exaggeration: Math.min(1, Math.max(0, num(p.tts_exaggeration, 0.5))),
    };
    for (const k of Object.keys(read) as LoadedField[]) if (this[k] === before[k]) (this as Pick<TtsPlayer, LoadedField>)[k] = read[k] as never;
    this.mlxSupported = await this.deps.invoke<boolean>('tts_mlx_supported').catch(() => false);
    this.loaded = true;
    if (this.target) await this.deps.listings.refresh(this.target);
    await this.refreshAllStatuses();
  }

  async setEnabled(on: boolean): Promise<void> {
    this.enabled = on;
    await this.#save({ tts_enabled: on });
    if (on) {
      if (this.downloaded) await this.maybeWarm();
    } else this.stop();
  }

  async setPrewarm(on: boolean): Promise<void> {
    this.prewarm = on;
    await this.#save({ tts_prewarm: on });
    if (on) await this.maybeWarm();
  }

  async setEngine(engine: TtsEngineId): Promise<void> {
    if (this.selectedEngine === engine) return;
    this.stop();
    this.selectedEngine = engine;
    this.error = null;
    await this.#save({ tts_engine: engine });
    await this.refreshStatus();
    await this.maybeWarm();
  }

  #setVoiceOf(engine: TtsEngineId, id: number): Promise<void> {
    this.voices = { ...this.voices, [engine]: id };
    return this.#save({ [VOICE_KEYS[engine]]: id }).then(() => (engine === 'kokoro' ? undefined : this.prepareVoice()));
  }
  setVoice = (id: number) => this.#setVoiceOf('kokoro', id);
  setChatterboxVoice = (id: number) => this.#setVoiceOf('chatterbox', id);
  setVoxtralVoice = (id: number) => this.#setVoiceOf('voxtral', id);
  setFishVoice = (id: number) => this.#setVoiceOf('fish', id);
  setBreezeVoice = (id: number) => this.#setVoiceOf('breeze', id);
  setStepAudioVoice = (id: number) => this.#setVoiceOf('step_audio', id);
  /** The setter of the current engine's voice. */
  setActiveVoice = (id: number) => this.#setVoiceOf(this.engine, id);

  async setStepAudioDelivery(edit: string): Promise<void> {
    this.delivery = deliveryOf(edit);
    await this.#save({ tts_step_audio_delivery: this.delivery || null });
  }

  async importVoice(srcPath: string): Promise<ImportedVoice | null> {
    let file: string;
    try {
      file = await this.deps.invoke<string>('tts_import_voice', { srcPath });
    } catch (e) {
      this.error = messageOf(e);
      return null;
    }
    const voice: ImportedVoice = { id: nextImportedId(this.customVoices), name: importedName(srcPath), file };
    this.customVoices = [...this.customVoices, voice];
    this.voices = { ...this.voices, chatterbox: voice.id };
    await this.#save({ tts_custom_voices: this.customVoices, tts_chatterbox_voice: voice.id });
    await this.prepareVoice();
    return voice;
  }

  async deleteVoice(id: number): Promise<void> {
    const voice = this.customVoices.find((v) => v.id === id);
    if (!voice) return;
    await this.deps.invoke('tts_delete_voice', { file: voice.file }).catch(() => {});
    this.customVoices = this.customVoices.filter((v) => v.id !== id);
    const changes: Record<string, unknown> = { tts_custom_voices: this.customVoices };
    if (this.voices.chatterbox === id) {
      this.voices = { ...this.voices, chatterbox: 0 };
      changes.tts_chatterbox_voice = 0;
    }
    await this.#save(changes);
  }

  async setSpeed(v: number): Promise<void> {
    this.speed = v;
    await this.#save({ tts_speed: v });
  }

  async setExaggeration(v: number): Promise<void> {
    this.exaggeration = v;
    await this.#save({ tts_exaggeration: v });
  }

  async downloadModel(engine: TtsEngineId = this.engine, host: string | null = this.target): Promise<void> {
    const info = engineInfo(engine);
    if (host) {
      try {
        const bytes = this.deps.listings.ttsModel(host, engine)?.size_bytes;
        await this.deps.listings.installTts(host, engine, info.model, typeof bytes === 'number' && bytes > 0 ? bytes : info.bytes);
      } catch (e) {
        this.error = messageOf(e);
      }
      return;
    }
    if (!this.selectedEngine) {
      this.selectedEngine = engine;
      await this.#save({ tts_engine: engine });
    }
    const jobId = jobIdOf(engine);
    this.deps.downloads.register(LOCAL_TARGET, jobId, TTS_REPO, info.model, { total: info.bytes });
    try {
      await this.deps.invoke('tts_download_model', { engine });
    } catch (e) {
      // Refused before it started: no progress will ever end the entry made for it.
      this.error = messageOf(e);
      this.deps.downloads.abandon(LOCAL_TARGET, jobId, this.error);
    }
  }

  async setTarget(host: string | null, engine: TtsEngineId): Promise<void> {
    if (host !== this.target || engine !== this.engine) {
      if (host !== this.target) {
        this.stop();
        this.target = host;
        await this.#save({ tts_target: host });
        if (host) await this.deps.listings.refresh(host);
      }
    }
    if (engine !== this.selectedEngine) await this.setEngine(engine);
    else if (!host) await this.maybeWarm();
  }

  async refreshStatus(engine: TtsEngineId = this.engine): Promise<void> {
    try {
      const status = await this.deps.invoke<TtsStatus>('tts_model_status', { engine });
      this.statuses = { ...this.statuses, [engine]: status };
    } catch {
      // The old status stands.
    }
  }

  refreshAllStatuses(): Promise<void> {
    return Promise.all(TTS_ENGINE_IDS.map((e) => this.refreshStatus(e))).then(() => {});
  }

  async deleteModel(engine: TtsEngineId): Promise<void> {
    try {
      await this.deps.invoke('tts_delete_model', { engine });
    } finally {
      await this.refreshAllStatuses();
    }
  }

  async warmSidecar(): Promise<void> {
    if (this.target) return;
    const engine = this.engine;
    this.warmingEngine = engine;
    try {
      await this.deps.invoke('tts_warm', { engine });
    } catch {
      // The first reply starts it instead.
    } finally {
      if (this.warmingEngine === engine) this.warmingEngine = null;
    }
  }

  async prepareVoice(): Promise<void> {
    if (this.target || !this.downloaded || this.engine === 'kokoro') return;
    const started = Date.now();
    try {
      await this.deps.invoke('tts_prepare_voice', { engine: this.engine, voice: this.activeVoice, refPath: this.activeRefPath });
      this.#log(`[tts] voice ready in ${Date.now() - started} ms`);
    } catch {
      // Prepared on first use instead.
    }
  }

  async maybeWarm(): Promise<void> {
    if (!this.enabled || !this.downloaded || this.target) return;
    await Promise.all([this.warmAudio(), this.warmSidecar()]);
    await this.prepareVoice();
  }

  async warmForStartup(): Promise<StartupResult> {
    await this.load();
    if (!this.enabled) return { status: 'skipped', detail: 'disabled' };
    if (!this.downloaded) return { status: 'skipped', detail: 'not downloaded' };
    if (!this.prewarm) return { status: 'skipped', detail: 'pre-warm off' };
    await this.maybeWarm();
    return { status: 'ready', detail: engineInfo(this.engine).name };
  }

  // ---- the playing half ----

  #playing = $state<string | null>(null);
  #preparing = $state<string | null>(null);
  /** The id whose audio is audible. */
  get playing(): string | null {
    return this.#playing;
  }
  set playing(id: string | null) {
    this.#playing = id;
    this.#settleIdle();
  }
  /** The id whose audio is being prepared. */
  get loading(): string | null {
    return this.#preparing;
  }
  set loading(id: string | null) {
    this.#preparing = id;
    this.#settleIdle();
  }

  #gen = 0;
  #ctx: AudioContext | null = null;
  #sources: AudioBufferSourceNode[] = [];
  #bus: GainNode | null = null;
  #analyser: AnalyserNode | null = null;
  #samples: Float32Array<ArrayBuffer> | null = null;
  #reference: PlaybackReference | null = null;
  #idleWaiters: Array<() => void> = [];
  /** The id the current reading plays under (moved by `rekey`). */
  #readingId: string | null = null;
  /** More audio of the current reading is still to be scheduled. */
  #moreToCome = false;

  #streamId: string | null = null;
  #streamBuf = '';
  #streamFence: FenceState = { open: false, carry: '' };
  #streamQueue: Chunk[] = [];
  #streamPendingGap = 0;
  #streamClosed = false;
  /** The pump running now; whoever starts it again waits for it, restarts included. */
  #pumpRun: Promise<void> | null = null;
  #streamNextStart = 0;
  #streamFastFirstPending = false;
  #streamStartedAt = 0;
  /** A finished text read through an engine stream: failures end the reading. */
  #streamWholeText = false;
  #activeStream: { unsubscribe(): void; settle(): void; cancel(): Promise<void> } | null = null;
  /** Calls of `speak`: a reading's failure is told by the caller of the newest one only. */
  #speakCalls = 0;

  #log(line: string): void {
    if (this.deps.logging?.() !== false) this.deps.log?.(line);
  }

  /** The backend of the selection: this computer's, or the chosen speech host's. */
  ttsBackend(): TtsBackend {
    const b = this.deps.backend?.(this.target);
    if (!b) throw new Error('no speech backend');
    return b;
  }

  async #ensureCtx(): Promise<AudioContext> {
    this.#ctx ??= this.deps.audioContext?.() ?? new AudioContext();
    if (this.#ctx.state === 'suspended') await this.#ctx.resume().catch(() => {});
    return this.#ctx;
  }

  async warmAudio(): Promise<void> {
    await this.#ensureCtx().catch(() => {});
  }

  setPlaybackReference(reference: PlaybackReference | null): void {
    this.#reference = reference;
  }

  /** Root mean square of what the output plays now; 0 when nothing plays. */
  outputLevel(): number {
    if (!this.#analyser || !this.playing) return 0;
    this.#samples ??= new Float32Array(this.#analyser.fftSize);
    this.#analyser.getFloatTimeDomainData(this.#samples);
    let sum = 0;
    for (const v of this.#samples) sum += v * v;
    return Math.sqrt(sum / this.#samples.length);
  }

  whenIdle(): Promise<void> {
    if (!this.playing && !this.loading) return Promise.resolve();
    return new Promise((resolve) => this.#idleWaiters.push(resolve));
  }

  #settleIdle(): void {
    if (this.#playing || this.#preparing || !this.#idleWaiters.length) return;
    const waiters = this.#idleWaiters;
    this.#idleWaiters = [];
    for (const w of waiters) w();
  }

  rekey(oldId: string, newId: string): void {
    if (this.#streamId === oldId) this.#streamId = newId;
    if (this.#readingId === oldId) this.#readingId = newId;
    if (this.playing === oldId) this.playing = newId;
    if (this.loading === oldId) this.loading = newId;
  }

  async toggle(id: string, text: string): Promise<void> {
    if (this.playing === id || this.loading === id) {
      this.stop();
      return;
    }
    const speaking = this.speak(id, text);
    const call = this.#speakCalls;
    await speaking;
    // When a newer reading took over, its own caller tells how that one went.
    if (this.error && call === this.#speakCalls) this.toastFailure(this.error);
  }

  toastFailure(text: string): void {
    const body = text.length > FAILURE_TEXT_LIMIT ? `${text.slice(0, FAILURE_TEXT_LIMIT)}…` : text;
    this.deps.toast?.({
      kind: 'error',
      key: 'tts-read-aloud',
      title: "Couldn't read this aloud",
      body,
      action: { label: 'Voices', run: () => this.deps.openVoices?.() },
    });
  }

  stop(): void {
    this.#gen++;
    const active = this.#activeStream;
    this.#activeStream = null;
    if (active) {
      active.unsubscribe();
      active.settle();
      void active.cancel().catch(() => {});
    }
    this.#streamQueue = [];
    this.#streamBuf = '';
    this.#streamClosed = false;
    this.#streamId = null;
    this.#streamWholeText = false;
    this.#moreToCome = false;
    this.#readingId = null;
    const hadAudio = this.#sources.length > 0;
    if (this.#ctx) {
      const now = this.#ctx.currentTime;
      // Faded rather than cut, so the stop makes no click; the next reading gets a new bus.
      this.#bus?.gain.setTargetAtTime(0, now, STOP_FADE / 4);
      this.#bus = null;
      for (const s of this.#sources) {
        s.onended = null;
        try {
          s.stop(now + STOP_FADE);
        } catch {
          // Already stopped.
        }
      }
    }
    this.#sources = [];
    this.playing = null;
    this.loading = null;
    if (hadAudio && this.#reference) {
      try {
        this.#reference.stopped();
      } catch (e) {
        this.#log(`[tts] playback reference failed: ${messageOf(e)}`);
      }
    }
  }

  #missingModel(): string {
    return `${engineInfo(this.engine).name} TTS model not downloaded — see Settings → Text-to-Speech.`;
  }

  /** Reads a finished text aloud under `id`. */
  async speak(id: string, text: string): Promise<void> {
    this.#speakCalls++;
    this.stop();
    this.error = null;
    const before = this.#gen;
    // The model may have been removed behind the app's back since the last look.
    if (!this.target) await this.refreshStatus();
    if (before !== this.#gen) return;
    if (!this.downloaded) {
      this.error = this.#missingModel();
      return;
    }
    const engine = this.engine;
    if (STREAMING_ENGINES.has(engine)) return this.#speakThroughStream(id, text, engine);
    const chunks = splitFastFirst(chunkBlocks(markdownToSpeechBlocks(text), true).chunks);
    if (!chunks.length) return;
    const gen = ++this.#gen;
    this.#readingId = id;
    this.loading = id;
    this.#moreToCome = true;
    const started = performance.now();
    this.#log(`[tts] speak ${engine} voice ${this.activeVoice}: ${text.length} chars in ${chunks.length} chunks`);
    try {
      const ctx = await this.#ensureCtx();
      if (gen !== this.#gen) return;
      let next = this.#synthDecode(chunks[0].text);
      let end = 0;
      for (let i = 0; i < chunks.length; i++) {
        const buffer = await next;
        if (gen !== this.#gen) return;
        // One chunk ahead: the next one is synthesised while this one plays.
        if (i + 1 < chunks.length) {
          next = this.#synthDecode(chunks[i + 1].text);
          next.catch(() => {});
        } else this.#moreToCome = false;
        const at = Math.max(end + chunks[i].pauseBefore, ctx.currentTime + MIN_LEAD);
        this.#schedule(buffer, at);
        end = at + buffer.duration;
        if (i === 0) {
          this.#log(`[tts] first audio after ${Math.round(performance.now() - started)} ms`);
          this.loading = null;
          this.playing = this.#readingId;
        }
      }
    } catch (e) {
      if (gen !== this.#gen) return;
      this.stop();
      this.error = messageOf(e);
    }
  }

  /** A finished text through an engine stream, chunk after chunk. */
  async #speakThroughStream(id: string, text: string, engine: TtsEngineId): Promise<void> {
    const { chunks } = chunkBlocks(markdownToSpeechBlocks(text), engine !== 'voxtral');
    if (!chunks.length) return;
    this.#gen++;
    this.#readingId = id;
    this.loading = id;
    this.#moreToCome = true;
    this.#streamNextStart = 0;
    this.#streamQueue = chunks;
    this.#streamClosed = true;
    this.#streamWholeText = true;
    this.#streamStartedAt = performance.now();
    this.#log(`[tts] stream ${engine} voice ${this.activeVoice}: ${text.length} chars in ${chunks.length} chunks`);
    await this.#pump();
  }

  /** Starts speaking a reply while it is still being written. */
  beginStream(streamId: string): void {
    this.stop();
    this.error = null;
    this.#gen++;
    this.#streamBuf = '';
    this.#streamQueue = [];
    this.#streamFence = { open: false, carry: '' };
    this.#streamNextStart = 0;
    this.#streamPendingGap = 0;
    this.#streamId = streamId;
    this.#readingId = streamId;
    this.#streamFastFirstPending = true;
    this.#streamStartedAt = performance.now();
    this.#moreToCome = true;
    this.loading = streamId;
    void this.warmAudio();
  }

  pushText(delta: string): void {
    if (!this.#streamId) return;
    this.#streamBuf += filterCodeFences(delta, this.#streamFence);
    const end = lastSentenceEnd(this.#streamBuf);
    if (end > 0) {
      this.#enqueueStreamText(this.#streamBuf.slice(0, end).trim());
      this.#streamBuf = this.#streamBuf.slice(end);
    } else if (this.#streamBuf.length > CHUNK_LIMIT) {
      const cut = lastWordBreak(this.#streamBuf);
      this.#enqueueStreamText(this.#streamBuf.slice(0, cut));
      this.#streamBuf = this.#streamBuf.slice(cut);
    }
    void this.#pump();
  }

  endStream(): void {
    if (!this.#streamId) return;
    if (!this.#streamFence.open) this.#streamBuf += this.#streamFence.carry;
    this.#streamFence = { open: false, carry: '' };
    this.#enqueueStreamText(this.#streamBuf.trim());
    this.#streamBuf = '';
    this.#streamClosed = true;
    void this.#pump();
  }

  #enqueueStreamText(text: string): void {
    if (!text) return;
    const engine = this.engine;
    const { chunks, trailingGap } = chunkBlocks(markdownToSpeechBlocks(text), engine !== 'voxtral', this.#streamPendingGap);
    this.#streamPendingGap = trailingGap;
    let queued = chunks;
    if (!SENTENCE_STREAMS.has(engine) && engine !== 'voxtral' && this.#streamFastFirstPending && chunks.length) {
      queued = splitFastFirst(chunks);
      this.#streamFastFirstPending = false;
    }
    this.#streamQueue.push(...queued);
  }

  #pump(): Promise<void> {
    return (this.#pumpRun ??= this.#runPumps());
  }

  async #runPumps(): Promise<void> {
    try {
      while (await this.#pumpOnce());
    } catch (e) {
      // No audio output to schedule on.
      this.stop();
      this.error = messageOf(e);
    } finally {
      this.#pumpRun = null;
    }
  }

  /** Schedules what is queued; true when a newer reading began meanwhile and needs its turn. */
  async #pumpOnce(): Promise<boolean> {
    const gen = this.#gen;
    const ctx = await this.#ensureCtx();
    while (gen === this.#gen && this.#streamQueue.length) {
      const chunk = this.#streamQueue.shift()!;
      const engine = this.engine;
      const whole = this.#streamWholeText;
      if (whole || SENTENCE_STREAMS.has(engine)) {
        try {
          await this.#streamChunkToSchedule(chunk, gen, engine);
        } catch (e) {
          if (gen !== this.#gen) break;
          if (whole) {
            this.stop();
            this.error = messageOf(e);
            break;
          }
          if (e instanceof StreamError && e.gotChunks) this.#log(`[tts] stream mid-chunk error: ${e.message}`);
          else this.error = messageOf(e);
        }
      } else {
        try {
          const buffer = await this.#synthDecode(chunk.text);
          if (gen !== this.#gen) break;
          this.#scheduleStreamed(buffer, Math.max(this.#streamNextStart + chunk.pauseBefore, ctx.currentTime + MIN_LEAD));
        } catch (e) {
          if (gen === this.#gen) this.error = messageOf(e);
        }
      }
    }
    if (gen === this.#gen && !this.#streamQueue.length && this.#streamClosed) {
      this.#moreToCome = false;
      this.loading = null;
      if (!this.#sources.length) this.playing = null;
    }
    // A newer reading began while this pump waited: it has chunks queued, or it was closed
    // and must still be finished.
    return gen !== this.#gen && (this.#streamQueue.length > 0 || this.#streamClosed);
  }

  /** Sends one chunk through the engine's stream and schedules its pieces as they arrive. */
  async #streamChunkToSchedule(chunk: Chunk, gen: number, engine: TtsEngineId): Promise<void> {
    const backend = this.ttsBackend();
    const streamId = await backend.speakStream({ text: chunk.text, voice: this.activeVoice, speed: this.speed, engine });
    if (gen !== this.#gen) {
      void backend.cancelStream(streamId).catch(() => {});
      return;
    }
    const whole = this.#streamWholeText;
    await new Promise<void>((resolve, reject) => {
      let got = false;
      let first = true;
      let settled = false;
      let unsubscribe: (() => void) | null = null;
      // Pieces are decoded and scheduled strictly in arrival order.
      let chain: Promise<void> = Promise.resolve();
      const settle = (error?: StreamError) => {
        if (settled) return;
        settled = true;
        unsubscribe?.();
        if (this.#activeStream === active) this.#activeStream = null;
        void chain.then(() => (error ? reject(error) : resolve()));
      };
      const active = { unsubscribe: () => unsubscribe?.(), settle: () => settle(), cancel: () => backend.cancelStream(streamId) };
      this.#activeStream = active;
      const onPayload = (p: StreamPayload) => {
        if (settled || gen !== this.#gen) return;
        if (p.chunk) {
          const pause = first ? chunk.pauseBefore : 0;
          // After a dry spell the lead is longer, except before a chunk's first piece or a pause.
          const mayUnderrun = whole ? pause === 0 : !first;
          first = false;
          got = true;
          const data = p.chunk;
          chain = chain.then(() => this.#schedulePiece(data, pause, mayUnderrun, gen, engine));
        }
        if (p.error) settle(new StreamError(p.error, got));
        else if (p.done) {
          // Ended by the core (a newer stream, or the window closing): the rest of this chunk is not read.
          if (p.cancelled) this.#log('[tts] stream cancelled');
          settle();
        }
      };
      unsubscribe = backend.onStreamChunk(streamId, onPayload);
      if (settled) unsubscribe();
    });
  }

  async #schedulePiece(data: string, pause: number, mayUnderrun: boolean, gen: number, engine: TtsEngineId): Promise<void> {
    if (gen !== this.#gen) return;
    let buffer: AudioBuffer;
    try {
      buffer = await this.#decode(data);
    } catch (e) {
      this.#log(`[tts] skipped a piece that did not decode: ${messageOf(e)}`);
      return;
    }
    if (gen !== this.#gen) return;
    const now = this.#ctx!.currentTime;
    let lead = MIN_LEAD;
    if (SENTENCE_STREAMS.has(engine)) {
      if (this.#streamNextStart === 0) lead = FIRST_LEAD;
      else if (this.#streamNextStart <= now && mayUnderrun) lead = UNDERRUN_LEAD;
    }
    const after = this.#streamNextStart === 0 ? 0 : this.#streamNextStart + pause;
    this.#scheduleStreamed(buffer, Math.max(after, now + lead));
  }

  #scheduleStreamed(buffer: AudioBuffer, at: number): void {
    if (this.#streamNextStart === 0) this.#log(`[tts] first audio after ${Math.round(performance.now() - this.#streamStartedAt)} ms`);
    this.#schedule(buffer, at);
    this.#streamNextStart = at + buffer.duration;
    if (this.loading !== null) this.loading = null;
    this.playing = this.#readingId;
  }

  async #decode(base64: string): Promise<AudioBuffer> {
    const ctx = await this.#ensureCtx();
    return ctx.decodeAudioData(fromBase64(base64).buffer as ArrayBuffer);
  }

  async #synthDecode(text: string): Promise<AudioBuffer> {
    const t0 = performance.now();
    const audio = await this.ttsBackend().speak({
      text,
      voice: this.activeVoice,
      speed: this.speed,
      engine: this.engine,
      exaggeration: this.exaggeration,
      refPath: this.activeRefPath,
      edit: this.activeEdit,
    });
    const t1 = performance.now();
    const buffer = await this.#decode(audio.data_base64);
    this.#log(
      `[tts] ${text.length} chars: synthesis ${Math.round(t1 - t0)} ms, decode ${Math.round(performance.now() - t1)} ms, audio ${buffer.duration.toFixed(2)} s`,
    );
    return buffer;
  }

  #schedule(buffer: AudioBuffer, at: number): void {
    const ctx = this.#ctx!;
    if (!this.#analyser) {
      this.#analyser = ctx.createAnalyser();
      this.#analyser.fftSize = 1024;
      this.#analyser.connect(ctx.destination);
    }
    if (!this.#bus) {
      this.#bus = ctx.createGain();
      this.#bus.connect(this.#analyser);
    }
    const src = ctx.createBufferSource();
    src.buffer = buffer;
    src.connect(this.#bus);
    const gen = this.#gen;
    src.onended = () => {
      this.#sources = this.#sources.filter((s) => s !== src);
      if (gen === this.#gen && !this.#sources.length && !this.#moreToCome) this.playing = null;
    };
    src.start(at);
    this.#sources.push(src);
    if (this.#reference) {
      try {
        this.#reference.scheduled(buffer, at - ctx.currentTime + (ctx.outputLatency ?? 0) + (ctx.baseLatency ?? 0));
      } catch (e) {
        this.#log(`[tts] playback reference failed: ${messageOf(e)}`);
      }
    }
  }

  async #save(changes: Record<string, unknown>): Promise<void> {
    try {
      await this.deps.savePrefs(changes);
    } catch (e) {
      this.error = messageOf(e);
    }
  }
}
