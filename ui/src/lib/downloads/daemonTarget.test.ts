import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { nodeHttpCore } from '../../../tests/support/node-http-core';
import { DAEMON_POLL_MS, daemonTarget } from './daemonTarget';
import type { ProgressEvent } from './downloads.svelte';

// A daemon's pull routes on loopback: the downloads list the test sets, and a refusal.
let server: Server;
let base: string;
let listed: unknown[] = [];
const seen: Array<[string, string, string | undefined]> = [];

beforeAll(async () => {
  nodeHttpCore();
  server = createServer((req, res) => {
    seen.push([req.method!, req.url!, req.headers.authorization]);
    const json = (status: number, body: unknown) => res.writeHead(status, { 'Content-Type': 'application/json' }).end(JSON.stringify(body));
    if (req.url === '/v1/models/downloads') return setTimeout(() => json(200, { active: listed, interrupted: [] }), 50);
    if (req.url === '/v1/models/pull') return json(400, { error: { message: 'pulls are off on this daemon' } });
    if (req.url === '/v1/models') return json(200, { data: [{ korvelith: { canonical_id: 'Org/Repo/M-Q4' } }, { korvelith: { canonical_id: 'x', ready: false } }, {}] });
    res.writeHead(500).end('broken');
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}/v1/`;
});
afterAll(() => new Promise<void>((r) => server.close(() => r())));

describe("a daemon's download target", () => {
  it('shares one listing between concurrent asks and sends the key', async () => {
    seen.length = 0;
    const t = daemonTarget('c1', 'Box', base, 'k1');
    await Promise.all([t.listActive(), t.listInterrupted()]);
    expect(seen).toEqual([['GET', '/v1/models/downloads', 'Bearer k1']]);
    expect(await t.onDisk()).toEqual(['org/repo/m-q4.gguf']);
  });

  it('reads failures as the JSON message, the text, or the status', async () => {
    const t = daemonTarget('c1', 'Box', base, null);
    await expect(t.start('o/r', 'f.gguf')).rejects.toThrow('pulls are off on this daemon');
    await expect(t.pause('job/1')).rejects.toThrow('broken');
    expect(seen.at(-1)?.[1]).toBe('/v1/models/pull/job%2F1/pause');
  });

  it('reports a job that drops out of the polled list as done at its file', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    try {
      const t = daemonTarget('c1', 'Box', base, null);
      const events: ProgressEvent[] = [];
      listed = [{ job_id: 'j1', repo: 'o/r', file: 'f.gguf', downloaded_bytes: 5, total_bytes: 10 }];
      const stop = t.watch((e) => events.push(e));
      vi.advanceTimersByTime(DAEMON_POLL_MS);
      await vi.waitFor(() => expect(events).toHaveLength(1));
      listed = [];
      vi.advanceTimersByTime(DAEMON_POLL_MS);
      await vi.waitFor(() => expect(events).toHaveLength(2));
      expect(events).toEqual([
        { job_id: 'j1', downloaded_bytes: 5, total_bytes: 10 },
        { job_id: 'j1', downloaded_bytes: 10, total_bytes: 10, done: true, dest: 'o/r/f.gguf' },
      ]);
      stop();
      expect(vi.getTimerCount()).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });
});
