import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Downloads, groupListed, type DownloadEntry, type DownloadTarget, type ProgressEvent } from './downloads.svelte';

/** A target whose jobs are numbered and whose progress the test sends. */
function fakeTarget(listed: Partial<Record<'active' | 'interrupted', unknown[]>> = {}) {
  let next = 1;
  let handler: ((e: ProgressEvent) => void) | null = null;
  const calls: string[] = [];
  const target: DownloadTarget = {
    id: 'local',
    label: 'This computer',
    listActive: async () => (listed.active ?? []) as never,
    listInterrupted: async () => (listed.interrupted ?? []) as never,
    start: async (repo, file) => {
      calls.push(`start ${repo}/${file}`);
      return `job${next++}`;
    },
    pause: async (id) => void calls.push(`pause ${id}`),
    cancel: async (id) => void calls.push(`cancel ${id}`),
    discard: async (repo, file) => void calls.push(`discard ${repo}/${file}`),
    onDisk: async () => [],
    watch: (h) => {
      handler = h;
      return () => (handler = null);
    },
  };
  const send = (e: Partial<ProgressEvent> & { job_id: string }) => handler?.({ downloaded_bytes: 0, ...e });
  return { target, calls, send };
}

const entry = (file: string, extra: Partial<DownloadEntry> = {}): DownloadEntry => ({
  targetId: 'local',
  jobId: file,
  repo: 'o/r',
  file,
  downloaded: 0,
  total: null,
  status: 'downloading',
  ...extra,
});

describe('download groups', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('sums a shard set and its projector into one group with one label', async () => {
    const { target, send } = fakeTarget();
    const d = new Downloads(() => target);
    const first = await d.start('local', 'o/r', 'm-Q4_K_M-00001-of-00003.gguf');
    await d.start('local', 'o/r', 'm-Q4_K_M-00002-of-00003.gguf', { groupId: first });
    await d.start('local', 'o/r', 'm-Q4_K_M-00003-of-00003.gguf', { groupId: first });
    await d.start('local', 'o/r', 'mmproj-F16.gguf', { groupId: first });
    send({ job_id: 'job1', downloaded_bytes: 10, total_bytes: 100 });
    send({ job_id: 'job2', downloaded_bytes: 20, total_bytes: 100 });
    send({ job_id: 'job3', downloaded_bytes: 30, total_bytes: 100 });
    expect(d.groups).toHaveLength(1);
    const g = d.groups[0];
    expect([g.label, g.fileCount, g.downloaded, g.total]).toEqual(['m-Q4_K_M-00001-of-00003.gguf', 4, 60, null]);
    send({ job_id: 'job4', downloaded_bytes: 5, total_bytes: 50 });
    expect(d.groups[0].total).toBe(350);

    for (const job of ['job1', 'job2', 'job3', 'job4']) send({ job_id: job, downloaded_bytes: 100, total_bytes: 100, done: true, dest: `/m/${job}` });
    expect(d.groups[0].finished).toEqual({ ok: true, cancelled: false, error: null });
    expect(d.completed.map((c) => c.seq)).toEqual([0, 1, 2, 3]);
    vi.advanceTimersByTime(3000);
    expect(d.groups).toEqual([]);
  });

  it('groups listed jobs: shards by their set, a projector with its repository’s one group', () => {
    const grouped = groupListed([
      entry('a-00001-of-00002.gguf'),
      entry('a-00002-of-00002.gguf'),
      entry('mmproj-a-f16.gguf'),
      entry('solo.gguf', { repo: 'o/s' }),
      entry('mmproj-s.gguf', { repo: 'o/s' }),
      entry('mmproj-lonely.gguf', { repo: 'o/none' }),
    ]);
    expect(grouped.map((e) => e.groupId)).toEqual([
      'shards:o/r/a-of-00002.gguf',
      'shards:o/r/a-of-00002.gguf',
      'shards:o/r/a-of-00002.gguf',
      undefined,
      'solo.gguf',
      undefined,
    ]);
  });

  it('measures a rate only after a second of samples, and pausing clears it', async () => {
    const { target, send } = fakeTarget();
    const d = new Downloads(() => target);
    await d.start('local', 'o/r', 'm.gguf');
    send({ job_id: 'job1', downloaded_bytes: 0, total_bytes: 10_000 });
    vi.advanceTimersByTime(1000);
    expect(d.groups[0].rate).toBeNull();
    send({ job_id: 'job1', downloaded_bytes: 2000, total_bytes: 10_000 });
    vi.advanceTimersByTime(1000);
    expect(d.groups[0].rate).toBe(2000);
    send({ job_id: 'job1', downloaded_bytes: 6000, total_bytes: 10_000 });
    vi.advanceTimersByTime(1000);
    expect(d.groups[0].rate).toBe(3000);
    send({ job_id: 'job1', downloaded_bytes: 6000, total_bytes: 10_000, paused: true });
    expect(d.groups[0].rate).toBeNull();
    vi.advanceTimersByTime(1000);
    expect(d.rates).toEqual({});
  });

  it('shows interrupted downloads as paused; resume keeps bytes and group, cancel discards', async () => {
    const { target, calls, send } = fakeTarget({
      interrupted: [
        { repo: 'o/r', file: 'm-00001-of-00002.gguf', downloaded_bytes: 40, total_bytes: null },
        { repo: 'o/r', file: 'm-00002-of-00002.gguf', downloaded_bytes: 60, total_bytes: null },
        { repo: 'o/q', file: 'q.gguf', downloaded_bytes: 7, total_bytes: null },
      ],
    });
    const d = new Downloads(() => target);
    await d.ensureInitialized();
    await d.ensureInitialized();
    expect(d.groups.map((g) => [g.groupId, g.paused, g.downloaded])).toEqual([
      ['local\0interrupted:o/r', true, 100],
      ['local\0interrupted:o/q', true, 7],
    ]);
    await d.resumeGroup('local\0interrupted:o/r');
    expect(calls).toEqual(['start o/r/m-00001-of-00002.gguf', 'start o/r/m-00002-of-00002.gguf']);
    expect(d.groups[0]).toMatchObject({ groupId: 'local\0interrupted:o/r', paused: false, downloaded: 100, jobIds: ['job1', 'job2'] });
    send({ job_id: 'job1', downloaded_bytes: 50, total_bytes: 80 });
    expect(d.groups[0].downloaded).toBe(110);

    await d.cancel('local', 'paused:o/q/q.gguf');
    expect(calls.at(-1)).toBe('discard o/q/q.gguf');
    expect(d.groups).toHaveLength(1);
    await expect(d.start('daemon-1', 'o/r', 'x.gguf')).rejects.toThrow("no download target 'daemon-1'");
  });

  it('keeps a failure until the same file downloads again', async () => {
    const { target, send } = fakeTarget();
    const d = new Downloads(() => target);
    await d.start('local', 'o/r', 'm.gguf');
    send({ job_id: 'job1', done: true, error: 'http: 503' });
    expect(d.failures.map((f) => [f.file, f.error])).toEqual([['m.gguf', 'http: 503']]);
    expect(d.groups[0].finished).toEqual({ ok: false, cancelled: false, error: 'http: 503' });
    await d.start('local', 'o/r', 'm.gguf');
    expect(d.failures).toEqual([]);
  });
});
