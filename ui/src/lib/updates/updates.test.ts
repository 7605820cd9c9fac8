import { describe, expect, it } from 'vitest';
import { UpdateStore, REMIND_LATER_MS, updateRowText, type UpdateDeps } from './updates.svelte';
import { buildWhatsNew, compare, formatUpdateDate, parseUpdateDate } from './versions';

describe('compare', () => {
  it.each([
    ['1.0.0-alpha', '1.0.0', -1],
    ['1.0.0-alpha.2', '1.0.0-alpha.10', -1],
    ['1.0.0-alpha.beta', '1.0.0-alpha.1', 1],
    ['1.0.0-alpha', '1.0.0-alpha.1', -1],
    ['0.0.10', '0.0.9', 1],
    ['1.2.3+build.7', '1.2.3', 0],
    ['2.0.0', '10.0.0', -1],
  ])('%s against %s', (a, b, sign) => {
    expect(Math.sign(compare(a, b)!)).toBe(sign);
  });

  it.each([['1.0', '1.0.0'], ['1.0.0', 'v1.0.0'], ['', '1.0.0']])('%s against %s is null', (a, b) => {
    expect(compare(a, b)).toBeNull();
  });
});

describe('buildWhatsNew', () => {
  const rel = (version: string, notes: string, date?: unknown) => ({ version, notes, date });

  it('keeps what is newer than the running version up to the offered one, newest first', () => {
    const manifest = { releases: [rel('0.0.8', 'eight', '2026-05-02'), rel('0.0.9', 'nine', '2026-06-01'), rel('0.0.7', 'seven'), rel('0.1.0', 'later')] };
    expect(buildWhatsNew(manifest, 'body', '0.0.9', '0.0.7', null)).toEqual([
      { version: '0.0.9', date: '2026-06-01', notes: 'nine' },
      { version: '0.0.8', date: '2026-05-02', notes: 'eight' },
    ]);
  });

  it('takes the first entry of a version listed twice and trims the notes', () => {
    const manifest = { releases: [rel('0.0.8', '  first  ', 'May'), rel('0.0.8', 'second')] };
    expect(buildWhatsNew(manifest, null, '0.0.9', '0.0.7', null)).toEqual([{ version: '0.0.8', date: null, notes: 'first' }]);
  });

  it.each([
    ['no releases, the notes', {}, ' Fixes \n', '2026-06-01T10:00:00Z', [{ version: '0.0.9', date: '2026-06-01', notes: 'Fixes' }]],
    ['blank notes in every entry', { releases: [rel('0.0.9', '  '), 'junk', { version: 9, notes: 'x' }] }, 'n', null, [{ version: '0.0.9', date: null, notes: 'n' }]],
    ['nothing at all', { releases: 'none' }, '   ', null, []],
  ])('%s', (_what, manifest, notes, date, want) => {
    expect(buildWhatsNew(manifest, notes, '0.0.9', '0.0.7', date)).toEqual(want);
  });

  it('keeps only the offered version when the running one does not parse', () => {
    const manifest = { releases: [rel('0.0.8', 'eight'), rel('0.0.9', 'nine')] };
    expect(buildWhatsNew(manifest, null, '0.0.9', 'dev', null).map((e) => e.version)).toEqual(['0.0.9']);
  });
});

describe('update dates', () => {
  it('reads a day as that day in local time and other texts as date-times', () => {
    const day = parseUpdateDate('2026-06-01')!;
    expect([day.getFullYear(), day.getMonth(), day.getDate(), day.getHours()]).toEqual([2026, 5, 1, 0]);
    expect(parseUpdateDate('2026-06-01T12:00:00Z')!.toISOString()).toBe('2026-06-01T12:00:00.000Z');
    expect(parseUpdateDate('soon')).toBeNull();
    expect(formatUpdateDate('2026-06-01', 'en-GB')).toBe('1 Jun 2026');
    expect(formatUpdateDate('soon')).toBeNull();
  });
});

// A core that offers `offer` (or nothing) and records what the store asks of it.
function harness(offer: { version: string } | null, prefs: Record<string, unknown> = {}) {
  const calls: Array<{ cmd: string; args?: Record<string, unknown> }> = [];
  const saved: Record<string, unknown> = {};
  let now = 1_000_000;
  let events: Array<Record<string, unknown>> = [];
  let installError: string | null = null;
  let held: Promise<void> | null = null;
  let rid = 0;
  const deps: UpdateDeps = {
    async invoke(cmd, args) {
      calls.push({ cmd, args });
      if (cmd === 'plugin:app|version') return '0.0.7';
      if (cmd === 'plugin:updater|check')
        return offer && { rid: ++rid, currentVersion: '0.0.7', date: '2026-06-01', body: 'notes', rawJson: {}, ...offer };
      if (cmd === 'plugin:updater|download_and_install') {
        const channel = args!.onEvent as { send(m: unknown): void };
        for (const e of events) channel.send(e);
        if (held) await held;
        if (installError) throw installError;
      }
      return null;
    },
    channel: (onmessage) => ({ send: onmessage }),
    readPrefs: async () => prefs,
    saveRemindAfter: async (ms) => (saved.update_remind_after = ms),
    saveSkipVersion: async (v) => (saved.update_skip_version = v),
    now: () => now,
  };
  return {
    store: new UpdateStore(deps),
    calls,
    saved,
    checks: () => calls.filter((c) => c.cmd === 'plugin:updater|check').length,
    closed: () => calls.filter((c) => c.cmd === 'plugin:resources|close').map((c) => c.args!.rid),
    advance: (ms: number) => (now += ms),
    setEvents: (e: Array<Record<string, unknown>>) => (events = e),
    failInstall: (text: string) => (installError = text),
    /** The next install waits until the returned function is called. */
    holdInstall: () => {
      let release = () => {};
      held = new Promise((r) => (release = r));
      return release;
    },
  };
}

describe('UpdateStore', () => {
  it('offers an update once per page, with its notes', async () => {
    const h = harness({ version: '0.0.9' });
    await h.store.init();
    await h.store.init();
    expect(h.checks()).toBe(1);
    expect(h.store.phase).toBe('available');
    expect(h.store.available).toBe(true);
    expect(h.store.whatsNew).toEqual([{ version: '0.0.9', date: '2026-06-01', notes: 'notes' }]);
    expect(updateRowText(h.store)).toBe('Update available: 0.0.9. See the badge in the top bar to install.');
  });

  it('after remind-later checks nothing at launch for 24 hours, while the Settings button still checks', async () => {
    const h = harness({ version: '0.0.9' });
    await h.store.init();
    h.store.remindLater();
    expect(h.saved.update_remind_after).toBe(1_000_000 + REMIND_LATER_MS);
    expect(h.closed()).toEqual([1]);
    expect(h.store.phase).toBe('idle');

    const relaunch = harness({ version: '0.0.9' }, { update_remind_after: 1_000_000 + REMIND_LATER_MS });
    relaunch.advance(REMIND_LATER_MS - 1);
    await relaunch.store.init();
    expect(relaunch.checks()).toBe(0);
    await relaunch.store.checkForUpdates();
    expect(relaunch.store.phase).toBe('available');
    relaunch.advance(1);
    await relaunch.store.checkForUpdates({ auto: true });
    expect(relaunch.checks()).toBe(2);
  });

  it('after skipping a version offers it no more at launch, but a manual check does', async () => {
    const h = harness({ version: '0.0.9' });
    await h.store.init();
    h.store.skipVersion();
    expect(h.saved.update_skip_version).toBe('0.0.9');

    const relaunch = harness({ version: '0.0.9' }, { update_skip_version: '0.0.9' });
    await relaunch.store.init();
    expect(relaunch.store.phase).toBe('idle');
    expect(relaunch.closed()).toEqual([1]);
    await relaunch.store.checkForUpdates();
    expect(relaunch.store.version).toBe('0.0.9');
    expect(relaunch.store.phase).toBe('available');

    const newer = harness({ version: '0.1.0' }, { update_skip_version: '0.0.9' });
    await newer.store.init();
    expect(newer.store.phase).toBe('available');
  });

  it.each([
    ['with a length', [{ event: 'Started', data: { contentLength: 200 } }, { event: 'Progress', data: { chunkLength: 50 } }], 0.25],
    ['without a length', [{ event: 'Started', data: {} }, { event: 'Progress', data: { chunkLength: 50 } }], 0],
    ['without a length, finished', [{ event: 'Started', data: { contentLength: null } }, { event: 'Progress', data: { chunkLength: 50 } }, { event: 'Finished' }], 1],
  ])('folds the download events %s', async (_what, events, progress) => {
    const h = harness({ version: '0.0.9' });
    await h.store.init();
    h.setEvents(events);
    await h.store.install();
    expect(h.store.progress).toBe(progress);
    expect(h.store.phase).toBe('ready');
    expect(h.calls.at(-1)!.cmd).toBe('plugin:process|restart');
  });

  it('starts no check while an install is under way, so the offer being installed stays open', async () => {
    const h = harness({ version: '0.0.9' });
    await h.store.init();
    const release = h.holdInstall();
    const installing = h.store.install();
    expect(h.store.installing).toBe(true);
    for (const auto of [false, true]) await h.store.checkForUpdates({ auto });
    expect(h.checks()).toBe(1);
    expect(h.closed()).toEqual([]);
    expect(h.store.phase).toBe('downloading');
    release();
    await installing;
    expect(h.store.phase).toBe('ready');
    await h.store.checkForUpdates();
    expect(h.checks()).toBe(1);
    expect(h.closed()).toEqual([]);
  });

  it('reports an install failure, hides the badge and keeps the update for a retry', async () => {
    const h = harness({ version: '0.0.9' });
    await h.store.init();
    h.failInstall('The update is not signed with this build\'s update key.');
    await h.store.install();
    expect(h.store.phase).toBe('error');
    expect(h.store.available).toBe(false);
    expect(updateRowText(h.store)).toBe("The update is not signed with this build's update key.");
    expect(h.calls.some((c) => c.cmd === 'plugin:process|restart')).toBe(false);
    expect(h.closed()).toEqual([]);
  });

  it('says a check failed, and that it is up to date', async () => {
    const none = harness(null);
    await none.store.init();
    expect(updateRowText(none.store)).toBe("You're on the latest version.");
    const store = new UpdateStore({
      invoke: async (cmd) => {
        if (cmd === 'plugin:app|version') return '0.0.7';
        throw 'Updates are not configured for this build.';
      },
      channel: () => ({}),
      readPrefs: async () => ({}),
      saveRemindAfter: async () => {},
      saveSkipVersion: async () => {},
      now: () => 0,
    });
    await store.init();
    expect(store.phase).toBe('error');
    expect(updateRowText(store)).toBe('Updates are not configured for this build.');
    expect(updateRowText({ phase: 'error', version: null, error: null })).toBe('Update check failed.');
  });
});
