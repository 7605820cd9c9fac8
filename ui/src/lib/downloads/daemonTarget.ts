// Downloads onto another machine's daemon, through its pull routes. The daemon sends no
// progress events to this page, so watching polls its downloads list.

import { failureText, httpFetch } from '../native/http';
import type { DownloadTarget, InterruptedJob, ListedJob, ProgressEvent } from './downloads.svelte';

export const DAEMON_POLL_MS = 1000;

interface DownloadsList {
  active: ListedJob[];
  interrupted: InterruptedJob[];
}

/** The download target of daemon connection `id`, reached at `baseUrl` (its `/v1`) with `apiKey`. */
export function daemonTarget(id: string, label: string, baseUrl: string, apiKey: string | null): DownloadTarget {
  const base = baseUrl.replace(/\/+$/, '');
  async function call<T>(method: 'GET' | 'POST', path: string, body?: unknown): Promise<T> {
    const headers: Record<string, string> = { Accept: 'application/json' };
    if (apiKey) headers.Authorization = `Bearer ${apiKey}`;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const res = await httpFetch(`${base}${path}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    if (!res.ok) throw new Error(await failureText(res));
    return (await res.json()) as T;
  }

  let listing: Promise<DownloadsList> | null = null;
  const list = () =>
    (listing ??= call<Partial<DownloadsList>>('GET', '/models/downloads')
      .then((l) => ({ active: Array.isArray(l.active) ? l.active : [], interrupted: Array.isArray(l.interrupted) ? l.interrupted : [] }))
      .finally(() => (listing = null)));

  const watchers = new Set<(e: ProgressEvent) => void>();
  const last = new Map<string, ListedJob>();
  let timer: ReturnType<typeof setInterval> | null = null;
  async function poll() {
    let jobs: ListedJob[];
    try {
      jobs = (await list()).active;
    } catch {
      return;
    }
    const now = new Set(jobs.map((j) => j.job_id));
    for (const [jobId, job] of last)
      if (!now.has(jobId)) {
        last.delete(jobId);
        const done: ProgressEvent = { job_id: jobId, downloaded_bytes: job.total_bytes ?? job.downloaded_bytes, total_bytes: job.total_bytes, done: true, dest: `${job.repo}/${job.file}` };
        for (const w of watchers) w(done);
      }
    for (const j of jobs) {
      last.set(j.job_id, j);
      for (const w of watchers) w({ job_id: j.job_id, downloaded_bytes: j.downloaded_bytes, total_bytes: j.total_bytes });
    }
  }

  const path = (jobId: string, action: string) => `/models/pull/${encodeURIComponent(jobId)}/${action}`;
  return {
    id,
    label,
    listActive: async () => (await list()).active,
    listInterrupted: async () => (await list()).interrupted,
    start: async (repo, file) => (await call<{ job_id: string }>('POST', '/models/pull', { repo, file })).job_id,
    pause: (jobId) => call('POST', path(jobId, 'pause')),
    cancel: (jobId) => call('POST', path(jobId, 'cancel')),
    discard: (repo, file) => call('POST', '/models/downloads/discard', { repo, file }),
    installEngine: async (engine) => (await call<{ job_id: string }>('POST', `/audio/engines/${encodeURIComponent(engine)}/install`)).job_id,
    async onDisk() {
      const listed = await call<{ data?: Array<{ korvelith?: { canonical_id?: unknown; ready?: unknown } }> }>('GET', '/models');
      const names: string[] = [];
      for (const m of listed.data ?? []) {
        const k = m.korvelith;
        if (k && typeof k.canonical_id === 'string' && k.ready !== false) names.push(`${k.canonical_id}.gguf`.toLowerCase());
      }
      return names;
    },
    watch(handler) {
      watchers.add(handler);
      timer ??= setInterval(() => void poll(), DAEMON_POLL_MS);
      return () => {
        watchers.delete(handler);
        if (watchers.size === 0 && timer) {
          clearInterval(timer);
          timer = null;
        }
      };
    },
  };
}
