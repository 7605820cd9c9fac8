import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { daemons as registry } from '../chat/daemons';
import type { DownloadTarget } from '../downloads/downloads.svelte';
import { diskCore, type DiskCore } from '../storage/testing/diskCore';
import { queuedPaths } from '../storage/files';
import type { Provider } from '../storage/connections';
import { DaemonStore } from './daemons.svelte';
import type { ProbeAnswer } from './probe';

const conn = (id: string, base_url: string, extra: Partial<Provider> = {}): Provider => ({
  id,
  name: id.toUpperCase(),
  kind: 'openai_compat',
  base_url,
  default_model: null,
  requires_key: 0,
  system_prompt: null,
  created_at: 1,
  model_path: null,
  ...extra,
} as Provider);

const daemon = (extra: Record<string, unknown> = {}): ProbeAnswer => ({
  pullEnabled: true,
  totalRamBytes: 8,
  totalVramBytes: null,
  syncEnabled: true,
  daemonId: 'd-remote',
  name: 'Studio',
  isApp: true,
  speech: null,
  ...extra,
});

let disk: DiskCore;
let probes: Array<[string, string | null]>;
let answers: Record<string, ProbeAnswer>;
let links: Record<string, unknown>;
let registered: string[];

function store() {
  return new DaemonStore({
    thisComputer: () => null,
    key: async (c) => (c.requires_key ? `key-of-${c.id}` : null),
    register: (t: DownloadTarget) => registered.push(t.id),
    unregister: (id) => (registered = registered.filter((r) => r !== id)),
    target: (id, label) => ({ id, label }) as DownloadTarget,
    probe: async (base, key) => {
      probes.push([base, key]);
      return answers[base] ?? null;
    },
  });
}

/** The hints file once it holds `want`. */
// Generous waits: a whole suite run on a busy machine can take more than the default second.
const WAIT = { timeout: 10_000 };
const hintsBecome = (want: unknown) => vi.waitFor(async () => expect(await disk.json('daemon-hints.json')).toEqual(want), WAIT);

beforeEach(() => {
  disk = diskCore();
  probes = [];
  answers = {};
  links = {};
  registered = [];
  disk.core.handle('remote_link_open', (args) => links[args.providerId as string] ?? { kind: 'not_daemon' });
  disk.core.handle('remote_link_forget', () => null);
});
// A store's hint writes run on after its test's last step; they end on this test's disk, not
// on the next test's, whose transport and folder they would otherwise take.
afterEach(async () => {
  try {
    await vi.waitFor(() => expect(queuedPaths()).toBe(0), WAIT);
  } finally {
    disk.cleanup();
  }
});

describe('the daemon store', () => {
  it('probes a linked daemon at its local base, with the vault key, and fills what chat clients read', async () => {
    const base = 'http://10.0.0.2:8192/v1';
    links.r = { kind: 'daemon', local_base: 'http://127.0.0.1:40001/v1', active: 'http://10.0.0.2:8192', active_kind: 'lan' };
    answers['http://127.0.0.1:40001/v1'] = daemon();
    const s = store();
    await s.sync([conn('r', base, { requires_key: 1 }), conn('plain', 'http://127.0.0.1:9/v1')]);

    expect(probes.sort()).toEqual([
      ['http://127.0.0.1:40001/v1', 'key-of-r'],
      ['http://127.0.0.1:9/v1', null],
    ]);
    const open = disk.core.calls.find((c) => c.cmd === 'remote_link_open' && c.args.providerId === 'r')!;
    expect(open.args).toEqual({ providerId: 'r', baseUrl: base, apiKey: 'key-of-r', pairing: null });
    expect(s.isDaemon('r') && registry.isDaemon('r')).toBe(true);
    expect(s.isDaemon('plain')).toBe(false);
    expect(s.reach('r', base)).toBe('http://127.0.0.1:40001/v1');
    expect(registry.reach('r', base)).toBe('http://127.0.0.1:40001/v1');
    expect(registry.reach('r', 'http://elsewhere/v1')).toBe('http://elsewhere/v1');
    expect(s.syncHosts).toEqual([{ id: 'r', name: 'R', baseUrl: 'http://127.0.0.1:40001/v1', apiKey: 'key-of-r', daemonId: 'd-remote' }]);
    expect([s.canPull('r'), s.nameOf('r'), s.daemonIdOf('r'), s.memoryOf('plain')]).toEqual([true, 'Studio', 'd-remote', { ram: 0, vram: 0 }]);
    expect(registered).toEqual(['r']);
    await hintsBecome({ r: base });

    disk.core.fire('remote-link:changed', { provider_id: 'r', active: 'https://box.ts.net', active_kind: 'tailscale' });
    expect(s.linkOf('r')).toMatchObject({ active: 'https://box.ts.net', activeKind: 'tailscale' });
  });

  it('sends a plain tailnet address nothing without the link the core makes only through the tunnel', async () => {
    const s = store();
    await s.sync([
      conn('cgnat', 'http://100.64.0.5:8192/v1', { requires_key: 1 }),
      conn('magic', 'http://box.tail1.ts.net:8192/v1', { requires_key: 1 }),
      conn('tls', 'https://100.64.0.5:8192/v1', { requires_key: 1 }),
      conn('lan', 'http://100.128.0.5:8192/v1', { requires_key: 1 }),
    ]);
    expect(probes.sort()).toEqual([
      ['http://100.128.0.5:8192/v1', 'key-of-lan'],
      ['https://100.64.0.5:8192/v1', 'key-of-tls'],
    ]);
    expect(s.isDaemon('cgnat') || s.isDaemon('magic')).toBe(false);
  });

  it('probes again only when the address or key changes; a rename probes nothing', async () => {
    answers['http://a/v1'] = daemon({ syncEnabled: false });
    const s = store();
    await s.sync([conn('a', 'http://a/v1')]);
    await s.sync([conn('a', 'http://a/v1', { name: 'Renamed' })]);
    await s.probe(conn('a', 'http://a/v1', { name: 'Renamed' }));
    expect(probes).toHaveLength(1);
    expect(s.hasSync('a')).toBe(false);

    await s.sync([conn('a', 'http://a/v1', { requires_key: 1 })]);
    expect(probes.at(-1)).toEqual(['http://a/v1', 'key-of-a']);
  });

  it('retries an unreachable connection at the next sync, and a pasted link pairs with its data', async () => {
    answers['http://a/v1'] = 'unreachable';
    const s = store();
    await s.sync([conn('a', 'http://a/v1')]);
    expect(s.known.a).toBeUndefined();
    answers['http://a/v1'] = daemon();
    await s.sync([conn('a', 'http://a/v1')]);
    expect(probes).toHaveLength(2);
    expect(s.isDaemon('a')).toBe(true);

    await s.pair(conn('a', 'http://a/v1'), { daemonId: 'd-remote', alts: ['http://b'], pin: 'p' });
    expect(disk.core.calls.filter((c) => c.cmd === 'remote_link_open').at(-1)!.args.pairing).toEqual({ daemon_id: 'd-remote', alts: ['http://b'], pin: 'p' });
  });

  it('forgets a vanished connection: its maps, its hint, its download target and its link in the core', async () => {
    await disk.write('daemon-hints.json', JSON.stringify({ a: 'http://a/v1', gone: 'http://g/v1' }));
    answers['http://a/v1'] = daemon();
    const s = store();
    // The hint marks the connection before its probe answers.
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    disk.core.handle('remote_link_open', () => held.then(() => ({ kind: 'not_daemon' })));
    const probing = s.sync([conn('a', 'http://a/v1'), conn('b', 'http://b/v1')]);
    await vi.waitFor(() => expect(s.hints).toMatchObject({ a: 'http://a/v1' }), WAIT);
    expect(s.showsMark(conn('a', 'http://a/v1'))).toBe(true);
    expect(s.showsMark(conn('a', 'http://moved/v1'))).toBe(false);
    release();
    await probing;
    await hintsBecome({ a: 'http://a/v1' });

    await s.sync([conn('b', 'http://b/v1')]);
    expect(s.isDaemon('a') || registry.isDaemon('a')).toBe(false);
    expect(registered).toEqual([]);
    expect(disk.core.calls.filter((c) => c.cmd === 'remote_link_forget').map((c) => c.args.providerId)).toEqual(['a']);
    await hintsBecome({});
  });
});
