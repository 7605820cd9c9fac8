// Push-to-talk: while the owner holds its hotkey the core records and transcribes; each
// transcript is sent to the active chat as one message and its reply is spoken.

import type { Toast } from '../toasts.svelte';
import type { UnlistenFn } from '../native';
import { speakReply, type ReplyPlayer } from './speakReply';
import type { VoiceSurface } from './surface';

export interface PushToTalkDeps {
  listen<T>(event: string, handler: (e: { payload: T }) => void): Promise<UnlistenFn>;
  surface(): VoiceSurface;
  player: ReplyPlayer;
  /** The selected text-to-speech model is available; without it the reply is only written. */
  canSpeak(): boolean;
  toast(toast: Toast): void;
}

export const messageOf = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));

export class PushToTalk {
  listening = $state(false);
  transcribing = $state(false);
  /** A transcript is being answered. */
  busy = $state(false);
  readonly #deps: PushToTalkDeps;
  #subscribed: Promise<UnlistenFn[]> | null = null;

  constructor(deps: PushToTalkDeps) {
    this.#deps = deps;
  }

  /** Subscribes to the core's push-to-talk events, once per page. */
  init(): Promise<unknown> {
    this.#subscribed ??= Promise.all([
      this.#deps.listen<{ phase?: string; message?: string }>('chat-ptt:state', (e) => this.#onState(e.payload ?? {})),
      this.#deps.listen<{ text?: string }>('chat-ptt:transcript', (e) => void this.#onTranscript(e.payload?.text)),
    ]);
    return this.#subscribed;
  }

  #onState({ phase, message }: { phase?: string; message?: string }): void {
    this.listening = phase === 'listening';
    this.transcribing = phase === 'transcribing';
    if (phase === 'error' && message) this.#deps.toast({ kind: 'warning', title: `Push-to-talk: ${message}` });
  }

  async #onTranscript(raw: unknown): Promise<void> {
    this.listening = false;
    this.transcribing = false;
    const text = typeof raw === 'string' ? raw.trim() : '';
    const surface = this.#deps.surface();
    if (!text || this.busy || surface.busy()) return;
    this.busy = true;
    try {
      this.#deps.player.stop();
      await speakReply(surface, text, { silenced: !this.#deps.canSpeak() }, this.#deps.player);
    } catch (e) {
      this.#deps.toast({ kind: 'warning', title: `Push-to-talk failed: ${messageOf(e)}` });
    } finally {
      this.busy = false;
    }
  }
}
