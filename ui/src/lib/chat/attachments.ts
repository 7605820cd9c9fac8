// Content the owner brings into a message: composer attachments and @-mention tokens in
// the text, each read into text "files" that are inlined into the user message inside an
// <attached_files> block, so the model has them without calling tools.

import { attachmentKey, type Attachment } from '../sources/refs';

export type { Attachment };

export interface AttachedFile {
  /** A file path, or a pseudo-path for mail and calendar content. */
  abs_path: string;
  /** The label the model sees. */
  rel_path: string;
  /** Characters of the content. */
  size: number;
  tokens: number;
  content: string;
}

export type Segment = { type: 'text'; value: string } | ({ type: 'ref' } & Attachment);

export interface RefEntry {
  kind: Attachment['kind'];
  name: string;
  files: AttachedFile[];
  error?: string;
}
export type RefMap = Map<string, RefEntry>;

export type Progress = { message: string; progress?: { done: number; total: number } };
export type OnProgress = (p: Progress) => void;
export type OnFailure = (f: { name: string; reason: string }) => void;
export type RootForPath = (path: string) => string | null;
export type Render = (f: AttachedFile) => string;

/** The chat engine's token estimate: a quarter of the UTF-16 length, rounded up. */
export const estimateTokens = (text: string): number => Math.ceil(text.length / 4);

/** The `read_files` tool's per-file cap, used for every file read into a message. */
export const MAX_FILE_BYTES = 262_144;
export const MAX_FOLDER_FILES = 5000;
/**
 * The most attachment text one message reads. A folder of thousands of large files would
 * otherwise be held in the page at once; files past this are reported as not read.
 */
export const MAX_MESSAGE_CHARS = 64 * 1024 * 1024;
export const OVER_MESSAGE_LIMIT = 'over the 64 MiB of attachments one message can hold';

// ---------------------------------------------------------------------------------------
// Mention tokens

const enc = encodeURIComponent;

export const fileToken = (path: string, name: string) => `[[file:${enc(path)}|${enc(name)}]]`;
export const dirToken = (path: string, name: string) => `[[dir:${enc(path)}|${enc(name)}]]`;
export const emailToken = (accountId: string, threadId: string, name: string) =>
  `[[email:${enc(accountId)}:${enc(threadId)}|${enc(name)}]]`;
export const labelToken = (accountId: string, labelId: string, name: string) =>
  `[[label:${enc(accountId)}:${enc(labelId)}|${enc(name)}]]`;
export const eventToken = (accountId: string, calendarId: string, eventId: string, name: string) =>
  `[[event:${enc(accountId)}:${enc(calendarId)}:${enc(eventId)}|${enc(name)}]]`;
export const calendarRangeToken = (accountId: string, calendarId: string, fromMs: number, toMs: number, name: string) =>
  `[[calrange:${enc(accountId)}:${enc(calendarId)}:${Math.trunc(fromMs)}:${Math.trunc(toMs)}|${enc(name)}]]`;

/** The token that stands for a reference in the message text. */
export function tokenFor(ref: Attachment): string {
  switch (ref.kind) {
    case 'file':
      return fileToken(ref.path, ref.name);
    case 'dir':
      return dirToken(ref.path, ref.name);
    case 'email':
      return emailToken(ref.account_id, ref.thread_id, ref.name);
    case 'label':
      return labelToken(ref.account_id, ref.label_id, ref.name);
    case 'event':
      return eventToken(ref.account_id, ref.calendar_id, ref.event_id, ref.name);
    case 'calendar-range':
      return calendarRangeToken(ref.account_id, ref.calendar_id, ref.from_ms, ref.to_ms, ref.name);
  }
}

const ID = '([^:|\\]]+)';
const TOKENS: Array<{ re: RegExp; make(m: string[]): Attachment }> = [
  { re: /\[\[(file|dir):([^|\]]+)\|([^\]]*)\]\]/g, make: (m) => ({ kind: m[0] as 'file' | 'dir', path: m[1], name: m[2] }) },
  { re: new RegExp(`\\[\\[email:${ID}:${ID}\\|([^\\]]*)\\]\\]`, 'g'), make: (m) => ({ kind: 'email', account_id: m[0], thread_id: m[1], name: m[2] }) },
  { re: new RegExp(`\\[\\[label:${ID}:${ID}\\|([^\\]]*)\\]\\]`, 'g'), make: (m) => ({ kind: 'label', account_id: m[0], label_id: m[1], name: m[2] }) },
  {
    re: new RegExp(`\\[\\[event:${ID}:${ID}:([^|\\]]+)\\|([^\\]]*)\\]\\]`, 'g'),
    make: (m) => ({ kind: 'event', account_id: m[0], calendar_id: m[1], event_id: m[2], name: m[3] }),
  },
  {
    re: new RegExp(`\\[\\[calrange:${ID}:${ID}:(\\d+):(\\d+)\\|([^\\]]*)\\]\\]`, 'g'),
    make: (m) => ({ kind: 'calendar-range', account_id: m[0], calendar_id: m[1], from_ms: Number(m[2]), to_ms: Number(m[3]), name: m[4] }),
  },
];

/** The text as text and reference segments; tokens that do not decode stay text. */
export function parseMentions(text: string): Segment[] {
  const found: Array<{ start: number; end: number; ref: Attachment }> = [];
  for (const { re, make } of TOKENS) {
    for (const m of text.matchAll(re)) {
      let parts: string[];
      try {
        parts = m.slice(1).map((p) => decodeURIComponent(p));
      } catch {
        continue;
      }
      found.push({ start: m.index!, end: m.index! + m[0].length, ref: make(parts) });
    }
  }
  found.sort((a, b) => a.start - b.start);
  const out: Segment[] = [];
  let at = 0;
  for (const f of found) {
    if (f.start < at) continue;
    if (f.start > at) out.push({ type: 'text', value: text.slice(at, f.start) });
    out.push({ type: 'ref', ...f.ref });
    at = f.end;
  }
  if (at < text.length) out.push({ type: 'text', value: text.slice(at) });
  return out;
}

export const hasMentions = (text: string): boolean => /\[\[(?:file|dir|email|label|event|calrange):/.test(text);

/** The references of the text's mentions, in order. */
export const mentionsOf = (text: string): Attachment[] =>
  parseMentions(text).flatMap((s) => (s.type === 'ref' ? [refOf(s)] : []));

function refOf(s: Segment & { type: 'ref' }): Attachment {
  const { type: _type, ...ref } = s;
  return ref as Attachment;
}

// ---------------------------------------------------------------------------------------
// Elements and blocks

export const escapeAttr = (v: string) => v.replace(/&/g, '&amp;').replace(/"/g, '&quot;');
/** Closing tags inside a file would end its element early: they are escaped in any case. */
export const escapeContent = (v: string) =>
  v.replace(/<\/file>/gi, '&lt;/file&gt;').replace(/<\/attached_files>/gi, '&lt;/attached_files&gt;');
const attrs = (list: Array<[string, string]>) => list.map(([k, v]) => ` ${k}="${escapeAttr(v)}"`).join('');

function mailAttrs(f: AttachedFile): Array<[string, string]> {
  const m = /^gmail:\/\/([^/]+)\/thread\/(.+)$/.exec(f.abs_path);
  return m ? [['account_id', m[1]], ['thread_id', m[2]]] : [];
}

const fullElement = (f: AttachedFile, list: Array<[string, string]>, content = f.content) =>
  `<file path="${escapeAttr(f.rel_path)}"${attrs(list)}>\n${escapeContent(content)}\n</file>`;

export const renderFull: Render = (f) => fullElement(f, mailAttrs(f));
/** Full elements without the mail attributes, as the history is rebuilt. */
export const renderPlain: Render = (f) => fullElement(f, []);
export const renderOmitted: Render = (f) => `<omitted path="${escapeAttr(f.rel_path)}"${attrs(mailAttrs(f))}/>`;

export const keptOrOmitted =
  (kept: ReadonlySet<string>): Render =>
  (f) =>
    kept.has(f.abs_path) ? renderFull(f) : renderOmitted(f);

/** As `keptOrOmitted`, with the files cut to fit written as their start, marked truncated. */
export const keptCutOrOmitted =
  (kept: ReadonlySet<string>, cut: ReadonlyMap<string, string>): Render =>
  (f) => {
    if (kept.has(f.abs_path)) return renderFull(f);
    const part = cut.get(f.abs_path);
    return part === undefined ? renderOmitted(f) : fullElement(f, [['truncated', 'true'], ...mailAttrs(f)], part);
  };

export const summaryOrOmitted =
  (summaries: ReadonlyMap<string, string>): Render =>
  (f) => {
    const s = summaries.get(f.abs_path);
    return s === undefined ? renderOmitted(f) : fullElement(f, [['kind', 'summary'], ...mailAttrs(f)], s);
  };

export const block = (elements: string[]): string =>
  elements.length === 0 ? '' : `<attached_files>\n${elements.join('\n')}\n</attached_files>`;

/** A tool result listing: the note, then the elements, parted by blank lines. */
export const toolListing = (elements: string[], note?: string): string =>
  [note ?? '', elements.join('\n\n')].filter((p) => p !== '').join('\n\n');

export const unreadableText = (name: string, reason?: string) =>
  `[attachment "${name}" could not be read${reason ? `: ${reason}` : ''}. Do not try to open, fetch, or search for it.]`;

// ---------------------------------------------------------------------------------------
// Composition

export function composeMessage(
  text: string,
  attachmentFiles: AttachedFile[],
  refMap: RefMap,
  render: Render = renderFull,
  options: { truncateNote?: string } = {},
): string {
  const body = parseMentions(text)
    .map((s) => {
      if (s.type === 'text') return s.value;
      const entry = refMap.get(attachmentKey(refOf(s)));
      const elements = (entry?.files ?? []).map(render).filter((e) => e !== '');
      if (elements.length) return `\n\n${block(elements)}\n\n`;
      return entry?.error !== undefined ? unreadableText(s.name, entry.error) : `@${s.name}`;
    })
    .join('');
  const head = block(attachmentFiles.map(render).filter((e) => e !== ''));
  return [head, options.truncateNote ?? '', body].filter((p) => p !== '').join('\n\n');
}

/** The `abs_path`s inlined in full: every attachment and mention file, or those the filter keeps. */
export function inlinedPathsOf(attachmentFiles: AttachedFile[], refMap: RefMap, filter?: (f: AttachedFile) => boolean): string[] {
  const all = [...attachmentFiles, ...[...refMap.values()].flatMap((e) => e.files)];
  return [...new Set(all.filter((f) => !filter || filter(f)).map((f) => f.abs_path))];
}

// ---------------------------------------------------------------------------------------
// Reading

/** What the mail and calendar mirrors supply; without them such items read as nothing. */
export interface MailMessage {
  from: string;
  to: string;
  date: string;
  body?: string | null;
  snippet?: string | null;
  subject?: string | null;
}
export interface MirrorReader {
  /** The thread ids of a label of an account, from the account's label list. */
  labelThreadIds(accountId: string, labelId: string): Promise<string[]>;
  /** The messages of a thread, oldest first; null when the thread is gone. */
  threadMessages(accountId: string, threadId: string): Promise<MailMessage[] | null>;
  accountEmail(accountId: string): string | null;
  eventFile(accountId: string, calendarId: string, eventId: string): Promise<AttachedFile | null>;
  rangeFiles(accountId: string, calendarId: string, fromMs: number, toMs: number): Promise<AttachedFile[]>;
}

export type Invoke = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

export interface ReadDeps {
  invoke: Invoke;
  mirrors?: MirrorReader | null;
  /** Shared by every read of one message: what of its character allowance is left. */
  allowance?: { left: number };
  /** The per-file cap of folder reads, when not the `read_files` default. */
  maxBytes?: number;
}

export const newAllowance = () => ({ left: MAX_MESSAGE_CHARS });

const errText = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));
const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export function makeFile(abs_path: string, rel_path: string, content: string): AttachedFile {
  return { abs_path, rel_path, size: content.length, tokens: estimateTokens(content), content };
}

export const relTo = (path: string, root: string | null) => (root && path.startsWith(`${root}/`) ? path.slice(root.length + 1) : path);

/** Spends the message's allowance on a file; false (nothing spent) when it does not fit. */
export function spend(deps: ReadDeps, content: string): boolean {
  const a = deps.allowance;
  if (!a) return true;
  if (content.length > a.left) {
    a.left = 0;
    return false;
  }
  a.left -= content.length;
  return true;
}

class OverLimit extends Error {}

/** One file through the document extractor; failures are logged and thrown with their text. */
export async function extractFile(deps: ReadDeps, path: string, root: string | null): Promise<AttachedFile> {
  if (deps.allowance && deps.allowance.left <= 0) throw new OverLimit(OVER_MESSAGE_LIMIT);
  let text: string;
  try {
    const r = await deps.invoke<{ text: string }>('extract_document_text', { path, maxTextBytes: MAX_FILE_BYTES });
    text = r.text;
  } catch (e) {
    console.warn(`attachment extraction failed for ${path}:`, errText(e));
    throw new Error(errText(e));
  }
  if (!spend(deps, text)) throw new OverLimit(OVER_MESSAGE_LIMIT);
  return makeFile(path, relTo(path, root), text);
}

/**
 * The files of a folder under a root; null when no root holds it. Files that fail to read
 * are skipped; a failed listing throws.
 */
export async function readFolder(
  deps: ReadDeps,
  path: string,
  root: string | null,
  shownName: string,
  onProgress: OnProgress,
  onFailure: OnFailure,
  seen?: Set<string>,
): Promise<AttachedFile[] | null> {
  if (!root) return null;
  const listing = await deps.invoke<{ files: Array<{ path: string; rel_path: string; name: string }> }>('list_files_under', {
    root,
    subpath: path,
    maxEntries: MAX_FOLDER_FILES,
  });
  const files = listing.files.filter((f) => !seen?.has(f.path));
  const total = files.length;
  const message = `Reading ${plural(total, 'file', 'files')} from ${shownName}/…`;
  onProgress({ message, progress: { done: 0, total } });
  const out: AttachedFile[] = [];
  let done = 0;
  for (const f of files) {
    seen?.add(f.path);
    if (deps.allowance && deps.allowance.left <= 0) onFailure({ name: f.rel_path, reason: OVER_MESSAGE_LIMIT });
    else {
      try {
        const content = await deps.invoke<string>('read_text_file', { root, path: f.path, maxBytes: deps.maxBytes ?? MAX_FILE_BYTES });
        if (spend(deps, content)) out.push(makeFile(f.path, relTo(f.path, root), content));
        else onFailure({ name: f.rel_path, reason: OVER_MESSAGE_LIMIT });
      } catch {
        // An unreadable file in a folder is left out without a word.
      }
    }
    done++;
    if (done % 10 === 0 || done === total) onProgress({ message, progress: { done, total } });
  }
  return out;
}

/** A mail thread as a file; null when it has no messages. */
export function threadFile(email: string, threadId: string, messages: MailMessage[]): AttachedFile | null {
  if (!messages.length) return null;
  const subject = messages.at(-1)!.subject || '(no subject)';
  const content =
    `Subject: ${subject}\nMessages: ${messages.length}\n\n` +
    messages.map((m) => `From: ${m.from}\nTo: ${m.to}\nDate: ${m.date}\n\n${m.body || m.snippet || ''}`).join('\n\n---\n\n');
  const label = subject.replace(/\s+/g, ' ').slice(0, 80);
  return makeFile(`gmail://${email}/thread/${threadId}`, `${email}/${label}`, content);
}

async function readThread(deps: ReadDeps, accountId: string, threadId: string): Promise<AttachedFile | null> {
  const mirrors = deps.mirrors;
  if (!mirrors) return null;
  const messages = await mirrors.threadMessages(accountId, threadId);
  const file = messages ? threadFile(mirrors.accountEmail(accountId) ?? accountId, threadId, messages) : null;
  if (file && !spend(deps, file.content)) return null;
  return file;
}

async function readLabel(deps: ReadDeps, accountId: string, labelId: string, skip: (threadId: string) => boolean) {
  const ids = deps.mirrors ? (await deps.mirrors.labelThreadIds(accountId, labelId)).filter((t) => !skip(t)) : [];
  const files = await Promise.all(ids.map((t) => readThread(deps, accountId, t)));
  return { count: ids.length, files: files.filter((f): f is AttachedFile => f !== null) };
}

function keepFits(deps: ReadDeps, files: AttachedFile[]): AttachedFile[] {
  return files.filter((f) => spend(deps, f.content));
}

/** The composer's attachments read into files, each item once. */
export async function readAttachments(
  refs: Attachment[],
  rootForPath: RootForPath,
  onProgress: OnProgress,
  onFailure: OnFailure,
  deps: ReadDeps,
): Promise<AttachedFile[]> {
  onProgress({ message: `Reading ${plural(refs.length, 'attachment', 'attachments')}…` });
  const seen = new Set<string>();
  const out: AttachedFile[] = [];
  const add = (f: AttachedFile | null, key = f?.abs_path) => {
    if (!f || !key || seen.has(key)) return;
    seen.add(key);
    out.push(f);
  };
  for (const ref of refs) {
    switch (ref.kind) {
      case 'email': {
        const key = `gmail://${ref.account_id}/${ref.thread_id}`;
        if (seen.has(key)) break;
        onProgress({ message: `Reading email "${ref.name}"…` });
        add(await readThread(deps, ref.account_id, ref.thread_id), key);
        break;
      }
      case 'label': {
        const ids = deps.mirrors ? await deps.mirrors.labelThreadIds(ref.account_id, ref.label_id) : [];
        onProgress({ message: `Loading ${plural(ids.length, 'thread', 'threads')} from @${ref.name}…` });
        const fresh = ids.filter((t) => !seen.has(`gmail://${ref.account_id}/${t}`));
        const files = await Promise.all(fresh.map((t) => readThread(deps, ref.account_id, t)));
        fresh.forEach((t, i) => add(files[i], `gmail://${ref.account_id}/${t}`));
        break;
      }
      case 'event': {
        const key = attachmentKey(ref);
        if (seen.has(key) || !deps.mirrors) break;
        onProgress({ message: `Reading event "${ref.name}"…` });
        const f = await deps.mirrors.eventFile(ref.account_id, ref.calendar_id, ref.event_id);
        if (f && spend(deps, f.content)) add(f, key);
        break;
      }
      case 'calendar-range': {
        const key = attachmentKey(ref);
        if (seen.has(key) || !deps.mirrors) break;
        seen.add(key);
        onProgress({ message: `Loading events from @${ref.name}…` });
        for (const f of keepFits(deps, await deps.mirrors.rangeFiles(ref.account_id, ref.calendar_id, ref.from_ms, ref.to_ms)))
          out.push(f);
        break;
      }
      case 'file': {
        if (seen.has(ref.path)) break;
        onProgress({ message: `Reading ${ref.name}…` });
        try {
          add(await extractFile(deps, ref.path, rootForPath(ref.path)), ref.path);
        } catch (e) {
          seen.add(ref.path);
          onFailure({ name: ref.name, reason: errText(e) });
        }
        break;
      }
      case 'dir': {
        const files = await readFolder(deps, ref.path, rootForPath(ref.path), ref.name, onProgress, onFailure, seen);
        for (const f of files ?? []) out.push(f);
        break;
      }
    }
  }
  return out;
}

/** The text's mentions read into a reference map; each item is read once per message text. */
export async function resolveMentions(
  text: string,
  rootForPath: RootForPath,
  onProgress: OnProgress,
  onFailure: OnFailure,
  deps: ReadDeps,
): Promise<{ files: AttachedFile[]; refMap: RefMap }> {
  const refMap: RefMap = new Map();
  if (!hasMentions(text)) return { files: [], refMap };
  onProgress({ message: 'Resolving @-mentions…' });
  const files: AttachedFile[] = [];
  for (const ref of mentionsOf(text)) {
    const key = attachmentKey(ref);
    if (refMap.has(key)) continue;
    const entry: RefEntry = { kind: ref.kind, name: ref.name, files: [] };
    refMap.set(key, entry);
    switch (ref.kind) {
      case 'email': {
        onProgress({ message: `Loading email "${ref.name}"…` });
        const f = await readThread(deps, ref.account_id, ref.thread_id);
        if (f) entry.files.push(f);
        break;
      }
      case 'label': {
        const { count, files: threads } = await readLabel(deps, ref.account_id, ref.label_id, () => false);
        onProgress({ message: `Loading ${plural(count, 'thread', 'threads')} from @${ref.name}…` });
        entry.files.push(...threads);
        break;
      }
      case 'event': {
        onProgress({ message: `Loading event "${ref.name}"…` });
        const f = deps.mirrors ? await deps.mirrors.eventFile(ref.account_id, ref.calendar_id, ref.event_id) : null;
        if (f && spend(deps, f.content)) entry.files.push(f);
        break;
      }
      case 'calendar-range': {
        onProgress({ message: `Loading events from @${ref.name}…` });
        if (deps.mirrors)
          entry.files.push(...keepFits(deps, await deps.mirrors.rangeFiles(ref.account_id, ref.calendar_id, ref.from_ms, ref.to_ms)));
        break;
      }
      case 'file': {
        onProgress({ message: `Reading ${ref.name}…` });
        try {
          entry.files.push(await extractFile(deps, ref.path, rootForPath(ref.path)));
        } catch (e) {
          entry.error = errText(e);
          onFailure({ name: ref.name, reason: entry.error });
        }
        break;
      }
      case 'dir': {
        try {
          const got = await readFolder(deps, ref.path, rootForPath(ref.path), `@${ref.name}`, onProgress, onFailure);
          entry.files.push(...(got ?? []));
        } catch {
          // A folder whose listing fails stays a plain mention.
        }
        break;
      }
    }
    files.push(...entry.files);
  }
  return { files, refMap };
}

/** The text with every mention replaced by its content read afresh, as the history is rebuilt. */
export async function expandMentions(text: string, rootForPath: RootForPath, deps: ReadDeps): Promise<string> {
  if (!hasMentions(text)) return text;
  const quiet = () => {};
  const { refMap } = await resolveMentions(text, rootForPath, quiet, quiet, deps);
  return composeMessage(text, [], refMap, renderPlain);
}

// ---------------------------------------------------------------------------------------
// The system preamble

const PREAMBLE_TAIL = [
  'Attached content:',
  'When a user message contains an <attached_files> block, the text inside each',
  '<file path="…">…</file> entry IS the content of that file. The path attribute is',
  'just a stable label (e.g. "gmail://…", "gcal://…", or an absolute filesystem path).',
  'Do NOT call read_file, list_folder, read_email_thread, or list_calendar_events',
  'to fetch attached content — it is already in the prompt. Reference it directly',
  'when answering. Only call those tools to retrieve content that is NOT already',
  'attached.',
];

/** The system text of every chat and workflow run. */
export function systemPreamble(folderRoots: string[], now: Date = new Date()): string {
  const weekday = now.toLocaleDateString(undefined, { weekday: 'long' });
  const date = now.toLocaleDateString(undefined, { month: 'long', day: 'numeric', year: 'numeric' });
  const time = now.toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
  const zone = Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
  const offset = -now.getTimezoneOffset();
  const abs = Math.abs(offset);
  const pad = (n: number) => String(n).padStart(2, '0');
  const utc = `UTC${offset >= 0 ? '+' : '-'}${pad(Math.floor(abs / 60))}:${pad(abs % 60)}`;
  const lines = [
    'Current time:',
    `- Local: ${weekday}, ${date} at ${time} (${zone}, ${utc})`,
    `- ISO 8601 (UTC): ${now.toISOString()}`,
    'Use this when the user asks about "today", "this week", or other relative dates.',
    'When you write a date, spell the month in full (October 21, never Oct 21 or Oct. 21), even when your source abbreviates it.',
  ];
  if (folderRoots.length)
    lines.push(
      '',
      'Workspace folder roots (authoritative — these are valid `root` values for folder tools; no need to call `list_folder` with no arguments to discover them):',
      ...folderRoots.map((r) => `- ${r}`),
    );
  lines.push('', ...PREAMBLE_TAIL);
  return lines.join('\n');
}
