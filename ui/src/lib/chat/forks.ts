// A fork: attached content, or files a tool read, that do not fit the turn's budget. The
// owner chooses: cancel, cut each file to fit, or have the turn's model summarise each file
// first (unchanged files come from the workspace's summary cache). A fork from the composer
// then sends the message; one raised by a tool answers the waiting call.

import type { Attachment } from '../sources/refs';
import type { Summary } from '../storage/chatRecords';
import { composeMessage, estimateTokens, inlinedPathsOf, keptCutOrOmitted, summaryOrOmitted, toolListing, type AttachedFile, type RefMap } from './attachments';
import { contentHash, cutText, SUMMARY_SYSTEM, SUMMARY_WORKERS, summaryPrompt, truncateFiles, truncationNote } from './budget';
import { clientForConnection } from './clients';
import { bubble } from './slots';
import type { ChatEnvironment, ChatSlot, ChatState, ComposerImage, ForkChoice, PendingFork, TurnCapture } from './storeTypes';
import { noLongerFits } from './stream';
import { errorText, waitForWorkflow } from './turnSupport';
import type { ChatClient } from './types';

/** What a fork needs of the turn engine: a turn's capture, and sending the composed message. */
export interface ForkTurns {
  capture(slot: ChatSlot): TurnCapture;
  send(chatId: string, text: string, attachments: Attachment[], content: string, images: ComposerImage[]): Promise<void>;
}

export class ChatForks {
  readonly #state: ChatState;
  readonly #e: ChatEnvironment;
  readonly #turn: ForkTurns;
  /** Beside each pending fork: its files, the mention map and the composer's files, to compose again. */
  readonly #files = new Map<string, AttachedFile[]>();
  readonly #refMaps = new Map<string, RefMap>();
  readonly #attachmentFiles = new Map<string, AttachedFile[]>();

  constructor(state: ChatState, env: ChatEnvironment, turn: ForkTurns) {
    this.#state = state;
    this.#e = env;
    this.#turn = turn;
  }

  /**
   * Puts the fork in the slot with what composing again needs: the composer's mention map
   * and attached files, none for a fork a tool raised.
   */
  raise(chatId: string, slot: ChatSlot, fork: PendingFork, read?: { refMap: RefMap; attachmentFiles: AttachedFile[] }): void {
    slot.pendingFork = fork;
    this.#files.set(chatId, fork.files);
    if (read) {
      this.#refMaps.set(chatId, read.refMap);
      this.#attachmentFiles.set(chatId, read.attachmentFiles);
    } else {
      this.#refMaps.delete(chatId);
      this.#attachmentFiles.delete(chatId);
    }
    void this.precomputeCacheStats(chatId);
  }

  /** Forgets what the chat's fork kept beside it. */
  forget(chatId: string): void {
    this.#files.delete(chatId);
    this.#refMaps.delete(chatId);
    this.#attachmentFiles.delete(chatId);
  }

  clear(): void {
    this.#files.clear();
    this.#refMaps.clear();
    this.#attachmentFiles.clear();
  }

  /** Counts the fork's files that already have a valid cached summary. */
  async precomputeCacheStats(chatId: string): Promise<void> {
    const slot = this.#state.convs[chatId];
    const fork = slot?.pendingFork;
    if (!fork) return;
    const files = this.#files.get(chatId) ?? [];
    let count = 0;
    if (files.length) {
      const cache = await this.#summaries(this.#workspaceOf(chatId));
      for (const f of files) if (await validSummary(cache.get(f.abs_path), f)) count++;
    }
    if (slot.pendingFork === fork) fork.cachedSummaryCount = count;
  }

  #workspaceOf(chatId: string): string | null {
    return this.#state.turns[chatId]?.workspaceId ?? this.#e.active().workspaceId;
  }

  /** The workspace's summary cache; an unreadable one is an empty one. */
  async #summaries(workspaceId: string | null): Promise<Map<string, Summary>> {
    try {
      return (await this.#e.files.readSummaries?.(workspaceId)) ?? new Map();
    } catch (err) {
      console.warn(`[chat] summary cache unreadable: ${errorText(err)}`);
      return new Map();
    }
  }

  drop(chatId: string, slot: ChatSlot): void {
    slot.pendingFork = null;
    this.forget(chatId);
  }

  /** The owner's answer to the active chat's pending fork. */
  async resolve(choice: ForkChoice): Promise<void> {
    const chatId = this.#state.activeId;
    const slot = chatId ? this.#state.convs[chatId] : undefined;
    const fork = slot?.pendingFork;
    if (!chatId || !slot || !fork || fork.busy) return;
    if (!fork.toolResolver && slot.streaming) return;
    const resolve = fork.toolResolver;
    const files = this.#files.get(chatId) ?? [];
    const refMap = this.#refMaps.get(chatId) ?? new Map();
    const attachmentFiles = this.#attachmentFiles.get(chatId) ?? [];
    if (choice === 'cancel') {
      this.drop(chatId, slot);
      if (resolve) resolve({ content: '[user cancelled the read_files request]', isError: true });
      else {
        // Nothing was sent: the message goes back to the composer as it was typed.
        slot.returnedDraft = { text: fork.userText, images: fork.images };
        this.#e.attachments?.replace?.(fork.attachments);
      }
      return;
    }
    if (fork.message && choice !== 'truncate') return;
    fork.busy = choice;
    try {
      if (choice === 'truncate') {
        if (fork.message) {
          const fitted = truncateMessage(fork.userText, files, attachmentFiles, refMap, fork.budget, fork.message.filesBudget);
          this.drop(chatId, slot);
          if (!fitted) return bubble(this.#state.getOrCreateSlot(chatId), noLongerFits(fork.contextLimit));
          slot.inlinedPaths = fitted.inlinedPaths;
          await this.#turn.send(chatId, fork.userText, fork.attachments, fitted.content, fork.images);
          return;
        }
        const { kept, cut } = truncateFiles(files, fork.budget);
        const note = truncationNote(files.length, kept.size, cut.size);
        const render = keptCutOrOmitted(kept, cut);
        this.drop(chatId, slot);
        if (resolve) return resolve({ content: toolListing(files.map(render), note) });
        const content = composeMessage(fork.userText, attachmentFiles, refMap, render, { truncateNote: note });
        slot.inlinedPaths = inlinedPathsOf(attachmentFiles, refMap, (f) => kept.has(f.abs_path));
        await this.#turn.send(chatId, fork.userText, fork.attachments, content, fork.images);
        return;
      }
      const summaries = await this.#runMapReduce(chatId, fork, files);
      if (!summaries) {
        this.drop(chatId, slot);
        resolve?.({ content: '[summarization aborted]', isError: true });
        return;
      }
      this.drop(chatId, slot);
      if (resolve) return resolve({ content: toolListing(files.map(summaryOrOmitted(summaries))) });
      const content = composeMessage(fork.userText, attachmentFiles, refMap, summaryOrOmitted(summaries));
      slot.inlinedPaths = inlinedPathsOf(attachmentFiles, refMap, (f) => summaries.has(f.abs_path));
      await this.#turn.send(chatId, fork.userText, fork.attachments, content, fork.images);
    } catch (err) {
      this.drop(chatId, slot);
      const text = `${choice} failed: ${errorText(err)}`;
      if (resolve) resolve({ content: text, isError: true });
      else bubble(this.#state.getOrCreateSlot(chatId), text);
    }
  }

  /**
   * Summarises each file with the turn's model, at most eight at a time from one queue,
   * taking unchanged files from the workspace's cache. Null when the run was aborted.
   */
  async #runMapReduce(chatId: string, fork: PendingFork, files: AttachedFile[]): Promise<Map<string, string> | null> {
    const e = this.#e;
    const slot = this.#state.getOrCreateSlot(chatId);
    const turn = this.#state.turns[chatId] ?? this.#turn.capture(slot);
    const workspaceId = this.#workspaceOf(chatId);
    // The summaries have a stop handle of their own: a failure ends them, never the turn. A
    // fork raised by a tool ends with the turn waiting on it; the composer's fork holds
    // the slot's stop handle while it runs.
    const abort = new AbortController();
    const signal = abort.signal;
    const parent = fork.toolResolver ? slot.abortController?.signal : undefined;
    const follow = () => abort.abort();
    if (fork.toolResolver && (!parent || parent.aborted)) abort.abort();
    else if (parent) parent.addEventListener('abort', follow, { once: true });
    else slot.abortController = abort;
    try {
      // The local model is a workflow's alone while one runs.
      await waitForWorkflow(e, signal);
      const cache = await this.#summaries(workspaceId);
      if (signal.aborted) return null;
      const client = await (e.client ?? clientForConnection)(turn.provider);
      fork.busy = 'mapreduce';
      fork.progress = { done: 0, total: files.length };
      const queue = [...files];
      const out = new Map<string, string>();
      const work = async () => {
        while (queue.length && !signal.aborted) {
          const f = queue.shift()!;
          const hash = await contentHash(f.content);
          const cached = cache.get(f.abs_path);
          let summary: string;
          if (cached && cached.content_hash === hash && cached.content_size === f.size) summary = cached.summary;
          else {
            summary = await summarise(client, turn.model, f, signal);
            if (signal.aborted) return;
            if (workspaceId)
              await e.files.saveSummary?.(workspaceId, {
                abs_path: f.abs_path,
                rel_path: f.rel_path,
                summary,
                content_hash: hash,
                content_size: f.size,
                last_updated_at: Date.now(),
                source_model: turn.model,
              }).catch((err) => console.warn(`[chat] could not cache the summary of ${f.rel_path}: ${errorText(err)}`));
          }
          out.set(f.abs_path, summary);
          if (fork.progress) fork.progress.done++;
        }
      };
      let failure: { error: unknown } | null = null;
      const workers = Array.from({ length: Math.min(SUMMARY_WORKERS, files.length) }, () =>
        work().catch((err) => {
          // One failure ends the run: the other workers stop taking files.
          if (!failure && !signal.aborted) failure = { error: err };
          abort.abort();
        }),
      );
      await Promise.all(workers);
      if (failure) throw (failure as { error: unknown }).error;
      return signal.aborted ? null : out;
    } finally {
      parent?.removeEventListener('abort', follow);
      if (slot.abortController === abort) slot.abortController = null;
    }
  }
}

/**
 * What "truncate" sends for a typed message too long for the window: the files fitted to
 * `filesBudget` as a files' truncate fits them (whole, cut or omitted, with its note), and
 * the start of the message in what they leave of `room`. Null when not even the start of
 * the message fits beside them.
 */
export function truncateMessage(
  text: string,
  files: readonly AttachedFile[],
  attachmentFiles: AttachedFile[],
  refMap: RefMap,
  room: number,
  filesBudget: number,
): { content: string; inlinedPaths: string[] } | null {
  const { kept, cut } = truncateFiles(files, filesBudget);
  const render = keptCutOrOmitted(kept, cut);
  const truncateNote = truncationNote(files.length, kept.size, cut.size);
  const compose = (t: string) => composeMessage(t, attachmentFiles, refMap, render, { truncateNote });
  // The files' elements, their note and the mentions the kept start still holds take
  // room too: each try gives the message what the last one went over by less.
  let textRoom = room - estimateTokens(compose(''));
  for (;;) {
    const start = cutText(text, textRoom);
    if (start === null) return null;
    const content = compose(start);
    const over = estimateTokens(content) - room;
    if (over <= 0) return { content, inlinedPaths: inlinedPathsOf(attachmentFiles, refMap, (f) => kept.has(f.abs_path)) };
    textRoom -= over;
  }
}

/** A cached summary stands for a file whose content has the same hash and size. */
async function validSummary(record: Summary | undefined, f: AttachedFile): Promise<boolean> {
  return !!record && record.content_size === f.size && record.content_hash === (await contentHash(f.content));
}

/** One file's summary from the model: no tools, no options. */
async function summarise(client: ChatClient, model: string, f: AttachedFile, signal: AbortSignal): Promise<string> {
  let text = '';
  for await (const chunk of client.chat({
    model,
    messages: [
      { role: 'system', content: SUMMARY_SYSTEM },
      { role: 'user', content: summaryPrompt(f) },
    ],
    signal,
  })) {
    if ('content' in chunk && chunk.content) text += chunk.content;
    if (chunk.done) break;
  }
  return text.trim();
}
