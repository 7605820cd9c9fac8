// The turn engine: a turn captures the active connection, model and options, stores the
// owner's message, streams the answer into a placeholder, runs the tools the model asks
// for and asks again, up to a round cap. Every message is appended to the chat's file as
// it is made; a failure leaves what was stored and says the rest in the placeholder.

import { rootForPath as longestRoot } from '../contexts/keys';
import type { ImageRef } from '../storage/chatRecords';
import type { Connection } from '../storage/connections';
import { expandMentions } from './attachments';
import { overrideOptions, reasoningOptions, type ModelCapabilities } from './capabilities';
import { clientForConnection } from './clients';
import { RepeatGuard } from './interactive';
import { bubble, claimTurn, DRAFT_ID, NO_MODEL, placeholder, releaseTurn, toDisplay } from './slots';
import type { ChatEnvironment, ChatSlot, ChatState, ComposerImage, DisplayMessage, SendHooks, TurnCapture } from './storeTypes';
import type { ChatTitles, TitleJob } from './titles';
import type { ToolLoop } from './toolLoop';
import { errorText, isAbort, systemText, toolError, TurnAborted, turnErrorText, waitForWorkflow } from './turnSupport';
import type { ChatClient, ChatImage, ChatMessage, ChatRequest, StopReason, ToolCall, ToolOutcome, Usage } from './types';

/** Makes the draft a stored chat for its first message (the chat store does). */
export type PromoteDraft = (slot: ChatSlot, turn: TurnCapture) => Promise<{ id: string; slot: ChatSlot }>;

export class TurnEngine {
  readonly #state: ChatState;
  readonly #e: ChatEnvironment;
  readonly #caps: ModelCapabilities;
  readonly #tools: ToolLoop;
  readonly #titles: ChatTitles;
  readonly #promoteDraft: PromoteDraft;

  constructor(state: ChatState, env: ChatEnvironment, caps: ModelCapabilities, tools: ToolLoop, titles: ChatTitles, promoteDraft: PromoteDraft) {
    this.#state = state;
    this.#e = env;
    this.#caps = caps;
    this.#tools = tools;
    this.#titles = titles;
    this.#promoteDraft = promoteDraft;
  }

  /**
   * Asks again for the chat's last answer. An error bubble or an answer never stored is
   * only taken off the screen; a stored one goes from the file too.
   */
  regenerate(chatId: string, slot: ChatSlot, last: DisplayMessage): Promise<void> {
    return this.#turnOn(chatId, slot, async () => {
      const lastId = last.id;
      if (!last.error && !lastId.startsWith('pending-') && !lastId.startsWith('err-'))
        await this.#e.files.deleteMessage(chatId, lastId).catch(() => false);
      slot.messages = slot.messages.filter((m) => m.id !== lastId);
    });
  }

  /** Finishes a turn whose tool calls were left unanswered when the app closed. */
  resumeOrphaned(chatId: string, calls: ToolCall[]): Promise<void> {
    const slot = this.#state.getOrCreateSlot(chatId);
    const { connection, model } = this.#e.active();
    if (!connection || !model) return Promise.resolve();
    return this.#turnOn(chatId, slot, async (signal) => {
      for (const call of calls) {
        if (signal.aborted) return;
        // A shell command runs only with a fresh approval: the card asks again.
        const outcome: ToolOutcome =
          call.name === 'bash_exec'
            ? await this.#tools.executeBash(call, chatId, signal, this.#state.turns[chatId].env)
            : toolError(`[${call.name} call interrupted by app close]`);
        await this.#tools.store(chatId, slot, call, outcome);
      }
    });
  }

  /**
   * A turn on a stored chat: takes the slot, captures the turn, lets `prepare` change the
   * chat first, then streams the answer; the chat is named once the slot is free again.
   */
  async #turnOn(chatId: string, slot: ChatSlot, prepare: (signal: AbortSignal) => Promise<void>): Promise<void> {
    const claim = claimTurn(slot);
    if (!claim) return;
    const { token, abort } = claim;
    let placeholderId: string | null = null;
    let title: TitleJob | null = null;
    try {
      this.#state.turns[chatId] = this.capture(slot);
      await prepare(abort.signal);
      if (abort.signal.aborted) return;
      placeholderId = placeholder(slot);
      slot.placeholderId = placeholderId;
      title = await this.#stream(chatId, placeholderId, {}, token);
    } catch (err) {
      this.settleAsError(chatId, placeholderId, errorText(err));
    } finally {
      releaseTurn(slot, token);
    }
    if (title) await this.#titles.name(chatId, title);
  }

  /** What a turn of the slot goes by, fixed when it starts: connection, model, workspace, options. */
  capture(slot: ChatSlot): TurnCapture {
    const e = this.#e;
    const { connection, model, workspaceId } = e.active();
    if (!connection || !model) throw new Error(NO_MODEL);
    const caps = this.#caps;
    const kind = String(connection.kind);
    const overrides = caps.getLlamaOverrides(connection.id, model);
    const defaults = e.reasoningDefaults?.() ?? { thinkingDefault: null, reasoningEffortDefault: null };
    const options: TurnCapture['options'] = {};
    const tools = e.tools?.(workspaceId) ?? [];
    if (tools.length) options.tools = tools;
    Object.assign(options, overrideOptions(overrides));
    if (kind === 'llama_cpp') options.nCtx = caps.llamaNCtx(connection.id, model);
    Object.assign(
      options,
      reasoningOptions(caps, connection.id, model, {
        chatThinking: slot.thinkingEnabled,
        chatEffort: slot.reasoningEffort,
        ...defaults,
      }),
    );
    const max = e.maxToolIterations?.();
    const env = e.toolEnv?.() ?? { folderRoots: [] };
    return {
      provider: structuredClone($state.snapshot(connection) as Connection),
      model,
      workspaceId,
      env,
      rootForPath: (path) => longestRoot(env.folderRoots, path),
      includeImages: caps.modelSupportsVision(connection.id, model, kind),
      contextLimit: caps.contextLimitFor(connection.id, model, kind),
      maxToolIterations: typeof max === 'number' && max > 0 ? max : 8,
      options,
    };
  }

  /** Stores the composed user message (the draft becomes a chat first) and streams the answer. */
  async send(
    chatId: string,
    text: string,
    attachments: unknown[],
    content: string,
    images: ComposerImage[],
    hooks: SendHooks = {},
  ): Promise<void> {
    const files = this.#e.files;
    let slot = this.#state.getOrCreateSlot(chatId);
    const draftSlot = chatId === DRAFT_ID ? slot : null;
    const claim = claimTurn(slot);
    if (!claim) return;
    // Cancelling while the message is still being stored ends the turn before it streams.
    const { token, abort: early } = claim;
    let placeholderId: string | null = null;
    let title: TitleJob | null = null;
    try {
      const turn = this.#state.turns[chatId];
      // The draft's slot becomes the new chat's; a fresh draft waits for the next chat.
      if (chatId === DRAFT_ID) ({ id: chatId, slot } = await this.#promoteDraft(slot, turn));
      const refs: ImageRef[] = [];
      for (const img of files.saveImage ? images : []) {
        // A picture that cannot be stored is left out; the message still goes.
        const saved = await files.saveImage!(chatId, img.dataBase64, img.name).catch((err) => {
          console.warn(`[chat] could not store image ${img.name}: ${errorText(err)}`);
          return null;
        });
        if (saved) refs.push(saved);
      }
      const user = await files.appendMessage({
        conversationId: chatId,
        role: 'user',
        content,
        attachments: attachments.length ? JSON.stringify(attachments) : null,
        images: refs.length ? refs : undefined,
        originalUserText: content !== text ? text : undefined,
      });
      slot.messages.push(toDisplay(user));
      if (early.signal.aborted) return;
      placeholderId = placeholder(slot);
      slot.placeholderId = placeholderId;
      title = await this.#stream(chatId, placeholderId, hooks, token);
    } catch (e) {
      this.settleAsError(chatId, placeholderId, errorText(e));
    } finally {
      releaseTurn(slot, token);
      if (draftSlot && this.#state.convs[DRAFT_ID] === draftSlot) draftSlot.streaming = false;
      hooks.onTurnEnd?.();
    }
    if (title) await this.#titles.name(chatId, title);
  }

  /**
   * The answer and tool loop. Resolves with what naming the chat needs when this turn
   * should name it; the caller names it once the slot is free again.
   */
  async #stream(
    chatId: string,
    placeholderId: string,
    hooks: SendHooks = {},
    token?: number,
  ): Promise<TitleJob | null> {
    const e = this.#e;
    const slot = this.#state.getOrCreateSlot(chatId);
    const turn = this.#state.turns[chatId] ?? (this.#state.turns[chatId] = this.capture(slot));
    const mine = () => token === undefined || slot.turnToken === token;
    const abort = new AbortController();
    if (mine()) slot.abortController = abort;
    const signal = abort.signal;
    const removePlaceholder = () => {
      slot.messages = slot.messages.filter((m) => m.id !== placeholderId);
    };

    // A scheduled workflow and a chat never stream from the shared local model at once.
    await waitForWorkflow(e, signal, (message) => (slot.preparing = message === null ? null : { message }));

    let client: ChatClient;
    let history: ChatMessage[];
    try {
      if (signal.aborted) return (removePlaceholder(), null);
      client = await (e.client ?? clientForConnection)(turn.provider);
      history = await this.history(slot, chatId, turn);
      if (signal.aborted) return (removePlaceholder(), null);
    } catch (err) {
      if (signal.aborted) return (removePlaceholder(), null);
      throw err;
    }

    let current: string | null = placeholderId;
    let lastRoundText = '';
    let aborted = false;
    let firstUser: string | null = null;
    const guard = new RepeatGuard();
    try {
      for (let r = 0; r < turn.maxToolIterations; r++) {
        if (signal.aborted) throw new TurnAborted();
        const round = await this.#streamRound(slot, current!, client, { model: turn.model, messages: history, signal, ...turn.options }, hooks, mine);
        if (signal.aborted) throw new TurnAborted();
        firstUser ??= slot.messages.find((m) => m.role === 'user' && !m.pending && !m.error)?.content ?? '';
        if (!round.content && round.calls.length === 0) throw new Error('Empty response');

        const stored = await e.files.appendMessage({
          conversationId: chatId,
          role: 'assistant',
          content: round.content,
          inputTokens: round.usage?.inputTokens,
          outputTokens: round.usage?.outputTokens,
          toolCalls: round.calls.length ? round.calls : undefined,
          thinking: round.thinking || undefined,
          wasTruncated: round.stop === 'max_tokens' ? true : undefined,
        });
        const at = slot.messages.findIndex((m) => m.id === current);
        if (at >= 0) slot.messages[at] = toDisplay(stored);
        else slot.messages.push(toDisplay(stored));
        current = null;
        if (mine()) slot.placeholderId = null;
        lastRoundText = round.content;
        history.push({ role: 'assistant', content: round.content, toolCalls: round.calls.length ? round.calls : undefined });
        if (round.stop !== 'tool_use' || round.calls.length === 0) break;

        const used = (round.usage?.inputTokens ?? 0) + (round.usage?.outputTokens ?? 0);
        await this.#tools.run(chatId, slot, turn, round.calls, used, history, signal, guard);
        if (signal.aborted) {
          aborted = true;
          break;
        }
        if (r === turn.maxToolIterations - 1) {
          const cap = await e.files.appendMessage({
            conversationId: chatId,
            role: 'assistant',
            content: `Stopped after ${turn.maxToolIterations} tool iterations.`,
          });
          slot.messages.push(toDisplay(cap));
          lastRoundText = '';
          break;
        }
        current = placeholder(slot);
        if (mine()) slot.placeholderId = current;
        lastRoundText = '';
      }
      e.chatsChanged?.();
      if (!aborted && lastRoundText && (await this.#titles.wanted(chatId, slot)))
        return { client, firstUser: firstUser ?? '', answer: lastRoundText };
      return null;
    } catch (err) {
      if (current) {
        const m = slot.messages.find((x) => x.id === current);
        if (m) {
          const partial = m.content;
          // A stopped answer kept on screen keeps what its request was counted at.
          const usage = slot.streamingUsage;
          if (partial && usage && mine()) {
            m.input_tokens = usage.inputTokens;
            m.output_tokens = usage.outputTokens;
          }
          this.settleAsError(chatId, current, partial || turnErrorText(err, turn.contextLimit), !!partial);
          // Part of an answer is no answer: unless the owner stopped it, say it broke off.
          if (partial && !isAbort(err, signal)) m.cut_off = errorText(err);
        }
      }
      // Messages stored before the failure stay; the owner sees the rest in the placeholder.
      e.chatsChanged?.();
      if (!isAbort(err, signal) && !current) console.warn(`[chat] turn failed after its answer was stored: ${errorText(err)}`);
      return null;
    } finally {
      if (mine()) slot.streamingUsage = null;
    }
  }

  /** One answer streamed into the placeholder `id`: its text, thinking, tool calls, stop reason and last usage. */
  async #streamRound(
    slot: ChatSlot,
    id: string,
    client: ChatClient,
    request: ChatRequest,
    hooks: SendHooks,
    mine: () => boolean,
  ): Promise<{ content: string; thinking: string; calls: ToolCall[]; stop?: StopReason; usage?: Usage }> {
    const shown = () => slot.messages.find((m) => m.id === id);
    const round: { content: string; thinking: string; calls: ToolCall[]; stop?: StopReason; usage?: Usage } = {
      content: '',
      thinking: '',
      calls: [],
    };
    for await (const chunk of client.chat(request)) {
      if ('content' in chunk && chunk.content) {
        round.content += chunk.content;
        const m = shown();
        if (m) m.content += chunk.content;
        hooks.onAssistantContent?.(chunk.content, id);
      }
      if ('thinking' in chunk) {
        round.thinking += chunk.thinking;
        const m = shown();
        if (m) m.thinking = (m.thinking ?? '') + chunk.thinking;
        hooks.onAssistantThinking?.(chunk.thinking, id);
      }
      if ('toolCall' in chunk) round.calls.push(chunk.toolCall);
      if ('usage' in chunk && chunk.usage && !chunk.done) {
        round.usage = chunk.usage;
        if (mine()) slot.streamingUsage = { inputTokens: chunk.usage.inputTokens, outputTokens: chunk.usage.outputTokens };
      }
      if (chunk.done) {
        if (chunk.usage) round.usage = chunk.usage;
        if (chunk.stopReason) round.stop = chunk.stopReason;
        break;
      }
    }
    return round;
  }

  /** The chat's messages as the turn's request sends them, mentions read and pictures loaded. */
  async history(slot: ChatSlot, chatId: string, turn: TurnCapture): Promise<ChatMessage[]> {
    const e = this.#e;
    const out: ChatMessage[] = [];
    for (const m of slot.messages) {
      if (m.pending || m.error) continue;
      const deps = m.role === 'user' ? e.readDeps?.() : undefined;
      const content = deps ? await expandMentions(m.content, turn.rootForPath, deps) : m.content;
      const msg: ChatMessage = { role: m.role, content };
      if (m.role === 'user' && turn.includeImages && m.images?.length && e.files.readImage) {
        const loaded: ChatImage[] = [];
        for (const ref of m.images) {
          const img = await e.files.readImage(chatId, ref.asset_path).catch(() => null);
          if (img) loaded.push({ mediaType: img.media_type, dataBase64: img.data_base64 });
        }
        if (loaded.length) msg.images = loaded;
      }
      if (m.tool_calls?.length) msg.toolCalls = m.tool_calls;
      if (m.tool_call_id !== undefined) msg.toolCallId = m.tool_call_id;
      if (m.is_error) msg.isError = true;
      out.push(msg);
    }
    if (!out.some((m) => m.role === 'system')) {
      const system = systemText(e, turn.env.folderRoots, turn.provider);
      if (system) out.unshift({ role: 'system', content: system });
    }
    return out;
  }

  /** Shows the failure in the placeholder (kept as the answer when part of one came), else as a bubble. */
  settleAsError(chatId: string, placeholderId: string | null, text: string, keepAsAnswer = false): void {
    const slot = this.#state.convs[chatId];
    // A chat deleted or left with its workspace says nothing more.
    if (!slot) return;
    const m = placeholderId ? slot.messages.find((x) => x.id === placeholderId) : undefined;
    if (placeholderId && !m) return; // already replaced by its stored message
    if (m) {
      m.content = text;
      m.pending = false;
      m.error = !keepAsAnswer;
    } else bubble(slot, text);
  }
}
