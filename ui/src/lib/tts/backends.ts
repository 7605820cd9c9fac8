// Where speech is synthesised: this computer's engines through the core's commands, or a
// speech host's engines through its HTTP API. Both hand the player whole files (`speak`)
// or streams of encoded audio pieces (`speakStream` + `onStreamChunk`).

import { ERROR_BODY_MAX, readCapped, readEvents } from '../chat/stream';
import { toBase64 } from '../native/http';
import type { TtsEngineId } from '../voices/catalog';
import type { SpeechHostRef } from './speechListings.svelte';

export interface SpeechAudio {
  mime: string;
  data_base64: string;
}

/** One message of an engine stream: an audio piece, the end, or the reason it failed. */
export interface StreamPayload {
  chunk?: string;
  done?: boolean;
  error?: string;
  /** With `done`: the core ended the stream early (a newer stream, or the window closing). */
  cancelled?: boolean;
}

export interface SpeakArgs {
  text: string;
  voice: number;
  speed: number;
  engine: TtsEngineId;
  exaggeration?: number;
  refPath?: string | null;
  edit?: string | null;
}

export interface TtsBackend {
  speak(args: SpeakArgs): Promise<SpeechAudio>;
  speakStream(args: Pick<SpeakArgs, 'text' | 'voice' | 'speed' | 'engine'>): Promise<string>;
  /** Delivers every payload of the stream, first those that came before; returns the unsubscribe. */
  onStreamChunk(streamId: string, callback: (p: StreamPayload) => void): () => void;
  /** Ends that stream, or every stream of this backend without an id. */
  cancelStream(streamId?: string): Promise<void>;
}

const messageOf = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));

/** Payloads that arrive before a callback is attached wait for it. */
class StreamInbox {
  #queued = new Map<string, StreamPayload[]>();
  #callbacks = new Map<string, (p: StreamPayload) => void>();

  open(id: string): void {
    this.#queued.set(id, []);
  }

  deliver(id: string, p: StreamPayload): void {
    const cb = this.#callbacks.get(id);
    if (cb) cb(p);
    else this.#queued.get(id)?.push(p);
  }

  attach(id: string, cb: (p: StreamPayload) => void): () => void {
    this.#callbacks.set(id, cb);
    for (const p of this.#queued.get(id) ?? []) cb(p);
    this.#queued.delete(id);
    return () => {
      if (this.#callbacks.get(id) === cb) this.#callbacks.delete(id);
    };
  }

  close(id: string): void {
    this.#queued.delete(id);
    this.#callbacks.delete(id);
  }
}

export interface LocalBackendDeps {
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T>(event: string, handler: (e: { payload: T }) => void): Promise<() => void>;
  uuid?(): string;
}

export function localTtsBackend(deps: LocalBackendDeps): TtsBackend {
  const inbox = new StreamInbox();
  const subscriptions = new Map<string, () => void>();
  const drop = (id: string) => {
    subscriptions.get(id)?.();
    subscriptions.delete(id);
    inbox.close(id);
  };
  return {
    speak: (a) =>
      deps.invoke<SpeechAudio>('tts_speak', {
        text: a.text,
        voice: a.voice,
        speed: a.speed,
        engine: a.engine,
        exaggeration: a.exaggeration ?? null,
        refPath: a.refPath ?? null,
        edit: a.edit ?? null,
      }),
    async speakStream(a) {
      const streamId = deps.uuid?.() ?? crypto.randomUUID();
      // Subscribed before the command runs, so no early piece is missed.
      inbox.open(streamId);
      subscriptions.set(
        streamId,
        await deps.listen<StreamPayload>(`tts:stream:${streamId}`, (e) => {
          inbox.deliver(streamId, e.payload);
          // The last message: the event is not listened to any longer (what waits stays queued).
          if (e.payload?.done) {
            subscriptions.get(streamId)?.();
            subscriptions.delete(streamId);
          }
        }),
      );
      try {
        await deps.invoke('tts_speak_stream', { streamId, text: a.text, voice: a.voice, speed: a.speed, engine: a.engine });
      } catch (e) {
        drop(streamId);
        throw e;
      }
      return streamId;
    },
    onStreamChunk: (id, cb) => inbox.attach(id, cb),
    async cancelStream(streamId) {
      // By id also for a stream already done, whose pieces may wait unread in the inbox.
      for (const id of streamId ? [streamId] : [...subscriptions.keys()]) drop(id);
      // The core runs one stream at a time, and the player starts the next only after this one.
      await deps.invoke('tts_cancel_stream').catch(() => {});
    },
  };
}

export interface RemoteBackendDeps {
  host(id: string): SpeechHostRef | null | undefined;
  fetch(url: string, init: { method: string; headers: Record<string, string>; body: string; signal: AbortSignal }): Promise<Response>;
}

export const HOST_GONE = 'that speech server is no longer connected';

async function failureOf(res: Response): Promise<Error> {
  const fallback = `HTTP ${res.status}`;
  const text = await readCapped(res, ERROR_BODY_MAX).catch(() => '');
  try {
    const body = JSON.parse(text) as { error?: { message?: unknown } };
    const message = body?.error?.message;
    return new Error(typeof message === 'string' && message ? message : fallback);
  } catch {
    return new Error(text.trim() || fallback);
  }
}

// An event holds one encoded audio piece, and a whole answer one chunk's audio: a few
// megabytes at most. A host sending more is not read into memory.
const MAX_EVENT_CHARS = 16 * 1024 * 1024;
const MAX_AUDIO_BYTES = 64 * 1024 * 1024;

async function readAudio(res: Response): Promise<Uint8Array> {
  const reader = res.body?.getReader();
  if (!reader) return new Uint8Array(await res.arrayBuffer());
  const parts: Uint8Array[] = [];
  let size = 0;
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      size += value.length;
      if (size > MAX_AUDIO_BYTES) throw new Error('the speech server sent more audio than one request can hold');
      parts.push(value);
    }
  } finally {
    reader.cancel().catch(() => {});
  }
  const out = new Uint8Array(size);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

export function remoteTtsBackend(hostId: string, deps: RemoteBackendDeps): TtsBackend {
  const inbox = new StreamInbox();
  let current: AbortController | null = null;
  /** The streams still being read, so that one is cancelled without touching a newer request. */
  const streams = new Map<string, AbortController>();
  let counter = 0;

  const request = (a: SpeakArgs, extra: Record<string, unknown>, signal: AbortSignal) => {
    const host = deps.host(hostId);
    if (!host) throw new Error(HOST_GONE);
    const korvelith: Record<string, unknown> = { voice: a.voice };
    if (a.engine === 'chatterbox') korvelith.exaggeration = a.exaggeration ?? 0.5;
    if (a.edit) korvelith.edit = a.edit;
    const headers: Record<string, string> = { 'Content-Type': 'application/json' };
    if (host.apiKey) headers.Authorization = `Bearer ${host.apiKey}`;
    const body = JSON.stringify({ model: a.engine, input: a.text, speed: a.speed, korvelith, ...extra });
    return deps.fetch(`${host.baseUrl.replace(/\/+$/, '')}/audio/speech`, { method: 'POST', headers, body, signal });
  };

  return {
    async speak(a) {
      const abort = new AbortController();
      current = abort;
      try {
        const res = await request(a, {}, abort.signal);
        if (!res.ok) throw await failureOf(res);
        return { mime: 'audio/wav', data_base64: toBase64(await readAudio(res)) };
      } finally {
        if (current === abort) current = null;
      }
    },
    async speakStream(a) {
      // The request this one replaces ends here: nothing of it is kept or delivered later.
      for (const [old, ctl] of streams)
        if (ctl === current) {
          streams.delete(old);
          inbox.close(old);
        }
      current?.abort();
      const abort = new AbortController();
      current = abort;
      const id = `remote-${++counter}`;
      inbox.open(id);
      streams.set(id, abort);
      let res: Response;
      try {
        res = await request(a, { stream_format: 'sse' }, abort.signal);
        if (!res.ok) throw await failureOf(res);
      } catch (e) {
        inbox.close(id);
        streams.delete(id);
        if (current === abort) current = null;
        throw e;
      }
      let ended = false;
      const end = (p: StreamPayload) => {
        if (ended) return;
        ended = true;
        inbox.deliver(id, p);
        streams.delete(id);
        if (current === abort) current = null;
      };
      void (async () => {
        for await (const data of readEvents(res, MAX_EVENT_CHARS)) {
          let event: { type?: string; audio?: string; error?: { message?: string } };
          try {
            event = JSON.parse(data);
          } catch {
            continue;
          }
          if (event.type === 'speech.audio.delta' && typeof event.audio === 'string') inbox.deliver(id, { chunk: event.audio });
          else if (event.type === 'speech.audio.done') return end({ done: true });
          else if (event.type === 'error') return end({ done: true, error: event.error?.message || 'speech failed' });
        }
      })().then(
        () => {
          if (!abort.signal.aborted) end({ done: true });
        },
        (e) => {
          if (!abort.signal.aborted) end({ done: true, error: messageOf(e) });
        },
      );
      return id;
    },
    onStreamChunk: (id, cb) => inbox.attach(id, cb),
    async cancelStream(streamId) {
      if (!streamId) {
        current?.abort();
        current = null;
      }
      for (const id of streamId ? [streamId] : [...streams.keys()]) {
        const abort = streams.get(id);
        abort?.abort();
        streams.delete(id);
        inbox.close(id);
        if (abort && current === abort) current = null;
      }
    },
  };
}

/**
 * The backend of the selection: this computer's when no speech host is chosen, else that
 * host's (one per host, so a new stream aborts only that host's previous one).
 */
export function ttsBackends(local: TtsBackend, remote: RemoteBackendDeps): (target: string | null) => TtsBackend {
  const hosts = new Map<string, TtsBackend>();
  return (target) => {
    if (!target) return local;
    let b = hosts.get(target);
    if (!b) hosts.set(target, (b = remoteTtsBackend(target, remote)));
    return b;
  };
}
