// The layer under every store that keeps JSON files in the configuration folder
// `<home>/.config/korvelith`. It reaches the disk only through the core's fs and path
// plugins and the Trash commands. Writes to one file are put in order, each replaces the
// file through a temporary sibling and a rename, and a file that cannot be read or parsed
// is set aside (never overwritten) with a notice to the owner.

import { Channel, invoke } from '../native';
import { deepCopy, nowMs, randomBase36 } from './names';
import { reportNotice } from './notices';

// The framework's number for the home folder in `resolve_directory`.
const HOME_DIRECTORY = 21;

let configDir: Promise<string> | undefined;

/** The absolute configuration folder, created on first use; resolved once per page. */
export function configFolder(): Promise<string> {
  if (!configDir) {
    configDir = (async () => {
      const home = await invoke<string>('plugin:path|resolve_directory', { directory: HOME_DIRECTORY });
      const dir = await invoke<string>('plugin:path|join', { paths: [home, '.config', 'korvelith'] });
      await invoke('plugin:fs|mkdir', { path: dir, options: { recursive: true } });
      await removeStrayTemporaries(dir);
      return dir;
    })();
    // A failure (no core yet) is not remembered: the next caller tries again.
    configDir.catch(() => (configDir = undefined));
  }
  return configDir;
}

/**
 * Temporary siblings left by a write that was cut short (the core ended between the
 * write and the rename). This runs before the page's first write, so none is in flight.
 */
async function removeStrayTemporaries(dir: string): Promise<void> {
  try {
    const entries = await invoke<Array<{ name: string; isFile: boolean }>>('plugin:fs|read_dir', { path: dir });
    for (const e of entries)
      if (e.isFile && /^[a-z-]+\.json\.[0-9a-z]{8}\.tmp$/.test(e.name))
        await invoke('plugin:fs|remove', { path: `${dir}/${e.name}` }).catch(() => {});
  } catch {
    // Only tidying: the stores work without it.
  }
}

/**
 * The path in the form the queues key on. Stored names (a workspace's folder name, a
 * chat's file name) end up here, so anything that could step out of the configuration
 * folder is refused rather than resolved.
 */
export function normalizeRel(rel: string): string {
  const parts = rel.split('/').filter((p) => p !== '' && p !== '.');
  if (parts.length === 0 || parts.some((p) => p === '..' || p.includes('\\') || p.includes('\0')))
    throw `invalid storage path: ${rel}`;
  return parts.join('/');
}

export async function resolvePath(rel: string): Promise<string> {
  const clean = normalizeRel(rel);
  return `${await configFolder()}/${clean}`;
}

/** The configuration-relative form of an absolute path, or null when it lies outside. */
export async function relativeToConfig(abs: string): Promise<string | null> {
  const dir = await configFolder();
  if (abs === dir) return '';
  return abs.startsWith(`${dir}/`) ? abs.slice(dir.length + 1) : null;
}

function parentOf(rel: string): string | null {
  const i = rel.lastIndexOf('/');
  return i > 0 ? rel.slice(0, i) : null;
}

export async function pathExists(rel: string): Promise<boolean> {
  return invoke<boolean>('plugin:fs|exists', { path: await resolvePath(rel) });
}

export async function ensureDir(rel: string): Promise<void> {
  await invoke('plugin:fs|mkdir', { path: await resolvePath(rel), options: { recursive: true } });
}

/** Names of a folder's entries; empty when the folder is missing or cannot be listed. */
export async function listNames(rel: string): Promise<string[]> {
  try {
    const entries = await invoke<Array<{ name: string }>>('plugin:fs|read_dir', { path: await resolvePath(rel) });
    return entries.map((e) => e.name);
  } catch {
    return [];
  }
}

// --- per-path queue ---------------------------------------------------------------

const queues = new Map<string, Promise<void>>();

/** Runs `step` after every step queued earlier for the same file, whatever their outcome. */
function enqueue<T>(rel: string, step: () => Promise<T>): Promise<T> {
  let key: string;
  try {
    key = normalizeRel(rel);
  } catch (e) {
    return Promise.reject(e);
  }
  const previous = queues.get(key) ?? Promise.resolve();
  const run = previous.then(step, step);
  const tail = run.then(
    () => {},
    () => {},
  );
  queues.set(key, tail);
  void tail.then(() => {
    if (queues.get(key) === tail) queues.delete(key);
  });
  return run;
}

/** How many files have queued work; for tests. */
export function queuedPaths(): number {
  return queues.size;
}

// --- reading ------------------------------------------------------------------------

type Read = { kind: 'missing' } | { kind: 'value'; value: unknown } | { kind: 'unusable'; reason: string };

async function readRaw(rel: string): Promise<Read> {
  const abs = await resolvePath(rel);
  let text: string;
  try {
    // Read first, ask whether it exists only when that failed: one call to the core for a
    // file that is there, which is what a store reads nearly every time.
    text = await invoke<string>('plugin:fs|read_text_file', { path: abs });
  } catch (e) {
    if (!(await invoke<boolean>('plugin:fs|exists', { path: abs }).catch(() => true))) return { kind: 'missing' };
    return { kind: 'unusable', reason: String(e) };
  }
  if (typeof text !== 'string' || text.trim() === '') return { kind: 'missing' };
  try {
    return { kind: 'value', value: JSON.parse(text) };
  } catch (e) {
    return { kind: 'unusable', reason: e instanceof Error ? e.message : String(e) };
  }
}

function asideName(rel: string): string {
  const stamp = new Date(nowMs()).toISOString().replace(/[-:]/g, '').replace(/\..*$/, '');
  return `${rel}.unreadable-${stamp}-${randomBase36(4)}`;
}

/**
 * Moves an unusable file out of the way so that the next write starts afresh without
 * destroying what the owner had. Runs inside the file's queue; answers where the file went,
 * or null when it could not be moved (the caller must then not write over it).
 */
async function keepAside(rel: string, reason: string): Promise<string | null> {
  const aside = asideName(rel);
  try {
    await invoke('plugin:fs|rename', { oldPath: await resolvePath(rel), newPath: await resolvePath(aside) });
  } catch (e) {
    if (!(await pathExists(rel).catch(() => true))) return rel;
    console.error(`[storage] could not set aside ${rel}: ${e}`);
    return null;
  }
  const name = aside.slice(aside.lastIndexOf('/') + 1);
  const file = rel.slice(rel.lastIndexOf('/') + 1);
  console.warn(`[storage] ${rel} could not be read (${reason}); kept as ${aside}`);
  reportNotice({
    path: rel,
    keptAs: aside,
    message: `${file} could not be read, so it was set aside as ${name} and started afresh. Nothing in it was deleted.`,
  });
  return aside;
}

/** A JSON file as read: missing (or blank), its value, or unusable and set aside as `keptAs`. */
export type JsonFile = { kind: 'missing' } | { kind: 'value'; value: unknown } | { kind: 'set-aside'; keptAs: string };

/**
 * Reads a JSON file, telling a missing one from one that could not be used. An unusable
 * file is set aside (in the file's queue, so no queued write of a good file can be moved
 * by mistake); when it can be neither read nor set aside this rejects, and the caller
 * must not write over it.
 */
export async function readJsonFile(rel: string): Promise<JsonFile> {
  const first = await readRaw(rel);
  if (first.kind !== 'unusable') return first;
  return enqueue(rel, async (): Promise<JsonFile> => {
    const again = await readRaw(rel);
    if (again.kind !== 'unusable') return again;
    const keptAs = await keepAside(rel, again.reason);
    if (keptAs === null) throw new Error(`${rel} could not be read and could not be set aside; it was left unchanged`);
    return keptAs === rel ? { kind: 'missing' } : { kind: 'set-aside', keptAs };
  });
}

/**
 * The parsed file, or `fallback` when it is missing, blank, unreadable or not JSON.
 * Never rejects. An unreadable file is first set aside.
 */
export async function readJson<T>(rel: string, fallback: T): Promise<T> {
  try {
    const read = await readJsonFile(rel);
    return read.kind === 'value' ? (read.value as T) : fallback;
  } catch {
    return fallback;
  }
}

/**
 * The parsed file, or `fallback` when it is missing, blank, unreadable or not JSON, and
 * never set aside: for files another process keeps (the core's mirrors), which the page
 * only reads.
 */
export async function peekJson<T>(rel: string, fallback: T): Promise<T> {
  try {
    const read = await readRaw(rel);
    return read.kind === 'value' ? (read.value as T) : fallback;
  } catch {
    return fallback;
  }
}

// --- writing ------------------------------------------------------------------------

/**
 * Writes `text` at the absolute `path` with the core's `options`; the folder it goes in is
 * made only when the write failed for want of it, so writing a file costs one call to the
 * core in a folder that is there.
 */
async function writeInFolder(rel: string, path: string, text: string, options?: Record<string, unknown>): Promise<void> {
  const args = options ? { path, data: text, options } : { path, data: text };
  try {
    await invoke('plugin:fs|write_text_file', args);
  } catch (e) {
    const parent = parentOf(normalizeRel(rel));
    if (!parent || (await pathExists(parent).catch(() => true))) throw e;
    await ensureDir(parent);
    await invoke('plugin:fs|write_text_file', args);
  }
}

// The core writes through a temporary sibling of its own, synced, and renames it over the
// file, so a reader or a crash never sees half a file.
async function replaceFile(rel: string, text: string): Promise<void> {
  await writeInFolder(rel, await resolvePath(rel), text);
}

export function stringify(value: unknown): string {
  return JSON.stringify(value, null, 2) ?? 'null';
}

/** Replaces the file with `value`, after every earlier queued write of the same file. */
export function writeJson(rel: string, value: unknown): Promise<void> {
  // Serialised now: later changes by the caller to the object must not leak in.
  const text = stringify(value);
  return enqueue(rel, () => replaceFile(rel, text));
}

/**
 * Makes the file with `value` only where nothing is at the path, after every earlier queued
 * write of the same file: false when something is there (come since the caller picked the
 * name, say), which is then left as it was.
 */
export function createJson(rel: string, value: unknown): Promise<boolean> {
  const text = stringify(value);
  return enqueue(rel, async () => {
    const abs = await resolvePath(rel);
    try {
      // The core writes it through a temporary sibling of its own, so no reader sees half a file.
      await writeInFolder(rel, abs, text, { createNew: true });
      return true;
    } catch (e) {
      // Taken only by the core's own answer: a file that came and went since is no failure,
      // and any other failure is the caller's to see.
      if (/\(os error 17\)$/.test(String(e))) return false;
      throw e;
    }
  });
}

/**
 * Read, change and write as one queued step of the file: `mutate` sees the result of
 * every earlier queued write. Resolves with the value written.
 */
export function updateJson<T>(rel: string, fallback: T, mutate: (current: T) => T | Promise<T>): Promise<T> {
  const fallbackText = JSON.stringify(fallback) ?? 'null';
  return enqueue(rel, async () => {
    const read = await readRaw(rel);
    let current: T;
    if (read.kind === 'value') {
      current = read.value as T;
    } else {
      if (read.kind === 'unusable' && (await keepAside(rel, read.reason)) === null)
        throw `${rel} could not be read and could not be set aside; it was left unchanged`;
      current = JSON.parse(fallbackText) as T;
    }
    const next = await mutate(current);
    await replaceFile(rel, stringify(next));
    return next;
  });
}

// --- moving and deleting ----------------------------------------------------------

export async function movePath(from: string, to: string): Promise<void> {
  const parent = parentOf(normalizeRel(to));
  if (parent) await ensureDir(parent);
  await invoke('plugin:fs|rename', { oldPath: await resolvePath(from), newPath: await resolvePath(to) });
}

export async function trashPath(rel: string): Promise<void> {
  if (!(await pathExists(rel))) return;
  await invoke('move_to_trash', { path: await resolvePath(rel) });
}

export async function trashPaths(rels: string[]): Promise<void> {
  if (rels.length === 0) return;
  const paths = await Promise.all(rels.map((r) => resolvePath(r)));
  await invoke('move_to_trash_many', { paths });
}

// --- watching -----------------------------------------------------------------------

export interface WatchEvent {
  type?: unknown;
  paths: string[];
}

/** Watches absolute paths; the callback gets each batch of changes. Returns the stop function. */
export async function watchDebounced(
  paths: string | string[],
  callback: (event: WatchEvent) => void,
  options: { delayMs?: number; recursive?: boolean } = {},
): Promise<() => void> {
  const channel = new Channel<WatchEvent>((message) => {
    const list = Array.isArray(message?.paths) ? message.paths.filter((p) => typeof p === 'string') : [];
    callback({ type: message?.type, paths: list });
  });
  let rid: number;
  try {
    rid = await invoke<number>('plugin:fs|watch', {
      paths: Array.isArray(paths) ? paths : [paths],
      options: { delayMs: options.delayMs ?? 2000, recursive: options.recursive ?? false },
      onEvent: channel,
    });
  } catch (e) {
    channel.close();
    throw e;
  }
  let stopped = false;
  return () => {
    if (stopped) return;
    stopped = true;
    channel.close();
    void invoke('plugin:fs|unwatch', { rid }).catch(() => {});
  };
}

// --- many files at once -----------------------------------------------------------

/** How many files a store reads or writes at once when it works through many. */
export const FILES_AT_ONCE = 8;

/**
 * `work` on each item, `limit` at a time, answers in the items' order. After a failure no
 * item is started; the failure is thrown once the started ones ended, so nothing runs on
 * past the caller's turn on the store queue.
 */
export async function eachLimited<T, R>(items: readonly T[], limit: number, work: (item: T) => Promise<R>): Promise<R[]> {
  const out: R[] = new Array(items.length);
  let next = 0;
  let failure: { error: unknown } | null = null;
  const worker = async () => {
    while (!failure && next < items.length) {
      const i = next++;
      try {
        out[i] = await work(items[i]);
      } catch (error) {
        failure ??= { error };
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker));
  if (failure) throw (failure as { error: unknown }).error;
  return out;
}

// --- the chat store's queue ---------------------------------------------------------

let storeTail: Promise<void> = Promise.resolve();

/**
 * Wraps an operation of the chat store so that operations run one at a time in call
 * order. Arguments are copied at call time (a function, which cannot be, is passed as it is). An operation must not call another wrapped
 * operation (it would wait for itself); share unwrapped helpers instead.
 */
export function storeOp<A extends unknown[], R>(op: (...args: A) => Promise<R>): (...args: A) => Promise<R> {
  return (...args: A) => {
    const copied = args.map((a) => (typeof a === 'function' ? a : deepCopy(a))) as A;
    const run = storeTail.then(() => op(...copied));
    storeTail = run.then(
      () => {},
      () => {},
    );
    return run;
  };
}

/** Forgets the resolved folder and every queue; for tests that change the home folder. */
export function resetStorageForTests(): void {
  configDir = undefined;
  queues.clear();
  storeTail = Promise.resolve();
}
