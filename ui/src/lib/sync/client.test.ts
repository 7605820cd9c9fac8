import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { diskCore, type DiskCore } from '../storage/testing/diskCore';
import { SyncClient, syncStatusLine, type SyncClientDeps } from './client.svelte';
import { SyncJournal } from './journal';
import type { SyncState } from './state';
import { HubError, type HubTransport } from './transport';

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

function client(hub: ReturnType<typeof scriptedHub>, pushes: Array<{ pushed: number; refused: never[] | Array<{ kind: string; id: string; status: string }> }> = []) {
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
  };
  return { c: new SyncClient(deps), calls, state: () => state };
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
});
