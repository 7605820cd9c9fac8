// Pieces every provider client shares: reading a streamed body as lines or server-sent
// events, the failure checks, usage reading and stop-reason mapping.

import { httpFetch, type HttpFetchInit } from '../native';
import type { StopReason, Usage } from './types';

/** What a JSON error reply says: its message, and the window a context refusal names. */
export function replyError(body: string): { message: string | null; contextRefusal: boolean; contextSize: number | null } {
  let obj: unknown;
  try {
    obj = JSON.parse(body);
  } catch {
    return { message: null, contextRefusal: false, contextSize: null };
  }
  const outer = obj && typeof obj === 'object' ? (obj as Record<string, unknown>) : {};
  const inner = outer.error && typeof outer.error === 'object' ? (outer.error as Record<string, unknown>) : outer;
  const text = (v: unknown) => (typeof v === 'string' && v.trim() !== '' ? v.trim() : null);
  const message = text(outer.error) ?? text(inner.message) ?? text(outer.message) ?? text(outer.detail);
  const size = [inner.n_ctx, outer.n_ctx].find((v): v is number => typeof v === 'number' && v > 0) ?? null;
  // A local server names its refusal by type; hosted ones by code, or only in the words.
  const contextRefusal =
    size !== null ||
    inner.type === 'exceed_context_size_error' ||
    inner.code === 'context_length_exceeded' ||
    /context (size|length|window)|maximum context|too many tokens|prompt is too long/i.test(message ?? '');
  return { message, contextRefusal, contextSize: size };
}

/**
 * A non-2xx reply: "{operation} failed: {status} {body}", where a JSON error body is told
 * by its message alone.
 */
export class HttpError extends Error {
  readonly status: number;
  /** The reply refused a prompt longer than the model's window. */
  readonly contextRefusal: boolean;
  /** The window the refusal names, when it names one. */
  readonly contextSize: number | null;
  constructor(operation: string, status: number, body: string) {
    const said = replyError(body);
    const detail = said.message ?? body;
    super(`${operation} failed: ${status}${detail ? ` ${detail}` : ''}`);
    this.name = 'HttpError';
    this.status = status;
    this.contextRefusal = status >= 400 && status < 500 && said.contextRefusal;
    this.contextSize = said.contextSize;
  }
}

/** The words a chat shows when its request no longer fits the model's window. */
export const noLongerFits = (tokens: number) => `This chat no longer fits the model's context of ${tokens} tokens.`;

/** The words a chat shows when the model's window cannot take even what every request sends. */
export const cannotHoldInstructions = (limit: number, tokens: number) =>
  `This model's context of ${limit} tokens cannot hold the chat's instructions and tools (${tokens} tokens).`;

/**
 * A stream that ended before its end marker without saying why it stopped: the server went
 * away mid-answer, so what came is only part of an answer.
 */
export class StreamCutOff extends Error {
  constructor() {
    super('The server stopped before it finished the answer.');
    this.name = 'StreamCutOff';
  }
}

/** How much of a failed reply's body goes into its error (a proxy's whole HTML page would not help). */
export const ERROR_BODY_MAX = 4096;
/** A streamed line longer than this fails the stream instead of growing without end. */
export const LINE_MAX = 1024 * 1024;

/** The start of the body, at most `max` characters; the rest is never read. */
export async function readCapped(response: Response, max: number): Promise<string> {
  if (!response.body) return (await response.text()).slice(0, max);
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let text = '';
  try {
    while (text.length < max) {
      const { value, done } = await reader.read();
      if (done) break;
      text += decoder.decode(value, { stream: true });
    }
    text += decoder.decode();
  } finally {
    reader.cancel().catch(() => {});
  }
  return text.slice(0, max);
}

export async function checkResponse(response: Response, operation: string): Promise<Response> {
  if (response.ok) return response;
  const body = await readCapped(response, ERROR_BODY_MAX).catch(() => '');
  throw new HttpError(operation, response.status, body);
}

/** Model servers listed by a page must answer quickly; a chat may take as long as it needs. */
export function listingFetch(url: string, init: HttpFetchInit = {}): Promise<Response> {
  return httpFetch(url, { ...init, connectTimeout: 5_000, signal: AbortSignal.timeout(15_000) });
}

export function stripSlashes(url: string): string {
  return url.replace(/\/+$/, '');
}

/** The body's lines as they arrive, decoded as UTF-8 across piece boundaries; none may pass `max`. */
export async function* readLines(response: Response, max = LINE_MAX): AsyncGenerator<string, void, undefined> {
  const tooLong = () => new Error(`stream failed: a line over ${max / (1024 * 1024)} MiB`);
  if (!response.body) {
    const text = await response.text();
    const lines = text.split('\n');
    const last = lines.pop() ?? '';
    for (const line of lines) {
      if (line.length > max) throw tooLong();
      yield line;
    }
    if (last.length > max) throw tooLong();
    if (last) yield last;
    return;
  }
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let rest = '';
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      rest += decoder.decode(value, { stream: true });
      let nl: number;
      while ((nl = rest.indexOf('\n')) >= 0) {
        if (nl > max) throw tooLong();
        yield rest.slice(0, nl);
        rest = rest.slice(nl + 1);
      }
      if (rest.length > max) throw tooLong();
    }
    rest += decoder.decode();
    if (rest) yield rest;
  } finally {
    // A consumer that stops early (a stall, an error object) must not leave the body open.
    reader.cancel().catch(() => {});
  }
}

/** The `data:` payloads of a server-sent event stream, one per data line. */
export async function* readEvents(response: Response, max = LINE_MAX): AsyncGenerator<string, void, undefined> {
  for await (const raw of readLines(response, max)) {
    const line = raw.trim();
    if (!line.startsWith('data:')) continue;
    const data = line.slice(5).trim();
    if (data) yield data;
  }
}

export function parseObject(text: string): Record<string, unknown> | null {
  try {
    const v: unknown = JSON.parse(text);
    return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

/** Tool arguments as an object: blank or malformed text gives `{}`. */
export function parseArguments(text: string): Record<string, unknown> {
  if (!text.trim()) return {};
  return parseObject(text) ?? {};
}

/** Fails the chat when a stream object reports an error. */
export function checkStreamError(obj: Record<string, unknown>): void {
  const hasError = obj.error !== undefined && obj.error !== null;
  if (!hasError && obj.type !== 'error') return;
  const error = obj.error as unknown;
  let message: string;
  if (typeof error === 'string') message = error;
  else if (error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string')
    message = (error as { message: string }).message;
  else message = JSON.stringify(hasError ? error : obj) ?? '';
  throw new Error(`chat failed: ${message || 'stream error'}`);
}

const num = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);

/** Token usage of an OpenAI-style stream object, from `usage` or else llama.cpp's `timings`. */
export function readUsage(obj: Record<string, unknown>): Usage | null {
  const usage = obj.usage as Record<string, unknown> | null | undefined;
  if (usage && typeof usage === 'object') {
    const p = num(usage.prompt_tokens);
    const c = num(usage.completion_tokens);
    if (p !== undefined || c !== undefined) return { inputTokens: p ?? 0, outputTokens: c ?? 0 };
  }
  const timings = obj.timings as Record<string, unknown> | null | undefined;
  if (timings && typeof timings === 'object' && num(timings.predicted_n) !== undefined) {
    return {
      inputTokens: (num(timings.cache_n) ?? 0) + (num(timings.prompt_n) ?? 0),
      outputTokens: num(timings.predicted_n)!,
    };
  }
  return null;
}

export function openAiStopReason(reason: string): StopReason {
  return reason === 'stop' ? 'end_turn' : reason === 'tool_calls' ? 'tool_use' : reason === 'length' ? 'max_tokens' : 'other';
}

export function ollamaStopReason(reason: string): StopReason {
  return reason === 'stop' ? 'end_turn' : reason === 'length' ? 'max_tokens' : 'other';
}

export function anthropicStopReason(reason: string): StopReason {
  return reason === 'end_turn' || reason === 'tool_use' || reason === 'max_tokens' ? reason : 'other';
}

/**
 * A page-lifetime cache whose concurrent callers share one request; a finished request,
 * null included, moves into the cache. A failed one is not kept, so it can be retried.
 */
export class SharedCache<T> {
  readonly #done = new Map<string, T>();
  readonly #inflight = new Map<string, Promise<T>>();

  has(key: string): boolean {
    return this.#done.has(key);
  }
  peek(key: string): T | undefined {
    return this.#done.get(key);
  }
  set(key: string, value: T): void {
    this.#done.set(key, value);
  }
  get(key: string, load: () => Promise<T>): Promise<T> {
    if (this.#done.has(key)) return Promise.resolve(this.#done.get(key)!);
    let p = this.#inflight.get(key);
    if (!p) {
      p = load().then(
        (v) => {
          this.#done.set(key, v);
          this.#inflight.delete(key);
          return v;
        },
        (e) => {
          this.#inflight.delete(key);
          throw e;
        },
      );
      this.#inflight.set(key, p);
    }
    return p;
  }
}
