// The owner's text-to-speech selection: whether replies are read aloud, which engine and
// voice speak them, and where (this computer or a speech host). Everything is kept in the
// preferences and read back at boot; this is the selection half of the player.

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

export interface TtsStatus {
  downloaded: boolean;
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
  /** Stops what is being spoken; the playing half provides it. */
  stop?(): void;
  /** Opens the audio output ahead of the first reply; the playing half provides it. */
  warmAudio?(): Promise<void>;
  log?(line: string): void;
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
    } else this.deps.stop?.();
  }

  async setPrewarm(on: boolean): Promise<void> {
    this.prewarm = on;
    await this.#save({ tts_prewarm: on });
    if (on) await this.maybeWarm();
  }

  async setEngine(engine: TtsEngineId): Promise<void> {
    if (this.selectedEngine === engine) return;
    this.deps.stop?.();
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
        this.deps.stop?.();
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
      this.deps.log?.(`[tts] voice ready in ${Date.now() - started} ms`);
    } catch {
      // Prepared on first use instead.
    }
  }

  async maybeWarm(): Promise<void> {
    if (!this.enabled || !this.downloaded || this.target) return;
    await Promise.all([this.deps.warmAudio?.().catch(() => {}), this.warmSidecar()]);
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

  async #save(changes: Record<string, unknown>): Promise<void> {
    try {
      await this.deps.savePrefs(changes);
    } catch (e) {
      this.error = messageOf(e);
    }
  }
}
