// Saved prompts that run on a schedule into new chats of a workspace, while the app is open:
// the `workflows.json` records, a queue that a 60-second tick of the shell fills with the
// workflows that are due, and one drainer that runs them one at a time, each only once the
// app is otherwise idle.

import { newId, nowMs } from '../storage/names';
import { readJson, updateJson } from '../storage/files';
import { dueAt, type WorkflowSchedule } from './schedule';

export type { WorkflowSchedule };

export const WORKFLOWS_FILE = 'workflows.json';
export const TICK_MS = 60_000;

export interface Workflow {
  id: string;
  workspace_id: string;
  name: string;
  prompt: string;
  provider_id: string;
  model: string;
  schedule: WorkflowSchedule;
  folder_id: string | null;
  enabled: boolean;
  enable_thinking: boolean | null;
  reasoning_effort: string | null;
  resync_before_run: boolean | null;
  created_at: number;
  last_run_at: number | null;
  last_status: 'ok' | 'cancelled' | 'error' | null;
  last_error: string | null;
}

/** What a new workflow is made of; the run fields and the id come from the store. */
export type WorkflowFields = Omit<
  Workflow,
  'id' | 'created_at' | 'last_run_at' | 'last_status' | 'last_error' | 'enabled' | 'enable_thinking' | 'reasoning_effort' | 'resync_before_run'
> &
  Partial<Pick<Workflow, 'enabled' | 'enable_thinking' | 'reasoning_effort' | 'resync_before_run'>>;

export interface RunResult {
  conversationId: string;
  title: string;
}

export interface WorkflowDeps {
  now?(): number;
  /** No chat uses the model (a turn, its summaries, its naming) and no model loads. */
  idle(): boolean;
  /** The unattended run; rejects with the message to record. */
  run(w: Workflow, signal: AbortSignal): Promise<RunResult>;
  /** Tells the owner how a run ended. */
  notify?(title: string, body: string): Promise<void> | void;
  /** Loads the owner's chat model again after runs that may have replaced it. */
  reloadActiveModel?(): Promise<void>;
  /** How often a drain waiting for the app to be idle looks again. */
  idlePollMs?: number;
}

const KEPT_WHEN_UNSET = ['enable_thinking', 'reasoning_effort', 'resync_before_run', 'created_at'] as const;
const RUN_FIELDS = ['last_run_at', 'last_status', 'last_error'] as const;

const byCreation = (list: Workflow[]) => [...list].sort((a, b) => (a.created_at ?? 0) - (b.created_at ?? 0));
const records = (v: unknown): Workflow[] => (Array.isArray(v) ? (v.filter((w) => w && typeof w === 'object' && typeof w.id === 'string') as Workflow[]) : []);
const message = (e: unknown) => (e instanceof Error ? e.message : typeof e === 'string' ? e : String(e));
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export class WorkflowStore {
  workflows = $state<Workflow[]>([]);
  queue = $state<string[]>([]);
  running = $state<string | null>(null);

  readonly #deps: WorkflowDeps;
  #abort: AbortController | null = null;
  #runDone: Promise<void> | null = null;
  #draining: Promise<void> | null = null;
  /** The owner's model being loaded again after the last drain. */
  #reloading: Promise<void> = Promise.resolve();
  /** Counts the runs recorded, so that a read of the file begun before one cannot undo it. */
  #runsRecorded = 0;

  constructor(deps: WorkflowDeps) {
    this.#deps = deps;
  }

  #now(): number {
    return this.#deps.now?.() ?? nowMs();
  }

  // --- the file ----------------------------------------------------------------------

  async load(): Promise<Workflow[]> {
    const recorded = this.#runsRecorded;
    let read = byCreation(records(await readJson<unknown>(WORKFLOWS_FILE, [])));
    // A run recorded while the file was being read may be missing from what was read: the
    // outcome held here is the newer one, or the workflow would be found due again.
    if (recorded !== this.#runsRecorded) {
      const held = new Map(this.workflows.map((w) => [w.id, w]));
      read = read.map((w) => {
        const h = held.get(w.id);
        if (!h || (h.last_run_at ?? -Infinity) <= (w.last_run_at ?? -Infinity)) return w;
        return { ...w, last_run_at: h.last_run_at, last_status: h.last_status, last_error: h.last_error };
      });
    }
    this.workflows = read;
    // A workflow disabled or deleted (here or by sync) is not waiting to run any more.
    const enabled = new Set(this.workflows.filter((w) => w.enabled).map((w) => w.id));
    if (this.queue.some((id) => !enabled.has(id))) this.queue = this.queue.filter((id) => enabled.has(id));
    return this.workflows;
  }

  async create(fields: WorkflowFields): Promise<Workflow> {
    const record: Workflow = {
      ...fields,
      id: newId(),
      enabled: fields.enabled ?? true,
      enable_thinking: fields.enable_thinking ?? null,
      reasoning_effort: fields.reasoning_effort ?? null,
      resync_before_run: fields.resync_before_run ?? null,
      created_at: this.#now(),
      last_run_at: null,
      last_status: null,
      last_error: null,
    };
    await updateJson<unknown>(WORKFLOWS_FILE, [], (list) => [...records(list), record]);
    await this.load();
    return record;
  }

  /**
   * Upserts by id. The stored optional settings stay where the record leaves them unset,
   * and the run fields are always the stored ones: an editor never rewrites a run's outcome.
   */
  async save(record: Partial<Workflow> & { id: string }): Promise<void> {
    await updateJson<unknown>(WORKFLOWS_FILE, [], (list) => {
      const all = records(list);
      const at = all.findIndex((w) => w.id === record.id);
      if (at < 0) return [...all, { ...record, last_run_at: null, last_status: null, last_error: null } as Workflow];
      const stored = all[at];
      const next: Record<string, unknown> = { ...stored, ...record };
      for (const k of KEPT_WHEN_UNSET) if (record[k] === undefined) next[k] = stored[k] ?? null;
      for (const k of RUN_FIELDS) next[k] = stored[k] ?? null;
      all[at] = next as unknown as Workflow;
      return all;
    });
    await this.load();
  }

  async setEnabled(id: string, on: boolean): Promise<void> {
    await this.save({ id, enabled: on });
  }

  async remove(id: string): Promise<void> {
    this.queue = this.queue.filter((q) => q !== id);
    await updateJson<unknown>(WORKFLOWS_FILE, [], (list) => records(list).filter((w) => w.id !== id));
    await this.load();
  }

  async recordRun(id: string, outcome: { status: Workflow['last_status']; error?: string | null; at?: number }): Promise<void> {
    const at = outcome.at ?? this.#now();
    const ran = (w: Workflow): Workflow => (w.id === id ? { ...w, last_run_at: at, last_status: outcome.status, last_error: outcome.error ?? null } : w);
    await updateJson<unknown>(WORKFLOWS_FILE, [], (list) => records(list).map(ran));
    // The schedule counts from this run at once: a tick before the file is read again must
    // not find the workflow due on its last run before this one.
    this.workflows = this.workflows.map(ran);
    this.#runsRecorded++;
  }

  // --- the scheduler -----------------------------------------------------------------

  get runningName(): string | null {
    return this.workflows.find((w) => w.id === this.running)?.name ?? null;
  }

  get queuedIds(): string[] {
    return this.queue;
  }

  get pendingCount(): number {
    return this.queue.length + (this.running ? 1 : 0);
  }

  /** The run in progress, for a chat turn that must wait for it. */
  runningWorkflow(): { name: string | null; finished: Promise<void> } | null {
    return this.running ? { name: this.runningName, finished: this.waitForRunningToFinish() } : null;
  }

  waitForRunningToFinish(): Promise<void> {
    return this.#runDone ?? Promise.resolve();
  }

  /** Queues what is due and drains the queue. */
  tick(): Promise<void> {
    const now = this.#now();
    for (const w of this.workflows)
      if (w.enabled && dueAt(w) <= now && this.running !== w.id && !this.queue.includes(w.id)) this.queue.push(w.id);
    return this.drain();
  }

  /** Puts the workflow first in the queue, unless it is running, queued already or disabled. */
  runNow(id: string): Promise<void> {
    const enabled = this.workflows.some((w) => w.id === id && w.enabled);
    if (enabled && this.running !== id && !this.queue.includes(id)) this.queue.unshift(id);
    return this.drain();
  }

  /** Stops the running workflow (this one, or whichever runs); a queued one leaves the queue. */
  cancel(id?: string): void {
    if (!id || id === this.running) this.#abort?.abort();
    else this.queue = this.queue.filter((q) => q !== id);
  }

  drain(): Promise<void> {
    return (this.#draining ??= this.#drain().finally(() => (this.#draining = null)));
  }

  async #drain(): Promise<void> {
    let ran = false;
    try {
      while (this.queue.length) {
        while (!this.#deps.idle()) await sleep(this.#deps.idlePollMs ?? 500);
        const id = this.queue.shift();
        const w = this.workflows.find((x) => x.id === id);
        if (!w || !w.enabled) continue;
        await this.#runOne(w);
        ran = true;
      }
    } finally {
      if (ran && this.#deps.reloadActiveModel)
        this.#reloading = this.#deps.reloadActiveModel().catch((e) => console.warn(`[workflow] reloading the chat model failed: ${message(e)}`));
    }
  }

  async #runOne(w: Workflow): Promise<void> {
    const abort = new AbortController();
    let finished!: () => void;
    this.#runDone = new Promise<void>((r) => (finished = r));
    this.#abort = abort;
    this.running = w.id;
    try {
      await this.#reloading;
      let status: Workflow['last_status'] = 'ok';
      let error: string | null = null;
      try {
        await this.#deps.run(w, abort.signal);
      } catch (e) {
        if (abort.signal.aborted) status = 'cancelled';
        else [status, error] = ['error', message(e)];
      }
      await this.recordRun(w.id, { status, error }).catch((e) => console.warn(`[workflow] could not record the run of "${w.name}": ${message(e)}`));
      if (status !== 'cancelled')
        await Promise.resolve(this.#deps.notify?.(w.name, status === 'ok' ? 'Finished — the latest run is ready.' : `Run failed: ${error}`)).catch(() => {});
    } finally {
      this.running = null;
      this.#abort = null;
      finished();
      await this.load().catch(() => {});
    }
  }
}
