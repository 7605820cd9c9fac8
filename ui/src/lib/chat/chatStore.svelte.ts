// The chat engine of the main window: one working slot per open chat, a turn per message
// the owner sends. A turn stores the user message, streams the answer from the active
// connection's client into a placeholder, runs the tools the model asks for and asks
// again, up to a round cap. Every message is appended to the chat's file as it is made.
//
// The engine reaches storage, settings and tools only through `ChatEnvironment`, which the
// page's composition root gives it.

import { rootForPath as longestRoot } from '../contexts/keys';
import type { Attachment } from '../sources/refs';
import type { Toast } from '../toasts.svelte';
import { holdsOwnerContent, listingOf, resolveUnderRoot, type SendDecision, type SendRequest } from '../tools/run';
import {
  composeMessage,
  estimateTokens,
  expandMentions,
  hasMentions,
  inlinedPathsOf,
  keptCutOrOmitted,
  MAX_FILE_BYTES,
  summaryOrOmitted,
  toolListing,
  newAllowance,
  readAttachments,
  readFolder,
  renderFull,
  resolveMentions,
  type AttachedFile,
  type Invoke,
  type Progress,
  type ReadDeps,
  type RefMap,
  type RootForPath,
} from './attachments';
import {
  budgetAfter,
  computeBudget,
  contentHash,
  contextUsed,
  cutText,
  historyUsed,
  IMAGE_TOKENS,
  SUMMARY_SYSTEM,
  SUMMARY_WORKERS,
  summaryPrompt,
  truncateFiles,
  truncationNote,
  USABLE_SHARE,
} from './budget';
import { ModelCapabilities, overrideOptions, reasoningOptions, shownEffort, shownThinking } from './capabilities';
import { clientForConnection } from './clients';
import { HttpError, noLongerFits } from './stream';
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
  RepeatGuard,
  skippedNote,
  type BashResult,
  type FileReader,
} from './interactive';
import { SvelteSet } from 'svelte/reactivity';
import type { ChatRow, ImageRef, Summary } from '../storage/chatRecords';
import type { Connection } from '../storage/connections';
import type {
  ApprovalAnswer,
  ChatEnvironment,
  ChatSlot,
  ComposerImage,
  DisplayMessage,
  DraftSnapshot,
  Editing,
  ExploreChoice,
  ForkChoice,
  PendingFork,
  SendHooks,
  StoredMessage,
  ToolDecision,
  TurnCapture,
} from './storeTypes';
import type { ChatClient, ChatImage, ChatMessage, ChatRequest, StopReason, ToolCall, ToolOutcome, Usage } from './types';

export type * from './storeTypes';

export const DRAFT_ID = '__draft__';
export const NO_MODEL = 'Configure a provider and model in settings first.';
const TITLE_SYSTEM =
  'Generate a concise title (max 6 words) summarizing this conversation. Output only the title — no quotes, no punctuation at the end, no preamble.';
const BUDGET_EXHAUSTED = '[tool result budget exhausted: context window nearly full]';
const ABORTED = '[aborted by user]';

/** A turn streams in the slot, or waits for the owner's answer. */
const isSlotBusy = (s: ChatSlot) => s.streaming || !!s.preparing || !!s.pendingFork || !!s.pendingExplore || !!s.pendingApproval;


const toolError = (content: string): ToolOutcome => ({ content, isError: true });
const inputOf = (call: ToolCall): Record<string, unknown> =>
  call.input && typeof call.input === 'object' && !Array.isArray(call.input) ? call.input : {};

function emptySlot(): ChatSlot {
  return {
    messages: [],
    loaded: false,
    streaming: false,
    streamingUsage: null,
    precount: null,
    placeholderId: null,
    abortController: null,
    pendingFork: null,
    pendingExplore: null,
    pendingApproval: null,
    preparing: null,
    promptedFolders: [],
    inlinedPaths: [],
    thinkingEnabled: null,
    reasoningEffort: null,
    returnedDraft: null,
    turnToken: 0,
  };
}

let lastTurnToken = 0;

/** What naming a new chat needs once its first turn has ended. */
interface TitleJob {
  client: ChatClient;
  firstUser: string;
  answer: string;
}

/** A title is a few words; a chatty model must not write on until its context is full. */
export const TITLE_MAX_TOKENS = 32;

export function toDisplay(m: StoredMessage): DisplayMessage {
  const d: DisplayMessage = { id: m.id, role: m.role, content: m.content, created_at: m.created_at };
  if (m.input_tokens !== undefined) d.input_tokens = m.input_tokens;
  if (m.output_tokens !== undefined) d.output_tokens = m.output_tokens;
  if (m.tool_calls?.length) d.tool_calls = m.tool_calls;
  if (m.tool_call_id !== undefined) d.tool_call_id = m.tool_call_id;
  if (m.is_error) d.is_error = true;
  if (m.attachments_json) {
    try {
      const list: unknown = JSON.parse(m.attachments_json);
      if (Array.isArray(list) && list.length) d.attachments = list;
    } catch {
      // unreadable references are left out
    }
  }
  if (m.images?.length) d.images = m.images;
  if (m.original_user_text !== undefined) d.original_user_text = m.original_user_text;
  if (m.thinking) d.thinking = m.thinking;
  if (m.was_truncated) d.was_truncated = true;
  return d;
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

const errorText = (e: unknown) => (e instanceof Error ? e.message : typeof e === 'string' ? e : String(e));
/** A turn's failure as the owner reads it: a prompt the server refused as too long, in plain words. */
const turnErrorText = (e: unknown, contextLimit: number) =>
  e instanceof HttpError && e.contextRefusal ? noLongerFits(e.contextSize ?? contextLimit) : errorText(e);
const isAbort = (e: unknown, signal?: AbortSignal | null) =>
  signal?.aborted === true || (e instanceof DOMException && e.name === 'AbortError');

class TurnAborted extends Error {
  constructor() {
    super('Request cancelled');
    this.name = 'AbortError';
  }
}

export class ChatStore {
  /** Working slots by chat id; the draft chat is `DRAFT_ID`. */
  convs = $state<Record<string, ChatSlot>>({});
  /** The chat shown in the main window, or null. */
  activeId = $state<string | null>(null);
  /** The user message being edited, or null. */
  editing = $state<Editing | null>(null);
  /** The capture of each slot's current turn. */
  turns: Record<string, TurnCapture> = {};
  /** The chats of the active workspace as storage lists them, newest first. */
  conversations = $state<ChatRow[]>([]);
  /** What the open draft was started with; its chat is created with these. */
  draftSnapshot = $state<DraftSnapshot | null>(null);
  /** The chats picked for a bulk move or delete. */
  readonly selectedIds = new SvelteSet<string>();
  /** Where a range selection starts from. */
  _selectAnchorId: string | null = null;
  /** A chat whose title the view should open for editing (a fresh fork), or null. */
  renameRequest = $state<string | null>(null);

  readonly #e: ChatEnvironment;
  readonly #caps: ModelCapabilities;
  /** The running title request of each chat being named. */
  readonly #titling = new Map<string, AbortController>();
  /** Beside each pending fork: its files, the mention map and the composer's files, to compose again. */
  readonly #forkFiles = new Map<string, AttachedFile[]>();
  readonly #forkRefMaps = new Map<string, RefMap>();
  readonly #forkAttachmentFiles = new Map<string, AttachedFile[]>();
  /** Chats that sync changed and that were not read again yet: a busy chat waits here. */
  readonly #syncChanged = new Set<string>();
  #listGeneration = 0;

  constructor(env: ChatEnvironment) {
    this.#e = env;
    this.#caps = env.capabilities ?? new ModelCapabilities();
  }

  /** True while any chat streams or waits for the owner. */
  get isBusy(): boolean {
    return Object.values(this.convs).some((s) => s.streaming || s.pendingApproval || s.pendingFork || s.pendingExplore);
  }

  /**
   * True while a chat asks the model or is about to: a turn (its preparing and its waits
   * for the owner included), a fork's summaries, a chat being named. A scheduled workflow
   * starts only when this is false, so the two never share the local model.
   */
  get usesModel(): boolean {
    return this.#titling.size > 0 || Object.values(this.convs).some((s) => s.streaming || !!s.preparing || !!s.pendingFork?.busy);
  }

  /** An active connection and model are chosen, so a message can be sent. */
  get hasModel(): boolean {
    const { connection, model } = this.#e.active();
    return !!connection && !!model;
  }

  getOrCreateSlot(chatId: string): ChatSlot {
    if (!this.convs[chatId]) this.convs[chatId] = emptySlot();
    return this.convs[chatId];
  }

  /** Opens the new-chat draft (made afresh when there is none) and makes it active. */
  openDraft(): ChatSlot {
    if (this.editing) this.cancelEdit();
    if (!this.convs[DRAFT_ID]) {
      const { connection, model, workspaceId } = this.#e.active();
      this.draftSnapshot = { providerId: connection?.id ?? null, model, workspaceId };
      this.convs[DRAFT_ID] = { ...emptySlot(), loaded: true };
      // A new draft is counted like a chat being opened; the page's own watch sees only a
      // change of the active id, which a draft replacing a draft is not.
      void this._recountTokens(DRAFT_ID);
    }
    this.activeId = DRAFT_ID;
    return this.convs[DRAFT_ID];
  }

  // ---------------------------------------------------------------------------------------
  // The chat list and the operations on chats

  /** Lists the active workspace's chats; a list that arrives after a switch or a later read is dropped. */
  async loadConversations(): Promise<void> {
    const generation = ++this.#listGeneration;
    const workspaceId = this.#e.active().workspaceId;
    const rows = await this.#e.files.listChats(workspaceId);
    if (generation === this.#listGeneration && this.#e.active().workspaceId === workspaceId) this.conversations = rows;
  }

  /** The draft has nothing the owner would lose. */
  _isDraftPristine(): boolean {
    const d = this.convs[DRAFT_ID];
    return !!d && d.messages.length === 0 && !d.precount && !d.pendingFork && !d.preparing && !d.streaming;
  }

  /** Drops the draft: its turn, its slot and its snapshot. */
  _clearDraftSlot(): void {
    const d = this.convs[DRAFT_ID];
    d?.abortController?.abort();
    delete this.convs[DRAFT_ID];
    delete this.turns[DRAFT_ID];
    this.#forkFiles.delete(DRAFT_ID);
    this.#forkRefMaps.delete(DRAFT_ID);
    this.#forkAttachmentFiles.delete(DRAFT_ID);
    this.draftSnapshot = null;
    if (this.activeId === DRAFT_ID) this.activeId = null;
  }

  /** Starts a new chat; an untouched draft that is open already stays as it is. */
  newConversation(): void {
    if (this.editing) this.cancelEdit();
    if (this.activeId === DRAFT_ID && this._isDraftPristine()) return;
    if (this.convs[DRAFT_ID]) this._clearDraftSlot();
    this.openDraft();
  }

  /**
   * Makes the draft a stored chat with its first message: created with the snapshot,
   * first in the list and active while the draft still is. A draft dropped meanwhile (its
   * turn is aborted then) leaves the list and the slots alone.
   */
  async _promoteDraft(slot: ChatSlot, turn: TurnCapture): Promise<{ id: string; slot: ChatSlot }> {
    const snap = this.draftSnapshot;
    const created = await this.#e.files.createChat({
      workspaceId: snap ? snap.workspaceId : turn.workspaceId,
      title: null,
      providerId: snap?.providerId ?? turn.provider.id,
      model: snap?.model ?? turn.model,
      folderId: null,
    });
    const id = created.id;
    if (this.convs[DRAFT_ID] !== slot) return { id, slot };
    this.convs[id] = slot;
    const moved = this.convs[id];
    moved.loaded = true;
    this.turns[id] = turn;
    delete this.convs[DRAFT_ID];
    delete this.turns[DRAFT_ID];
    this.draftSnapshot = null;
    if (this.activeId === DRAFT_ID) this.activeId = id;
    const now = Date.now();
    const row: ChatRow = {
      title: null,
      provider_id: turn.provider.id,
      model: turn.model,
      created_at: now,
      updated_at: now,
      folder_id: null,
      workspace_id: snap ? snap.workspaceId : turn.workspaceId,
      file_name: '',
      ...created,
    };
    if (this.#e.active().workspaceId === row.workspace_id) this.conversations = [row, ...this.conversations.filter((c) => c.id !== id)];
    return { id, slot: moved };
  }

  /** Opens a stored chat from the list; an idle draft left behind is dropped. */
  async openConversation(id: string): Promise<void> {
    if (this.editing && this.editing.conversationId !== id) this.cancelEdit();
    if (this.activeId === DRAFT_ID && id !== DRAFT_ID) {
      const d = this.convs[DRAFT_ID];
      if (!d || !(d.streaming || d.preparing || d.pendingFork)) this._clearDraftSlot();
    }
    await this.open(id);
  }

  /** Forgets a chat in memory: its turn ends quietly, its slot, selection and edit go. */
  #forgetChat(id: string): void {
    this.convs[id]?.abortController?.abort();
    this.#titling.get(id)?.abort();
    delete this.convs[id];
    delete this.turns[id];
    this.selectedIds.delete(id);
    this.#syncChanged.delete(id);
    if (this.editing?.conversationId === id) this.cancelEdit();
    if (this.activeId === id) this.activeId = null;
  }

  async deleteConversation(id: string): Promise<void> {
    this.#forgetChat(id);
    await this.#e.files.deleteChats([id]);
    await this.loadConversations();
  }

  async deleteSelected(): Promise<void> {
    const ids = [...this.selectedIds];
    if (ids.length === 0) return;
    for (const id of ids) this.#forgetChat(id);
    await this.#e.files.deleteChats(ids);
    this.clearSelection();
    await this.loadConversations();
  }

  get hasSelection(): boolean {
    return this.selectedIds.size > 0;
  }

  toggleSelected(id: string): void {
    if (this.selectedIds.has(id)) this.selectedIds.delete(id);
    else this.selectedIds.add(id);
    this._selectAnchorId = id;
  }

  /** Adds the chats from the anchor (the last one toggled, else the open chat) to `id`, in the shown order. */
  selectRangeTo(id: string, orderedIds: string[]): void {
    const active = this.activeId !== DRAFT_ID ? this.activeId : null;
    const anchor = this._selectAnchorId ?? active;
    const from = anchor === null ? -1 : orderedIds.indexOf(anchor);
    const to = orderedIds.indexOf(id);
    if (from < 0 || to < 0) this.selectedIds.add(id);
    else for (const x of orderedIds.slice(Math.min(from, to), Math.max(from, to) + 1)) this.selectedIds.add(x);
    this._selectAnchorId ??= anchor ?? id;
  }

  clearSelection(): void {
    this.selectedIds.clear();
    this._selectAnchorId = null;
  }

  /** Puts the chat in the folder (null: none); a chat already there is left untouched. */
  async moveConversationToFolder(id: string, folderId: string | null): Promise<void> {
    const row = this.conversations.find((c) => c.id === id);
    if (row && (row.folder_id ?? null) === folderId) return;
    await this.#e.files.moveChatToFolder(id, folderId);
    await this.loadConversations();
  }

  async moveSelectedToFolder(folderId: string | null): Promise<void> {
    for (const id of this.selectedIds) {
      const row = this.conversations.find((c) => c.id === id);
      if (!row || (row.folder_id ?? null) !== folderId) await this.#e.files.moveChatToFolder(id, folderId);
    }
    this.clearSelection();
    await this.loadConversations();
  }

  /** Another listed chat has this title, both trimmed; an empty title never repeats one. */
  isDuplicateConversationTitle(title: string, exceptId?: string): boolean {
    const wanted = title.trim();
    if (!wanted) return false;
    return this.conversations.some((c) => c.id !== exceptId && (c.title ?? '').trim() === wanted);
  }

  /** The base, or the first of "{base} (2)", "{base} (3)", … that no listed chat has. */
  uniqueConversationTitle(base: string): string {
    if (!this.isDuplicateConversationTitle(base)) return base;
    for (let n = 2; ; n++) {
      const candidate = `${base} (${n})`;
      if (!this.isDuplicateConversationTitle(candidate)) return candidate;
    }
  }

  /** Stores the trimmed title; false (and nothing changed) when it is empty or another chat has it. */
  async renameConversation(id: string, title: string): Promise<boolean> {
    const wanted = title.trim();
    if (!wanted || this.isDuplicateConversationTitle(wanted, id)) return false;
    if ((this.conversations.find((c) => c.id === id)?.title ?? '').trim() === wanted) return true;
    await this.#e.files.updateChat(id, { title: wanted });
    await this.loadConversations();
    return true;
  }

  async renameActive(title: string): Promise<boolean> {
    const id = this.activeId;
    return !!id && id !== DRAFT_ID && this.renameConversation(id, title);
  }

  /**
   * Asks again for the active chat's last answer. An error bubble or an answer never
   * stored is only taken off the screen; a stored one goes from the file too.
   */
  async regenerateLast(): Promise<void> {
    const chatId = this.activeId;
    if (!chatId || chatId === DRAFT_ID || !this.hasModel) return;
    const slot = this.convs[chatId];
    const last = slot?.messages.at(-1);
    if (!slot || !last || last.role !== 'assistant') return;
    const claim = this.#claimTurn(slot);
    if (!claim) return;
    const { token, abort } = claim;
    let placeholderId: string | null = null;
    let title: TitleJob | null = null;
    try {
      this.turns[chatId] = this._captureTurn(slot);
      const lastId = last.id;
      if (!last.error && !lastId.startsWith('pending-') && !lastId.startsWith('err-'))
        await this.#e.files.deleteMessage(chatId, lastId).catch(() => false);
      slot.messages = slot.messages.filter((m) => m.id !== lastId);
      if (abort.signal.aborted) return;
      placeholderId = this.#placeholder(slot);
      slot.placeholderId = placeholderId;
      title = await this._streamAssistant(chatId, placeholderId, {}, token);
    } catch (err) {
      this._settlePlaceholderAsError(chatId, placeholderId, errorText(err));
    } finally {
      this.#release(slot, token);
    }
    if (title) await this.#name(chatId, title);
  }

  /** Copies the active chat up to a user message into a new chat, opens it and asks for its name. */
  async forkFromMessage(messageId: string): Promise<void> {
    const chatId = this.activeId;
    if (!chatId || chatId === DRAFT_ID) return;
    const slot = this.convs[chatId];
    const message = slot?.messages.find((m) => m.id === messageId);
    if (!slot || slot.streaming || !message || message.role !== 'user') return;
    const listed = this.conversations.find((c) => c.id === chatId);
    const current = (listed ? listed.title : await this.#e.files.chatTitle(chatId))?.trim() ?? '';
    const title = this.uniqueConversationTitle(`Fork of ${current || 'chat'}`);
    const { id } = await this.#e.files.forkChat({ sourceId: chatId, title, throughCreatedAt: message.created_at });
    await this.loadConversations();
    await this.openConversation(id);
    this.renameRequest = id;
  }

  /**
   * Folds in chats that sync deleted or changed. A chat busy with a turn keeps its
   * messages until it is idle: it stays in the changed set for a later call.
   */
  async refreshFromSync({ deleted = [], changed = [] }: { deleted?: string[]; changed?: string[] }): Promise<void> {
    for (const id of deleted) this.#forgetChat(id);
    for (const id of changed) this.#syncChanged.add(id);
    for (const id of [...this.#syncChanged]) {
      const slot = this.convs[id];
      if (!slot?.loaded) {
        this.#syncChanged.delete(id);
        continue;
      }
      if (isSlotBusy(slot)) continue;
      this.#syncChanged.delete(id);
      const stored = await this.#e.files.messagesOf(id);
      // A turn that started during the read owns the messages now.
      if (this.convs[id] !== slot || isSlotBusy(slot)) {
        if (this.convs[id] === slot) this.#syncChanged.add(id);
        continue;
      }
      slot.messages = stored.map(toDisplay);
      const edit = this.editing;
      if (edit?.conversationId === id && !slot.messages.some((m) => m.id === edit.messageId)) this.cancelEdit();
    }
    await this.loadConversations();
  }

  /** Everything of the workspace being left goes: turns, slots, the list, the draft, the edit, the selection. */
  resetForWorkspaceSwitch(): void {
    for (const slot of Object.values(this.convs)) slot.abortController?.abort();
    for (const naming of this.#titling.values()) naming.abort();
    this.convs = {};
    this.turns = {};
    this.activeId = null;
    this.conversations = [];
    this.draftSnapshot = null;
    this.editing = null;
    this.#syncChanged.clear();
    this.#forkFiles.clear();
    this.#forkRefMaps.clear();
    this.#forkAttachmentFiles.clear();
    this.clearSelection();
    this.renameRequest = null;
    ++this.#listGeneration;
  }

  /**
   * Shows a stored chat: loads its messages (once) and finishes a turn whose tool calls
   * were left unanswered when the app closed.
   */
  async open(chatId: string): Promise<void> {
    // An edit belongs to its chat: leaving the chat ends it.
    if (this.editing && this.editing.conversationId !== chatId) this.cancelEdit();
    this.activeId = chatId;
    const slot = this.getOrCreateSlot(chatId);
    if (slot.loaded || slot.streaming) return;
    const stored = await this.#e.files.messagesOf(chatId);
    slot.messages = stored.map(toDisplay);
    slot.loaded = true;
    void this._recountTokens(chatId);
    const orphaned = orphanedCalls(slot.messages);
    if (orphaned.length) await this._resumeOrphanedTurn(chatId, orphaned);
  }

  async send(text: string, images: ComposerImage[] = [], hooks: SendHooks = {}): Promise<void> {
    if (!text.trim() && images.length === 0) return;
    if (!this.hasModel) {
      // The notice goes where the owner is looking, a new chat when none is open.
      this.#bubble(this.activeId ?? (this.openDraft(), DRAFT_ID), NO_MODEL);
      return;
    }
    const chatId = this.activeId ?? (this.openDraft(), DRAFT_ID);
    const slot = this.getOrCreateSlot(chatId);
    if (slot.streaming || slot.pendingFork || slot.preparing) return;
    const turn = (this.turns[chatId] = this._captureTurn(slot));
    const refs = [...(this.#e.attachments?.list() ?? [])];
    // The whole request counts: system prompt, tool schemas, history, pictures, the typed text.
    const used = historyUsed(slot.messages, this.#overhead(slot.messages, turn)) + IMAGE_TOKENS * images.length;
    const typed = estimateTokens(text);
    const budget = budgetAfter(turn.contextLimit, used + typed);
    const read = await this.#readForMessage(slot, chatId, turn, text, refs);
    if (!read) return;
    this.#e.attachments?.clear();
    const files = [...read.attachmentFiles, ...[...read.refMap.values()].flatMap((r) => r.files)];
    const totalTokens = files.reduce((n, f) => n + f.tokens, 0);
    const raise = (fork: Pick<PendingFork, 'files' | 'totalTokens' | 'budget' | 'message'>) => {
      slot.pendingFork = {
        userText: text,
        attachments: refs,
        images,
        ...fork,
        contextLimit: turn.contextLimit,
        busy: null,
        progress: null,
        cachedSummaryCount: null,
      };
      this.#forkFiles.set(chatId, fork.files);
      this.#forkRefMaps.set(chatId, read.refMap);
      this.#forkAttachmentFiles.set(chatId, read.attachmentFiles);
      void this._precomputeForkCacheStats(chatId);
    };
    if (totalTokens > budget) return raise({ files, totalTokens, budget });
    // A typed message is held to the usable share of the window alone: the answer's reserve
    // is for attached content, and would leave a small model no room for a question at all.
    const room = Math.floor(turn.contextLimit * USABLE_SHARE) - used - totalTokens;
    if (typed > room) {
      if (cutText(text, room) === null) {
        // Not even the start of the message would fit: the chat is too long for this model.
        slot.returnedDraft = { text, images };
        this.#e.attachments?.replace?.(refs);
        this.#bubble(chatId, noLongerFits(turn.contextLimit));
        return;
      }
      return raise({ files: [], totalTokens: typed, budget: room, message: { tokens: typed, prompt: used + typed + totalTokens } });
    }
    const content = composeMessage(text, read.attachmentFiles, read.refMap);
    slot.inlinedPaths = inlinedPathsOf(read.attachmentFiles, read.refMap);
    await this._sendComposed(chatId, text, refs, content, images, hooks);
  }

  /**
   * Reads the message's attachments and mentions with progress in the slot, and reports
   * what could not be read. Null when reading itself failed: the owner has been told.
   */
  async #readForMessage(slot: ChatSlot, chatId: string, turn: TurnCapture, text: string, refs: Attachment[]) {
    const e = this.#e;
    const deps: ReadDeps | null = e.readDeps?.() ?? null;
    if (!deps || (refs.length === 0 && !hasMentions(text))) return { attachmentFiles: [] as AttachedFile[], refMap: new Map() as RefMap };
    const failures: Array<{ name: string; reason: string }> = [];
    const onProgress = (p: Progress) => (slot.preparing = p);
    const onFailure = (f: { name: string; reason: string }) => failures.push(f);
    const withAllowance = { ...deps, allowance: newAllowance() };
    let attachmentFiles: AttachedFile[];
    let refMap: RefMap;
    try {
      attachmentFiles = refs.length ? await readAttachments(refs, turn.rootForPath, onProgress, onFailure, withAllowance) : [];
      ({ refMap } = await resolveMentions(text, turn.rootForPath, onProgress, onFailure, withAllowance));
    } catch (err) {
      slot.preparing = null;
      this.#bubble(chatId, `Failed to read attachments: ${errorText(err)}`);
      return null;
    }
    slot.preparing = null;
    if (failures.length === 1) e.toast?.({ kind: 'warning', title: `Couldn't read ${failures[0].name} — ${failures[0].reason}` });
    else if (failures.length > 1)
      e.toast?.({
        kind: 'warning',
        title: `Couldn't read ${failures.length} attachments`,
        body: failures.map((f) => `${f.name} — ${f.reason}`).join('\n'),
      });
    return { attachmentFiles, refMap };
  }

  #choice(slot: ChatSlot | undefined) {
    const e = this.#e;
    const { connection, model } = e.active();
    const overrides = connection && model ? this.#caps.getLlamaOverrides(connection.id, model) : null;
    const defaults = e.reasoningDefaults?.() ?? { thinkingDefault: null, reasoningEffortDefault: null };
    return { choice: { chatThinking: slot?.thinkingEnabled ?? null, chatEffort: slot?.reasoningEffort ?? null, ...defaults }, overrides };
  }

  /** Thinking as the active chat's composer shows it. */
  get thinkingEnabled(): boolean {
    const { choice, overrides } = this.#choice(this.activeId ? this.convs[this.activeId] : undefined);
    return shownThinking(choice, overrides);
  }

  /** The reasoning level the active chat's composer shows, or null. */
  get reasoningEffort(): string | null {
    const { choice, overrides } = this.#choice(this.activeId ? this.convs[this.activeId] : undefined);
    return shownEffort(choice, overrides);
  }

  setThinkingEnabled(on: boolean): void {
    const slot = this.activeId ? this.getOrCreateSlot(this.activeId) : this.openDraft();
    slot.thinkingEnabled = on;
    this.#e.setReasoningDefault?.({ thinkingDefault: on });
  }

  setReasoningEffort(level: string | null): void {
    const slot = this.activeId ? this.getOrCreateSlot(this.activeId) : this.openDraft();
    slot.reasoningEffort = level;
    this.#e.setReasoningDefault?.({ reasoningEffortDefault: level });
  }

  /**
   * Loads a sent user message of the active stored chat into the composer: its text, its
   * pictures and its attachments; the thinking and effort choices are the baselines a
   * change is measured against.
   */
  async startEdit(messageId: string): Promise<void> {
    const chatId = this.activeId;
    if (!chatId || chatId === DRAFT_ID) return;
    const slot = this.convs[chatId];
    const message = slot?.messages.find((m) => m.id === messageId);
    if (!slot || slot.streaming || !message || message.role !== 'user') return;
    const refs = (message.attachments ?? []).filter((a): a is Attachment => !!a && typeof a === 'object');
    const read = this.#e.files.readImage;
    const images: ComposerImage[] = [];
    for (const ref of message.images ?? []) {
      const img = read ? await read(chatId, ref.asset_path).catch(() => null) : null;
      // A picture that cannot be read back is left out.
      if (img) images.push({ name: ref.name || 'image', mediaType: img.media_type, dataBase64: img.data_base64 });
    }
    if (this.activeId !== chatId) return;
    this.#e.attachments?.replace?.(refs);
    this.editing = {
      conversationId: chatId,
      messageId,
      text: message.original_user_text ?? message.content,
      thinkingBaseline: this.thinkingEnabled,
      reasoningEffortBaseline: this.reasoningEffort,
      images,
    };
  }

  cancelEdit(): void {
    this.editing = null;
    this.#e.attachments?.clear();
  }

  /** Sends the edited message in place of the old one and everything after it. */
  async submitEdit(text: string, images: ComposerImage[] = []): Promise<void> {
    const edit = this.editing;
    const chatId = this.activeId;
    if (!edit || !chatId || edit.conversationId !== chatId) return this.cancelEdit();
    const slot = this.convs[chatId];
    if (!slot || slot.streaming) return;
    this.editing = null;
    const at = slot.messages.findIndex((m) => m.id === edit.messageId);
    const message = slot.messages[at];
    if (!message) {
      this.#e.attachments?.clear();
      return;
    }
    if (message.role !== 'user') return;
    // The old turn goes from the file too; a failure there still lets the new one run.
    await this.#e.files.truncateChat?.(chatId, message.created_at).catch(() => 0);
    slot.messages = slot.messages.slice(0, at);
    await this.send(text, images);
  }

  /** Stops the active chat's turn (and its naming) at once. */
  cancel(): void {
    if (this.activeId) this.#titling.get(this.activeId)?.abort();
    const slot = this.activeId ? this.convs[this.activeId] : undefined;
    if (!slot) return;
    slot.abortController?.abort();
    slot.abortController = null;
    slot.streaming = false;
  }

  /** Tokens available for inlined content in a chat with these messages. */
  _computeBudget(messages: DisplayMessage[], contextLimit: number = this.contextLimit, overhead = 0): number {
    return computeBudget(messages, contextLimit, overhead);
  }

  /** The system text a turn puts first: the preamble for its folder roots, then the connection's own prompt. */
  #systemText(folderRoots: string[], provider: Connection): string {
    const preamble = this.#e.systemPreamble?.(folderRoots) ?? '';
    const own = provider.system_prompt?.trim() ?? '';
    return [preamble, own].filter((s) => s !== '').join('\n\n');
  }

  /**
   * The estimate of what a request sends besides its messages: the system text (unless the
   * chat holds one of its own) and the tool schemas.
   */
  #overhead(messages: readonly DisplayMessage[], turn: Pick<TurnCapture, 'env' | 'provider' | 'options'>): number {
    const system = messages.some((m) => m.role === 'system') ? '' : this.#systemText(turn.env.folderRoots, turn.provider);
    const tools = turn.options.tools?.length ? JSON.stringify(turn.options.tools) : '';
    return estimateTokens(system) + estimateTokens(tools);
  }

  /** The overhead of a request the active chat would send now; 0 without a connection and model. */
  #activeOverhead(slot: ChatSlot): number {
    const { connection, model, workspaceId } = this.#e.active();
    if (!connection || !model) return 0;
    const tools = this.#e.tools?.(workspaceId) ?? [];
    const env = this.#e.toolEnv?.() ?? { folderRoots: [] };
    return this.#overhead(slot.messages, { env, provider: connection, options: tools.length ? { tools } : {} });
  }

  /** The context window of the active connection and model (0 without one). */
  get contextLimit(): number {
    const { connection, model } = this.#e.active();
    return connection && model ? this.#caps.contextLimitFor(connection.id, model, String(connection.kind)) : 0;
  }

  /** The tokens the active chat takes now. */
  get contextUsed(): number {
    const slot = this.activeId ? this.convs[this.activeId] : undefined;
    if (!slot) return 0;
    const { connection, model } = this.#e.active();
    const key = connection && model ? `${connection.id}::${model}` : null;
    const precount = slot.precount && slot.precount.key === key ? slot.precount.tokens : null;
    return contextUsed(slot.messages, { streaming: slot.streaming, live: slot.streamingUsage, precount, overhead: this.#activeOverhead(slot) });
  }

  get contextFraction(): number {
    return Math.min(1, this.contextUsed / Math.max(1, this.contextLimit));
  }

  /**
   * Counts a local model's prompt for the chat exactly, as the next turn would send it. The
   * count is dropped when the chat started streaming or the model changed meanwhile.
   */
  async _recountTokens(chatId: string): Promise<void> {
    const e = this.#e;
    const slot = this.convs[chatId];
    const { connection, model } = e.active();
    if (!slot || slot.streaming || !connection || !model || connection.kind !== 'llama_cpp') return;
    try {
      const turn = this._captureTurn(slot);
      const client = await (e.client ?? clientForConnection)(turn.provider);
      if (!client.countTokens) return;
      const history = await this._buildHistory(slot, chatId, turn);
      const o = turn.options;
      const tokens = await client.countTokens(model, history, {
        tools: o.tools,
        enableThinking: o.enableThinking,
        reasoningEffort: o.reasoningEffort,
        reasoningStrength: o.reasoningStrength,
      });
      const now = e.active();
      if (tokens === null || this.convs[chatId] !== slot || slot.streaming) return;
      if (now.connection?.id !== connection.id || now.model !== model) return;
      slot.precount = { tokens, key: `${connection.id}::${model}` };
    } catch {
      // Without a count the meter goes by estimates.
    }
  }

  /** Counts the fork's files that already have a valid cached summary. */
  async _precomputeForkCacheStats(chatId: string): Promise<void> {
    const slot = this.convs[chatId];
    const fork = slot?.pendingFork;
    if (!fork) return;
    const files = this.#forkFiles.get(chatId) ?? [];
    let count = 0;
    if (files.length) {
      const cache = await this.#summaries(this.#workspaceOf(chatId));
      for (const f of files) if (await validSummary(cache.get(f.abs_path), f)) count++;
    }
    if (slot.pendingFork === fork) fork.cachedSummaryCount = count;
  }

  #workspaceOf(chatId: string): string | null {
    return this.turns[chatId]?.workspaceId ?? this.#e.active().workspaceId;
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

  #dropFork(chatId: string, slot: ChatSlot): void {
    slot.pendingFork = null;
    this.#forkFiles.delete(chatId);
    this.#forkRefMaps.delete(chatId);
    this.#forkAttachmentFiles.delete(chatId);
  }

  /** The owner's answer to the active chat's pending fork. */
  async resolveFork(choice: ForkChoice): Promise<void> {
    const chatId = this.activeId;
    const slot = chatId ? this.convs[chatId] : undefined;
    const fork = slot?.pendingFork;
    if (!chatId || !slot || !fork || fork.busy) return;
    if (!fork.toolResolver && slot.streaming) return;
    const resolve = fork.toolResolver;
    const files = this.#forkFiles.get(chatId) ?? [];
    const refMap = this.#forkRefMaps.get(chatId) ?? new Map();
    const attachmentFiles = this.#forkAttachmentFiles.get(chatId) ?? [];
    if (choice === 'cancel') {
      this.#dropFork(chatId, slot);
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
          const cut = cutText(fork.userText, fork.budget) ?? '';
          this.#dropFork(chatId, slot);
          const content = composeMessage(cut, attachmentFiles, refMap);
          slot.inlinedPaths = inlinedPathsOf(attachmentFiles, refMap);
          await this._sendComposed(chatId, fork.userText, fork.attachments, content, fork.images);
          return;
        }
        const { kept, cut } = truncateFiles(files, fork.budget);
        const note = truncationNote(files.length, kept.size, cut.size);
        const render = keptCutOrOmitted(kept, cut);
        this.#dropFork(chatId, slot);
        if (resolve) return resolve({ content: toolListing(files.map(render), note) });
        const content = composeMessage(fork.userText, attachmentFiles, refMap, render, { truncateNote: note });
        slot.inlinedPaths = inlinedPathsOf(attachmentFiles, refMap, (f) => kept.has(f.abs_path));
        await this._sendComposed(chatId, fork.userText, fork.attachments, content, fork.images);
        return;
      }
      const summaries = await this._runMapReduce(chatId, fork, files);
      if (!summaries) {
        this.#dropFork(chatId, slot);
        resolve?.({ content: '[summarization aborted]', isError: true });
        return;
      }
      this.#dropFork(chatId, slot);
      if (resolve) return resolve({ content: toolListing(files.map(summaryOrOmitted(summaries))) });
      const content = composeMessage(fork.userText, attachmentFiles, refMap, summaryOrOmitted(summaries));
      slot.inlinedPaths = inlinedPathsOf(attachmentFiles, refMap, (f) => summaries.has(f.abs_path));
      await this._sendComposed(chatId, fork.userText, fork.attachments, content, fork.images);
    } catch (err) {
      this.#dropFork(chatId, slot);
      const text = `${choice} failed: ${errorText(err)}`;
      if (resolve) resolve({ content: text, isError: true });
      else this.#bubble(chatId, text);
    }
  }

  /**
   * Summarises each file with the turn's model, at most eight at a time from one queue,
   * taking unchanged files from the workspace's cache. Null when the run was aborted.
   */
  async _runMapReduce(chatId: string, fork: PendingFork, files: AttachedFile[]): Promise<Map<string, string> | null> {
    const e = this.#e;
    const slot = this.getOrCreateSlot(chatId);
    const turn = this.turns[chatId] ?? this._captureTurn(slot);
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
      await this.#waitForWorkflow(signal);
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

  _captureTurn(slot: ChatSlot): TurnCapture {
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

  async _sendComposed(
    chatId: string,
    text: string,
    attachments: unknown[],
    content: string,
    images: ComposerImage[],
    hooks: SendHooks = {},
  ): Promise<void> {
    const files = this.#e.files;
    let slot = this.getOrCreateSlot(chatId);
    const draftSlot = chatId === DRAFT_ID ? slot : null;
    const claim = this.#claimTurn(slot);
    if (!claim) return;
    // Cancelling while the message is still being stored ends the turn before it streams.
    const { token, abort: early } = claim;
    let placeholderId: string | null = null;
    let title: TitleJob | null = null;
    try {
      const turn = this.turns[chatId];
      // The draft's slot becomes the new chat's; a fresh draft waits for the next chat.
      if (chatId === DRAFT_ID) ({ id: chatId, slot } = await this._promoteDraft(slot, turn));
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
      placeholderId = this.#placeholder(slot);
      slot.placeholderId = placeholderId;
      title = await this._streamAssistant(chatId, placeholderId, hooks, token);
    } catch (e) {
      this._settlePlaceholderAsError(chatId, placeholderId, errorText(e));
    } finally {
      this.#release(slot, token);
      if (draftSlot && this.convs[DRAFT_ID] === draftSlot) draftSlot.streaming = false;
    }
    if (title) await this.#name(chatId, title);
  }

  /**
   * Takes the slot for a new turn before anything is awaited: the turn's token, `streaming`
   * and a stop handle, so a second click or a second entry point finds it taken. Null when
   * a turn or a choice of the owner holds the slot already.
   */
  #claimTurn(slot: ChatSlot): { token: number; abort: AbortController } | null {
    if (isSlotBusy(slot)) return null;
    const token = ++lastTurnToken;
    const abort = new AbortController();
    slot.turnToken = token;
    slot.streaming = true;
    slot.abortController = abort;
    return { token, abort };
  }

  /** Ends the turn's hold on the slot, unless a later turn holds it now. */
  #release(slot: ChatSlot, token: number): void {
    if (slot.turnToken !== token) return;
    slot.streaming = false;
    slot.abortController = null;
    slot.placeholderId = null;
  }

  /**
   * The answer and tool loop. Resolves with what naming the chat needs when this turn
   * should name it; the caller names it once the slot is free again.
   */
  async _streamAssistant(
    chatId: string,
    placeholderId: string,
    hooks: SendHooks = {},
    token?: number,
  ): Promise<TitleJob | null> {
    const e = this.#e;
    const slot = this.getOrCreateSlot(chatId);
    const turn = this.turns[chatId] ?? (this.turns[chatId] = this._captureTurn(slot));
    const mine = () => token === undefined || slot.turnToken === token;
    const abort = new AbortController();
    if (mine()) slot.abortController = abort;
    const signal = abort.signal;
    const removePlaceholder = () => {
      slot.messages = slot.messages.filter((m) => m.id !== placeholderId);
    };

    // A scheduled workflow and a chat never stream from the shared local model at once.
    await this.#waitForWorkflow(signal, (message) => (slot.preparing = message === null ? null : { message }));

    let client: ChatClient;
    let history: ChatMessage[];
    try {
      if (signal.aborted) return (removePlaceholder(), null);
      client = await (e.client ?? clientForConnection)(turn.provider);
      history = await this._buildHistory(slot, chatId, turn);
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
        await this.#runTools(chatId, slot, turn, round.calls, used, history, signal, guard);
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
        current = this.#placeholder(slot);
        if (mine()) slot.placeholderId = current;
        lastRoundText = '';
      }
      e.chatsChanged?.();
      if (!aborted && lastRoundText && (await this.#wantsTitle(chatId, slot)))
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
          this._settlePlaceholderAsError(chatId, current, partial || turnErrorText(err, turn.contextLimit), !!partial);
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

  /**
   * Waits while a scheduled workflow runs, or until the signal aborts; `show` gets the
   * waiting text, then null.
   */
  async #waitForWorkflow(signal: AbortSignal, show?: (message: string | null) => void): Promise<void> {
    const workflow = this.#e.runningWorkflow?.();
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

  /**
   * Runs a round's tool calls one after another, storing each result and adding it to the
   * history. Results that would overflow what is left of the context are replaced.
   */
  async #runTools(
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
      await this.#storeToolResult(chatId, slot, call, outcome);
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
        return this._executeReadFiles(call, chatId, signal, turn.env);
      case 'list_folder':
        return this._executeListFolder(call, chatId, signal, turn.env);
      case 'bash_exec':
        return this._executeBash(call, chatId, signal, turn.env);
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

  async _buildHistory(slot: ChatSlot, chatId: string, turn: TurnCapture): Promise<ChatMessage[]> {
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
      const system = this.#systemText(turn.env.folderRoots, turn.provider);
      if (system) out.unshift({ role: 'system', content: system });
    }
    return out;
  }

  async _resumeOrphanedTurn(chatId: string, calls: ToolCall[]): Promise<void> {
    const e = this.#e;
    const slot = this.getOrCreateSlot(chatId);
    const { connection, model } = e.active();
    if (!connection || !model) return;
    const claim = this.#claimTurn(slot);
    if (!claim) return;
    const { token, abort } = claim;
    let placeholderId: string | null = null;
    let title: TitleJob | null = null;
    try {
      this.turns[chatId] = this._captureTurn(slot);
      for (const call of calls) {
        if (abort.signal.aborted) return;
        // A shell command runs only with a fresh approval: the card asks again.
        const outcome: ToolOutcome =
          call.name === 'bash_exec'
            ? await this._executeBash(call, chatId, abort.signal, this.turns[chatId].env)
            : toolError(`[${call.name} call interrupted by app close]`);
        await this.#storeToolResult(chatId, slot, call, outcome);
      }
      if (abort.signal.aborted) return;
      placeholderId = this.#placeholder(slot);
      slot.placeholderId = placeholderId;
      title = await this._streamAssistant(chatId, placeholderId, {}, token);
    } catch (err) {
      this._settlePlaceholderAsError(chatId, placeholderId, errorText(err));
    } finally {
      this.#release(slot, token);
    }
    if (title) await this.#name(chatId, title);
  }

  // ---------------------------------------------------------------------------------------
  // The tools that stop and ask the owner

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
    const contextLimit = this.turns[chatId]?.contextLimit ?? this.contextLimit;
    const turn = this.turns[chatId];
    return { budget: this._computeBudget(slot.messages, contextLimit, turn ? this.#overhead(slot.messages, turn) : 0), contextLimit };
  }

  /**
   * Waits for the owner: `raise` shows the question with the function that answers it; an
   * abort takes the question away (`drop`) and answers `aborted`. Exactly one answer comes.
   */
  #waitForOwner<T>(signal: AbortSignal, aborted: T, raise: (answer: (a: T) => void) => void, drop: (answer: (a: T) => void) => void): Promise<T> {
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

  /** The owner chooses how files a tool read go to the model; `toolResolver` receives the result. */
  #raiseToolFork(chatId: string, slot: ChatSlot, files: AttachedFile[], toolResolver: (o: ToolOutcome) => void): void {
    const { budget, contextLimit } = this.#toolBudget(chatId, slot);
    slot.pendingFork = {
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
    };
    this.#forkFiles.set(chatId, files);
    this.#forkRefMaps.delete(chatId);
    this.#forkAttachmentFiles.delete(chatId);
    void this._precomputeForkCacheStats(chatId);
  }

  /** Drops the fork or offer a tool raised, when `answer` is still the one waiting on it. */
  #dropToolQuestion(chatId: string, slot: ChatSlot, answer: (o: ToolOutcome) => void): void {
    if (slot.pendingExplore?.toolResolver === answer) slot.pendingExplore = null;
    else if (slot.pendingFork?.toolResolver === answer) this.#dropFork(chatId, slot);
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
  async _executeReadFiles(call: ToolCall, chatId: string, signal: AbortSignal, env: { folderRoots: string[] }): Promise<ToolOutcome> {
    const slot = this.convs[chatId];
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
    const chosen = await this.#waitForOwner<ToolOutcome>(
      signal,
      toolError(ABORTED),
      (answer) => this.#raiseToolFork(chatId, slot, files, answer),
      (answer) => this.#dropToolQuestion(chatId, slot, answer),
    );
    return chosen.isError ? chosen : { content: prefix + chosen.content };
  }

  /** `list_folder`: a folder with summary documents is offered to the owner once per chat. */
  async _executeListFolder(call: ToolCall, chatId: string, signal: AbortSignal, env: { folderRoots: string[] }): Promise<ToolOutcome> {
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
    const slot = this.convs[chatId];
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
    return this.#waitForOwner<ToolOutcome>(
      signal,
      toolError(ABORTED),
      (answer) => (slot.pendingExplore = { root, target, folderName, listingContent, candidates, busy: null, toolResolver: answer }),
      (answer) => this.#dropToolQuestion(chatId, slot, answer),
    );
  }

  /** The owner's answer to the active chat's folder offer. */
  async resolveExplore(choice: ExploreChoice): Promise<void> {
    const chatId = this.activeId;
    const slot = chatId ? this.convs[chatId] : undefined;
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
  async _executeBash(call: ToolCall, chatId: string, signal: AbortSignal, env: { folderRoots: string[] }): Promise<ToolOutcome> {
    const input = inputOf(call);
    const command = typeof input.command === 'string' ? input.command : '';
    if (!command.trim()) return toolError('Error: `command` is required');
    const roots = env.folderRoots;
    if (roots.length === 0) return toolError('Error: bash_exec requires at least one workspace folder root');
    const cwd = typeof input.cwd === 'string' && roots.includes(input.cwd) ? input.cwd : roots[0];
    const timeoutMs = bashTimeout(this.#e.toolParam?.('bash_exec', 'default_timeout_ms'));
    const slot = this.convs[chatId];
    if (!slot) return toolError('Error: conversation not found');
    const refused: ToolDecision = { approved: false, reason: 'aborted' };
    const decision = signal.aborted
      ? refused
      : await this.#waitForOwner<ToolDecision>(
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
    // command's whole process group instead of letting the turn wait out its time-out.
    const runId = crypto.randomUUID().replaceAll('-', '');
    const run = this.#invoke<BashResult>('bash_exec', { command: decision.command, cwd: decision.cwd, timeoutMs: decision.timeoutMs, runId });
    let stop = () => {};
    const stopped = new Promise<null>((resolve) => {
      stop = () => {
        void this.#invoke('bash_cancel', { runId }).catch((err) => console.warn(`[chat] could not stop a shell command: ${errorText(err)}`));
        resolve(null);
      };
      signal.addEventListener('abort', stop, { once: true });
    });
    try {
      const r = await Promise.race([run, stopped]);
      if (r === null) return toolError(ABORTED);
      return bashOutcome(decision.command, decision.cwd, r);
    } catch (err) {
      return toolError(signal.aborted ? ABORTED : `bash_exec failed: ${errorText(err)}`);
    } finally {
      signal.removeEventListener('abort', stop);
    }
  }

  /** A web call waits on the card, which shows everything it would send. */
  #askToSend(slot: ChatSlot, call: ToolCall, request: SendRequest, signal: AbortSignal): Promise<SendDecision> {
    const refused: SendDecision = { approved: false, reason: 'aborted' };
    if (signal.aborted) return Promise.resolve(refused);
    return this.#waitForOwner<SendDecision>(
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
  approveTool(decision: ApprovalAnswer): void {
    const slot = this.activeId ? this.convs[this.activeId] : undefined;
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

  _settlePlaceholderAsError(chatId: string, placeholderId: string | null, text: string, keepAsAnswer = false): void {
    const slot = this.convs[chatId];
    // A chat deleted or left with its workspace says nothing more.
    if (!slot) return;
    const m = placeholderId ? slot.messages.find((x) => x.id === placeholderId) : undefined;
    if (placeholderId && !m) return; // already replaced by its stored message
    if (m) {
      m.content = text;
      m.pending = false;
      m.error = !keepAsAnswer;
    } else this.#bubble(chatId, text);
  }

  /** Naming follows the first answer only: the chat has one user message and no title yet. */
  async #wantsTitle(chatId: string, slot: ChatSlot): Promise<boolean> {
    try {
      const users = slot.messages.filter((m) => m.role === 'user' && !m.pending && !m.error);
      return users.length === 1 && (await this.#e.files.chatTitle(chatId)) === null;
    } catch {
      return false;
    }
  }

  /** Names the chat after its turn; Stop on that chat ends the request. */
  async #name(chatId: string, job: TitleJob): Promise<void> {
    const abort = new AbortController();
    this.#titling.set(chatId, abort);
    try {
      await this._generateTitle(chatId, job.client, job.firstUser, job.answer, abort.signal);
    } catch {
      // A chat without a title is still a chat.
    } finally {
      if (this.#titling.get(chatId) === abort) this.#titling.delete(chatId);
    }
  }

  async _generateTitle(chatId: string, client: ChatClient, firstUser: string, answer: string, signal?: AbortSignal): Promise<void> {
    const turn = this.turns[chatId];
    let raw = '';
    // A workflow that started after the turn has the local model to itself until it ends.
    await this.#waitForWorkflow(signal ?? new AbortController().signal);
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

  async #storeToolResult(chatId: string, slot: ChatSlot, call: ToolCall, outcome: ToolOutcome): Promise<void> {
    const stored = await this.#e.files.appendMessage({
      conversationId: chatId,
      role: 'tool',
      content: outcome.content,
      toolCallId: call.id,
      isError: outcome.isError ? true : undefined,
    });
    slot.messages.push(toDisplay(stored));
  }

  #placeholder(slot: ChatSlot): string {
    const id = `pending-${crypto.randomUUID()}`;
    slot.messages.push({ id, role: 'assistant', content: '', created_at: Date.now(), pending: true });
    return id;
  }

  #bubble(chatId: string, text: string): void {
    this.getOrCreateSlot(chatId).messages.push({
      id: `err-${crypto.randomUUID()}`,
      role: 'assistant',
      content: text,
      created_at: Date.now(),
      error: true,
    });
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

/** The calls of the last assistant message with tool calls that no tool message answers. */
export function orphanedCalls(messages: DisplayMessage[]): ToolCall[] {
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (m.role !== 'assistant' || !m.tool_calls?.length) continue;
    const answered = new Set(messages.slice(i + 1).filter((x) => x.role === 'tool').map((x) => x.tool_call_id));
    return m.tool_calls.filter((c) => !answered.has(c.id));
  }
  return [];
}
