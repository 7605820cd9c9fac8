import { createServer, type IncomingMessage, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { nodeHttpCore } from '../../../tests/support/node-http-core';
import { forgetProbe, probeDaemon, readHealth } from './probe';

const HEALTH = {
  models_dir: '/m',
  pull_enabled: true,
  total_ram_bytes: 16e9,
  total_vram_bytes: 0,
  sync_enabled: true,
  daemon_id: 'd1',
  name: 'Studio',
  host: 'app',
  speech: { tts: ['kokoro', 3], stt: [] },
};

// A loopback daemon whose answers the test chooses; it counts the health requests it gets.
let server: Server;
let base: string;
let requests: IncomingMessage[] = [];
let answer: { status: number; body: unknown; delayMs?: number; cut?: boolean } = { status: 200, body: HEALTH };

beforeAll(async () => {
  nodeHttpCore();
  server = createServer((req, res) => {
    requests.push(req);
    const { status, body, delayMs = 0, cut } = answer;
    // A body that breaks off before the length it announced.
    if (cut) return void res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': '1000' }).write('{"models_dir":', () => res.destroy());
    setTimeout(() => res.writeHead(status, { 'Content-Type': 'application/json' }).end(JSON.stringify(body)), delayMs);
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});
afterAll(() => new Promise<void>((r) => server.close(() => r())));
beforeEach(() => {
  forgetProbe();
  requests = [];
  answer = { status: 200, body: HEALTH };
});

describe('the daemon probe', () => {
  it('maps the health report, keeping only what it says plainly', () => {
    expect(readHealth(HEALTH)).toEqual({
      pullEnabled: true,
      totalRamBytes: 16e9,
      totalVramBytes: null,
      syncEnabled: true,
      daemonId: 'd1',
      name: 'Studio',
      isApp: true,
      speech: { tts: ['kokoro'], stt: [] },
    });
    expect(readHealth({ models_dir: '/m', pull_enabled: 'yes', daemon_id: '', speech: { tts: [], stt: [] } })).toMatchObject({
      pullEnabled: false,
      daemonId: null,
      isApp: false,
      speech: null,
    });
    expect(readHealth({ status: 'ok' })).toBeNull();
    expect(readHealth([])).toBeNull();
  });

  it('asks once for concurrent probes of one base, at /healthz with the key, and keeps the answer', async () => {
    answer = { status: 200, body: HEALTH, delayMs: 100 };
    const [a, b] = await Promise.all([probeDaemon(`${base}/v1/`, 'k1'), probeDaemon(`${base}/v1`, 'k1')]);
    expect(a).toEqual(b);
    expect(a).toMatchObject({ daemonId: 'd1' });
    expect(requests.map((r) => [r.url, r.headers.authorization])).toEqual([['/healthz', 'Bearer k1']]);
    await probeDaemon(base, 'k1');
    expect(requests).toHaveLength(1);
    forgetProbe(`${base}/v1`);
    await probeDaemon(base, null);
    expect(requests).toHaveLength(2);
    expect(requests[1].headers.authorization).toBeUndefined();
  });

  it('never keeps an unreachable answer, and tells a non-daemon from a failing one', async () => {
    answer = { status: 503, body: { error: 'starting' } };
    expect(await probeDaemon(base, null)).toBe('unreachable');
    answer = { status: 200, body: HEALTH };
    expect(await probeDaemon(base, null)).toMatchObject({ name: 'Studio' });
    expect(requests).toHaveLength(2);

    expect(await probeDaemon('http://127.0.0.1:1/v1', null)).toBe('unreachable');
    for (const [status, body] of [
      [404, { error: 'no route' }],
      [401, { error: 'key' }],
      [200, { status: 'ok', daemon_id: 'd1' }],
    ] as const) {
      forgetProbe();
      answer = { status, body };
      expect(await probeDaemon(base, null)).toBeNull();
    }
    forgetProbe();
    answer = { status: 200, body: null, cut: true };
    expect(await probeDaemon(base, null)).toBe('unreachable');
  });
});
