// Sends an utterance and speaks the answer while it is written: a filler phrase when the
// model reasons for a while before any reply text, the reply streamed into the player, and
// a reply that came without deltas read whole once the turn has ended.

import type { TtsPlayer } from '../tts/player.svelte';
import type { VoiceSurface } from './surface';

export const FILLER_DELAY_MS = 600;
export const FILLERS = ['Let me think. ', 'One moment. ', 'Hmm, one sec. ', 'Let me see. '] as const;
export const VOICE_REPLY_STREAM = 'voice-reply';

/** Set `silenced` to stop every further word of this reply. */
export interface SilenceFlag {
  silenced: boolean;
}

export type ReplyPlayer = Pick<
  TtsPlayer,
  'beginStream' | 'pushText' | 'endStream' | 'rekey' | 'speak' | 'stop' | 'whenIdle' | 'outputLevel' | 'setPlaybackReference' | 'playing' | 'loading' | 'error'
>;

export async function speakReply(
  surface: VoiceSurface,
  text: string,
  flag: SilenceFlag,
  player: ReplyPlayer,
  random: () => number = Math.random,
): Promise<void> {
  const before = surface.latestReply()?.id ?? null;
  let stream: string | null = null;
  let filler: ReturnType<typeof setTimeout> | null = null;
  const cancelFiller = () => {
    if (filler !== null) clearTimeout(filler);
    filler = null;
  };
  const begin = (id: string | undefined) => {
    stream = id ?? VOICE_REPLY_STREAM;
    player.beginStream(stream);
  };
  let sent = false;
  try {
    await surface.send(text, {
      onContent(piece, id) {
        cancelFiller();
        if (flag.silenced) return;
        if (stream === null) begin(id);
        player.pushText(piece);
      },
      onThinking(_piece, id) {
        if (stream !== null || filler !== null || flag.silenced) return;
        filler = setTimeout(() => {
          filler = null;
          if (stream !== null || flag.silenced) return;
          begin(id);
          player.pushText(FILLERS[Math.min(FILLERS.length - 1, Math.floor(random() * FILLERS.length))]);
        }, FILLER_DELAY_MS);
      },
    });
    sent = true;
    if (flag.silenced) return;
    // A turn that ended without a reply of its own (an error, a cancel) leaves the earlier
    // reply latest; the stream must not move onto it.
    const latest = surface.latestReply();
    const fresh = latest && latest.id !== before ? latest : null;
    if (stream !== null) {
      player.endStream();
      if (fresh && fresh.id !== stream) player.rekey(stream, fresh.id);
    } else if (fresh) {
      await player.speak(fresh.id, fresh.content);
    }
  } finally {
    cancelFiller();
    // A send that failed after a stream began still ends it: an open stream keeps the
    // player loading, and whoever waits for the player to go idle would wait forever.
    if (!sent && stream !== null && !flag.silenced) player.endStream();
  }
}
