import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startScripted } from '../../../tests/standins/scripted.mjs';
import { nodeHttpCore } from '../../../tests/support/node-http-core';
import { setTransport } from './index';
import { fakeTransport } from './fake';
import { httpFetch } from './http';

// A fake core whose HTTP plugin answers from a table of URLs, streaming each body in the
// given pieces over the page's channel.
function fakeHttp(routes: Record<string, { status?: number; headers?: Array<[string, string]>; pieces?: string[]; hold?: boolean }>) {
  const core = fakeTransport();
  const requests = new Map<number, { url: string; method: string; body?: string }>();
  const cancelled: number[] = [];
  let next = 1;
  core.handle('plugin:http|fetch', (args) => {
    const cfg = args.clientConfig as { url: string; method: string; body?: string };
    if (!/^https?:\/\/127\.0\.0\.1/.test(cfg.url)) throw `url not allowed on the configured scope: ${cfg.url}`;
    const rid = next++;
    requests.set(rid, cfg);
    return rid;
  });
  core.handle('plugin:http|fetch_send', (args) => {
    const req = requests.get(args.rid as number)!;
    const route = routes[req.url];
    if (!route) throw 'Could not connect to 127.0.0.1:9.';
    return { status: route.status ?? 200, statusText: 'OK', url: req.url, headers: route.headers ?? [], rid: args.rid };
  });
  core.handle('plugin:http|fetch_read_body', (args) => {
    const req = requests.get(args.rid as number)!;
    const route = routes[req.url];
    queueMicrotask(() => {
      for (const p of route.pieces ?? []) core.send(args.streamChannel, { data: btoa(p) });
      if (!route.hold) core.send(args.streamChannel, { done: true });
    });
    return null;
  });
  core.handle('plugin:http|fetch_cancel_body', (args) => {
    cancelled.push(args.rid as number);
    return null;
  });
  core.handle('plugin:http|fetch_cancel', (args) => {
    cancelled.push(args.rid as number);
    return null;
  });
  setTransport(core);
  return { core, requests, cancelled };
}

describe('httpFetch', () => {
  it('returns a Response whose body streams the pieces', async () => {
    const { requests } = fakeHttp({
      'http://127.0.0.1:8080/v1/chat/completions': {
        headers: [['content-type', 'text/event-stream']],
        pieces: ['data: {"a":1}\n\n', 'data: [DONE]\n\n'],
      },
    });
    const res = await httpFetch('http://127.0.0.1:8080/v1/chat/completions', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ stream: true }),
    });
    expect(res).toBeInstanceOf(Response);
    expect(res.status).toBe(200);
    expect(res.url).toBe('http://127.0.0.1:8080/v1/chat/completions');
    expect(res.headers.get('content-type')).toBe('text/event-stream');
    expect(await res.text()).toBe('data: {"a":1}\n\ndata: [DONE]\n\n');
    expect(requests.get(1)).toMatchObject({ method: 'POST', body: '{"stream":true}' });
  });

  it('rejects with the core error text for a refused or failed request', async () => {
    fakeHttp({});
    await expect(httpFetch('http://example.com/')).rejects.toThrow('url not allowed on the configured scope: http://example.com/');
    await expect(httpFetch('http://127.0.0.1:9/')).rejects.toThrow('Could not connect to 127.0.0.1:9.');
  });

  it('cancels the body when the signal aborts mid-stream', async () => {
    const { cancelled } = fakeHttp({ 'http://127.0.0.1:1/slow': { pieces: ['data: 1\n\n'], hold: true } });
    const abort = new AbortController();
    const res = await httpFetch('http://127.0.0.1:1/slow', { signal: abort.signal });
    const reader = res.body!.getReader();
    const first = await reader.read();
    expect(new TextDecoder().decode(first.value)).toBe('data: 1\n\n');
    abort.abort();
    await expect(reader.read()).rejects.toMatchObject({ name: 'AbortError', message: 'Request cancelled' });
    expect(cancelled).toEqual([1]);
    await expect(httpFetch('http://127.0.0.1:1/slow', { signal: abort.signal })).rejects.toMatchObject({
      message: 'Request cancelled',
    });
  });

  it('follows redirects itself so each hop is checked', async () => {
    const { requests } = fakeHttp({
      'http://127.0.0.1:1/a': { status: 302, headers: [['location', '/b']] },
      'http://127.0.0.1:1/b': { pieces: ['ok'] },
    });
    const res = await httpFetch('http://127.0.0.1:1/a');
    expect(await res.text()).toBe('ok');
    expect([...requests.values()].map((r) => r.url)).toEqual(['http://127.0.0.1:1/a', 'http://127.0.0.1:1/b']);
  });
});

describe('httpFetch credentials across redirects', () => {
  type Server = Awaited<ReturnType<typeof startScripted>>;
  let first: Server;
  let second: Server;
  beforeAll(async () => {
    [first, second] = await Promise.all([startScripted(), startScripted()]);
  });
  afterAll(() => Promise.all([first.close(), second.close()]));

  const secrets = {
    Authorization: 'Bearer sk-one',
    Cookie: 'session=1',
    'Proxy-Authorization': 'Basic eDp5',
    'x-api-key': 'sk-ant',
    'api-key': 'sk-azure',
    'X-Trace': 'kept',
  };
  const credentialNames = ['authorization', 'cookie', 'proxy-authorization', 'x-api-key', 'api-key'];

  it('drops every credential header on a hop to another origin and keeps the rest', async () => {
    nodeHttpCore();
    first.script('GET /start', { status: 302, headers: { location: `${second.url}/land` } });
    second.script('GET /land', { json: { ok: true } });
    const res = await httpFetch(`${first.url}/start`, { headers: secrets });
    expect(await res.json()).toEqual({ ok: true });
    expect(res.url).toBe(`${second.url}/land`);
    const sent = first.made('GET /start')[0].headers;
    for (const h of credentialNames) expect(sent[h]).toBeDefined();
    const landed = second.made('GET /land')[0].headers;
    for (const h of credentialNames) expect(landed[h]).toBeUndefined();
    expect(landed['x-trace']).toBe('kept');
  });

  it('keeps credentials on a hop within the same origin', async () => {
    nodeHttpCore();
    first.script('GET /old', { status: 307, headers: { location: '/new' } });
    first.script('GET /new', { json: { ok: true } });
    await (await httpFetch(`${first.url}/old`, { headers: secrets })).json();
    const landed = first.made('GET /new')[0].headers;
    expect(landed['authorization']).toBe('Bearer sk-one');
    expect(landed['x-api-key']).toBe('sk-ant');
  });

  it('refuses a hop from https to plain http that carries credentials', async () => {
    const { requests } = fakeHttp({
      'https://127.0.0.1:1/a': { status: 301, headers: [['location', 'http://127.0.0.1:1/b']] },
      'http://127.0.0.1:1/b': { pieces: ['ok'] },
    });
    await expect(httpFetch('https://127.0.0.1:1/a', { headers: { 'x-api-key': 'sk' } })).rejects.toThrow(
      'refused a redirect from https to plain http carrying credentials',
    );
    expect([...requests.values()].map((r) => r.url)).toEqual(['https://127.0.0.1:1/a']);
    // Without credentials the downgrade is followed, as a browser does.
    expect(await (await httpFetch('https://127.0.0.1:1/a')).text()).toBe('ok');
  });
});
