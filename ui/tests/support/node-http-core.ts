// A stand-in core for Vitest whose HTTP plugin makes real requests with Node's fetch, so
// the chat clients run their whole path (httpFetch, channels, streaming, cancel) against
// servers on loopback. Other commands answer from the fake transport's handler table.

import { setTransport } from '../../src/lib/native';
import { fakeTransport, type FakeHandler, type FakeTransport } from '../../src/lib/native/fake';

interface Pending {
  config: { method: string; url: string; headers: Array<[string, string]>; body?: string; bodyBase64?: string };
  abort: AbortController;
  response?: Response;
}

export function nodeHttpCore(handlers: Record<string, FakeHandler> = {}): FakeTransport & { cancelled: number[] } {
  const core = withNodeHttp(fakeTransport(handlers));
  setTransport(core);
  return core;
}

/** Adds the real HTTP plugin to a fake core (one that stands in for the disk, say). */
export function withNodeHttp(core: FakeTransport): FakeTransport & { cancelled: number[] } {
  const pending = new Map<number, Pending>();
  const cancelled: number[] = [];
  let next = 1;
  core.handle('plugin:http|fetch', (args) => {
    const config = args.clientConfig as Pending['config'];
    const rid = next++;
    pending.set(rid, { config, abort: new AbortController() });
    return rid;
  });
  core.handle('plugin:http|fetch_send', async (args) => {
    const rid = args.rid as number;
    const p = pending.get(rid)!;
    const body = p.config.body ?? (p.config.bodyBase64 ? Buffer.from(p.config.bodyBase64, 'base64') : undefined);
    try {
      p.response = await fetch(p.config.url, {
        method: p.config.method,
        headers: p.config.headers,
        body,
        redirect: 'manual',
        signal: p.abort.signal,
      });
    } catch (e) {
      throw p.abort.signal.aborted ? 'Request cancelled' : String((e as Error).cause ?? e);
    }
    const r = p.response;
    return { status: r.status, statusText: r.statusText, url: p.config.url, headers: [...r.headers.entries()], rid };
  });
  core.handle('plugin:http|fetch_read_body', (args) => {
    const rid = args.rid as number;
    const p = pending.get(rid)!;
    const channel = args.streamChannel;
    void (async () => {
      try {
        const reader = p.response!.body!.getReader();
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          core.send(channel, { data: Buffer.from(value).toString('base64') });
        }
        core.send(channel, { done: true });
      } catch (e) {
        core.send(channel, { error: p.abort.signal.aborted ? 'Request cancelled' : String(e) });
      } finally {
        pending.delete(rid);
      }
    })();
    return null;
  });
  const cancel: FakeHandler = (args) => {
    const rid = args.rid as number;
    cancelled.push(rid);
    pending.get(rid)?.abort.abort();
    return null;
  };
  core.handle('plugin:http|fetch_cancel', cancel);
  core.handle('plugin:http|fetch_cancel_body', cancel);
  return Object.assign(core, { cancelled });
}

/** Collects a chat's chunks. */
export async function collect<T>(gen: AsyncIterable<T>): Promise<T[]> {
  const out: T[] = [];
  for await (const c of gen) out.push(c);
  return out;
}
