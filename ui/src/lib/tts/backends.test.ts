// The speech backends: the remote one through the real HTTP path (httpFetch over the core's
// HTTP plugin, here Node's fetch) against the scripted stand-in on loopback, and the local
// one over a fake core firing its stream events.

import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { nodeHttpCore } from '../../../tests/support/node-http-core';
import { sse, startScripted } from '../../../tests/standins/scripted.mjs';
import { httpFetch, invoke, listen } from '../native';
import { fakeTransport } from '../native/fake';
import { setTransport } from '../native';
import { HOST_GONE, localTtsBackend, remoteTtsBackend, ttsBackends, type StreamPayload } from './backends';
import type { SpeechHostRef } from './speechListings.svelte';

type Server = Awaited<ReturnType<typeof startScripted>>;
let s: Server;
let hosts: Record<string, SpeechHostRef>;
const WAV = Buffer.from('RIFF....WAVEfmt fake');

beforeAll(async () => {
  s = await startScripted();
});
afterAll(() => s.close());
beforeEach(() => {
  nodeHttpCore();
  s.requests.length = 0;
  hosts = { desk: { id: 'desk', name: 'Desk', baseUrl: `${s.url}/v1//`, apiKey: 'sekrit' } };
});

const remote = () => remoteTtsBackend('desk', { host: (id) => hosts[id], fetch: (url, init) => httpFetch(url, init) });
const args = { text: 'Hello there.', voice: 7, speed: 1.1, engine: 'chatterbox' as const, exaggeration: 0.8, edit: 'emotion:sad' };

/** Collects a stream's payloads until it ends. */
function collect(b: ReturnType<typeof remote>, id: string): Promise<StreamPayload[]> {
  return new Promise((resolve) => {
    const got: StreamPayload[] = [];
    b.onStreamChunk(id, (p) => {
      got.push(p);
      if (p.done) resolve(got);
    });
  });
}

describe('remote backend', () => {
  it('posts the request with the key and the korvelith object, and answers a whole WAV in base64', async () => {
    s.script('POST /v1/audio/speech', { status: 200, headers: { 'content-type': 'audio/wav' }, pieces: [WAV] });
    const audio = await remote().speak(args);
    expect(audio).toEqual({ mime: 'audio/wav', data_base64: WAV.toString('base64') });
    const [req] = s.made('POST /v1/audio/speech');
    expect(req.headers.authorization).toBe('Bearer sekrit');
    expect(req.headers['content-type']).toBe('application/json');
    expect(req.body).toEqual({ model: 'chatterbox', input: 'Hello there.', speed: 1.1, korvelith: { voice: 7, exaggeration: 0.8, edit: 'emotion:sad' } });
    // Other engines carry no exaggeration; no key, no header.
    hosts.desk.apiKey = null;
    await remote().speak({ text: 'x', voice: 1, speed: 1, engine: 'kokoro', exaggeration: 0.5 });
    const last = s.made('POST /v1/audio/speech').at(-1)!;
    expect([last.body.korvelith, last.headers.authorization]).toEqual([{ voice: 1 }, undefined]);
  });

  it.each([
    ['the JSON error message', { status: 400, json: { error: { message: 'unknown voice' } } }, 'unknown voice'],
    ['HTTP and the status for JSON without one', { status: 503, json: { detail: 'x' } }, 'HTTP 503'],
    ['the body text when it is not JSON', { status: 500, headers: { 'content-type': 'text/plain' }, pieces: ['engine crashed'] }, 'engine crashed'],
    ['HTTP and the status for an empty body', { status: 502, headers: { 'content-type': 'text/plain' }, pieces: [] }, 'HTTP 502'],
  ])('a failed request reads %s', async (_name, reply, want) => {
    s.script('POST /v1/audio/speech', reply);
    await expect(remote().speak(args)).rejects.toThrow(want);
  });

  it('streams SSE deltas until done, as "remote-N" streams', async () => {
    s.script('POST /v1/audio/speech', {
      pieces: sse(
        { type: 'speech.audio.delta', audio: 'AAA=' },
        'not json',
        { type: 'speech.audio.delta', audio: 'BBB=' },
        { type: 'speech.audio.done' },
        { type: 'speech.audio.delta', audio: 'late' },
      ),
    });
    const b = remote();
    const id = await b.speakStream(args);
    expect(id).toBe('remote-1');
    expect(await collect(b, id)).toEqual([{ chunk: 'AAA=' }, { chunk: 'BBB=' }, { done: true }]);
    expect(s.made('POST /v1/audio/speech')[0].body.stream_format).toBe('sse');
    s.script('POST /v1/audio/speech', { pieces: sse({ type: 'speech.audio.delta', audio: 'CCC=' }) });
    const next = await b.speakStream(args);
    // The end of the event stream ends it too.
    expect([next, await collect(b, next)]).toEqual(['remote-2', [{ chunk: 'CCC=' }, { done: true }]]);
  });

  it('an error event ends the stream with its message, or "speech failed"', async () => {
    s.script('POST /v1/audio/speech', { pieces: sse({ type: 'speech.audio.delta', audio: 'AAA=' }, { type: 'error', error: { message: 'out of memory' } }) });
    const b = remote();
    const id = await b.speakStream(args);
    expect(await collect(b, id)).toEqual([{ chunk: 'AAA=' }, { done: true, error: 'out of memory' }]);
    s.script('POST /v1/audio/speech', { pieces: sse({ type: 'error' }) });
    const id2 = await b.speakStream(args);
    expect(await collect(b, id2)).toEqual([{ done: true, error: 'speech failed' }]);
  });

  it('an event line that never ends is cut off at 16 MiB, not read into memory for ever', async () => {
    s.script('POST /v1/audio/speech', { pieces: ['data: ', 'A'.repeat(17 * 1024 * 1024)], hold: true });
    const b = remote();
    const id = await b.speakStream(args);
    expect(await collect(b, id)).toEqual([{ done: true, error: 'stream failed: a line over 16 MiB' }]);
  });

  it('a new stream aborts the previous one of the host, which then reports nothing more', async () => {
    s.script('POST /v1/audio/speech', { pieces: sse({ type: 'speech.audio.delta', audio: 'AAA=' }), hold: true }, { pieces: sse({ type: 'speech.audio.done' }) });
    const b = remote();
    const first = await b.speakStream(args);
    const got: StreamPayload[] = [];
    b.onStreamChunk(first, (p) => got.push(p));
    await expect.poll(() => got.length).toBe(1);
    const second = await b.speakStream(args);
    expect(await collect(b, second)).toEqual([{ done: true }]);
    expect(got).toEqual([{ chunk: 'AAA=' }]);
  });

  it('a stream a newer one replaced keeps nothing of what it had read', async () => {
    s.script('POST /v1/audio/speech', { pieces: sse({ type: 'speech.audio.delta', audio: 'AAA=' }), hold: true }, { pieces: sse({ type: 'speech.audio.done' }) });
    const b = remote();
    const first = await b.speakStream(args);
    // Nobody reads the first stream yet, so its delta waits in the inbox once it has arrived.
    await expect.poll(() => s.made('POST /v1/audio/speech').length).toBe(1);
    await new Promise((r) => setTimeout(r, 300));
    const second = await b.speakStream(args);
    expect(await collect(b, second)).toEqual([{ done: true }]);
    const got: StreamPayload[] = [];
    b.onStreamChunk(first, (p) => got.push(p));
    expect(got).toEqual([]);
  });

  it('cancelling a stream by its id ends that request only; a newer request of the host goes on', async () => {
    s.script('POST /v1/audio/speech', { pieces: sse({ type: 'speech.audio.delta', audio: 'AAA=' }), hold: true }, { status: 200, headers: { 'content-type': 'audio/wav' }, pieces: [WAV], gated: true });
    const b = remote();
    const stale = await b.speakStream(args);
    const speaking = b.speak(args);
    await expect.poll(() => s.waiting).toBe(1);
    await b.cancelStream(stale);
    s.release();
    expect((await speaking).data_base64).toBe(WAV.toString('base64'));
    await expect.poll(() => s.inFlight).toBe(0);
    // What the cancelled stream had read is gone with it.
    const got: StreamPayload[] = [];
    b.onStreamChunk(stale, (p) => got.push(p));
    expect(got).toEqual([]);
  });

  it('a host gone from the registry fails every request', async () => {
    const b = remote();
    delete hosts.desk;
    await expect(b.speak(args)).rejects.toThrow(HOST_GONE);
    await expect(b.speakStream(args)).rejects.toThrow(HOST_GONE);
    expect(s.requests).toEqual([]);
  });

  it('ttsBackend picks this computer without a host and keeps one backend per host', () => {
    const local = localTtsBackend({ invoke, listen });
    const pick = ttsBackends(local, { host: (id) => hosts[id], fetch: (url, init) => httpFetch(url, init) });
    expect(pick(null)).toBe(local);
    expect(pick('desk')).toBe(pick('desk'));
    expect(pick('desk')).not.toBe(pick('other'));
  });
});

describe('local backend', () => {
  it('subscribes before asking, queues payloads until a callback attaches, and cancels', async () => {
    const core = fakeTransport({
      tts_speak: (a) => ({ mime: 'audio/wav', data_base64: `for ${a.text} ${a.refPath} ${a.edit}` }),
      tts_speak_stream: (a) => {
        // Answered before the page has attached a callback.
        core.fire(`tts:stream:${a.streamId}`, { chunk: 'AAA=' });
        return null;
      },
      tts_cancel_stream: () => null,
    });
    setTransport(core);
    const b = localTtsBackend({ invoke, listen, uuid: () => 'u-1' });
    expect(await b.speak({ text: 'hi', voice: 2, speed: 1, engine: 'kokoro' })).toEqual({ mime: 'audio/wav', data_base64: 'for hi null null' });
    const id = await b.speakStream({ text: 'hi', voice: 2, speed: 1, engine: 'fish' });
    expect(id).toBe('u-1');
    expect(core.calls.find((c) => c.cmd === 'tts_speak_stream')?.args).toEqual({ streamId: 'u-1', text: 'hi', voice: 2, speed: 1, engine: 'fish' });
    const got: StreamPayload[] = [];
    b.onStreamChunk(id, (p) => got.push(p));
    core.fire('tts:stream:u-1', { done: true });
    core.fire('tts:stream:u-1', { chunk: 'after the end' });
    await b.cancelStream();
    core.fire('tts:stream:u-1', { chunk: 'late' });
    expect(got).toEqual([{ chunk: 'AAA=' }, { done: true }]);
    expect(core.calls.some((c) => c.cmd === 'tts_cancel_stream')).toBe(true);
  });

  it('cancelling a stream already done drops what waits unread for it', async () => {
    const core = fakeTransport({
      tts_speak_stream: (a) => {
        core.fire(`tts:stream:${a.streamId}`, { chunk: 'AAA=' });
        core.fire(`tts:stream:${a.streamId}`, { done: true });
        return null;
      },
      tts_cancel_stream: () => null,
    });
    setTransport(core);
    const b = localTtsBackend({ invoke, listen, uuid: () => 'u-3' });
    const id = await b.speakStream({ text: 'hi', voice: 2, speed: 1, engine: 'fish' });
    await b.cancelStream(id);
    const got: StreamPayload[] = [];
    b.onStreamChunk(id, (p) => got.push(p));
    expect(got).toEqual([]);
  });

  it('a refused stream drops its subscription and raises', async () => {
    const core = fakeTransport({ tts_speak_stream: () => Promise.reject('engine busy') });
    setTransport(core);
    const b = localTtsBackend({ invoke, listen, uuid: () => 'u-2' });
    await expect(b.speakStream({ text: 'hi', voice: 2, speed: 1, engine: 'fish' })).rejects.toBe('engine busy');
    const got: StreamPayload[] = [];
    b.onStreamChunk('u-2', (p) => got.push(p));
    core.fire('tts:stream:u-2', { chunk: 'AAA=' });
    expect(got).toEqual([]);
  });
});
