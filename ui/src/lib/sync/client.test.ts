import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { withNodeHttp } from '../../../tests/support/node-http-core';
import { diskCore, type DiskCore } from '../storage/testing/diskCore';
import { MAX_EPOCH_RERUNS, SyncClient, syncStatusLine, type SyncClientDeps } from './client.svelte';
import { JOURNAL_FILE, SyncJournal } from './journal';
import { STATE_FILE, loadState, type SyncState } from './state';
import { HubError, hubTransport, type HubTransport } from './transport';

// A scripted hub: its epoch, its pages, and what its next answers do.
function scriptedHub() {
  const hub = {
    epoch: 'e1',
    stateFails: null as string | null,
    gone: 0,
    pages: [] as Array<{ changes: never[]; parents: never[]; next: number; has_more: boolean }>,
    transport: {
      state: async () => {
        if (hub.stateFails) throw new Error(hub.stateFails);
        return { epoch: hub.epoch, maxPushBytes: 1000 };
      },
      changes: async (since: number) => {
        if (hub.gone > 0) {
          hub.gone--;
          throw new HubError('sync store epoch changed', 410);
        }
        return hub.pages.shift() ?? { changes: [], parents: [], next: since, has_more: false };
      },
      events: () => new Promise<void>(() => {}),
    } as unknown as HubTransport,
  };
  return hub;
}

let disk: DiskCore;
beforeEach(() => (disk = diskCore()));
afterEach(() => disk.cleanup());

function client(
  hub: ReturnType<typeof scriptedHub>,
  pushes: Array<{ pushed: number; refused: never[] | Array<{ kind: string; id: string; status: string }> }> = [],
  over: Partial<SyncClientDeps> = {},
) {
  let state: SyncState = { device_id: 'me', hub: null, epoch: null, cursor: 0, fingerprints: {} };
  const calls: string[] = [];
  const deps: SyncClientDeps = {
    journal: new SyncJournal(),
    transport: () => hub.transport,
    loadState: async () => structuredClone(state),
    saveState: async (s) => void (state = structuredClone(s)),
    journalEverything: async () => void calls.push('everything'),
    reconcile: async () => void calls.push('reconcile'),
    fingerprints: async () => ({ c1: 'f' }),
    apply: async () => void calls.push('apply'),
    push: async () => pushes.shift() ?? { pushed: 0, refused: [] },
    onFocus: () => () => {},
    ...over,
  };
  return { c: new SyncClient(deps), calls, state: () => state, journal: deps.journal };
}

const HUB = { id: 'this-mac', name: 'This computer', baseUrl: 'http://127.0.0.1:1/v1', apiKey: null, daemonId: 'd1' };

describe('the sync client', () => {
  it('prepares a full resync for a new epoch, reconciles once per hub otherwise, and rejournals after a 410', async () => {
    const hub = scriptedHub();
    const { c, calls, state } = client(hub, [{ pushed: 1, refused: [] }]);
    await c.configure(HUB);
    await c.runNow();
    expect(c.phase).toBe('idle');
    expect(state()).toMatchObject({ hub: 'd1', epoch: 'e1', fingerprints: { c1: 'f' } });
    expect(calls).toEqual(['everything']);

    await c.runNow();
    expect(calls).toEqual(['everything']);
    await c.configure(HUB);
    await c.runNow();
    expect(calls).toEqual(['everything', 'reconcile']);

    hub.gone = 1;
    await c.runNow();
    expect(calls).toEqual(['everything', 'reconcile', 'everything']);
    expect(c.phase).toBe('idle');
    await c.configure(null);
  });

  it('goes offline when the hub cannot be reached and backs off from 2 s', async () => {
    vi.useFakeTimers();
    try {
      const hub = scriptedHub();
      const { c } = client(hub);
      await c.configure(HUB);
      hub.stateFails = 'Failed to connect to 127.0.0.1 port 1';
      await c.runNow();
      expect([c.phase, c.lastError]).toEqual(['offline', 'Failed to connect to 127.0.0.1 port 1']);
      hub.stateFails = null;
      await vi.advanceTimersByTimeAsync(1999);
      expect(c.phase).toBe('offline');
      await vi.advanceTimersByTimeAsync(1);
      await vi.waitFor(() => expect(c.phase).toBe('idle'));
      await c.configure(null);
      expect(c.phase).toBe('off');
    } finally {
      vi.useRealTimers();
    }
  });

  it('tells of refused items until a later push goes through without refusals', async () => {
    const hub = scriptedHub();
    const refused = [{ kind: 'message', id: 'm1', status: 'conflict' }];
    const { c } = client(hub, [{ pushed: 2, refused }, { pushed: 0, refused: [] }, { pushed: 1, refused: [] }]);
    await c.configure(HUB);
    const line = () => syncStatusLine(c, { chosen: 'this-mac', available: true, hubsAvailable: true }, () => '10:00');
    await c.runNow();
    expect(line()).toBe('In sync with This computer (10:00). 1 change(s) were refused by the hub.');
    await c.runNow();
    expect(line()).toMatch(/refused/);
    await c.runNow();
    expect(line()).toBe('In sync with This computer (10:00).');
    await c.configure(null);
  });

  it.each([
    [{ chosen: null, available: false, hubsAvailable: true }, {}, 'Off. Choose a Korvelith daemon to keep chats in step with your other devices.'],
    [{ chosen: null, available: false, hubsAvailable: false }, {}, 'Connect a Korvelith daemon with sync enabled to keep chats in step with your other devices.'],
    [{ chosen: 'this-mac', available: false, hubsAvailable: false }, {}, "This computer is the hub, but it isn't serving: turn on Serve to my devices above, or choose a daemon."],
    [{ chosen: 'c1', available: false, hubsAvailable: true }, {}, 'Waiting for the hub to answer…'],
    [{ chosen: 'c1', available: true, hubsAvailable: true }, { phase: 'initial', progress: 12 }, 'First sync with Desk… 12 changes'],
    [{ chosen: 'c1', available: true, hubsAvailable: true }, { phase: 'offline' }, "Desk is unreachable; changes are kept and sent when it's back."],
    [{ chosen: 'c1', available: true, hubsAvailable: true }, { phase: 'error' }, 'Sync failed.'],
    [{ chosen: 'c1', available: true, hubsAvailable: true }, { phase: 'idle' }, 'Syncing with Desk.'],
  ])('status line %j %j', (choice, over, want) => {
    const c = { phase: 'idle' as const, lastError: null, lastSyncedAt: null, hubName: 'Desk', progress: 0, refused: [], ...over };
    expect(syncStatusLine(c as never, choice)).toBe(want);
  });

  describe('a hub that stops answering', () => {
    let server: Server;
    let base: string;
    beforeEach(async () => {
      withNodeHttp(disk.core);
      // Takes every request and never answers it.
      server = createServer(() => {});
      await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
      base = `http://127.0.0.1:${(server.address() as AddressInfo).port}/v1`;
    });
    afterEach(() => {
      server.closeAllConnections();
      return new Promise<void>((r) => server.close(() => r()));
    });
    const silent = (timeoutMs: number) => client(scriptedHub(), [], { transport: (h, signal) => hubTransport(h.baseUrl, null, { signal, timeoutMs }) });

    it('fails a cycle as timed out, so the client backs off instead of waiting for ever', async () => {
      const { c } = silent(200);
      await c.configure({ ...HUB, baseUrl: base });
      await c.runNow();
      expect(c.phase).toBe('offline');
      expect(c.lastError).toMatch(/timed out/);
      await c.configure(null);
    });

    it('ends the running cycle when sync stops', async () => {
      const { c } = silent(600_000);
      await c.configure({ ...HUB, baseUrl: base });
      const running = c.runNow();
      await vi.waitFor(() => expect(c.phase).toBe('initial'));
      await c.configure(null);
      let ended = false;
      void running.then(() => (ended = true));
      await vi.waitFor(() => expect(ended).toBe(true), { timeout: 5000 });
      expect(c.phase).toBe('off');
    });
  });

  it('keeps the journal recording while the chosen hub is away, and stops it only when no hub is chosen', async () => {
    const { c, journal } = client(scriptedHub());
    await c.follow('c1', null);
    expect(journal.enabled).toBe(true);
    await journal.record([{ kind: 'tombstone', entity: 'conversation', id: 'x', deleted_at: 1 }]);
    expect(journal.pending()).toHaveLength(1);
    expect(await disk.json(JOURNAL_FILE)).toHaveLength(1);
    await c.follow('c1', HUB);
    expect([c.phase, journal.enabled]).toEqual(['initial', true]);
    await c.follow(null, null);
    expect([c.phase, journal.enabled]).toEqual(['off', false]);
  });

  it('drops what a cycle of the previous hub still brings after a switch', async () => {
    const old = scriptedHub();
    let release: (page: unknown) => void = () => {};
    (old.transport as { changes: unknown }).changes = () => new Promise((r) => (release = r));
    const next = scriptedHub();
    const { c, calls, state } = client(old, [], { transport: (h) => (h.id === 'c2' ? next.transport : old.transport) });
    await c.configure(HUB);
    const running = c.runNow();
    await vi.waitFor(() => expect(calls).toEqual(['everything']));
    await c.configure({ ...HUB, id: 'c2', name: 'Desk', daemonId: 'd2' });
    expect(state().hub).toBe('d2');
    const change = { kind: 'conversation', id: 'c9', seq: 9, origin: 'other', deleted_at: null, data: {} };
    release({ changes: [change], parents: [], next: 9, has_more: false });
    await running;
    // The new hub's own first cycle ran; nothing of the old page was applied or saved.
    expect(calls).not.toContain('apply');
    expect(state()).toMatchObject({ hub: 'd2', epoch: 'e1', cursor: 0 });
    await c.configure(null);
  });

  it('reruns at once for a few epoch changes in a row, then waits out the back-off', async () => {
    const hub = scriptedHub();
    hub.gone = 1000;
    const { c } = client(hub);
    await c.configure(HUB);
    await c.runNow();
    expect(1000 - hub.gone).toBe(MAX_EPOCH_RERUNS + 1);
    expect([c.phase, c.lastError]).toEqual(['error', 'sync store epoch changed']);
    await c.configure(null);
  });

  it('starts the event stream’s waits afresh once a stream delivered an event', async () => {
    vi.useFakeTimers();
    try {
      const hub = scriptedHub();
      const opened: number[] = [];
      // Fails at once three times (waits of 1, 2 and 4 s), then says `ready` and fails.
      let n = 0;
      (hub.transport as { events: unknown }).events = async (_: AbortSignal, onEvent: (name: string) => void) => {
        opened.push(Date.now());
        if (++n === 4) onEvent('ready');
        throw new Error('stream reset');
      };
      const { c } = client(hub);
      const start = Date.now();
      await c.configure(HUB);
      await vi.advanceTimersByTimeAsync(8000);
      expect(opened.map((t) => t - start)).toEqual([0, 1000, 3000, 7000, 8000]);
      await c.configure(null);
    } finally {
      vi.useRealTimers();
    }
  });

  it('keeps the pending changes when the state file was unreadable and is set aside', async () => {
    await disk.write(JOURNAL_FILE, JSON.stringify([{ kind: 'tombstone', entity: 'conversation', id: 'x', deleted_at: 1 }]));
    await disk.write(STATE_FILE, '{"device_id": "dev-x", "hub": "d1"');
    const { c, journal } = client(scriptedHub(), [], { loadState, saveState: undefined });
    await c.configure(HUB);
    expect(journal.pending().map((p) => p.entry.id)).toEqual(['x']);
    expect(await disk.json(STATE_FILE)).toMatchObject({ hub: 'd1', epoch: null });
    await c.configure(null);
  });
});
