// Naming a new chat: after its first answer the turn's model is asked for a few words,
// which become the chat's title unless the owner (or sync) named it meanwhile.

import type { ChatEnvironment, ChatSlot, ChatState } from './storeTypes';
import { waitForWorkflow } from './turnSupport';
import type { ChatClient, ChatRequest } from './types';

const TITLE_SYSTEM =
  'Generate a concise title (max 6 words) summarizing this conversation. Output only the title — no quotes, no punctuation at the end, no preamble.';

/** A title is a few words; a chatty model must not write on until its context is full. */
export const TITLE_MAX_TOKENS = 32;

/** What naming a new chat needs once its first turn has ended. */
export interface TitleJob {
  client: ChatClient;
  firstUser: string;
  answer: string;
}

/** A model's title reply made fit for the chat list. */
export function cleanTitle(raw: string): string {
  let t = raw.trim();
  t = t.split('\n').find((l) => l.trim() !== '')?.trim() ?? '';
  const pairs: Array<[string, string]> = [
    ['"', '"'],
    ["'", "'"],
    ['“', '”'],
  ];
  for (const [open, close] of pairs)
    if (t.length >= 2 && t.startsWith(open) && t.endsWith(close)) {
      t = t.slice(open.length, t.length - close.length).trim();
      break;
    }
  t = t.replace(/[.!?,;:]+$/, '');
  if (t.length > 80) {
    let cut = 80;
    const code = t.charCodeAt(cut - 1);
    if (code >= 0xd800 && code <= 0xdbff) cut--;
    t = t.slice(0, cut);
  }
  return t.trim();
}

export class ChatTitles {
  readonly #state: Pick<ChatState, 'turns'>;
  readonly #e: ChatEnvironment;
  /** The running title request of each chat being named. */
  readonly #running = new Map<string, AbortController>();

  constructor(state: Pick<ChatState, 'turns'>, env: ChatEnvironment) {
    this.#state = state;
    this.#e = env;
  }

  /** A chat is being named now. */
  get running(): boolean {
    return this.#running.size > 0;
  }

  /** Stops the naming of the chat, if it runs. */
  abort(chatId: string): void {
    this.#running.get(chatId)?.abort();
  }

  abortAll(): void {
    for (const naming of this.#running.values()) naming.abort();
  }

  /** Naming follows the first answer only: the chat has one user message and no title yet. */
  async wanted(chatId: string, slot: ChatSlot): Promise<boolean> {
    try {
      const users = slot.messages.filter((m) => m.role === 'user' && !m.pending && !m.error);
      return users.length === 1 && (await this.#e.files.chatTitle(chatId)) === null;
    } catch {
      return false;
    }
  }

  /** Names the chat after its turn; Stop on that chat ends the request. */
  async name(chatId: string, job: TitleJob): Promise<void> {
    const abort = new AbortController();
    this.#running.set(chatId, abort);
    try {
      await this.generate(chatId, job.client, job.firstUser, job.answer, abort.signal);
    } catch {
      // A chat without a title is still a chat.
    } finally {
      if (this.#running.get(chatId) === abort) this.#running.delete(chatId);
    }
  }

  async generate(chatId: string, client: ChatClient, firstUser: string, answer: string, signal?: AbortSignal): Promise<void> {
    const turn = this.#state.turns[chatId];
    let raw = '';
    // A workflow that started after the turn has the local model to itself until it ends.
    await waitForWorkflow(this.#e, signal ?? new AbortController().signal);
    if (signal?.aborted) return;
    // The local server must not be reloaded with another context size just for the title.
    const load: Pick<ChatRequest, 'nCtx' | 'flashAttn'> = {};
    if (turn.options.nCtx !== undefined) load.nCtx = turn.options.nCtx;
    if (turn.options.flashAttn !== undefined) load.flashAttn = turn.options.flashAttn;
    for await (const chunk of client.chat({
      model: turn.model,
      messages: [
        { role: 'system', content: TITLE_SYSTEM },
        { role: 'user', content: `User: ${firstUser.slice(0, 1000)}\n\nAssistant: ${answer.slice(0, 2000)}` },
      ],
      maxTokens: TITLE_MAX_TOKENS,
      signal,
      ...load,
    })) {
      if ('content' in chunk && chunk.content) raw += chunk.content;
      if (chunk.done) break;
    }
    if (signal?.aborted) return;
    const title = cleanTitle(raw);
    if (!title) return;
    if ((await this.#e.files.chatTitle(chatId)) !== null) return;
    await this.#e.files.updateChat(chatId, { title });
    this.#e.chatsChanged?.();
  }
}
