// Every model download the page knows of, on every target it can download onto, kept as
// entries (one per file) and shown as groups (a shard set, a model and its projector).
// Targets speak one small interface; this computer's target is the core's download jobs.

import { invoke, listen } from '../native';

export const LOCAL_TARGET = 'local';
export const LOCAL_LABEL = 'This computer';
/** Finished groups stay this long so their outcome can be read. */
export const FINISHED_LINGER_MS = 3000;
export const RATE_WINDOW_MS = 4000;
export const RATE_SAMPLE_MS = 1000;

export interface ListedJob {
  job_id: string;
  repo: string;
  file: string;
  downloaded_bytes: number;
  total_bytes: number | null;
}

export interface InterruptedJob {
  repo: string;
  file: string;
  downloaded_bytes: number;
  total_bytes: number | null;
}

export interface ProgressEvent {
  job_id: string;
  downloaded_bytes: number;
  total_bytes?: number | null;
  done?: boolean;
  paused?: boolean;
  cancelled?: boolean;
  error?: string | null;
  dest?: string | null;
}

export interface DownloadTarget {
  id: string;
  label: string;
  listActive(): Promise<ListedJob[]>;
  listInterrupted(): Promise<InterruptedJob[]>;
  start(repo: string, file: string): Promise<string>;
  pause(jobId: string): Promise<unknown>;
  cancel(jobId: string): Promise<unknown>;
  discard(repo: string, file: string): Promise<unknown>;
  /** Lower-cased names of the models on disk, relative to the target's models folder. */
  onDisk(): Promise<string[]>;
  watch(handler: (e: ProgressEvent) => void): () => void;
  installEngine?(engine: string): Promise<string>;
}

export interface Outcome {
  ok: boolean;
  cancelled: boolean;
  error: string | null;
  dest: string | null;
}

export interface DownloadEntry {
  targetId: string;
  jobId: string;
  repo: string;
  file: string;
  downloaded: number;
  total: number | null;
  status: 'downloading' | 'paused';
  groupId?: string;
  finished?: Outcome;
}

export interface CompletedRecord {
  seq: number;
  targetId: string;
  jobId: string;
  dest: string;
}

export interface FailureRecord {
  targetId: string;
  jobId: string;
  repo: string;
  file: string;
  error: string;
}

export interface DownloadGroup {
  targetId: string;
  groupId: string;
  repo: string;
  label: string;
  fileCount: number;
  downloaded: number;
  total: number | null;
  paused: boolean;
  rate: number | null;
  jobIds: string[];
  finished?: { ok: boolean; cancelled: boolean; error: string | null };
}

const SHARD = /^(.*)-(\d{4,5})-of-(\d{4,5})\.gguf$/i;
const isProjector = (file: string) => file.slice(file.lastIndexOf('/') + 1).toLowerCase().includes('mmproj');
const messageOf = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));

export const entryKey = (targetId: string, jobId: string) => `${targetId}\0${jobId}`;
export const groupKeyOf = (e: Pick<DownloadEntry, 'targetId' | 'jobId' | 'groupId'>) => `${e.targetId}\0${e.groupId ?? e.jobId}`;

/** Group ids for listed jobs: shard sets join one group; a projector joins its repository's group. */
export function groupListed(entries: DownloadEntry[]): DownloadEntry[] {
  const out = entries.map((e) => {
    if (e.groupId) return e;
    const m = SHARD.exec(e.file);
    return m ? { ...e, groupId: `shards:${e.repo}/${m[1]}-of-${m[3]}.gguf` } : e;
  });
  return out.map((e) => {
    if (e.groupId || !isProjector(e.file)) return e;
    const others = out.filter((o) => o !== e && o.targetId === e.targetId && o.repo === e.repo && !isProjector(o.file));
    const keys = new Set(others.map((o) => o.groupId ?? o.jobId));
    return others.length && keys.size === 1 ? { ...e, groupId: [...keys][0] } : e;
  });
}

/** The groups of the entries, in the order their first members appear. */
export function groupsOf(entries: DownloadEntry[], rates: Record<string, number>): DownloadGroup[] {
  const byKey = new Map<string, DownloadEntry[]>();
  for (const e of entries) {
    const k = groupKeyOf(e);
    const list = byKey.get(k);
    if (list) list.push(e);
    else byKey.set(k, [e]);
  }
  return [...byKey.entries()].map(([groupId, members]) => {
    const named = members.find((m) => !isProjector(m.file)) ?? members[0];
    const allFinished = members.every((m) => m.finished);
    const paused = members.every((m) => m.status === 'paused' && !m.finished);
    const measured = members.map((m) => rates[entryKey(m.targetId, m.jobId)]).filter((r) => typeof r === 'number');
    const group: DownloadGroup = {
      targetId: members[0].targetId,
      groupId,
      repo: members[0].repo,
      label: named.file,
      fileCount: members.length,
      downloaded: members.reduce((s, m) => s + m.downloaded, 0),
      total: members.some((m) => m.total === null) ? null : members.reduce((s, m) => s + (m.total ?? 0), 0),
      paused,
      rate: paused || allFinished || measured.length === 0 ? null : measured.reduce((s, r) => s + r, 0),
      jobIds: members.map((m) => m.jobId),
    };
    if (allFinished)
      group.finished = {
        ok: members.every((m) => m.finished!.ok),
        cancelled: members.some((m) => m.finished!.cancelled),
        error: members.find((m) => m.finished!.error)?.finished!.error ?? null,
      };
    return group;
  });
}

/** This computer's downloads: the core's jobs and its `hf:progress` events. */
export function localTarget(): DownloadTarget {
  return {
    id: LOCAL_TARGET,
    label: LOCAL_LABEL,
    listActive: () => invoke<ListedJob[]>('hf_downloads_active'),
    listInterrupted: () => invoke<InterruptedJob[]>('hf_downloads_interrupted'),
    start: (repo, file) => invoke<string>('hf_download_start', { repo, file }),
    pause: (jobId) => invoke('hf_download_pause', { jobId }),
    cancel: (jobId) => invoke('hf_download_cancel', { jobId }),
    discard: (repo, file) => invoke('hf_download_cancel_path', { repo, file }),
    async onDisk() {
      const root = await invoke<string>('hf_models_root');
      const rows = await invoke<Array<{ name: string; ready?: boolean; mmproj_path?: string | null }>>('llama_list_models', {
        modelPath: root,
      });
      const prefix = root.endsWith('/') ? root : `${root}/`;
      const names: string[] = [];
      for (const r of rows) {
        if (r.ready === false) continue;
        names.push(r.name.toLowerCase());
        if (r.mmproj_path?.startsWith(prefix)) names.push(r.mmproj_path.slice(prefix.length).toLowerCase());
      }
      return names;
    },
    watch(handler) {
      const stop = listen<ProgressEvent>('hf:progress', (e) => handler(e.payload));
      return () => void stop.then((f) => f());
    },
  };
}

export class Downloads {
  active = $state<DownloadEntry[]>([]);
  completed = $state<CompletedRecord[]>([]);
  failures = $state<FailureRecord[]>([]);
  rates = $state<Record<string, number>>({});
  readonly groups: DownloadGroup[] = $derived(groupsOf(this.active, this.rates));

  #targets = new Map<string, DownloadTarget>();
  #registering = new Map<string, Promise<void>>();
  #unwatch = new Map<string, () => void>();
  #samples = new Map<string, Array<{ at: number; bytes: number }>>();
  #sampler: ReturnType<typeof setInterval> | null = null;
  #seq = 0;
  #makeLocal: () => DownloadTarget;
  #onCompleted: Array<(r: CompletedRecord) => void> = [];

  constructor(makeLocal: () => DownloadTarget = localTarget) {
    this.#makeLocal = makeLocal;
  }

  /** Told of every completed download (the model lists refresh on it); answers the way to stop. */
  onCompleted(fn: (r: CompletedRecord) => void): () => void {
    this.#onCompleted.push(fn);
    return () => (this.#onCompleted = this.#onCompleted.filter((f) => f !== fn));
  }

  ensureInitialized(): Promise<void> {
    return this.#targets.has(LOCAL_TARGET) ? (this.#registering.get(LOCAL_TARGET) ?? Promise.resolve()) : this.registerTransport(this.#makeLocal());
  }

  registerTransport(target: DownloadTarget): Promise<void> {
    const known = this.#registering.get(target.id);
    if (known) return known;
    this.#targets.set(target.id, target);
    this.#unwatch.set(target.id, target.watch((e) => this.#progress(target.id, e)));
    const run = this.#adopt(target);
    this.#registering.set(target.id, run);
    return run;
  }

  unregisterTransport(id: string): void {
    this.#unwatch.get(id)?.();
    this.#unwatch.delete(id);
    this.#targets.delete(id);
    this.#registering.delete(id);
    this.active = this.active.filter((e) => e.targetId !== id);
    this.completed = this.completed.filter((r) => r.targetId !== id);
    this.failures = this.failures.filter((r) => r.targetId !== id);
  }

  labelFor(id: string): string {
    return this.#targets.get(id)?.label ?? (id === LOCAL_TARGET ? LOCAL_LABEL : id);
  }

  async modelsOnDisk(targetId: string): Promise<Set<string>> {
    try {
      const t = await this.#target(targetId);
      return new Set((await t.onDisk()).map((n) => n.toLowerCase()));
    } catch {
      return new Set();
    }
  }

  async start(targetId: string, repo: string, file: string, opts: { total?: number | null; groupId?: string } = {}): Promise<string> {
    const t = await this.#target(targetId);
    const jobId = await t.start(repo, file);
    this.register(targetId, jobId, repo, file, opts);
    return jobId;
  }

  async installEngine(targetId: string, engine: string): Promise<string> {
    const t = await this.#target(targetId);
    if (!t.installEngine) throw new Error(`'${targetId}' can't install speech engines`);
    return t.installEngine(engine);
  }

  /** Records a job the target started. */
  register(targetId: string, jobId: string, repo: string, file: string, opts: { total?: number | null; groupId?: string } = {}): void {
    this.failures = this.failures.filter((f) => !(f.targetId === targetId && (f.jobId === jobId || (f.repo === repo && f.file === file))));
    const existing = this.active.find((e) => e.targetId === targetId && e.jobId === jobId);
    if (existing && !existing.finished) {
      if (!existing.groupId && opts.groupId) this.#update(existing, { groupId: opts.groupId });
      return;
    }
    const entry: DownloadEntry = { targetId, jobId, repo, file, downloaded: 0, total: opts.total ?? null, status: 'downloading' };
    if (opts.groupId) entry.groupId = opts.groupId;
    this.active = [...this.active.filter((e) => !(e.targetId === targetId && e.jobId === jobId)), entry];
    this.#startSampler();
  }

  /**
   * Ends a registered job that will never report, because the target refused it after the
   * entry was made: it finishes as failed, so its row offers the download again.
   */
  abandon(targetId: string, jobId: string, error: string): void {
    this.#progress(targetId, { job_id: jobId, downloaded_bytes: 0, done: true, error });
  }

  async pauseGroup(groupId: string): Promise<void> {
    const members = this.active.filter((e) => groupKeyOf(e) === groupId && e.status === 'downloading' && !e.finished);
    await Promise.all(members.map((m) => this.#targets.get(m.targetId)?.pause(m.jobId).catch(() => {})));
  }

  async resumeGroup(groupId: string): Promise<void> {
    const members = this.active.filter((e) => groupKeyOf(e) === groupId && e.status === 'paused' && !e.finished);
    const group = members[0]?.groupId ?? members[0]?.jobId;
    await Promise.all(
      members.map(async (m) => {
        const t = this.#targets.get(m.targetId);
        if (!t) return;
        let jobId: string;
        try {
          jobId = await t.start(m.repo, m.file);
        } catch {
          return;
        }
        // The new job takes the old one's place; its group stays the one the others share.
        const next: DownloadEntry = { ...m, jobId, status: 'downloading', groupId: m.groupId ?? group };
        this.active = this.active.map((e) => (e === m || (e.targetId === m.targetId && e.jobId === m.jobId) ? next : e));
      }),
    );
    this.#startSampler();
  }

  async cancel(targetId: string, jobId: string): Promise<void> {
    const entry = this.active.find((e) => e.targetId === targetId && e.jobId === jobId);
    const t = this.#targets.get(targetId);
    if (!entry || !t) return;
    if (entry.status === 'paused') {
      await t.discard(entry.repo, entry.file);
      this.active = this.active.filter((e) => e !== entry);
      return;
    }
    // The target's `done` progress ends the entry.
    await t.cancel(jobId).catch(() => {});
  }

  async cancelGroup(groupId: string): Promise<void> {
    const members = this.active.filter((e) => groupKeyOf(e) === groupId && !e.finished);
    await Promise.all(members.map((m) => this.cancel(m.targetId, m.jobId)));
  }

  /** The first unfinished entry matching `test`. */
  findActive(test: (e: DownloadEntry) => boolean): DownloadEntry | undefined {
    return this.active.find((e) => !e.finished && test(e));
  }

  /**
   * Whether the files of local model `model` (a path in the models folder) are still
   * arriving or wait paused; null when no download of its repository is under way.
   */
  localStateOf(model: string): 'downloading' | 'paused' | null {
    const mine = this.active.filter((e) => e.targetId === LOCAL_TARGET && !e.finished && model.startsWith(`${e.repo}/`));
    if (!mine.length) return null;
    return mine.some((e) => e.status === 'downloading') ? 'downloading' : 'paused';
  }

  failureFor(test: (f: FailureRecord) => boolean): string | null {
    return this.failures.find(test)?.error ?? null;
  }

  async #target(id: string): Promise<DownloadTarget> {
    if (id === LOCAL_TARGET) await this.ensureInitialized();
    const t = this.#targets.get(id);
    if (!t) throw new Error(`no download target '${id}'`);
    return t;
  }

  async #adopt(target: DownloadTarget): Promise<void> {
    try {
      const jobs = await target.listActive();
      const known = new Map(this.active.filter((e) => e.targetId === target.id).map((e) => [e.jobId, e]));
      const listed: DownloadEntry[] = jobs.map((j) => {
        const e: DownloadEntry = {
          targetId: target.id,
          jobId: j.job_id,
          repo: j.repo,
          file: j.file,
          downloaded: j.downloaded_bytes,
          total: j.total_bytes ?? null,
          status: 'downloading',
        };
        const groupId = known.get(j.job_id)?.groupId;
        if (groupId) e.groupId = groupId;
        return e;
      });
      this.active = [...this.active.filter((e) => e.targetId !== target.id), ...groupListed(listed)];
      if (listed.length) this.#startSampler();
    } catch {
      // A target that cannot list its jobs shows none.
    }
    try {
      const interrupted = await target.listInterrupted();
      const running = new Set(this.active.filter((e) => e.targetId === target.id && !e.finished).map((e) => `${e.repo}/${e.file}`));
      const paused: DownloadEntry[] = interrupted
        .filter((j) => !running.has(`${j.repo}/${j.file}`))
        .map((j) => ({
          targetId: target.id,
          jobId: `paused:${j.repo}/${j.file}`,
          repo: j.repo,
          file: j.file,
          downloaded: j.downloaded_bytes,
          total: j.total_bytes ?? null,
          status: 'paused',
          groupId: `interrupted:${j.repo}`,
        }));
      if (paused.length) this.active = [...this.active, ...paused];
    } catch {
      // Nothing to resume is shown then.
    }
  }

  #update(entry: DownloadEntry, change: Partial<DownloadEntry>): DownloadEntry {
    const next = { ...entry, ...change };
    this.active = this.active.map((e) => (e.targetId === entry.targetId && e.jobId === entry.jobId ? next : e));
    return next;
  }

  #progress(targetId: string, e: ProgressEvent): void {
    const entry = this.active.find((x) => x.targetId === targetId && x.jobId === e.job_id);
    const total = typeof e.total_bytes === 'number' ? e.total_bytes : null;
    if (e.done) {
      const outcome: Outcome = { ok: !e.error && !e.cancelled, cancelled: !!e.cancelled, error: e.error ?? null, dest: e.dest ?? null };
      if (entry) {
        const finishedTotal = entry.total ?? total;
        const done = this.#update(entry, {
          finished: outcome,
          ...(outcome.ok ? { downloaded: finishedTotal ?? e.downloaded_bytes, total: finishedTotal ?? e.downloaded_bytes } : {}),
        });
        this.#lingerIfGroupDone(done);
      }
      if (!e.cancelled) this.#record(targetId, e, entry);
      return;
    }
    if (!entry) return;
    if (e.paused) {
      this.#update(entry, { downloaded: e.downloaded_bytes, total: total ?? entry.total, status: 'paused' });
      return;
    }
    this.#update(entry, { downloaded: e.downloaded_bytes, total: total ?? entry.total, status: 'downloading' });
    this.#startSampler();
  }

  #record(targetId: string, e: ProgressEvent, entry: DownloadEntry | undefined): void {
    const same = (f: FailureRecord) =>
      f.targetId === targetId && (f.jobId === e.job_id || (!!entry && f.repo === entry.repo && f.file === entry.file));
    if (e.error) {
      this.failures = [
        ...this.failures.filter((f) => !same(f)),
        { targetId, jobId: e.job_id, repo: entry?.repo ?? '', file: entry?.file ?? '', error: e.error },
      ];
    } else if (e.dest) {
      this.failures = this.failures.filter((f) => !same(f));
      const record = { seq: this.#seq++, targetId, jobId: e.job_id, dest: e.dest };
      this.completed = [...this.completed, record];
      for (const fn of this.#onCompleted) {
        try {
          fn(record);
        } catch (err) {
          console.warn('[models] a download listener failed:', messageOf(err));
        }
      }
    }
  }

  #lingerIfGroupDone(entry: DownloadEntry): void {
    const key = groupKeyOf(entry);
    const members = this.active.filter((e) => groupKeyOf(e) === key);
    if (!members.every((m) => m.finished)) return;
    setTimeout(() => {
      this.active = this.active.filter((e) => !(groupKeyOf(e) === key && e.finished));
    }, FINISHED_LINGER_MS);
  }

  #startSampler(): void {
    if (this.#sampler) return;
    this.#sampler = setInterval(() => this.#sample(), RATE_SAMPLE_MS);
  }

  #sample(): void {
    const now = Date.now();
    const running = this.active.filter((e) => e.status === 'downloading' && !e.finished);
    if (!running.length) {
      if (this.#sampler) clearInterval(this.#sampler);
      this.#sampler = null;
      this.#samples.clear();
      this.rates = {};
      return;
    }
    const rates: Record<string, number> = {};
    const live = new Set<string>();
    for (const e of running) {
      const k = entryKey(e.targetId, e.jobId);
      live.add(k);
      let samples = this.#samples.get(k) ?? [];
      if (samples.length && e.downloaded < samples[samples.length - 1].bytes) samples = [];
      samples = [...samples, { at: now, bytes: e.downloaded }].filter((s) => now - s.at <= RATE_WINDOW_MS);
      this.#samples.set(k, samples);
      const oldest = samples[0];
      const span = now - oldest.at;
      if (span >= RATE_SAMPLE_MS) rates[k] = ((e.downloaded - oldest.bytes) * 1000) / span;
    }
    for (const k of [...this.#samples.keys()]) if (!live.has(k)) this.#samples.delete(k);
    this.rates = rates;
  }
}

export const downloads = new Downloads();
