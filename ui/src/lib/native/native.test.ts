import { afterEach, describe, expect, it, vi } from 'vitest';
import { Channel, detectTransport, emit, exposeForTests, invoke, listen, setTransport, transportKind } from './index';
import { fakeTransport } from './fake';
import { parseSse } from './bridge';
import { windowLabelForPath } from './transport';

describe('invoke and events over the fake core', () => {
  it('round-trips JSON and rejects with the error text', async () => {
    const core = fakeTransport({
      llama_list_models: (args) => [{ path: `${args.modelPath}/a.gguf`, name: 'a.gguf', ready: true }],
      llama_load: () => {
        throw 'This model is still downloading — wait for the download to finish before loading it.';
      },
    });
    setTransport(core);
    expect(transportKind()).toBe('fake');
    await expect(invoke('llama_list_models', { modelPath: '/m' })).resolves.toEqual([
      { path: '/m/a.gguf', name: 'a.gguf', ready: true },
    ]);
    await expect(invoke('llama_load', { path: '/m/a.gguf' })).rejects.toBe(
      'This model is still downloading — wait for the download to finish before loading it.',
    );
    await expect(invoke('no_such')).rejects.toBe('unknown command: no_such');
    expect(core.calls.map((c) => c.cmd)).toEqual(['llama_list_models', 'llama_load', 'no_such']);
  });

  it('delivers events to listeners until they unlisten', async () => {
    const core = fakeTransport();
    setTransport(core);
    const seen: unknown[] = [];
    const unlisten = await listen<{ n: number }>('hf:progress', (e) => seen.push(e.payload.n));
    const other = vi.fn();
    await listen('serve:status', other);
    core.fire('hf:progress', { n: 1 });
    core.fire('hf:progress', { n: 2 });
    unlisten();
    core.fire('hf:progress', { n: 3 });
    expect(seen).toEqual([1, 2]);
    expect(other).not.toHaveBeenCalled();
  });

  it('sends page events to the core, which hands them to every listener', async () => {
    const core = fakeTransport();
    setTransport(core);
    const heard = vi.fn();
    await listen('indicator:ready', heard);
    await emit('indicator:ready');
    expect(core.emitted).toEqual([{ event: 'indicator:ready', payload: null }]);
    expect(heard).toHaveBeenCalledWith({ event: 'indicator:ready', payload: null });
  });

  it('passes a channel as an unguessable id and feeds it its own messages only', async () => {
    const core = fakeTransport({ stream: (args) => args.onEvent });
    setTransport(core);
    const got: string[] = [];
    const heard = vi.fn();
    const channel = new Channel<string>((m) => got.push(m));
    const other = new Channel<string>(() => {});
    expect(channel.id).toMatch(/^[0-9a-f]{32}$/);
    expect(other.id).not.toBe(channel.id);
    await expect(invoke('stream', { onEvent: channel })).resolves.toEqual({ __channel: channel.id });
    // An event named like the old channel events is an event, never channel data.
    await listen(`channel:${channel.id}`, heard);
    core.fire(`channel:${channel.id}`, 'an event');
    core.send(channel, 'one');
    core.send(other, 'not mine');
    core.send({ __channel: '0'.repeat(32) }, 'nobody');
    channel.close();
    core.send(channel, 'after close');
    expect(got).toEqual(['one']);
    expect(heard).toHaveBeenCalledTimes(1);
  });
});

describe('test hooks', () => {
  afterEach(() => {
    for (const k of ['__korvelithProbe', '__korvelithTestHooks']) delete (globalThis as Record<string, unknown>)[k];
  });

  it('are handed out only when tests drive the page', () => {
    const probe = () => (globalThis as { __korvelithProbe?: unknown }).__korvelithProbe;
    setTransport(fakeTransport());
    exposeForTests({ __korvelithProbe: 1 });
    expect(probe()).toBeUndefined();
    // A desktop window the shell marked as driven by tests.
    (globalThis as { __korvelithTestHooks?: unknown }).__korvelithTestHooks = true;
    exposeForTests({ __korvelithProbe: 2 });
    expect(probe()).toBe(2);
    delete (globalThis as Record<string, unknown>).__korvelithTestHooks;
    // Over the loopback bridge.
    setTransport({ ...fakeTransport(), kind: 'bridge' });
    exposeForTests({ __korvelithProbe: 3 });
    expect(probe()).toBe(3);
  });
});

describe('transport choice at boot', () => {
  afterEach(() => vi.unstubAllGlobals());

  const fakeWindow = (extra: object, href = 'korvelith://app/') => {
    const url = new URL(href);
    const store = new Map<string, string>();
    return {
      location: { protocol: url.protocol, pathname: url.pathname, search: url.search, hash: url.hash },
      sessionStorage: {
        getItem: (k: string) => store.get(k) ?? null,
        setItem: (k: string, v: string) => void store.set(k, v),
      },
      history: { replaceState: vi.fn() },
      ...extra,
    } as unknown as Window & typeof globalThis;
  };

  it('uses the WebKit handler inside the desktop windows and takes over queued events', async () => {
    const posted: string[] = [];
    const w = fakeWindow({
      webkit: {
        messageHandlers: {
          korvelith: {
            postMessage: async (m: string) => {
              posted.push(m);
              const msg = JSON.parse(m);
              return JSON.stringify(msg.cmd === 'bad' ? { err: 'nope' } : { ok: { echoed: msg.args } });
            },
          },
        },
      },
      __korvelithQueue: [['early:event', '{"x":1}']],
    });
    const t = detectTransport(w);
    expect(t.kind).toBe('webkit');
    const events: Array<[string, unknown]> = [];
    const messages: Array<[string, unknown]> = [];
    t.subscribe(
      (name, payload) => events.push([name, payload]),
      (id, message) => messages.push([id, message]),
    );
    expect(events).toEqual([['early:event', { x: 1 }]]);
    const page = w as unknown as {
      __korvelithDeliver: (n: string, p: string) => void;
      __korvelithChannel: (id: string, m: string) => void;
    };
    page.__korvelithDeliver('later', '[1,2]');
    expect(events[1]).toEqual(['later', [1, 2]]);
    page.__korvelithChannel('ab'.repeat(16), '{"data":"aGk="}');
    expect(messages).toEqual([['ab'.repeat(16), { data: 'aGk=' }]]);
    expect(events).toHaveLength(2);
    await expect(t.invoke('ok', { a: 1 })).resolves.toEqual({ echoed: { a: 1 } });
    await expect(t.invoke('bad', {})).rejects.toBe('nope');
    expect(JSON.parse(posted[0])).toEqual({ kind: 'invoke', cmd: 'ok', args: { a: 1 } });
  });

  it('uses the bridge only over http with a token, and keeps the token out of the address', () => {
    const w = fakeWindow({}, 'http://127.0.0.1:4000/indicator/#korvelith-bridge=s3cret');
    expect(detectTransport(w).kind).toBe('bridge');
    expect(w.history.replaceState).toHaveBeenCalledWith(null, '', '/indicator/');
    expect(w.sessionStorage.getItem('korvelith.bridge-token')).toBe('s3cret');
    expect(detectTransport(fakeWindow({}, 'http://127.0.0.1:4000/')).kind).toBe('none');
    expect(detectTransport(fakeWindow({}, 'korvelith://app/')).kind).toBe('none');
  });

  it('over the bridge, says the page starts before its first call, once', async () => {
    const routes: string[] = [];
    const fetch = vi.fn(async (route: string, init: { body: string }) => {
      routes.push(`${route} ${JSON.parse(init.body).window}`);
      return { ok: true, json: async () => ({ ok: null }) };
    });
    const w = fakeWindow({ fetch }, 'http://127.0.0.1:4000/meeting-prompt/#korvelith-bridge=s3cret');
    const t = detectTransport(w);
    await Promise.all([t.invoke('a', {}), t.emit('b', null)]);
    await t.invoke('c', {});
    expect(routes).toEqual([
      '/__page meeting-prompt',
      '/__ipc meeting-prompt',
      '/__ipc meeting-prompt',
      '/__ipc meeting-prompt',
    ]);
  });

  it('names the window from the route', () => {
    expect(windowLabelForPath('/')).toBe('main');
    expect(windowLabelForPath('/indicator/')).toBe('dictation-indicator');
    expect(windowLabelForPath('/meeting-prompt/')).toBe('meeting-prompt');
  });
});

describe('server-sent events', () => {
  it('parses events split across reads', () => {
    const got: Array<[string, string]> = [];
    let rest = parseSse('event: hf:progress\ndata: {"a"', (e, d) => got.push([e, d]));
    expect(got).toEqual([]);
    rest = parseSse(rest + ':1}\n\n: keep-alive\n\nevent: x\r\ndata: 1\r\ndata: 2\r\n\r\n', (e, d) => got.push([e, d]));
    expect(got).toEqual([
      ['hf:progress', '{"a":1}'],
      ['x', '1\n2'],
    ]);
    expect(rest).toBe('');
  });
});
