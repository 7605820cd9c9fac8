import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../native';
import { fakeTransport, type FakeTransport } from '../native/fake';
import { listedProcesses, MemoryPoller, type MemoryBreakdown } from './memoryPoller.svelte';

const reading = (total: number): MemoryBreakdown => ({
  processes: [
    { pid: 1, label: 'Main process', name: 'korvelith', rss_bytes: total - 10 },
    { pid: 2, label: 'Child: sh', name: 'sh', rss_bytes: 10 },
  ],
  total_rss_bytes: total,
  total_system_bytes: 1000,
  available_system_bytes: 500,
});

describe('memory poller', () => {
  let core: FakeTransport;
  // Each call waits until the test answers it.
  let pending: Array<{ resolve: (v: unknown) => void; reject: (e: unknown) => void }>;
  const calls = () => core.calls.filter((c) => c.cmd === 'get_memory_breakdown').length;
  const flush = () => vi.advanceTimersByTimeAsync(0);
  const answer = async (value: MemoryBreakdown | { error: string }) => {
    const call = pending.shift()!;
    if ('error' in value) call.reject(value.error);
    else call.resolve(value);
    await flush();
  };

  beforeEach(() => {
    vi.useFakeTimers();
    pending = [];
    core = fakeTransport({
      get_memory_breakdown: () => new Promise((resolve, reject) => pending.push({ resolve, reject })),
    });
    setTransport(core);
  });
  afterEach(() => vi.useRealTimers());

  it('polls at once and every 2 s while held, one call at a time, keeping the last good reading', async () => {
    const p = new MemoryPoller();
    const release = p.hold();
    await flush();
    expect(calls()).toBe(1);
    expect(p.reading).toBeNull();
    // A slow answer: the ticks meanwhile are skipped.
    await vi.advanceTimersByTimeAsync(4000);
    expect(calls()).toBe(1);
    await answer(reading(100));
    expect(p.reading?.total_rss_bytes).toBe(100);
    await vi.advanceTimersByTimeAsync(2000);
    expect(calls()).toBe(2);
    await answer({ error: 'read system memory: gone' });
    expect(p.reading?.total_rss_bytes).toBe(100);
    // A second holder shares the same polling; only the last release stops it.
    const other = p.hold();
    release();
    release();
    await vi.advanceTimersByTimeAsync(2000);
    expect(calls()).toBe(3);
    await answer(reading(200));
    expect(p.reading?.total_rss_bytes).toBe(200);
    other();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(calls()).toBe(3);
    expect(listedProcesses(p.reading!).map((r) => r.label)).toEqual(['Child: sh']);
  });
});
