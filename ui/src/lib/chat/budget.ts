// The context budget every turn uses, the files kept when content does not fit, and the
// numbers the over-budget card and the context meter show.

import { estimateTokens, type AttachedFile } from './attachments';

export const ANSWER_RESERVE = 4096;
export const SAFETY_MARGIN = 500;
export const USABLE_SHARE = 0.7;
export const IMAGE_TOKENS = 1200;
export const SUMMARY_WORKERS = 8;

/** The parts of a message the budget and the meter read. */
export interface CountedMessage {
  role: string;
  content: string;
  thinking?: string;
  input_tokens?: number;
  output_tokens?: number;
  pending?: boolean;
  error?: boolean;
}

/** What is left of the window for inlined content, given what `used` tokens already take. */
export const budgetAfter = (limit: number, used: number): number =>
  Math.max(0, Math.floor(limit * USABLE_SHARE) - used - ANSWER_RESERVE - SAFETY_MARGIN);

/**
 * The tokens the next request takes before the new message: the walk from the newest
 * message stops at the last assistant message that reports both counts, and everything after
 * it is estimated. Reported counts hold the system prompt and the tool schemas already; a
 * chat without them adds `overhead`, the estimate of those two.
 */
export function historyUsed(messages: readonly CountedMessage[], overhead = 0): number {
  let used = 0;
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (m.pending || m.error) continue;
    if (m.role === 'assistant' && m.input_tokens !== undefined && m.output_tokens !== undefined)
      return used + m.input_tokens + m.output_tokens;
    used += estimateTokens(m.content);
  }
  return used + overhead;
}

/** Tokens available for inlined content in a chat with these messages. */
export const computeBudget = (messages: readonly CountedMessage[], limit: number, overhead = 0): number =>
  budgetAfter(limit, historyUsed(messages, overhead));

/** The largest files that fit, a file too large skipped for smaller ones, in path order. */
export function fitFiles(files: readonly AttachedFile[], budget: number): AttachedFile[] {
  let total = 0;
  const kept: AttachedFile[] = [];
  for (const f of [...files].sort((a, b) => b.tokens - a.tokens))
    if (total + f.tokens <= budget) {
      kept.push(f);
      total += f.tokens;
    }
  return kept.sort((a, b) => a.rel_path.localeCompare(b.rel_path));
}

export const truncateNote = (omitted: number, total: number, kept: number) =>
  `(Note: ${omitted} of ${total} attached files were omitted to fit the context window. The ${kept} largest are inlined; omitted files appear as <omitted path="..."/> markers.)`;

export const cutNote = (cut: number, total: number) =>
  `(Note: ${cut} of ${total} attached files were cut to fit the context window; a cut file is marked truncated="true" and ends with a line saying where it was cut.)`;

/** The line that ends a text cut to fit. */
export const cutMarker = (shown: number, size: number) =>
  `[cut to fit the context window: the first ${shown} of ${size} characters are above]`;

/**
 * The start of `text` that takes at most `tokens` tokens with its cut marker, never ending
 * between the halves of a surrogate pair; null when not even the marker fits.
 */
export function cutText(text: string, tokens: number): string | null {
  const room = tokens * 4 - cutMarker(text.length, text.length).length - 2;
  if (room <= 0) return null;
  let end = Math.min(text.length, room);
  const code = text.charCodeAt(end - 1);
  if (end < text.length && code >= 0xd800 && code <= 0xdbff) end--;
  return `${text.slice(0, end)}\n\n${cutMarker(end, text.length)}`;
}

/**
 * What "truncate" sends of each file: the largest files that fit go whole, and the room
 * they leave is shared evenly by the others, each cut to its share. A file whose share
 * cannot hold even the cut marker is left out.
 */
export function truncateFiles(files: readonly AttachedFile[], budget: number): { kept: Set<string>; cut: Map<string, string> } {
  const whole = fitFiles(files, budget);
  const kept = new Set(whole.map((f) => f.abs_path));
  const rest = files.filter((f) => !kept.has(f.abs_path));
  const left = budget - whole.reduce((n, f) => n + f.tokens, 0);
  const share = rest.length ? Math.floor(left / rest.length) : 0;
  const cut = new Map<string, string>();
  for (const f of rest) {
    const part = cutText(f.content, share);
    if (part !== null) cut.set(f.abs_path, part);
  }
  return { kept, cut };
}

/** The note before a truncated message or listing, or none when every file went whole. */
export function truncationNote(total: number, kept: number, cut: number): string | undefined {
  const omitted = total - kept - cut;
  const notes = [omitted > 0 ? truncateNote(omitted, total, kept) : '', cut > 0 ? cutNote(cut, total) : ''].filter((n) => n !== '');
  return notes.length ? notes.join('\n') : undefined;
}

/** Token numbers on the over-budget card: as is below 1,000, else one decimal and K or M. */
export function cardTokens(n: number): string {
  if (n < 1000) return String(n);
  if (n < 1_000_000) return `${(n / 1000).toFixed(1)}K`;
  return `${(n / 1_000_000).toFixed(1)}M`;
}

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export function forkAttachedLine(n: number, total: number, budget: number, limit: number): string {
  const percent = Math.round((total / Math.max(1, limit)) * 100);
  return `Attached: ${plural(n, 'file', 'files')} · ~${cardTokens(total)} tokens (budget ~${cardTokens(budget)}; model window ${cardTokens(limit)} — your prompt would fill ${percent}%).`;
}

/** The card's line for a typed message too long for the window: `prompt` is the whole request. */
export function forkMessageLine(tokens: number, room: number, limit: number, prompt: number): string {
  const percent = Math.round((prompt / Math.max(1, limit)) * 100);
  return `Message: ~${cardTokens(tokens)} tokens (room ~${cardTokens(room)}; model window ${cardTokens(limit)} — your prompt would fill ${percent}%).`;
}

export function summarizeLabel(n: number, cached: number | null): string {
  const count = plural(n, 'summary', 'summaries');
  if (cached === null) return `Summarize each (${count})`;
  if (cached === 0) return `Summarize each (${count} — none cached)`;
  if (cached >= n) return `Summarize each (${count} — all cached)`;
  return `Summarize each (${count} — ${cached} cached)`;
}

/** The meter's label number: as is below 1,000, else thousands with "k". */
export function meterTokens(n: number): string {
  if (n < 1000) return String(Math.round(n));
  const k = n / 1000;
  return k >= 100 ? `${Math.round(k)}k` : `${k.toFixed(1)}k`;
}

/**
 * The tokens the active chat takes: live usage while it streams, else the last reported
 * input plus what came after, else the exact pre-count, else the estimates.
 */
export function contextUsed(
  messages: readonly CountedMessage[],
  opts: {
    streaming: boolean;
    live: { inputTokens: number; outputTokens: number } | null;
    precount: number | null;
    /** The system prompt and tool schemas, which only reported and pre-counted numbers hold. */
    overhead?: number;
  },
): number {
  let P = 0;
  let Q = 0;
  let S = 0;
  let I: number | null = null;
  let A = 0;
  for (const m of messages) {
    if (m.pending) {
      if (opts.streaming) {
        P += estimateTokens(m.content);
        Q += estimateTokens(m.thinking ?? '');
      }
      continue;
    }
    // An error bubble is shown, never sent.
    if (m.error) continue;
    const c =
      m.role === 'assistant' && m.output_tokens !== undefined
        ? Math.max(0, m.output_tokens - estimateTokens(m.thinking ?? ''))
        : estimateTokens(m.content);
    S += c;
    if (m.role === 'assistant' && m.input_tokens !== undefined) {
      I = m.input_tokens;
      A = c;
    } else A += c;
  }
  if (opts.streaming && opts.live) return opts.live.inputTokens + Math.max(0, opts.live.outputTokens - Q);
  const base = I !== null ? I + A : (opts.precount ?? S + (opts.overhead ?? 0));
  return opts.streaming ? base + P : base;
}

/** Lower-case hex SHA-256 of the UTF-8 text, through Web Crypto. */
export async function contentHash(text: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

export const SUMMARY_SYSTEM =
  'You produce concise, faithful per-file summaries. Cover: main topics, recurring entities and dates, distinctive phrases. 2-4 short paragraphs. Do not editorialize or extrapolate beyond the text.';

export const summaryPrompt = (f: AttachedFile) => ['File path: ' + f.rel_path, '', 'File content:', '```', f.content, '```'].join('\n');
