// What the chat's interactive tools decide without the owner: which files are a folder's
// summary documents, when a call is a repeat of one already answered this turn, the answer
// to a re-read of an attached file, and how a shell command's outcome reads to the model.

import { resolveUnderRoot } from '../tools/run';
import { escapeAttr, makeFile, newAllowance, OVER_MESSAGE_LIMIT, relTo, spend, type AttachedFile, type Invoke, type ReadDeps } from './attachments';
import type { ToolCall, ToolOutcome } from './types';

// ---------------------------------------------------------------------------------------
// Summary documents

const SUMMARY_FILES = new Set([
  'package.json',
  'pyproject.toml',
  'cargo.toml',
  'go.mod',
  'pom.xml',
  'composer.json',
  'gemfile',
  'build.gradle',
  'pubspec.yaml',
]);
const SUMMARY_WORDS = /^(?:readme|overview|about|architecture|design|contributing|intro|introduction|getting[-_]?started)(?:\..*)?$/s;
const INDEX_PAGE = /^index\.(?:md|mdx|rst|txt)$/;

/** A file that says what its folder is: a README-like page or a project manifest. */
export function isSummaryDocName(name: string): boolean {
  const n = name.toLowerCase();
  return SUMMARY_FILES.has(n) || n.endsWith('.csproj') || SUMMARY_WORDS.test(n) || INDEX_PAGE.test(n);
}

// ---------------------------------------------------------------------------------------
// The repeated-call guard

/** Tools whose repeats within a turn only cost time: the same mail, calendar or web query. */
export const GUARDED_TOOLS: ReadonlySet<string> = new Set([
  'list_email_labels',
  'list_emails',
  'search_emails',
  'read_email_thread',
  'list_calendar_events',
  'web_search',
]);

export const REPEATED_CALL =
  'Not run: this is the same call, with the same arguments, as one made earlier in this turn, and its result is above. Repeating it returns the same answer. Change the words, the date range or the source, or answer from what you have.';

/** JSON with object keys in code-unit order and undefined entries left out, at every depth. */
export function canonicalJson(value: unknown): string {
  if (Array.isArray(value)) return `[${value.map((v) => (v === undefined ? 'null' : canonicalJson(v))).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    const entries = Object.keys(value)
      .sort()
      .filter((k) => (value as Record<string, unknown>)[k] !== undefined)
      .map((k) => `${JSON.stringify(k)}:${canonicalJson((value as Record<string, unknown>)[k])}`);
    return `{${entries.join(',')}}`;
  }
  return JSON.stringify(value) ?? 'null';
}

export const callKey = (call: Pick<ToolCall, 'name' | 'input'>): string => `${call.name}\u0000${canonicalJson(call.input ?? {})}`;

/** One turn's memory of the guarded calls answered without error. */
export class RepeatGuard {
  readonly #answered = new Set<string>();

  /** The answer to a repeat, or null when the call should run. */
  check(call: ToolCall): ToolOutcome | null {
    return GUARDED_TOOLS.has(call.name) && this.#answered.has(callKey(call)) ? { content: REPEATED_CALL } : null;
  }

  /** A failed call may succeed when tried again, so only good answers count. */
  record(call: ToolCall, result: ToolOutcome): void {
    if (GUARDED_TOOLS.has(call.name) && !result.isError) this.#answered.add(callKey(call));
  }
}

// ---------------------------------------------------------------------------------------
// Files attached to the turn

const ALREADY_INLINED_ONE =
  'This file was provided in <attached_files> for the current turn. Refer to the inlined block instead of re-reading.';
const ALREADY_INLINED_MANY =
  '(These paths were provided in <attached_files> for the current turn — refer to the inlined blocks instead of re-reading.)';

export const inlinedLine = (relPath: string): string => `<already_inlined path="${escapeAttr(relPath)}"/>`;

/** The lines `read_files` answers for paths attached in full to this turn. */
export const alreadyInlinedText = (relPaths: string[]): string => [...relPaths.map(inlinedLine), ALREADY_INLINED_MANY].join('\n');

/**
 * The answer to a `read_file` of a file attached in full to this turn, or null when the
 * call must run.
 */
export function alreadyInlinedAnswer(call: ToolCall, inlinedPaths: readonly string[], env: { folderRoots: string[] }): ToolOutcome | null {
  if (call.name !== 'read_file' || inlinedPaths.length === 0) return null;
  const { root, path } = call.input ?? {};
  if (typeof root !== 'string' || typeof path !== 'string' || !env.folderRoots.includes(root)) return null;
  const resolved = resolveUnderRoot(root, path);
  if (resolved === null || !inlinedPaths.includes(resolved)) return null;
  return { content: `${inlinedLine(relTo(resolved, root))}\n${ALREADY_INLINED_ONE}` };
}

/** What `read_files` gathered: the files read, the paths left out with why, those already attached. */
export interface ReadFilesGathering {
  files: AttachedFile[];
  skipped: string[];
  /** Root-relative paths attached in full to this turn. */
  inlined: string[];
}

/** Reads one file under a root for a tool: the file, or why it could not be read. */
export type FileReader = (path: string) => Promise<AttachedFile | string>;

/**
 * Reads files under `root` for one tool call, each to the `read_files` cap and all together
 * to what one message may hold.
 */
export function fileReader(invoke: Invoke, maxBytes: number, root: string): FileReader {
  const deps: ReadDeps = { invoke, allowance: newAllowance() };
  return async (path) => {
    if (deps.allowance!.left <= 0) return OVER_MESSAGE_LIMIT;
    let content: string;
    try {
      content = await invoke<string>('read_text_file', { root, path, maxBytes });
    } catch (e) {
      return typeof e === 'string' ? e : e instanceof Error ? e.message : String(e);
    }
    return spend(deps, content) ? makeFile(path, relTo(path, root), content) : OVER_MESSAGE_LIMIT;
  };
}

/**
 * Checks a `read_files` call and reads its paths in order with the reader of its root,
 * which may refuse the call instead. Paths outside the root or equal to it are refused,
 * repeats ignored, paths in `inlinedPaths` not read again. A refused call is its error result.
 */
export async function gatherReadFiles(
  call: ToolCall,
  env: { folderRoots: string[] },
  inlinedPaths: readonly string[],
  readerFor: (root: string) => FileReader | ToolOutcome,
): Promise<ReadFilesGathering | ToolOutcome> {
  const { root, paths } = call.input && typeof call.input === 'object' ? call.input : ({} as Record<string, unknown>);
  if (typeof root !== 'string' || !Array.isArray(paths)) return { content: 'Error: `root` and `paths` are required', isError: true };
  if (!env.folderRoots.includes(root)) return { content: `Error: root "${root}" is not one of the workspace's folder roots`, isError: true };
  const read = readerFor(root);
  if (typeof read !== 'function') return read;
  const out: ReadFilesGathering = { files: [], skipped: [], inlined: [] };
  const seen = new Set<string>();
  for (const p of paths) {
    if (typeof p !== 'string') continue;
    const path = resolveUnderRoot(root, p);
    if (path === null || path === root) {
      out.skipped.push(`${p} (rejected: not under root)`);
      continue;
    }
    if (seen.has(path)) continue;
    seen.add(path);
    if (inlinedPaths.includes(path)) {
      out.inlined.push(relTo(path, root));
      continue;
    }
    const f = await read(path);
    if (typeof f === 'string') out.skipped.push(`${p} (${f})`);
    else out.files.push(f);
  }
  return out;
}

/** The answer when nothing could be read. */
export const noReadableFiles = (skipped: string[]): ToolOutcome => ({
  content: `Error: no readable files${skipped.length ? `\n\nSkipped:\n- ${skipped.join('\n- ')}` : ''}`,
  isError: true,
});

/** The note in front of a `read_files` answer that says which paths were left out. */
export const skippedNote = (skipped: string[]): string =>
  skipped.length ? `\n\n(Note: skipped ${skipped.length} path(s):\n- ${skipped.join('\n- ')})\n\n` : '';

/** The note in front of the summary documents an owner chose to load. */
export const loadedDocsNote = (n: number, folderName: string): string =>
  `(Loaded ${n} summary ${n === 1 ? 'document' : 'documents'} from ${folderName}. The full folder listing follows.)`;

// ---------------------------------------------------------------------------------------
// The shell

/** What the core's `bash_exec` answers. */
export interface BashResult {
  stdout: string;
  stderr: string;
  exit_code: number | null;
  timed_out: boolean;
  truncated_stdout: boolean;
  truncated_stderr: boolean;
  duration_ms: number;
}

export const BASH_MIN_TIMEOUT_MS = 1000;
export const BASH_MAX_TIMEOUT_MS = 300_000;
export const BASH_DEFAULT_TIMEOUT_MS = 30_000;

export const bashTimeout = (ms: number | undefined): number =>
  Math.min(BASH_MAX_TIMEOUT_MS, Math.max(BASH_MIN_TIMEOUT_MS, Number.isFinite(ms) ? (ms as number) : BASH_DEFAULT_TIMEOUT_MS));

/** The command's outcome as the model reads it; a time-out or a failing status is an error. */
export function bashOutcome(command: string, cwd: string, r: BashResult): ToolOutcome {
  const lines = [
    `$ ${command}`,
    `  (cwd: ${cwd}, ${r.duration_ms}ms)`,
    r.timed_out ? '[timed out — process killed]' : `[exit ${r.exit_code ?? '?'}]`,
  ];
  const stream = (name: string, text: string, cut: boolean) => {
    if (text) lines.push(`--- ${name}${cut ? ' (truncated)' : ''} ---`, text);
  };
  stream('stdout', r.stdout, r.truncated_stdout);
  stream('stderr', r.stderr, r.truncated_stderr);
  const failed = r.timed_out || (r.exit_code !== null && r.exit_code !== undefined && r.exit_code !== 0);
  return failed ? { content: lines.join('\n'), isError: true } : { content: lines.join('\n') };
}
