// Voice mode: a hands-free conversation with one surface. The core listens, detects speech,
// cancels the speaker's echo and transcribes; this store sends each utterance, speaks the
// reply, lets the owner interrupt by speaking, and ends the session after silence. Session
// and turn generations make every awaited step of a superseded session or turn give up.

import { untrack } from 'svelte';
import { DRAFT_ID } from '../chat/slots';
import type { UnlistenFn } from '../native';
import type { Toast } from '../toasts.svelte';
import { farEndReference } from './farEnd';
import { messageOf } from './pushToTalk.svelte';
import { speakReply, type ReplyPlayer, type SilenceFlag } from './speakReply';
import type { VoiceSurface, VoiceSurfaceKind } from './surface';

export const CANCEL_WAIT_MS = 3000;
export const CANCEL_POLL_MS = 20;
export const SILENCE_TIMEOUT_S = 10;
export const VOICE_TOAST_KEY = 'voice-chat';

type InternalPhase = 'starting' | 'listening' | 'hearing' | 'transcribing' | 'replying';
export type ShownPhase = 'starting' | 'listening' | 'hearing' | 'transcribing' | 'thinking' | 'speaking' | 'muted';

export interface Blocker {
  message: string;
  /** The model picker's tab that fixes it. */
  tab: 'stt' | 'tts';
}

export interface VoiceModeDeps {
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T>(event: string, handler: (e: { payload: T }) => void): Promise<UnlistenFn>;
  surfaces: Partial<Record<VoiceSurfaceKind, VoiceSurface>>;
  player: ReplyPlayer;
  hasTranscriber(): boolean;
  hasVoice(): boolean;
  /** Binds the chosen speech-to-text model for voice chat. */
  bindTranscriber(): Promise<void>;
  toast(toast: Toast): void;
  openPicker(tab: 'stt' | 'tts'): void;
  log(line: string): void;
}

export class VoiceMode {
  surface = $state<VoiceSurfaceKind | null>(null);
  muted = $state(false);
  /** The last input level (root mean square). */
  level = $state(0);
  #phase = $state<InternalPhase>('listening');
  #pending = $state(0);
  readonly #deps: VoiceModeDeps;
  #session = 0;
  #turn = 0;
  #muteOp = 0;
  // What the core reported while a mute it has not yet confirmed was shown: kept so a refused
  // mute can hand the owner's words on instead of losing them.
  #muteHeld: { ended: boolean; transcript: string | null } | null = null;
  #reply: SilenceFlag | null = null;
  #unlisten: UnlistenFn[] = [];
  #unwatch: (() => void) | null = null;
  #silenceTimer: ReturnType<typeof setTimeout> | null = null;
  /** Bumped whenever the silence wait is called off, so a wait for the player's end is dropped. */
  #silenceWait = 0;
  #silenceWaiting = false;

  constructor(deps: VoiceModeDeps) {
    this.#deps = deps;
  }

  get active(): boolean {
    return this.surface !== null;
  }

  get phase(): ShownPhase {
    const p = this.#phase;
    if (this.muted && p !== 'replying' && p !== 'starting') return 'muted';
    if (p === 'replying') return this.#deps.player.playing ? 'speaking' : 'thinking';
    return p;
  }

  get blocker(): Blocker | null {
    if (!this.#deps.hasTranscriber()) return { message: 'Voice mode needs a speech-to-text model.', tab: 'stt' };
    if (!this.#deps.hasVoice()) return { message: 'Voice mode needs a text-to-speech voice.', tab: 'tts' };
    return null;
  }

  toggle(kind: VoiceSurfaceKind): Promise<void> {
    return this.surface === kind ? this.stop() : this.start(kind);
  }

  async start(kind: VoiceSurfaceKind): Promise<void> {
    if (this.surface === kind) return;
    if (this.surface) await this.stop();
    const blocker = this.blocker;
    if (blocker) {
      this.#deps.toast({
        kind: 'info',
        key: VOICE_TOAST_KEY,
        title: blocker.message,
        action: { label: 'Choose one', run: () => this.#deps.openPicker(blocker.tab) },
      });
      return;
    }
    const surface = this.#deps.surfaces[kind];
    if (!surface) return;
    const session = ++this.#session;
    this.surface = kind;
    this.muted = false;
    this.level = 0;
    this.#pending = 0;
    this.#setPhase('starting');
    // This platform has no microphone permission to ask for: a missing or busy microphone is
    // the core's refusal to claim it, which reaches the owner through the failure below.
    try {
      await this.#deps.bindTranscriber();
      if (session !== this.#session) return;
      const on = <T>(event: string, handler: (payload: T) => void) =>
        this.#deps.listen<T>(event, (e) => {
          if (session === this.#session && this.surface) handler(e.payload);
        });
      const subscribed = await Promise.all([
        on('voice-chat:speech-started', () => this.#onSpeechStarted()),
        on('voice-chat:speech-ended', () => {
          if (!this.muted) this.#setPhase('transcribing');
          else if (this.#muteHeld) this.#muteHeld.ended = true;
        }),
        on<{ text?: string }>('voice-chat:transcript', (p) => this.#onTranscript(p?.text)),
        on<{ rms?: number }>('voice-chat:level', (p) => typeof p?.rms === 'number' && (this.level = p.rms)),
        on<{ message?: string }>('voice-chat:error', (p) => this.#warn(`Couldn't transcribe that: ${p?.message ?? ''}`)),
        on<{ reason?: string }>('voice-chat:ended', (p) => this.#onEnded(p?.reason)),
      ]);
      if (session !== this.#session) {
        for (const u of subscribed) u();
        return;
      }
      this.#unlisten = subscribed;
      await this.#deps.invoke('voice_chat_start');
      if (session !== this.#session) {
        void this.#deps.invoke('voice_chat_stop').catch((e) => this.#deps.log(`[voice] voice chat stop failed: ${messageOf(e)}`));
        return;
      }
    } catch (e) {
      if (session !== this.#session) return;
      this.#teardown();
      this.#warn(`Voice mode couldn't start: ${messageOf(e)}`);
      return;
    }
    this.#deps.player.setPlaybackReference(farEndReference(this.#deps.invoke, this.#deps.log));
    this.#watch(surface);
    this.#setPhase('listening');
  }

  /**
   * Shows the change at once; a core that refused it is still listening (or still deaf), so
   * the switch and the phase go back to what they were.
   */
  async toggleMute(): Promise<void> {
    if (!this.surface) return;
    const session = this.#session;
    const op = ++this.#muteOp;
    const before = { muted: this.muted, phase: this.#phase };
    this.muted = !this.muted;
    this.level = 0;
    if (this.muted && (this.#phase === 'hearing' || this.#phase === 'transcribing')) this.#setPhase(this.#afterUtterance());
    else this.#setPhase(this.#phase);
    const muted = this.muted;
    const shown = this.#phase;
    const held = muted ? { ended: false, transcript: null } : null;
    this.#muteHeld = held;
    try {
      await this.#deps.invoke('voice_chat_set_muted', { muted });
      if (this.#muteHeld === held) this.#muteHeld = null;
    } catch (e) {
      if (session !== this.#session) return;
      if (this.#muteHeld === held) this.#muteHeld = null;
      if (op === this.#muteOp) {
        this.muted = before.muted;
        // A phase that moved on meanwhile (a reply began or ended) is newer and stays.
        const phase = this.#phase === shown ? before.phase : this.#phase;
        // The core kept listening: an utterance it finished meanwhile is still the owner's.
        this.#setPhase(held?.ended && (phase === 'hearing' || phase === 'listening') ? 'transcribing' : phase);
        if (held && held.transcript !== null) this.#onTranscript(held.transcript);
      }
      this.#warn(`Voice mode: ${messageOf(e)}`);
    }
  }

  async stop(): Promise<void> {
    this.#teardown();
    this.#deps.player.stop();
    await this.#deps.invoke('voice_chat_stop').catch((e) => this.#deps.log(`[voice] voice chat stop failed: ${messageOf(e)}`));
  }

  /** At page start: a voice chat the core still runs for an earlier page is stopped. */
  async closeOrphan(): Promise<void> {
    if (this.surface) return;
    // A voice mode started while the core is asked owns the session the core reports.
    const session = this.#session;
    try {
      const active = await this.#deps.invoke<boolean>('voice_chat_active');
      if (active && session === this.#session && !this.surface) await this.#deps.invoke('voice_chat_stop');
    } catch (e) {
      this.#deps.log(`[voice] voice chat orphan check failed: ${messageOf(e)}`);
    }
  }

  #teardown(): void {
    this.#session++;
    this.#turn++;
    if (this.#reply) this.#reply.silenced = true;
    this.#reply = null;
    for (const u of this.#unlisten) u();
    this.#unlisten = [];
    this.#unwatch?.();
    this.#unwatch = null;
    this.#deps.player.setPlaybackReference(null);
    this.surface = null;
    this.muted = false;
    this.level = 0;
    this.#pending = 0;
    this.#setPhase('listening');
  }

  #afterUtterance(): InternalPhase {
    return this.#pending > 0 ? 'replying' : 'listening';
  }

  /** Every phase change passes here, so the silence timer runs exactly while "listening" shows. */
  #setPhase(phase: InternalPhase): void {
    this.#phase = phase;
    const listening = this.surface !== null && phase === 'listening' && !this.muted;
    if (!listening) {
      if (this.#silenceTimer !== null) clearTimeout(this.#silenceTimer);
      this.#silenceTimer = null;
      this.#silenceWait++;
      this.#silenceWaiting = false;
    } else if (this.#silenceTimer === null && !this.#silenceWaiting) {
      this.#armSilence();
    }
  }

  /** The owner's silence counts from the end of voice mode's own speech, never during it. */
  #armSilence(): void {
    const player = this.#deps.player;
    if (player.playing !== null || player.loading !== null) {
      const wait = ++this.#silenceWait;
      this.#silenceWaiting = true;
      void player.whenIdle().then(() => {
        if (wait !== this.#silenceWait) return;
        this.#silenceWaiting = false;
        this.#armSilence();
      });
      return;
    }
    this.#silenceTimer = setTimeout(() => {
      this.#silenceTimer = null;
      // Speech that began after the wait did (the reply's audio comes after its text).
      if (player.playing !== null || player.loading !== null) return this.#armSilence();
      void this.stop();
      this.#deps.toast({
        kind: 'info',
        key: VOICE_TOAST_KEY,
        title: `Voice mode ended: nothing heard for ${SILENCE_TIMEOUT_S} seconds.`,
      });
    }, SILENCE_TIMEOUT_S * 1000);
  }

  #warn(title: string): void {
    this.#deps.toast({ kind: 'warning', key: VOICE_TOAST_KEY, title });
  }

  #watch(surface: VoiceSurface): void {
    let previous = untrack(() => surface.conversation());
    this.#unwatch = $effect.root(() => {
      $effect(() => {
        const id = surface.conversation();
        untrack(() => {
          if (id === previous) return;
          // The draft becomes a stored chat with its first message: the same conversation.
          const draftSaved = surface.kind === 'chat' && (previous === null || previous === DRAFT_ID) && id !== null && this.#pending > 0;
          previous = id;
          if (!draftSaved) void this.stop();
        });
      });
    });
  }

  #onSpeechStarted(): void {
    if (this.muted) return;
    const player = this.#deps.player;
    if (this.#reply && !this.#reply.silenced && (player.playing !== null || player.loading !== null)) {
      this.#reply.silenced = true;
      player.stop();
    }
    this.#setPhase('hearing');
  }

  #onTranscript(raw: unknown): void {
    // What the core heard before it took the mute is not the owner's to send any more,
    // unless the core refuses the mute, which hands it on.
    if (this.muted) {
      if (this.#muteHeld && typeof raw === 'string') this.#muteHeld.transcript = raw;
      return;
    }
    const text = typeof raw === 'string' ? raw.trim() : '';
    if (text) {
      void this.#runTurn(text);
      return;
    }
    if (this.#phase === 'hearing' || this.#phase === 'transcribing') this.#setPhase(this.#afterUtterance());
  }

  #onEnded(reason: string | undefined): void {
    this.#teardown();
    this.#deps.player.stop();
    if (reason) this.#deps.toast({ kind: 'info', key: VOICE_TOAST_KEY, title: `Voice mode ended: ${reason}.` });
  }

  async #runTurn(text: string): Promise<void> {
    const kind = this.surface;
    const surface = kind ? this.#deps.surfaces[kind] : undefined;
    if (!surface) return;
    const session = this.#session;
    const turn = ++this.#turn;
    const current = () => session === this.#session && turn === this.#turn;
    const player = this.#deps.player;
    if (this.#reply) this.#reply.silenced = true;
    player.stop();
    this.#setPhase('replying');
    if (surface.busy()) {
      try {
        await surface.cancel();
      } catch (e) {
        this.#deps.log(`[voice] voice chat cancel failed: ${messageOf(e)}`);
      }
      for (let waited = 0; surface.busy() && waited < CANCEL_WAIT_MS; waited += CANCEL_POLL_MS) {
        await new Promise((resolve) => setTimeout(resolve, CANCEL_POLL_MS));
        if (!current()) return;
      }
      if (!current()) return;
      if (surface.busy()) {
        this.#setPhase('listening');
        this.#warn("Voice mode: the reply in progress wouldn't stop.");
        return;
      }
    }
    const flag: SilenceFlag = { silenced: false };
    this.#reply = flag;
    this.#pending++;
    try {
      await speakReply(surface, text, flag, player);
    } catch (e) {
      if (current()) this.#warn(`Voice mode: ${messageOf(e)}`);
    }
    if (session === this.#session) this.#pending--;
    if (!current()) return;
    await player.whenIdle();
    if (!current()) return;
    if (player.error && !flag.silenced) this.#warn(`Couldn't speak the reply: ${player.error}`);
    if (this.#reply === flag) this.#reply = null;
    if (this.#phase === 'replying') this.#setPhase('listening');
  }
}

/** What a composer needs to offer voice mode and show push-to-talk. */
export interface ComposerVoice {
  kind: VoiceSurfaceKind;
  mode: VoiceMode;
  ptt: { listening: boolean; transcribing: boolean };
  player: { outputLevel(): number };
}
