// The tool loop of a turn: a round's calls run one after another, each result stored and
// added to the history, results that would overflow the context replaced. Three tools may
// stop and ask the owner: `read_files` (a fork when the files do not fit), `list_folder`
// (an offer of a folder's summary documents) and `bash_exec` (an approval card); a web call
// of a chat holding the owner's content asks too. The rest run in the page's dispatcher.

import { holdsOwnerContent, listingOf, resolveUnderRoot, type SendDecision, type SendRequest } from '../tools/run';
import { MAX_FILE_BYTES, newAllowance, readFolder, renderFull, toolListing, type AttachedFile, type Invoke } from './attachments';
import { computeBudget } from './budget';
import type { ChatForks } from './forks';
import {
  alreadyInlinedAnswer,
  alreadyInlinedText,
  bashOutcome,
  bashTimeout,
  fileReader,
  gatherReadFiles,
  isSummaryDocName,
  loadedDocsNote,
  noReadableFiles,
  skippedNote,
  type BashResult,
  type FileReader,
  type RepeatGuard,
} from './interactive';
import { toDisplay } from './slots';
import type { ApprovalAnswer, ChatEnvironment, ChatSlot, ChatState, ExploreChoice, ToolDecision, TurnCapture } from './storeTypes';
import { errorText, inputOf, requestOverhead, toolError, TurnAborted, waitForOwner } from './turnSupport';
import type { ChatMessage, ToolCall, ToolOutcome } from './types';

const BUDGET_EXHAUSTED = '[tool result budget exhausted: context window nearly full]';
const ABORTED = '[aborted by user]';
/** The core's answer to a run it stopped, or refused because its stop came first. */
const BASH_CANCELLED = 'bash_exec cancelled';

export class ToolLoop {
  readonly #state: ChatState;
  readonly #e: ChatEnvironment;
  readonly #forks: ChatForks;

  constructor(state: ChatState, env: ChatEnvironment, forks: ChatForks) {
    this.#state = state;
    this.#e = env;
    this.#forks = forks;
  }

  /**
   * Runs a round's tool calls one after another, storing each result and adding it to the
   * history. Results that would overflow what is left of the context are replaced.
   */
  async run(
    chatId: string,
    slot: ChatSlot,
    turn: TurnCapture,
    calls: ToolCall[],
    usedTokens: number,
    history: ChatMessage[],
    signal: AbortSignal,
    guard: RepeatGuard,
  ): Promise<void> {
    const allowance = 4 * Math.max(0, Math.floor(turn.contextLimit * 0.7) - usedTokens - 4096 - 500);
    let spent = 0;
    for (const call of calls) {
      if (signal.aborted) throw new TurnAborted();
      const budgetTokens = Math.max(0, allowance / 4 - spent / 4);
      let outcome = alreadyInlinedAnswer(call, slot.inlinedPaths, turn.env) ?? guard.check(call);
      if (!outcome) {
        slot.preparing = { message: `Running ${call.name}…` };
        try {
          outcome = await this.#runCall(chatId, slot, turn, call, signal, budgetTokens, holdsOwnerContent(history));
        } catch (err) {
          // A tool's failure never ends the turn: the model sees it as an error result.
          outcome = toolError(`Error: ${errorText(err)}`);
        } finally {
          slot.preparing = null;
        }
        guard.record(call, outcome);
      }
      if (call.name !== 'read_files' && call.name !== 'list_folder' && spent + outcome.content.length > allowance)
        outcome = { content: BUDGET_EXHAUSTED, isError: true };
      else spent += outcome.content.length;
      await this.store(chatId, slot, call, outcome);
      history.push({ role: 'tool', content: outcome.content, toolCallId: call.id, isError: outcome.isError });
    }
  }

  /** One call: the three tools that may ask the owner run here, the rest in the page's dispatcher. */
  #runCall(
    chatId: string,
    slot: ChatSlot,
    turn: TurnCapture,
    call: ToolCall,
    signal: AbortSignal,
    budgetTokens: number,
    ownerContent: boolean,
  ): Promise<ToolOutcome> {
    switch (call.name) {
      case 'read_files':
        return this.#executeReadFiles(call, chatId, signal, turn.env);
      case 'list_folder':
        return this.#executeListFolder(call, chatId, signal, turn.env);
      case 'bash_exec':
        return this.executeBash(call, chatId, signal, turn.env);
    }
    const e = this.#e;
    if (!e.runTool) return Promise.resolve(toolError(`Error: Unknown tool: ${call.name}`));
    return e.runTool(call, {
      env: turn.env,
      signal,
      budgetTokens,
      onStatus: (t) => (slot.preparing = { message: t || `Running ${call.name}…` }),
      holdsOwnerContent: ownerContent,
      approveSend: (request) => this.#askToSend(slot, call, request, signal),
    });
  }

  readonly #invoke: Invoke = <T,>(command: string, args: Record<string, unknown> = {}): Promise<T> => {
    const invoke = this.#e.invoke;
    if (!invoke) return Promise.reject(new Error(`${command} is not available here`));
    return invoke<T>(command, args);
  };

  /** The `read_files` per-file cap, which every file a tool reads for the model keeps to. */
  #readFilesCap(): number {
    return this.#e.toolParam?.('read_files', 'max_bytes') ?? MAX_FILE_BYTES;
  }

  /** The chat's turn budget for what a tool brings in, as for attachments. */
  #toolBudget(chatId: string, slot: ChatSlot): { budget: number; contextLimit: number } {
    const contextLimit = this.#state.turns[chatId]?.contextLimit ?? this.#state.contextLimit;
    const turn = this.#state.turns[chatId];
    return { budget: computeBudget(slot.messages, contextLimit, turn ? requestOverhead(this.#e, slot.messages, turn) : 0), contextLimit };
  }

  /** The owner chooses how files a tool read go to the model; `toolResolver` receives the result. */
  #raiseToolFork(chatId: string, slot: ChatSlot, files: AttachedFile[], toolResolver: (o: ToolOutcome) => void): void {
    const { budget, contextLimit } = this.#toolBudget(chatId, slot);
    this.#forks.raise(chatId, slot, {
      userText: '',
      attachments: [],
      images: [],
      files,
      totalTokens: files.reduce((n, f) => n + f.tokens, 0),
      budget,
      contextLimit,
      busy: null,
      progress: null,
      cachedSummaryCount: null,
      toolResolver,
    });
  }

  /** Drops the fork or offer a tool raised, when `answer` is still the one waiting on it. */
  #dropToolQuestion(chatId: string, slot: ChatSlot, answer: (o: ToolOutcome) => void): void {
    if (slot.pendingExplore?.toolResolver === answer) slot.pendingExplore = null;
    else if (slot.pendingFork?.toolResolver === answer) this.#forks.drop(chatId, slot);
  }

  #fileReader(root: string): FileReader {
    return fileReader(this.#invoke, this.#readFilesCap(), root);
  }

  /** Each distinct path read under the root; files that cannot be read are left out. */
  async #readPaths(root: string, paths: string[]): Promise<AttachedFile[]> {
    const read = this.#fileReader(root);
    const out: AttachedFile[] = [];
    for (const path of new Set(paths)) {
      const f = await read(path);
      if (typeof f !== 'string') out.push(f);
    }
    return out;
  }

  /** `read_files`: the files in full when they fit the turn's budget, else the owner chooses. */
  async #executeReadFiles(call: ToolCall, chatId: string, signal: AbortSignal, env: { folderRoots: string[] }): Promise<ToolOutcome> {
    const slot = this.#state.convs[chatId];
    const got = await gatherReadFiles(call, env, slot?.inlinedPaths ?? [], (root) =>
      slot ? this.#fileReader(root) : toolError('Error: conversation not found'),
    );
    if ('content' in got) return got;
    const { files, skipped, inlined } = got;
    const inlinedText = inlined.length ? alreadyInlinedText(inlined) : '';
    if (files.length === 0) return inlined.length && !skipped.length ? { content: inlinedText } : noReadableFiles(skipped);
    const prefix = (inlinedText ? `${inlinedText}\n\n` : '') + skippedNote(skipped);
    const { budget } = this.#toolBudget(chatId, slot);
    if (files.reduce((n, f) => n + f.tokens, 0) <= budget) return { content: prefix + toolListing(files.map(renderFull)) };
    if (signal.aborted) return toolError('[aborted before fork resolution]');
    const chosen = await waitForOwner<ToolOutcome>(
      signal,
      toolError(ABORTED),
      (answer) => this.#raiseToolFork(chatId, slot, files, answer),
      (answer) => this.#dropToolQuestion(chatId, slot, answer),
    );
    return chosen.isError ? chosen : { content: prefix + chosen.content };
  }

  /** `list_folder`: a folder with summary documents is offered to the owner once per chat. */
  async #executeListFolder(call: ToolCall, chatId: string, signal: AbortSignal, env: { folderRoots: string[] }): Promise<ToolOutcome> {
    const { root, path } = inputOf(call);
    const target =
      typeof root === 'string' && env.folderRoots.includes(root)
        ? typeof path === 'string' && path.trim() !== ''
          ? resolveUnderRoot(root, path)
          : root
        : null;
    if (typeof root !== 'string' || target === null) {
      // The plain tool answers the roots, or says what is wrong with the call.
      const e = this.#e;
      return e.runTool ? e.runTool(call, { env, signal }) : toolError(`Error: Unknown tool: ${call.name}`);
    }
    const slot = this.#state.convs[chatId];
    if (!slot) return toolError('Error: conversation not found');
    let listing: Awaited<ReturnType<typeof listingOf>>;
    try {
      listing = await listingOf(root, target, this.#invoke);
    } catch (err) {
      return toolError(`Error: ${errorText(err)}`);
    }
    const listingContent = JSON.stringify(listing);
    const candidates = listing.entries.filter((f) => f.type === 'file' && isSummaryDocName(f.name)).map(({ name, path }) => ({ name, path }));
    if (candidates.length === 0 || slot.promptedFolders.includes(target)) return { content: listingContent };
    slot.promptedFolders.push(target);
    if (signal.aborted) return toolError('[aborted before explore resolution]');
    const folderName = target === root ? root : (target.split('/').filter(Boolean).pop() ?? target);
    return waitForOwner<ToolOutcome>(
      signal,
      toolError(ABORTED),
      (answer) => (slot.pendingExplore = { root, target, folderName, listingContent, candidates, busy: null, toolResolver: answer }),
      (answer) => this.#dropToolQuestion(chatId, slot, answer),
    );
  }

  /** The owner's answer to the active chat's folder offer. */
  async resolveExplore(choice: ExploreChoice): Promise<void> {
    const chatId = this.#state.activeId;
    const slot = chatId ? this.#state.convs[chatId] : undefined;
    const offer = slot?.pendingExplore;
    if (!chatId || !slot || !offer || offer.busy) return;
    const answer = offer.toolResolver;
    const current = () => slot.pendingExplore?.toolResolver === answer;
    if (choice === 'agent') {
      slot.pendingExplore = null;
      answer({ content: offer.listingContent });
      return;
    }
    offer.busy = choice;
    try {
      const files =
        choice === 'docs'
          ? await this.#readPaths(
              offer.root,
              offer.candidates.map((c) => c.path),
            )
          : ((await readFolder(
              { invoke: this.#invoke, allowance: newAllowance(), maxBytes: this.#readFilesCap() },
              offer.target,
              offer.root,
              offer.folderName,
              () => {},
              () => {},
            )) ?? []);
      if (!current()) return;
      slot.pendingExplore = null;
      if (files.length === 0) return answer({ content: offer.listingContent });
      const { budget } = this.#toolBudget(chatId, slot);
      if (files.reduce((n, f) => n + f.tokens, 0) > budget) return this.#raiseToolFork(chatId, slot, files, answer);
      const elements = files.map(renderFull);
      answer({
        content:
          choice === 'docs'
            ? `${toolListing(elements, loadedDocsNote(files.length, offer.folderName))}\n\n${offer.listingContent}`
            : toolListing(elements),
      });
    } catch (err) {
      if (!current()) return;
      slot.pendingExplore = null;
      answer(toolError(`Explore failed: ${errorText(err)}`));
    }
  }

  /** `bash_exec`: nothing runs before the owner approves it, perhaps edited, on the card. */
  async executeBash(call: ToolCall, chatId: string, signal: AbortSignal, env: { folderRoots: string[] }): Promise<ToolOutcome> {
    const input = inputOf(call);
    const command = typeof input.command === 'string' ? input.command : '';
    if (!command.trim()) return toolError('Error: `command` is required');
    const roots = env.folderRoots;
    if (roots.length === 0) return toolError('Error: bash_exec requires at least one workspace folder root');
    const cwd = typeof input.cwd === 'string' && roots.includes(input.cwd) ? input.cwd : roots[0];
    const timeoutMs = bashTimeout(this.#e.toolParam?.('bash_exec', 'default_timeout_ms'));
    const slot = this.#state.convs[chatId];
    if (!slot) return toolError('Error: conversation not found');
    const refused: ToolDecision = { approved: false, reason: 'aborted' };
    const decision = signal.aborted
      ? refused
      : await waitForOwner<ToolDecision>(
          signal,
          refused,
          (answer) => (slot.pendingApproval = { toolName: 'bash_exec', toolCallId: call.id, command, cwd, timeoutMs, decision: answer }),
          (answer) => {
            if (slot.pendingApproval?.decision === answer) slot.pendingApproval = null;
          },
        );
    if (!decision.approved) return toolError(`[user denied bash_exec${decision.reason ? `: ${decision.reason}` : ''}]`);
    if (signal.aborted) return toolError(ABORTED);
    // The run is this page's and has a name, so Stop can end it: the core then kills the
    // command's whole process group instead of letting the turn wait out its time-out. A
    // stop that overtakes its run (still being checked) is kept by the core and refuses
    // the run when it comes, so after any answer to the stop the run's own reply is the
    // truth: "cancelled", or the result of a command that had already ended. Only a stop
    // that could not be delivered leaves the command running, and the owner is told so.
    const runId = crypto.randomUUID().replaceAll('-', '');
    const run = this.#invoke<BashResult>('bash_exec', { command: decision.command, cwd: decision.cwd, timeoutMs: decision.timeoutMs, runId });
    let stop = () => {};
    const undelivered = new Promise<string>((resolve) => {
      stop = () => {
        this.#invoke<boolean>('bash_cancel', { runId }).then(
          () => {},
          (err) => {
            console.warn(`[chat] could not stop a shell command: ${errorText(err)}`);
            resolve(errorText(err));
          },
        );
      };
      signal.addEventListener('abort', stop, { once: true });
    });
    try {
      const r = await Promise.race([run, undelivered.then((why) => ({ undelivered: why }))]);
      if ('undelivered' in r) return toolError(`[aborted by user; the command could not be stopped and may still be running: ${r.undelivered}]`);
      return bashOutcome(decision.command, decision.cwd, r);
    } catch (err) {
      return toolError(errorText(err) === BASH_CANCELLED ? ABORTED : `bash_exec failed: ${errorText(err)}`);
    } finally {
      signal.removeEventListener('abort', stop);
    }
  }

  /** A web call waits on the card, which shows everything it would send. */
  #askToSend(slot: ChatSlot, call: ToolCall, request: SendRequest, signal: AbortSignal): Promise<SendDecision> {
    const refused: SendDecision = { approved: false, reason: 'aborted' };
    if (signal.aborted) return Promise.resolve(refused);
    return waitForOwner<SendDecision>(
      signal,
      refused,
      (answer) => (slot.pendingApproval = { toolName: request.tool, toolCallId: call.id, target: request.target, decision: answer }),
      (answer) => {
        if (slot.pendingApproval?.decision === answer) slot.pendingApproval = null;
      },
    );
  }

  /**
   * The owner's answer to the active chat's shell command or web call. A blank command or folder stands
   * for the one the model asked for; the core checks the folder against the grants.
   */
  approve(decision: ApprovalAnswer): void {
    const slot = this.#state.activeId ? this.#state.convs[this.#state.activeId] : undefined;
    const pending = slot?.pendingApproval;
    if (!slot || !pending) return;
    slot.pendingApproval = null;
    if (pending.toolName !== 'bash_exec') return pending.decision(decision.approved ? { approved: true } : decision);
    if (decision.approved && !('command' in decision)) return pending.decision({ approved: false, reason: 'no command approved' });
    pending.decision(
      decision.approved
        ? {
            approved: true,
            command: decision.command.trim() || pending.command,
            cwd: decision.cwd.trim() || pending.cwd,
            timeoutMs: bashTimeout(decision.timeoutMs),
          }
        : decision,
    );
  }

  async store(chatId: string, slot: ChatSlot, call: ToolCall, outcome: ToolOutcome): Promise<void> {
    const stored = await this.#e.files.appendMessage({
      conversationId: chatId,
      role: 'tool',
      content: outcome.content,
      toolCallId: call.id,
      isError: outcome.isError ? true : undefined,
    });
    slot.messages.push(toDisplay(stored));
  }
}
