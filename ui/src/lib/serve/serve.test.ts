import { afterEach, describe, expect, it } from 'vitest';
import { setTransport } from '../native';
import { fakeTransport } from '../native/fake';
import { ServeStore, offStatus, phoneAddresses, phoneUrls, serveStatusLine, thisComputerHub, type ServeAddress, type ServeStatus } from './serve.svelte';

const addr = (kind: ServeAddress['kind'], url: string, ip_url: string | null = null): ServeAddress => ({ ip: '', kind, name: null, url, ip_url, tls: false });
const on = (addresses: ServeAddress[], extra: Partial<ServeStatus> = {}): ServeStatus => ({
  ...offStatus(),
  state: 'on',
  port: 8192,
  addresses,
  api_key: 'k',
  daemon_id: 'd',
  assistant: true,
  ...extra,
});

describe('the addresses a phone can reach', () => {
  const status = on([
    addr('tailscale', 'https://box.ts.net', 'http://100.64.0.2:8192'),
    addr('loopback', 'http://127.0.0.1:8192'),
    addr('lan', 'http://box.local:8192', 'http://192.168.1.5:8192'),
    addr('lan', 'http://192.168.1.5:8192', 'http://192.168.1.5:8192'),
  ]);

  it('leaves out loopback and puts the local network before Tailscale', () => {
    expect(phoneAddresses(status).map((a) => a.url)).toEqual(['http://box.local:8192', 'http://192.168.1.5:8192', 'https://box.ts.net']);
    expect(phoneUrls(status)).toEqual(['http://box.local:8192', 'http://192.168.1.5:8192', 'https://box.ts.net', 'http://100.64.0.2:8192']);
  });

  it.each([
    [false, status, 'Off. Phones can still use a separate Korvelith daemon.'],
    [true, { ...offStatus(), state: 'starting' as const }, 'Starting…'],
    [true, { ...offStatus(), state: 'error' as const }, 'Could not start.'],
    [true, { ...offStatus(), state: 'error' as const, error: 'Port 8192 is taken.' }, 'Port 8192 is taken.'],
    [
      true,
      on([addr('loopback', 'http://127.0.0.1:8192'), addr('lan', 'http://box.local:8192'), addr('tailscale', 'https://box.ts.net')]),
      'Reachable at http://box.local:8192 (local network), https://box.ts.net (Tailscale). On this computer: http://127.0.0.1:8192.',
    ],
    [
      true,
      on([addr('loopback', 'http://127.0.0.1:8192')], { assistant: false, sync_error: 'the sync store is locked' }),
      'Only this computer can reach it: connect to Tailscale, or allow the local network below. On this computer: http://127.0.0.1:8192. The assistant is not open here, so phones get chat and sync only. Sync is off: the sync store is locked.',
    ],
  ])('status line (serving %s): %j', (enabled, s, want) => expect(serveStatusLine(enabled, s)).toBe(want));

  it('does not ask to allow the local network once it is allowed', () => {
    expect(serveStatusLine(true, on([addr('loopback', 'http://127.0.0.1:8192')]), true)).toBe(
      'Only this computer can reach it: connect it to Tailscale or to a local network. On this computer: http://127.0.0.1:8192.',
    );
  });

  it('is a sync hub only while serving on a port without a sync error', () => {
    expect(thisComputerHub(status)).toEqual({ id: 'this-mac', name: 'This computer', baseUrl: 'http://127.0.0.1:8192/v1', apiKey: 'k', daemonId: 'd' });
    expect(thisComputerHub({ ...status, sync_error: 'x' })).toBeNull();
    expect(thisComputerHub(offStatus())).toBeNull();
  });
});

describe('the serve store', () => {
  afterEach(() => setTransport(fakeTransport()));

  it('stores a switch, then configures the core; a failure becomes the error status', async () => {
    const saved: Array<[string, boolean]> = [];
    const prefs = {
      serveDevices: false,
      serveLan: false,
      async setServeDevices(v: boolean) {
        saved.push(['serve_devices', v]);
        this.serveDevices = v;
      },
      async setServeLan(v: boolean) {
        saved.push(['serve_lan', v]);
        this.serveLan = v;
      },
    };
    let answer: () => unknown = () => on([]);
    const core = fakeTransport({ serve_configure: () => answer() });
    setTransport(core);
    const store = new ServeStore(prefs);
    await store.boot();
    await store.boot();
    expect(core.calls.filter((c) => c.cmd === 'serve_configure').map((c) => c.args)).toEqual([{ enabled: false, lan: false }]);

    await store.setEnabled(true);
    expect(saved).toEqual([['serve_devices', true]]);
    expect(core.calls.at(-1)!.args).toEqual({ enabled: true, lan: false });
    expect(store.status.state).toBe('on');
    expect(store.syncHost?.baseUrl).toBe('http://127.0.0.1:8192/v1');

    core.fire('serve:status', { ...on([]), state: 'starting', port: null });
    expect(store.status.state).toBe('starting');

    answer = () => {
      throw 'the daemon could not bind';
    };
    await store.setLan(true);
    expect(store.status).toMatchObject({ state: 'error', error: 'the daemon could not bind', port: null });
    expect(store.lan).toBe(true);
  });
});
