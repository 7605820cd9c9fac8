// The chat engine of the main window: one working slot per open chat, a turn per message
// the owner sends. A turn stores the user message, streams the answer from the active
// connection's client into a placeholder, runs the tools the model asks for and asks
// again, up to a round cap. Every message is appended to the chat's file as it is made.
//
// The engine reaches storage, settings and tools only through `ChatEnvironment`, which the
// page's composition root gives it. This store holds the chats' state and the chat list;
// the turn engine (`turns`), its tool loop (`toolLoop`), forks (`forks`) and naming
// (`titles`) work on that state.

import { SvelteSet } from 'svelte/reactivity';
import type { Attachment } from '../sources/refs';
import type { ChatRow } from '../storage/chatRecords';
import {
  composeMessage,
  estimateTokens,
  hasMentions,
  inlinedPathsOf,
  newAllowance,
  readAttachments,
  resolveMentions,
  type AttachedFile,
  type Progress,
  type ReadDeps,
  type RefMap,
} from './attachments';
import { budgetAfter, contextUsed, historyUsed, IMAGE_TOKENS, USABLE_SHARE } from './budget';
import { ModelCapabilities, shownEffort, shownThinking } from './capabilities';
import { clientForConnection } from './clients';
import { ChatForks, truncateMessage } from './forks';
import { bubble, DRAFT_ID, emptySlot, isSlotBusy, NO_MODEL, orphanedCalls, slotUsesModel, toDisplay } from './slots';
import type {
  ApprovalAnswer,
  ChatEnvironment,
  ChatSlot,
  ComposerImage,
  DraftSnapshot,
  Editing,
  ExploreChoice,
  ForkChoice,
  PendingFork,
  SendHooks,
  TurnCapture,
} from './storeTypes';
import { cannotHoldInstructions, noLongerFits } from './stream';
import { ChatTitles } from './titles';
import { ToolLoop } from './toolLoop';
import { TurnEngine } from './turns.svelte';
import { errorText, requestOverhead } from './turnSupport';

export type * from './storeTypes';
export { DRAFT_ID, NO_MODEL, orphanedCalls, toDisplay } from './slots';
export { cleanTitle, TITLE_MAX_TOKENS } from './titles';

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
  readonly #titles: ChatTitles;
  readonly #forks: ChatForks;
  readonly #tools: ToolLoop;
  readonly #turns: TurnEngine;
  /** Chats that sync changed and that were not read again yet: a busy chat waits here. */
  readonly #syncChanged = new Set<string>();
  #listGeneration = 0;

  constructor(env: ChatEnvironment) {
    this.#e = env;
    this.#caps = env.capabilities ?? new ModelCapabilities();
    this.#titles = new ChatTitles(this, env);
    // A fork composes and sends through the turn engine, which is made after it.
    this.#forks = new ChatForks(this, env, {
      capture: (slot) => this.#turns.capture(slot),
      send: (chatId, text, attachments, content, images) => this.#turns.send(chatId, text, attachments, content, images),
    });
    this.#tools = new ToolLoop(this, env, this.#forks);
    this.#turns = new TurnEngine(this, env, this.#caps, this.#tools, this.#titles, (slot, turn) => this._promoteDraft(slot, turn));
  }

  /** True while a turn or a question to the owner holds any chat. */
  get isBusy(): boolean {
    return Object.values(this.convs).some(isSlotBusy);
  }

  /**
   * True while a chat asks the model or is about to: a turn (its preparing and its waits
   * for the owner included), a fork's summaries, a chat being named. A scheduled workflow
   * starts only when this is false, so the two never share the local model.
   */
  get usesModel(): boolean {
    return this.#titles.running || Object.values(this.convs).some(slotUsesModel);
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
    return !!d && d.messages.length === 0 && !d.precount && !isSlotBusy(d);
  }

  /** Drops the draft: its turn, its slot and its snapshot. */
  _clearDraftSlot(): void {
    const d = this.convs[DRAFT_ID];
    d?.abortController?.abort();
    delete this.convs[DRAFT_ID];
    delete this.turns[DRAFT_ID];
    this.#forks.forget(DRAFT_ID);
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
      if (!d || !isSlotBusy(d)) this._clearDraftSlot();
    }
    await this.open(id);
  }

  /** Forgets a chat in memory: its turn ends quietly, its slot, selection and edit go. */
  #forgetChat(id: string): void {
    this.convs[id]?.abortController?.abort();
    this.#titles.abort(id);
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
    await this.#turns.regenerate(chatId, slot, last);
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
    this.#titles.abortAll();
    this.convs = {};
    this.turns = {};
    this.activeId = null;
    this.conversations = [];
    this.draftSnapshot = null;
    this.editing = null;
    this.#syncChanged.clear();
    this.#forks.clear();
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
    if (orphaned.length) await this.#turns.resumeOrphaned(chatId, orphaned);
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
    if (isSlotBusy(slot)) return;
    if (this.tooSmall) {
      // The chat's banner says why; the message waits in the composer for a larger window.
      slot.returnedDraft = { text, images };
      return;
    }
    const turn = (this.turns[chatId] = this.#turns.capture(slot));
    const refs = [...(this.#e.attachments?.list() ?? [])];
    // The whole request counts: system prompt, tool schemas, history, pictures, the typed text.
    const used = historyUsed(slot.messages, requestOverhead(this.#e, slot.messages, turn)) + IMAGE_TOKENS * images.length;
    const typed = estimateTokens(text);
    const read = await this.#readForMessage(slot, chatId, turn, text, refs);
    if (!read) return;
    this.#e.attachments?.clear();
    const files = [...read.attachmentFiles, ...[...read.refMap.values()].flatMap((r) => r.files)];
    const totalTokens = files.reduce((n, f) => n + f.tokens, 0);
    const raise = (fork: Pick<PendingFork, 'files' | 'totalTokens' | 'budget' | 'message'>) =>
      this.#forks.raise(
        chatId,
        slot,
        { userText: text, attachments: refs, images, ...fork, contextLimit: turn.contextLimit, busy: null, progress: null, cachedSummaryCount: null },
        read,
      );
    // A typed message is held to the usable share of the window alone: the answer's reserve
    // is for attached content, and would leave a small model no room for a question at all.
    const room = Math.floor(turn.contextLimit * USABLE_SHARE) - used;
    if (typed > room) {
      // Both are fitted then, the message and the files, each to half the room: what the
      // files do not need of theirs is the message's.
      const filesBudget = files.length ? Math.floor(room / 2) : 0;
      if (!truncateMessage(text, files, read.attachmentFiles, read.refMap, room, filesBudget)) {
        // Not even the start of the message would fit: the chat is too long for this model.
        slot.returnedDraft = { text, images };
        this.#e.attachments?.replace?.(refs);
        this.#bubble(chatId, noLongerFits(turn.contextLimit));
        return;
      }
      return raise({ files, totalTokens, budget: room, message: { tokens: typed, prompt: used + typed + totalTokens, filesBudget } });
    }
    const budget = budgetAfter(turn.contextLimit, used + typed);
    if (totalTokens > budget) return raise({ files, totalTokens, budget });
    const content = composeMessage(text, read.attachmentFiles, read.refMap);
    slot.inlinedPaths = inlinedPathsOf(read.attachmentFiles, read.refMap);
    await this.#turns.send(chatId, text, refs, content, images, hooks);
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
    // The old messages go before the edited one is sent: while the chat cannot take a
    // message (a turn, a card waiting for the owner, attachments being read, no model) or
    // there is nothing to send, the edit stays as it is and the chat is left untouched.
    if (!slot || isSlotBusy(slot) || !this.hasModel || (!text.trim() && images.length === 0)) return;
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
    if (this.activeId) this.#titles.abort(this.activeId);
    const slot = this.activeId ? this.convs[this.activeId] : undefined;
    if (!slot) return;
    slot.abortController?.abort();
    slot.abortController = null;
    slot.streaming = false;
  }

  /** The overhead of a request the active chat would send now; 0 without a connection and model. */
  #activeOverhead(slot: ChatSlot): number {
    const { connection, model, workspaceId } = this.#e.active();
    if (!connection || !model) return 0;
    const tools = this.#e.tools?.(workspaceId) ?? [];
    const env = this.#e.toolEnv?.() ?? { folderRoots: [] };
    return requestOverhead(this.#e, slot.messages, { env, provider: connection, options: tools.length ? { tools } : {} });
  }

  /**
   * Why the active model cannot take any message of the active chat: what every request
   * sends before the history (instructions and tool schemas) fills its usable window. It
   * follows the model chosen and the tools offered; null when there is room.
   */
  get tooSmall(): string | null {
    const limit = this.contextLimit;
    if (!limit) return null;
    const slot = (this.activeId ? this.convs[this.activeId] : undefined) ?? emptySlot();
    const tokens = this.#activeOverhead(slot);
    return tokens >= Math.floor(limit * USABLE_SHARE) ? cannotHoldInstructions(limit, tokens) : null;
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
      const turn = this.#turns.capture(slot);
      const client = await (e.client ?? clientForConnection)(turn.provider);
      if (!client.countTokens) return;
      const history = await this.#turns.history(slot, chatId, turn);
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

  /** The owner's answer to the active chat's pending fork. */
  resolveFork(choice: ForkChoice): Promise<void> {
    return this.#forks.resolve(choice);
  }

  /** The owner's answer to the active chat's folder offer. */
  resolveExplore(choice: ExploreChoice): Promise<void> {
    return this.#tools.resolveExplore(choice);
  }

  /**
   * The owner's answer to the active chat's shell command or web call. A blank command or folder stands
   * for the one the model asked for; the core checks the folder against the grants.
   */
  approveTool(decision: ApprovalAnswer): void {
    this.#tools.approve(decision);
  }

  #bubble(chatId: string, text: string): void {
    bubble(this.getOrCreateSlot(chatId), text);
  }
}
