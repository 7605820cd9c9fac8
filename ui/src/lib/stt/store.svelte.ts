// The owner's speech-to-text choice: whether voice is on, what transcribes (a Whisper file
// here, Granite where the framework runs, or a model on a speech host), in which language,
// and the two hotkeys. The core does the listening; this store tells it what to listen with.

import { untrack } from 'svelte';
import { LOCAL_TARGET } from '../downloads/downloads.svelte';
import type { SpeechHostRef, SpeechListings } from '../tts/speechListings.svelte';
import type { StartupResult } from '../tts/player.svelte';
import {
  DEFAULT_DICTATION_HOTKEY,
  DEFAULT_LANGUAGE,
  DEFAULT_PTT_HOTKEY,
  GRANITE,
  GRANITE_JOB,
  WHISPER_REPO,
  type WhisperInfo,
} from './models';

export type SttEngine = 'whisper' | 'granite';

export interface WhisperFile {
  name: string;
  path: string;
}

export interface GraniteStatus {
  downloaded: boolean;
  [key: string]: unknown;
}

export interface VadStatus {
  downloaded: boolean;
  repo: string;
  file: string;
  size_bytes: number;
  path: string;
}

export interface RemoteStt {
  providerId: string;
  baseUrl: string;
  model: string;
  requiresKey: boolean;
  timestamps: boolean;
}

export interface SttStoreDeps {
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  readPrefs(): Promise<Record<string, unknown>>;
  savePrefs(changes: Record<string, unknown>): Promise<unknown>;
  downloads: {
    start(targetId: string, repo: string, file: string, opts?: { total?: number | null; groupId?: string }): Promise<string>;
    register(targetId: string, jobId: string, repo: string, file: string, opts?: { total?: number | null }): void;
    abandon(targetId: string, jobId: string, error: string): void;
    findActive(test: (e: { targetId: string; jobId: string; repo: string; file: string; finished?: unknown }) => boolean): unknown;
  };
  hosts(): SpeechHostRef[];
  listings: Pick<SpeechListings, 'refresh'>;
  log?(line: string): void;
}

const messageOf = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));
const text = (v: unknown): string | null => (typeof v === 'string' && v ? v : null);

/** What `load` reads from the preferences. */
type LoadedField =
  | 'enabled'
  | 'activeModel'
  | 'engine'
  | 'target'
  | 'remoteModel'
  | 'dictationHotkey'
  | 'pttHotkey'
  | 'transcriptionLanguage';

export class SttStore {
  private readonly deps: SttStoreDeps;
  enabled = $state(false);
  activeModel = $state<string | null>(null);
  engine = $state<SttEngine>('whisper');
  target = $state<string | null>(null);
  remoteModel = $state<string | null>(null);
  dictationHotkey = $state(DEFAULT_DICTATION_HOTKEY);
  pttHotkey = $state(DEFAULT_PTT_HOTKEY);
  transcriptionLanguage = $state(DEFAULT_LANGUAGE);
  readonly flashAttn = true;
  accessibilityGranted = $state(false);
  modelPath = $state<string | null>(null);
  models = $state<WhisperFile[]>([]);
  granite = $state<GraniteStatus | null>(null);
  mlxSupported = $state(false);
  vadModel = $state<VadStatus | null>(null);
  loaded = $state(false);
  loadError = $state<string | null>(null);

  readonly effectiveEngine: SttEngine = $derived(this.engine === 'granite' && this.mlxSupported ? 'granite' : 'whisper');

  get remote(): RemoteStt | null {
    if (!this.target || !this.remoteModel) return null;
    const host = this.deps.hosts().find((h) => h.id === this.target);
    if (!host) return null;
    return {
      providerId: host.id,
      baseUrl: host.baseUrl,
      model: this.remoteModel,
      requiresKey: !!host.apiKey,
      timestamps: this.remoteModel.startsWith('whisper/'),
    };
  }

  get activePath(): string | null {
    return this.models.find((m) => m.name === this.activeModel)?.path ?? null;
  }

  get hasTranscriber(): boolean {
    if (this.target) return this.remote !== null;
    if (this.effectiveEngine === 'granite') return this.granite?.downloaded === true;
    return this.activePath !== null;
  }

  get activeModelLabel(): string | null {
    if (!this.hasTranscriber) return null;
    const remote = this.remote;
    if (remote) return `${remote.model} (${this.deps.hosts().find((h) => h.id === remote.providerId)?.name ?? remote.providerId})`;
    if (this.effectiveEngine === 'granite') return GRANITE.label;
    return `Whisper (${this.activeModel})`;
  }

  get warmLabel(): string {
    const remote = this.remote;
    if (remote) return remote.model;
    if (this.effectiveEngine === 'granite') return GRANITE.label;
    return this.activeModel ?? 'whisper';
  }

  #loading: Promise<void> | null = null;
  readonly #voiceWatchers: Array<() => void> = [];
  /** The host model the core was last told to use, as `JSON.stringify(remote)`. */
  #boundRemote: string | null = null;

  constructor(deps: SttStoreDeps) {
    this.deps = deps;
  }

  #log(line: string, e?: unknown): void {
    this.deps.log?.(e === undefined ? `[stt] ${line}` : `[stt] ${line}: ${messageOf(e)}`);
  }

  /** `watcher` runs whenever the voice switch may have changed: after each load and each switch. */
  onVoiceChange(watcher: () => void): void {
    this.#voiceWatchers.push(watcher);
  }

  #voiceChanged(): void {
    for (const w of this.#voiceWatchers) w();
  }

  /** Calls made while a load runs share it; a later call loads again. */
  load(): Promise<void> {
    this.#loading ??= this.#load().finally(() => (this.#loading = null));
    return this.#loading;
  }

  async #load(): Promise<void> {
    // A choice made while the preferences are read is newer than what they hold: it stays.
    const before: Pick<SttStore, LoadedField> = {
      enabled: this.enabled,
      activeModel: this.activeModel,
      engine: this.engine,
      target: this.target,
      remoteModel: this.remoteModel,
      dictationHotkey: this.dictationHotkey,
      pttHotkey: this.pttHotkey,
      transcriptionLanguage: this.transcriptionLanguage,
    };
    const p = await this.deps.readPrefs();
    const read: Pick<SttStore, LoadedField> = {
      enabled: p.voice_enabled === true,
      activeModel: text(p.whisper_active_model),
      engine: p.stt_engine === 'granite' ? 'granite' : 'whisper',
      target: text(p.stt_target),
      remoteModel: text(p.stt_remote_model),
      dictationHotkey: text(p.dictation_hotkey) ?? DEFAULT_DICTATION_HOTKEY,
      pttHotkey: text(p.ptt_hotkey) ?? DEFAULT_PTT_HOTKEY,
      transcriptionLanguage: text(p.transcription_language) ?? DEFAULT_LANGUAGE,
    };
    for (const k of Object.keys(read) as LoadedField[]) if (this[k] === before[k]) (this as Pick<SttStore, LoadedField>)[k] = read[k] as never;
    try {
      const root = await this.deps.invoke<string>('hf_models_root');
      this.modelPath = `${root.replace(/\/+$/, '')}/${WHISPER_REPO}`;
    } catch (e) {
      this.#log('failed to resolve whisper models dir', e);
    }
    await this.refreshModels();
    this.mlxSupported = await this.deps.invoke<boolean>('tts_mlx_supported').catch(() => false);
    await this.refreshGranite();
    await this.refreshVadModel();
    // The silence filter serves dictation and recordings only, so it is fetched once voice is on.
    if (this.enabled) {
      await this.downloadVadModel();
      await this.activate(false, false);
    } else if (this.hasTranscriber) {
      // Recordings and imports transcribe with voice off too, and the core keeps its choice in
      // memory only; with voice on the start-up warm-up binds it.
      await this.bindModel().catch((e) => this.#log('dictation model bind failed', e));
    }
    this.loaded = true;
    this.#voiceChanged();
  }

  async setEnabled(on: boolean): Promise<boolean> {
    this.enabled = on;
    this.#voiceChanged();
    await this.#save({ voice_enabled: on });
    if (on) {
      await this.downloadVadModel();
      return this.activate(true, true);
    }
    await this.deactivate();
    return false;
  }

  async activate(askAccessibility: boolean, bindModel: boolean): Promise<boolean> {
    await this.deps.invoke('dictation_set_hotkey', { accelerator: this.dictationHotkey }).catch((e) => this.#log('dictation hotkey bind failed', e));
    await this.deps.invoke('chat_ptt_set_hotkey', { accelerator: this.pttHotkey }).catch((e) => this.#log('ptt hotkey bind failed', e));
    if (bindModel && this.hasTranscriber) await this.bindModel().catch((e) => this.#log('dictation model bind failed', e));
    if (askAccessibility) {
      this.accessibilityGranted = await this.deps.invoke<boolean>('dictation_request_accessibility').then(
        (granted) => granted === true,
        (e) => {
          this.#log('accessibility request failed', e);
          return false;
        },
      );
    }
    return this.accessibilityGranted;
  }

  async deactivate(): Promise<void> {
    await this.deps.invoke('dictation_unbind_hotkey').catch((e) => this.#log('dictation hotkey unbind failed', e));
    await this.deps.invoke('chat_ptt_unbind_hotkey').catch((e) => this.#log('ptt hotkey unbind failed', e));
  }

  /** With voice off the core is told the choice without starting its server: only a recording needs it. */
  async bindModel(language: string = this.transcriptionLanguage): Promise<void> {
    const remote = this.remote;
    // Noted before the call, so a host list read again while it runs binds nothing twice.
    const key = remote ? JSON.stringify(remote) : null;
    this.#boundRemote = key;
    try {
      await this.deps.invoke('dictation_set_model', {
        engine: this.effectiveEngine,
        path: remote || this.effectiveEngine === 'granite' ? null : this.activePath,
        language,
        flashAttn: this.flashAttn,
        remote,
        preload: this.enabled,
      });
    } catch (e) {
      if (this.#boundRemote === key) this.#boundRemote = null;
      throw e;
    }
  }

  /**
   * The core keeps its dictation model in memory only, and a speech host is known only once the
   * connection probe has answered, which is usually after the start-up load and its warm-up. So
   * the host model is bound when it becomes reachable, and again when its address changes.
   */
  followRemote(): () => void {
    return $effect.root(() => {
      $effect(() => {
        const wanted = this.loaded ? this.remote : null;
        if (!wanted || JSON.stringify(wanted) === this.#boundRemote) return;
        untrack(() => void this.bindModel().catch((e) => this.#log('dictation model bind failed', e)));
      });
    });
  }

  bindForVoiceChat(): Promise<void> {
    return this.bindModel();
  }

  /** An explicit choice rebinds whether voice is on or not (recordings use it); its failure is the owner's to see. */
  async #rebind(): Promise<void> {
    try {
      await this.bindModel();
      this.loadError = null;
    } catch (e) {
      this.loadError = messageOf(e);
    }
  }

  async setEngine(engine: SttEngine): Promise<void> {
    this.engine = engine;
    this.target = null;
    await this.#save({ stt_engine: engine, stt_target: null });
    await this.#rebind();
  }

  async setActiveModel(file: string): Promise<void> {
    this.activeModel = file;
    this.engine = 'whisper';
    this.target = null;
    await this.#save({ whisper_active_model: file, stt_engine: 'whisper', stt_target: null });
    await this.#rebind();
  }

  async setRemoteModel(host: string, model: string): Promise<void> {
    this.target = host;
    this.remoteModel = model;
    await this.#save({ stt_target: host, stt_remote_model: model });
    await this.#rebind();
  }

  async setTranscriptionLanguage(code: string): Promise<void> {
    const language = code.trim() || DEFAULT_LANGUAGE;
    this.transcriptionLanguage = language;
    await this.#save({ transcription_language: language });
    await this.bindModel(language).catch((e) => this.#log('dictation language bind failed', e));
  }

  /**
   * Stored and, while voice is on, bound; a failed save or a refused binding reaches the caller.
   * The core keeps the old dictation hotkey when it refuses a new one, so the old one is what is
   * stored again: the next start binds the key that works.
   */
  async setDictationHotkey(accelerator: string): Promise<void> {
    const a = accelerator.trim() || DEFAULT_DICTATION_HOTKEY;
    const before = this.dictationHotkey;
    this.dictationHotkey = a;
    await this.deps.savePrefs({ dictation_hotkey: a });
    if (!this.enabled) return;
    try {
      await this.deps.invoke('dictation_set_hotkey', { accelerator: a });
    } catch (e) {
      if (this.dictationHotkey === a) this.dictationHotkey = before;
      await this.deps.savePrefs({ dictation_hotkey: before }).catch((err) => this.#log('dictation hotkey restore failed', err));
      throw e;
    }
  }

  /** The core keeps a refused push-to-talk hotkey as its choice, so it stays stored. */
  async setPttHotkey(accelerator: string): Promise<void> {
    const a = accelerator.trim() || DEFAULT_PTT_HOTKEY;
    this.pttHotkey = a;
    await this.deps.savePrefs({ ptt_hotkey: a });
    if (this.enabled) await this.deps.invoke('chat_ptt_set_hotkey', { accelerator: a });
  }

  async refreshModels(): Promise<void> {
    if (!this.modelPath) {
      this.models = [];
      return;
    }
    try {
      const rows = await this.deps.invoke<WhisperFile[]>('whisper_list_models', { modelPath: this.modelPath });
      this.models = Array.isArray(rows) ? rows.map((r) => ({ name: r.name, path: r.path })) : [];
    } catch {
      this.models = [];
    }
  }

  #downloading(repo: string, file: string): boolean {
    return !!this.deps.downloads.findActive((d) => d.targetId === LOCAL_TARGET && d.repo === repo && d.file === file && !d.finished);
  }

  async downloadWhisper(m: WhisperInfo): Promise<void> {
    if (this.models.some((f) => f.name === m.file) || this.#downloading(WHISPER_REPO, m.file)) return;
    try {
      await this.deps.downloads.start(LOCAL_TARGET, WHISPER_REPO, m.file, { total: m.bytes });
    } catch (e) {
      this.loadError = messageOf(e);
    }
  }

  /** Whether the chosen model is this computer's Whisper file `file`. */
  #usesWhisperFile(file: string): boolean {
    return !this.target && this.effectiveEngine === 'whisper' && this.activeModel === file;
  }

  async deleteWhisper(m: Pick<WhisperInfo, 'file'>): Promise<void> {
    try {
      await this.deps.invoke('whisper_delete_model', { file: m.file });
    } finally {
      await this.refreshModels();
      // The core would otherwise go on using a file that is gone; a null path clears its choice.
      if (this.#usesWhisperFile(m.file) && !this.activePath) await this.#rebind();
    }
  }

  /** Starts downloads on a speech host; files of one model go as one group. */
  async downloadOnHost(host: string, repo: string, files: string[], bytes: number): Promise<void> {
    const groupId = files.length > 1 ? `${repo}/${files[0]}` : undefined;
    try {
      for (const [i, file] of files.entries())
        await this.deps.downloads.start(host, repo, file, { total: i === 0 ? bytes : null, ...(groupId ? { groupId } : {}) });
    } catch (e) {
      this.loadError = messageOf(e);
    }
  }

  async refreshGranite(): Promise<void> {
    if (!this.mlxSupported) {
      this.granite = null;
      return;
    }
    try {
      this.granite = await this.deps.invoke<GraniteStatus>('stt_model_status', { engine: 'granite' });
    } catch (e) {
      this.#log('granite model probe failed', e);
    }
  }

  async downloadGranite(): Promise<void> {
    if (!this.mlxSupported || this.granite?.downloaded) return;
    if (this.deps.downloads.findActive((d) => d.targetId === LOCAL_TARGET && d.jobId === GRANITE_JOB && !d.finished)) return;
    this.deps.downloads.register(LOCAL_TARGET, GRANITE_JOB, 'stt', GRANITE.model, { total: GRANITE.bytes });
    try {
      await this.deps.invoke('stt_download_model', { engine: 'granite' });
    } catch (e) {
      // Refused before it started: no progress will ever end the entry made for it.
      this.loadError = messageOf(e);
      this.deps.downloads.abandon(LOCAL_TARGET, GRANITE_JOB, this.loadError);
    }
  }

  async deleteGranite(): Promise<void> {
    try {
      await this.deps.invoke('stt_delete_model', { engine: 'granite' });
    } finally {
      await this.refreshGranite();
      if (!this.target && this.effectiveEngine === 'granite' && !this.granite?.downloaded) await this.#rebind();
    }
  }

  async onGraniteDownloaded(): Promise<void> {
    const had = this.hasTranscriber;
    await this.refreshGranite();
    if (!had) await this.setEngine('granite');
  }

  /** A chosen file that is gone from the folder is no choice: nothing would transcribe. A host stays chosen. */
  async autoSelectIfNone(file: string): Promise<void> {
    if (this.target || this.hasTranscriber || !this.models.some((m) => m.name === file)) return;
    await this.setActiveModel(file);
  }

  async refreshVadModel(): Promise<void> {
    try {
      this.vadModel = await this.deps.invoke<VadStatus>('vad_status');
    } catch (e) {
      this.#log('vad model probe failed', e);
    }
  }

  async downloadVadModel(): Promise<void> {
    const vad = this.vadModel;
    if (!vad || vad.downloaded || this.#downloading(vad.repo, vad.file)) return;
    try {
      await this.deps.downloads.start(LOCAL_TARGET, vad.repo, vad.file, { total: vad.size_bytes });
    } catch (e) {
      this.loadError = messageOf(e);
    }
  }

  /** What a finished local download means here; `dest` is where the file landed. */
  async onDownloaded(jobId: string, dest: string): Promise<void> {
    if (jobId === GRANITE_JOB) return this.onGraniteDownloaded();
    const vad = this.vadModel;
    if (vad && (dest === vad.path || dest.endsWith(`/${vad.repo}/${vad.file}`))) return this.refreshVadModel();
    const at = dest.lastIndexOf(`/${WHISPER_REPO}/`);
    if (at >= 0) {
      const file = dest.slice(at + WHISPER_REPO.length + 2);
      await this.refreshModels();
      // The chosen file downloaded again (after a delete) is bound again; nothing else would.
      if (this.#usesWhisperFile(file)) await this.#rebind();
      else await this.autoSelectIfNone(file);
    }
  }

  async warmForStartup(): Promise<StartupResult> {
    // The boot's load is waited for, not repeated: a second one would bind the hotkeys again.
    await (this.#loading ?? (this.loaded ? undefined : this.load()));
    if (!this.enabled) return { status: 'skipped', detail: 'disabled' };
    if (!this.hasTranscriber) return { status: 'skipped', detail: 'no model' };
    await this.bindModel();
    await this.deps.invoke('dictation_warm_model');
    return { status: 'ready', detail: this.warmLabel };
  }

  async #save(changes: Record<string, unknown>): Promise<void> {
    try {
      await this.deps.savePrefs(changes);
    } catch (e) {
      this.loadError = messageOf(e);
    }
  }
}
