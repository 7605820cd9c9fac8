// What the speaker is about to play, told to the core so its echo canceller can take the
// assistant's own voice out of what the microphone hears.

import { toBase64 } from '../native/http';
import type { PlaybackReference } from '../tts/player.svelte';

/** The rate the core's echo canceller works at. */
export const FAR_END_RATE = 16000;

/** Channels mixed to mono, resampled linearly to 16 kHz, clamped and scaled to 16-bit samples. */
export function farEndSamples(channels: readonly Float32Array[], sampleRate: number): Int16Array {
  const length = channels[0]?.length ?? 0;
  if (!length || !(sampleRate > 0)) return new Int16Array(0);
  const mono = new Float32Array(length);
  for (const ch of channels) for (let i = 0; i < length; i++) mono[i] += ch[i] / channels.length;
  const step = sampleRate / FAR_END_RATE;
  const out = new Int16Array(Math.floor(((length - 1) * FAR_END_RATE) / sampleRate) + 1);
  for (let i = 0; i < out.length; i++) {
    const at = i * step;
    const i0 = Math.floor(at);
    const i1 = Math.min(i0 + 1, length - 1);
    const v = mono[i0] + (mono[i1] - mono[i0]) * (at - i0);
    out[i] = Math.round(Math.max(-1, Math.min(1, v)) * 32767);
  }
  return out;
}

/** Little-endian 16-bit PCM in base64, whatever the machine's own byte order. */
export function pcm16Base64(samples: Int16Array): string {
  const bytes = new Uint8Array(samples.length * 2);
  const view = new DataView(bytes.buffer);
  samples.forEach((s, i) => view.setInt16(i * 2, s, true));
  return toBase64(bytes);
}

/** The playback reference that sends every scheduled buffer to the core. */
export function farEndReference(
  invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>,
  log: (line: string) => void,
): PlaybackReference {
  const failed = (e: unknown) => log(`[voice] far-end audio not sent: ${typeof e === 'string' ? e : String(e)}`);
  return {
    scheduled(buffer, secondsUntilAudible) {
      const channels = Array.from({ length: buffer.numberOfChannels }, (_, c) => buffer.getChannelData(c));
      const pcmBase64 = pcm16Base64(farEndSamples(channels, buffer.sampleRate));
      invoke('voice_chat_far_end', { startInMs: secondsUntilAudible * 1000, pcmBase64 }).catch(failed);
    },
    stopped() {
      invoke('voice_chat_far_end_clear').catch(failed);
    },
  };
}
