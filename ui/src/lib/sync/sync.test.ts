import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { withNodeHttp } from '../../../tests/support/node-http-core';
import { diskCore, type DiskCore } from '../storage/testing/diskCore';
import type { PullRun } from '../storage/syncApply';
import { JOURNAL_FILE, SyncJournal } from './journal';
import { pull } from './pull';
import { push } from './push';
import { backoffMs, batchBudget, intoBatches, isOffline, refusedLine, refusedNote } from './policy';
import { STATE_FILE, hubKey, loadState } from './state';
import { EPOCH_CHANGED, hubTransport, type Change } from './transport';
import { isContentHash, messageWire, modelRefOf, pageToApply } from './wire';

let disk: DiskCore;
beforeEach(() => {
  disk = diskCore();
  withNodeHttp(disk.core);
});
afterEach(() => disk.cleanup());

describe('the change journal', () => {
  it('replaces a pending creation with the tombstone of its deletion, and writes that at once', async () => {
    const j = new SyncJournal();
    j.enable(true);
    await j.record([{ kind: 'conversation', id: 'c1' }, { kind: 'message', conversation_id: 'c1', id: 'm1' }]);
    await j.record([{ kind: 'tombstone', entity: 'conversation', id: 'c1', deleted_at: 5 }], { durable: true });
    expect(j.pending().map((p) => p.entry)).toEqual([
      { kind: 'message', conversation_id: 'c1', id: 'm1' },
      { kind: 'tombstone', entity: 'conversation', id: 'c1', deleted_at: 5 },
    ]);
    expect(await disk.json(JOURNAL_FILE)).toEqual(j.pending().map((p) => p.entry));
  });

  it('keeps an entry recorded again after its push, and drops the acknowledged ones', async () => {
    const j = new SyncJournal();
    j.enable(true);
    await j.record([{ kind: 'workspace', id: 'w1' }, { kind: 'conversation', id: 'c1' }]);
    const pushed = j.pending();
    await j.record([{ kind: 'conversation', id: 'c1' }]);
    await j.acknowledge(pushed);
    expect(j.pending().map((p) => p.entry)).toEqual([{ kind: 'conversation', id: 'c1' }]);
    expect(await disk.json(JOURNAL_FILE)).toEqual([{ kind: 'conversation', id: 'c1' }]);
  });

  it('records nothing while disabled, writes 200 ms after a change, and loads once, skipping bad entries', async () => {
    const j = new SyncJournal();
    await j.record([{ kind: 'workspace', id: 'w0' }]);
    expect(j.pending()).toEqual([]);
    j.enable(true);
    await j.record([{ kind: 'workspace', id: 'w1' }]);
    await vi.waitFor(async () => expect(await disk.json(JOURNAL_FILE)).toEqual([{ kind: 'workspace', id: 'w1' }]));

    await disk.write(JOURNAL_FILE, JSON.stringify([{ kind: 'folder', id: 'f1' }, { kind: 'workspace', id: 'w1' }, { kind: 'message', conversation_id: 'c', id: 'm' }, 7]));
    const k = new SyncJournal();
    k.enable(true);
    await k.record([{ kind: 'workspace', id: 'w1' }]);
    await Promise.all([k.load(), k.load()]);
    expect(k.pending().map((p) => p.entry)).toEqual([{ kind: 'workspace', id: 'w1' }, { kind: 'message', conversation_id: 'c', id: 'm' }]);
    // Its delayed write must not land in the next test's folder.
    await k.flush();
  });
});

describe('unreadable sync files', () => {
  it('sets an unreadable journal aside, says so once, and keeps what is recorded meanwhile', async () => {
    await disk.write(JOURNAL_FILE, '[{"kind": "workspace", "id": "w1"');
    const j = new SyncJournal();
    j.enable(true);
    await j.load();
    expect(j.takeSetAside()).toBe(true);
    expect(j.takeSetAside()).toBe(false);
    expect((await disk.names('')).filter((n) => n.startsWith(`${JOURNAL_FILE}.unreadable-`))).toHaveLength(1);
    await j.record([{ kind: 'tombstone', entity: 'conversation', id: 'c1', deleted_at: 5 }]);
    expect(await disk.json(JOURNAL_FILE)).toEqual([{ kind: 'tombstone', entity: 'conversation', id: 'c1', deleted_at: 5 }]);
  });

  it('sets an unreadable state aside rather than writing over it', async () => {
    await disk.write(STATE_FILE, '{"device_id": "dev-x", "hub": "d1"');
    const fresh = await loadState();
    expect(fresh.hub).toBeNull();
    const aside = (await disk.names('')).filter((n) => n.startsWith(`${STATE_FILE}.unreadable-`));
    expect(aside).toHaveLength(1);
    expect(await disk.text(aside[0])).toBe('{"device_id": "dev-x", "hub": "d1"');
  });
});

describe('the sync state', () => {
  it('is replaced when it has no device id, and fills missing fields', async () => {
    await disk.write(STATE_FILE, JSON.stringify({ hub: 'd1', cursor: 9 }));
    const fresh = await loadState();
    expect(fresh).toMatchObject({ hub: null, epoch: null, cursor: 0, fingerprints: {} });
    expect(fresh.device_id).toMatch(/^[0-9a-f-]{36}$/);
    expect(await disk.json(STATE_FILE)).toEqual(fresh);

    await disk.write(STATE_FILE, JSON.stringify({ device_id: 'dev-x', epoch: 'e1' }));
    expect(await loadState()).toEqual({ device_id: 'dev-x', hub: null, epoch: 'e1', cursor: 0, fingerprints: {} });
    expect([hubKey({ id: 'this-mac', daemonId: 'd1' }), hubKey({ id: 'c1', daemonId: null })]).toEqual(['d1', 'row:c1']);
  });
});

describe('the rules of a cycle', () => {
  it('backs off from 2 s, doubling to five minutes', () => {
    expect([1, 2, 3, 8, 9, 20].map(backoffMs)).toEqual([2000, 4000, 8000, 256000, 300000, 300000]);
  });

  it.each([
    ['Failed to connect to 127.0.0.1 port 8192', false, true],
    ['Connection refused', false, true],
    ['operation timed out', false, true],
    ['HTTP 502', false, true],
    ['network is unreachable', false, true],
    ['the body is not JSON', true, true],
    ['HTTP 400', false, false],
    ['bad batch', false, false],
  ])('%s (state failed %s) is offline: %s', (message, stateFailed, offline) => expect(isOffline(message, stateFailed)).toBe(offline));

  it.each([
    [null, 65536],
    [10_000, 65536],
    [1_000_000, 800_000],
    [1_000_001, 800_000],
  ])('push budget for max_push_bytes %s is %s', (max, budget) => expect(batchBudget(max)).toBe(budget));

  it('closes a batch before the item that would pass the budget', () => {
    expect(intoBatches([4, 4, 3, 9, 1], 8, (n) => n)).toEqual([[4, 4], [3], [9], [1]]);
    expect(intoBatches([], 8)).toEqual([]);
  });

  it('tells of refused items', () => {
    expect(refusedLine({ kind: 'message', id: 'm\n1', status: 'conflict', reason: 'older clock' })).toBe('[sync] message m\\u000a1: conflict (older clock)');
    expect([refusedNote(0), refusedNote(2)]).toEqual(['', ' 2 change(s) were refused by the hub.']);
  });
});

describe('the hub transport', () => {
  let server: Server;
  let base: string;
  const auth: Array<string | undefined> = [];
  beforeAll(async () => {
    server = createServer((req, res) => {
      auth.push(req.headers.authorization);
      const json = (status: number, body: unknown) => res.writeHead(status, { 'Content-Type': 'application/json' }).end(JSON.stringify(body));
      if (req.url === '/v1/sync/state') return json(200, { epoch: 'e1', limits: { max_push_bytes: 1000 } });
      if (req.url?.startsWith('/v1/sync/changes?since=3&epoch=old')) return json(410, { error: { message: 'gone' } });
      if (req.url?.startsWith('/v1/sync/changes')) return json(200, { changes: [{ kind: 'workspace', id: 'w', seq: 4 }], next: 4, has_more: false });
      if (req.url === '/v1/sync/push') return json(400, { error: { message: 'batch too large' } });
      if (req.url === '/v1/sync/assets/missing') return res.writeHead(503).end();
      res.writeHead(500).end('store broken');
    });
    await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
    base = `http://127.0.0.1:${(server.address() as AddressInfo).port}/v1/`;
  });
  afterAll(() => new Promise<void>((r) => server.close(() => r())));

  it('reads answers and turns failures into their texts', async () => {
    const hub = hubTransport(base, 'k1');
    expect(await hub.state()).toEqual({ epoch: 'e1', maxPushBytes: 1000 });
    expect(await hub.changes(3, 'e1', 500)).toEqual({ changes: [{ kind: 'workspace', id: 'w', seq: 4 }], parents: [], next: 4, has_more: false });
    await expect(hub.changes(3, 'old', 500)).rejects.toMatchObject({ message: EPOCH_CHANGED, status: 410 });
    await expect(hub.push({})).rejects.toThrow('batch too large');
    await expect(hub.missing(['a'])).rejects.toThrow('HTTP 503');
    await expect(hub.getAsset('b')).rejects.toThrow('store broken');
    expect(new Set(auth)).toEqual(new Set(['Bearer k1']));
  });
});

describe('wire records and pulled pages', () => {
  const hash = 'ab'.repeat(32);
  it('sends only images named by their hash', () => {
    const m = {
      id: 'm1',
      conversation_id: 'c1',
      role: 'user' as const,
      content: 'look',
      attachments_json: null,
      created_at: 1,
      images: [
        { asset_path: `chat-assets/${hash}.PNG`, media_type: 'image/png', name: 'a.png', width: 4, height: 3 },
        { asset_path: 'chat-assets/holiday.png', media_type: 'image/png', name: 'b.png' },
        { asset_path: `${hash.toUpperCase()}.png`, media_type: 'image/png', name: 'c.png' },
      ],
    };
    expect(messageWire(m).images).toEqual([{ sha256: hash, ext: 'png', media_type: 'image/png', name: 'a.png', width: 4, height: 3 }]);
    expect([isContentHash(hash), isContentHash('../x'), isContentHash(hash.slice(1))]).toEqual([true, false, false]);
  });

  it('builds a chat model reference from its connection, naming a paired daemon', () => {
    expect(modelRefOf({ model: 'm' }, { kind: 'openai_compat', name: 'Desk', daemonId: 'd1' })).toEqual({
      provider_kind: 'openai_compat',
      provider_name: 'Desk',
      model: 'm',
      daemon_id: 'd1',
      daemon_model_id: 'm',
    });
    expect(modelRefOf({ model: null }, null)).toBeNull();
    expect(modelRefOf({ model: 'm', model_ref: { own: 1 } }, null)).toEqual({ own: 1 });
  });

  it('applies a page of others’ changes, workspaces first, and knows an own-origin page changes nothing', () => {
    const c = (kind: Change['kind'], seq: number, origin = 'other'): Change => ({ kind, id: `${kind}${seq}`, seq, origin, deleted_at: null });
    expect(pageToApply([c('message', 1), c('conversation', 2), c('workspace', 5), c('folder', 3, 'me'), c('conversation', 0)], 'me').map((x) => x.id)).toEqual([
      'workspace5',
      'conversation0',
      'conversation2',
      'message1',
    ]);
    expect(pageToApply([c('workspace', 1, 'me')], 'me')).toEqual([]);
    // A kind named like an object's own property is no kind of record.
    expect(pageToApply([c('toString' as never, 1, 'other'), c('constructor' as never, 2, 'other')], 'me')).toEqual([]);
  });
});

describe('a push', () => {
  const hash = 'cd'.repeat(32);
  const chat = (id: string, messages: unknown[] = []) =>
    ({ id, title: 'T', provider_id: null, model: null, created_at: 1, updated_at: 2, folder_id: null, messages, sync_clock: { title: 1, folder_id: 1 } }) as never;
  const msg = (id: string, content: string, images?: unknown[]) => ({ id, conversation_id: 'c1', role: 'user', content, attachments_json: null, created_at: 1, images });

  it('uploads each missing image once, sends lists in order within the budget, logs refusals and acknowledges all', async () => {
    const j = new SyncJournal();
    j.enable(true);
    await j.record([
      { kind: 'message', conversation_id: 'c1', id: 'm1' },
      { kind: 'message', conversation_id: 'c1', id: 'm2' },
      { kind: 'conversation', id: 'c1' },
      { kind: 'conversation', id: 'gone' },
      { kind: 'tombstone', entity: 'message', id: 'm0', conversation_id: 'c1', deleted_at: 3 },
    ]);
    const img = { asset_path: `c1-assets/${hash}.png`, media_type: 'image/png', name: 'p.png' };
    const stored = chat('c1', [msg('m1', 'a', [img]), msg('m2', 'x'.repeat(70_000), [img])]);
    const batches: Array<Record<string, unknown[]>> = [];
    const puts: string[] = [];
    const lines: string[] = [];
    const result = await push({
      journal: j,
      deviceId: 'dev1',
      cursor: 7,
      maxPushBytes: null,
      hub: {
        missing: async (h) => h,
        putAsset: async (h, type, bytes) => void puts.push(`${h} ${type} ${bytes.length}`),
        push: async (b) => {
          batches.push(b as Record<string, unknown[]>);
          return (b as { messages: Array<{ id: string }> }).messages.some((m) => m.id === 'm2') ? [{ kind: 'message', id: 'm2', status: 'rejected', reason: 'too big' }] : [];
        },
      },
      workspaces: async () => [],
      chat: async (id) => (id === 'c1' ? { chat: stored, workspaceId: null } : null),
      readImage: async () => ({ media_type: 'image/png', data_base64: btoa('png!') }),
      connectionOf: () => null,
      log: (l) => lines.push(l),
    });
    expect(puts).toEqual([`${hash} image/png 4`]);
    expect(batches.map((b) => Object.fromEntries(Object.entries(b).filter(([, v]) => Array.isArray(v)).map(([k, v]) => [k, (v as Array<{ id: string }>).map((x) => x.id)])))).toEqual([
      { workspaces: [], folders: [], conversations: ['c1'], messages: ['m1'], tombstones: [] },
      // Larger than the budget, it goes alone.
      { workspaces: [], folders: [], conversations: [], messages: ['m2'], tombstones: [] },
      { workspaces: [], folders: [], conversations: [], messages: [], tombstones: ['m0'] },
    ]);
    expect(batches[0]).toMatchObject({ device_id: 'dev1', device_name: 'Korvelith (Linux)', cursor: 7 });
    expect(result).toEqual({ pushed: 4, refused: [{ kind: 'message', id: 'm2', status: 'rejected', reason: 'too big' }] });
    expect(lines).toEqual(['[sync] message m2: rejected (too big)']);
    expect(j.pending()).toEqual([]);
  });
  it('sends a message without a picture whose file is gone, and the other records all the same', async () => {
    const j = new SyncJournal();
    j.enable(true);
    await j.record([{ kind: 'conversation', id: 'c1' }, { kind: 'message', conversation_id: 'c1', id: 'm1' }]);
    const other = 'ef'.repeat(32);
    const images = [hash, other].map((h) => ({ asset_path: `c1-assets/${h}.png`, media_type: 'image/png', name: `${h.slice(0, 2)}.png` }));
    const stored = chat('c1', [msg('m1', 'a', images)]);
    const sent: Array<{ messages: Array<{ images?: Array<{ sha256: string }> }> }> = [];
    const puts: string[] = [];
    const lines: string[] = [];
    const result = await push({
      journal: j,
      deviceId: 'dev1',
      cursor: 0,
      maxPushBytes: null,
      hub: { missing: async (h) => h, putAsset: async (h) => void puts.push(h), push: async (b) => (sent.push(b as never), []) },
      workspaces: async () => [],
      chat: async () => ({ chat: stored, workspaceId: null }),
      readImage: async (_, path) => (path.includes(hash) ? null : { media_type: 'image/png', data_base64: btoa('png!') }),
      connectionOf: () => null,
      log: (l) => lines.push(l),
    });
    expect(result.pushed).toBe(2);
    expect(puts).toEqual([other]);
    expect(sent[0].messages[0].images?.map((i) => i.sha256)).toEqual([other]);
    expect(lines).toEqual([`[sync] image ${hash} could not be read; its message is sent without it`]);
    expect(j.pending()).toEqual([]);
  });
});

describe('a pull', () => {
  it('stops when a page says more follow but does not move the cursor on', async () => {
    const state = { device_id: 'me', hub: 'd', epoch: 'e', cursor: 5, fingerprints: {} };
    const asked: number[] = [];
    const lines: string[] = [];
    const page = (next: number) => ({ changes: [], parents: [], next, has_more: true });
    const pages = [page(7), page(7), page(3)];
    await pull({
      hub: { changes: async (since) => (asked.push(since), pages.shift() ?? page(since)) },
      state,
      epoch: 'e',
      apply: async () => {},
      saveState: async () => {},
      progress: () => {},
      log: (l) => lines.push(l),
    });
    expect([asked, state.cursor, lines.length]).toEqual([[5, 7], 7, 1]);
  });

  it('advances the cursor past a page of its own changes without applying it, and applies the others’ in order', async () => {
    const c = (kind: Change['kind'], seq: number, origin: string): Change => ({ kind, id: `${kind}${seq}`, seq, origin, deleted_at: null });
    const pages = [
      { changes: [c('workspace', 1, 'me'), c('conversation', 2, 'me')], parents: [], next: 2, has_more: true },
      { changes: [c('conversation', 4, 'other'), c('workspace', 3, 'other')], parents: [], next: 4, has_more: false },
    ];
    const asked: number[] = [];
    const saved: number[] = [];
    const applied: string[][] = [];
    let pulled = 0;
    const state = { device_id: 'me', hub: 'd', epoch: 'e', cursor: 0, fingerprints: {} };
    const did = await pull({
      hub: { changes: async (since) => (asked.push(since), pages.shift()!) },
      state,
      epoch: 'e',
      apply: async (_, changes) => void applied.push(changes.map((x) => x.id)),
      saveState: async (s) => void saved.push(s.cursor),
      progress: (n) => (pulled += n),
    });
    expect([did, asked, saved, applied, pulled]).toEqual([true, [0, 2], [2, 4], [['workspace3', 'conversation4']], 4]);
  });

  it('gives the pages of one pull one record of what they did, and the next pull a fresh one', async () => {
    const c = (seq: number): Change => ({ kind: 'conversation', id: `c${seq}`, seq, origin: 'other', deleted_at: null });
    const pages = [
      { changes: [c(1)], parents: [], next: 1, has_more: true },
      { changes: [c(2)], parents: [], next: 2, has_more: false },
      { changes: [c(3)], parents: [], next: 3, has_more: false },
    ];
    const state = { device_id: 'me', hub: 'd', epoch: 'e', cursor: 0, fingerprints: {} };
    const runs: PullRun[] = [];
    const deps = {
      hub: { changes: async () => pages.shift()! },
      state,
      epoch: 'e',
      apply: async (_: Change[], __: Change[], run: PullRun) => {
        runs.push({ ...run });
        run.everyChatRead = true;
      },
      saveState: async () => {},
      progress: () => {},
    };
    await pull(deps);
    await pull(deps);
    expect(runs).toEqual([{ everyChatRead: false }, { everyChatRead: true }, { everyChatRead: false }]);
  });

});
