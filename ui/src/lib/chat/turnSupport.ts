// What every part of a turn shares: how its failures read, its waits (for the owner's
// answer, for a scheduled workflow on the shared local model), and what a request sends
// besides its messages.

import type { Connection } from '../storage/connections';
import { estimateTokens } from './attachments';
import type { ChatEnvironment, DisplayMessage, TurnCapture } from './storeTypes';
import { HttpError, noLongerFits } from './stream';
import type { ToolCall, ToolOutcome } from './types';

export const errorText = (e: unknown) => (e instanceof Error ? e.message : typeof e === 'string' ? e : String(e));
/** A turn's failure as the owner reads it: a prompt the server refused as too long, in plain words. */
export const turnErrorText = (e: unknown, contextLimit: number) =>
  e instanceof HttpError && e.contextRefusal ? noLongerFits(e.contextSize ?? contextLimit) : errorText(e);
export const isAbort = (e: unknown, signal?: AbortSignal | null) =>
  signal?.aborted === true || (e instanceof DOMException && e.name === 'AbortError');

export class TurnAborted extends Error {
  constructor() {
    super('Request cancelled');
    this.name = 'AbortError';
  }
}

export const toolError = (content: string): ToolOutcome => ({ content, isError: true });
export const inputOf = (call: ToolCall): Record<string, unknown> =>
  call.input && typeof call.input === 'object' && !Array.isArray(call.input) ? call.input : {};

/**
 * Waits for the owner: `raise` shows the question with the function that answers it; an
 * abort takes the question away (`drop`) and answers `aborted`. Exactly one answer comes.
 */
export function waitForOwner<T>(
  signal: AbortSignal,
  aborted: T,
  raise: (answer: (a: T) => void) => void,
  drop: (answer: (a: T) => void) => void,
): Promise<T> {
  return new Promise<T>((resolve) => {
    let settled = false;
    const onAbort = () => {
      drop(answer);
      answer(aborted);
    };
    const answer = (a: T) => {
      if (settled) return;
      settled = true;
      signal.removeEventListener('abort', onAbort);
      resolve(a);
    };
    signal.addEventListener('abort', onAbort, { once: true });
    raise(answer);
  });
}

/**
 * Waits while a scheduled workflow runs, or until the signal aborts; `show` gets the
 * waiting text, then null.
 */
export async function waitForWorkflow(
  env: Pick<ChatEnvironment, 'runningWorkflow'>,
  signal: AbortSignal,
  show?: (message: string | null) => void,
): Promise<void> {
  const workflow = env.runningWorkflow?.();
  if (!workflow || signal.aborted) return;
  show?.(workflow.name ? `Waiting for “${workflow.name}” to finish…` : 'Waiting for a scheduled workflow to finish…');
  let stop = () => {};
  const aborted = new Promise<void>((resolve) => {
    stop = resolve;
    signal.addEventListener('abort', stop, { once: true });
  });
  try {
    await Promise.race([workflow.finished.catch(() => {}), aborted]);
  } finally {
    signal.removeEventListener('abort', stop);
    show?.(null);
  }
}

/** The system text a turn puts first: the preamble for its folder roots, then the connection's own prompt. */
export function systemText(env: Pick<ChatEnvironment, 'systemPreamble'>, folderRoots: string[], provider: Connection): string {
  const preamble = env.systemPreamble?.(folderRoots) ?? '';
  const own = provider.system_prompt?.trim() ?? '';
  return [preamble, own].filter((s) => s !== '').join('\n\n');
}

/**
 * The estimate of what a request sends besides its messages: the system text (unless the
 * chat holds one of its own) and the tool schemas.
 */
export function requestOverhead(
  env: Pick<ChatEnvironment, 'systemPreamble'>,
  messages: readonly DisplayMessage[],
  turn: Pick<TurnCapture, 'env' | 'provider' | 'options'>,
): number {
  const system = messages.some((m) => m.role === 'system') ? '' : systemText(env, turn.env.folderRoots, turn.provider);
  const tools = turn.options.tools?.length ? JSON.stringify(turn.options.tools) : '';
  return estimateTokens(system) + estimateTokens(tools);
}
