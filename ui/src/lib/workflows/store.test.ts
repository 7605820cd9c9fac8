// The workflow file on a real temporary folder and the scheduler with an injected clock,
// an idle switch and a stand-in run.

import { readFile } from 'node:fs/promises';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { diskCore, type DiskCore } from '../storage/testing/diskCore';
import { WorkflowStore, type RunResult, type Workflow, type WorkflowFields } from './store.svelte';

let d: DiskCore;
let now: number;
let idle: boolean;
let runs: Array<{ id: string; signal: AbortSignal; finish: (r?: unknown) => void; fail: (e: unknown) => void }>;
let notes: string[];
let reloads: number;
let store: WorkflowStore;

const fields = (name: string, extra: Partial<WorkflowFields> = {}): WorkflowFields => ({
  workspace_id: 'w',
  name,
  prompt: 'Summarise',
  provider_id: 'c',
  model: 'm',
  schedule: { kind: 'interval', minutes: 60 },
  folder_id: null,
  ...extra,
});
const stored = async () => (await d.json('workflows.json')) as Workflow[];
const byName = async (name: string) => (await stored()).find((w) => w.name === name)!;

beforeEach(() => {
  d = diskCore();
  now = Date.UTC(2026, 5, 10, 12);
  idle = true;
  runs = [];
  notes = [];
  reloads = 0;
  store = new WorkflowStore({
    now: () => now,
    idle: () => idle,
    idlePollMs: 5,
    run: (w, signal) =>
      new Promise<RunResult>((resolve, reject) => {
        runs.push({ id: w.id, signal, finish: () => resolve({ conversationId: 'x', title: w.name }), fail: reject });
        signal.addEventListener('abort', () => reject(Object.assign(new Error('aborted'), { name: 'AbortError' })));
      }),
    notify: (title, body) => void notes.push(`${title}: ${body}`),
    reloadActiveModel: async () => void reloads++,
  });
});
afterEach(() => d.cleanup());

describe('the workflow file', () => {
  it('creates with defaults, keeps stored settings a save leaves unset, never lets a save rewrite a run', async () => {
    const w = await store.create(fields('Digest', { reasoning_effort: 'high' }));
    expect(w).toMatchObject({ enabled: true, enable_thinking: null, resync_before_run: null, reasoning_effort: 'high', created_at: now, last_run_at: null, last_status: null, last_error: null });
    await store.recordRun(w.id, { status: 'error', error: 'boom', at: 5 });
    const { reasoning_effort: _r, created_at: _c, ...edited } = { ...w, name: 'Morning digest', last_status: 'ok' as const, last_run_at: 9 };
    await store.save(edited);
    expect(await byName('Morning digest')).toMatchObject({ reasoning_effort: 'high', created_at: now, last_run_at: 5, last_status: 'error', last_error: 'boom' });
    // Null is a choice ("model default"), not unset.
    await store.save({ ...edited, reasoning_effort: null });
    expect((await byName('Morning digest')).reasoning_effort).toBeNull();
    await store.save({ ...w, id: 'new-one', name: 'Imported', last_status: 'ok', last_run_at: 1 });
    expect(await byName('Imported')).toMatchObject({ last_status: null, last_run_at: null });
    now += 1000;
    await store.create(fields('Later'));
    expect(store.workflows.map((x) => x.name)).toEqual(['Morning digest', 'Imported', 'Later']);
  });

  it('reads a missing or broken file as no workflows', async () => {
    expect(await store.load()).toEqual([]);
    await d.write('workflows.json', '{not json');
    expect(await store.load()).toEqual([]);
  });
});

describe('the scheduler', () => {
  it('queues what is due, waits while a chat streams, runs one at a time and records each outcome', async () => {
    const a = await store.create(fields('A'));
    const b = await store.create(fields('B', { enabled: false }));
    const c = await store.create(fields('C'));
    idle = false;
    const drained = store.tick();
    expect(store.queuedIds).toEqual([a.id, c.id]);
    await new Promise((r) => setTimeout(r, 50));
    expect(runs).toEqual([]);
    idle = true;
    await expect.poll(() => runs.length).toBe(1);
    expect([store.running, store.runningName, store.pendingCount]).toEqual([a.id, 'A', 2]);
    expect(store.runningWorkflow()?.name).toBe('A');
    // A second tick queues nothing twice.
    void store.tick();
    expect(store.queuedIds).toEqual([c.id]);
    runs[0].finish();
    await expect.poll(() => runs.length).toBe(2);
    runs[1].fail(new Error('pinned provider no longer exists'));
    await drained;
    expect([(await byName('A')).last_status, (await byName('C')).last_status, (await byName('C')).last_error]).toEqual(['ok', 'error', 'pinned provider no longer exists']);
    expect((await byName('A')).last_run_at).toBe(now);
    expect((await byName('B')).last_status).toBeNull();
    expect(notes).toEqual(['A: Finished — the latest run is ready.', 'C: Run failed: pinned provider no longer exists']);
    expect([reloads, store.running, store.runningWorkflow()]).toEqual([1, null, null]);
  });

  it('Run now puts an idle workflow first and moves nothing queued; Stop records cancelled without a notice', async () => {
    const a = await store.create(fields('A'));
    const b = await store.create(fields('B'));
    const c = await store.create(fields('C'));
    idle = false;
    void store.runNow(a.id);
    void store.runNow(b.id);
    expect(store.queuedIds).toEqual([b.id, a.id]);
    void store.runNow(a.id);
    expect(store.queuedIds).toEqual([b.id, a.id]);
    store.cancel(a.id);
    expect(store.queuedIds).toEqual([b.id]);
    void store.runNow(c.id);
    idle = true;
    await expect.poll(() => runs.length).toBe(1);
    expect(runs[0].id).toBe(c.id);
    void store.runNow(c.id);
    expect(store.queuedIds).toEqual([b.id]);
    store.cancel();
    await expect.poll(() => runs.length).toBe(2);
    runs[1].finish();
    await store.drain();
    expect((await byName('C')).last_status).toBe('cancelled');
    expect(notes).toEqual(['B: Finished — the latest run is ready.']);
  });

  it('Stop ends this run only: the schedule goes on at its next due time, even for a tick the moment the run ends', async () => {
    const a = await store.create(fields('A', { schedule: { kind: 'interval', minutes: 5 } }));
    void store.runNow(a.id);
    await expect.poll(() => runs.length).toBe(1);
    now += 60_000;
    store.cancel(a.id);
    // The shell's timer may tick as soon as the run is over, before the file is read again.
    await store.waitForRunningToFinish();
    void store.tick();
    expect([store.running, store.queuedIds]).toEqual([null, []]);
    await store.drain();
    expect(await byName('A')).toMatchObject({ last_status: 'cancelled', last_run_at: now });
    now += 4 * 60_000 + 59_999;
    await store.tick();
    expect(runs.length).toBe(1);
    now += 1;
    void store.tick();
    await expect.poll(() => runs.length).toBe(2);
    expect(runs[1].id).toBe(a.id);
    runs[1].finish();
    await store.drain();
  });

  it('a reload of the file read before a run was recorded does not bring back the run before it', async () => {
    const a = await store.create(fields('A'));
    now += 2 * 3_600_000;
    // The next read of the file answers what it held then, but only once let go.
    let letGo!: () => void;
    const gate = new Promise<void>((r) => (letGo = r));
    let held = false;
    d.core.handle('plugin:fs|read_text_file', async ({ path }) => {
      const text = await readFile(String(path), 'utf8');
      if (!held && String(path).endsWith('workflows.json')) {
        held = true;
        await gate;
      }
      return text;
    });
    const loading = store.load();
    await expect.poll(() => held).toBe(true);
    void store.runNow(a.id);
    await expect.poll(() => runs.length).toBe(1);
    runs[0].finish();
    await store.drain();
    expect(await byName('A')).toMatchObject({ last_status: 'ok', last_run_at: now });
    letGo();
    await loading;
    expect(store.workflows.find((w) => w.id === a.id)).toMatchObject({ last_status: 'ok', last_run_at: now });
    now += 60_000;
    await store.tick();
    expect([runs.length, store.queuedIds]).toEqual([1, []]);
    // A reload with nothing recorded meanwhile reads the file as it is.
    await store.load();
    expect(store.workflows.find((w) => w.id === a.id)?.last_run_at).toBe(now - 60_000);
  });

  it('drops a workflow from the queue when it is deleted or disabled; Run now queues no disabled one', async () => {
    const a = await store.create(fields('A'));
    const b = await store.create(fields('B'));
    const c = await store.create(fields('C'));
    idle = false;
    void store.tick();
    await store.remove(a.id);
    await store.setEnabled(b.id, false);
    // Not waiting to run: the pane shows it neither as queued nor with Dequeue.
    expect([store.queuedIds, store.pendingCount]).toEqual([[c.id], 1]);
    void store.runNow(b.id);
    expect(store.queuedIds).toEqual([c.id]);
    idle = true;
    await expect.poll(() => runs.length).toBe(1);
    expect(runs[0].id).toBe(c.id);
    runs[0].finish();
    await store.drain();
    expect((await stored()).map((w) => [w.name, w.last_status])).toEqual([
      ['B', null],
      ['C', 'ok'],
    ]);
  });

  it('a chat turn waits for the running workflow', async () => {
    await store.create(fields('A'));
    void store.tick();
    await expect.poll(() => runs.length).toBe(1);
    const waiting = store.runningWorkflow()!;
    let over = false;
    void waiting.finished.then(() => (over = true));
    await new Promise((r) => setTimeout(r, 20));
    expect(over).toBe(false);
    runs[0].finish();
    await store.waitForRunningToFinish();
    await expect.poll(() => over).toBe(true);
  });
});
