// The chat engine's records: what it needs of its page (`ChatEnvironment`, `ChatFiles`),
// a chat's working slot and the turn it holds, and the questions a turn puts to the owner
// (a fork, a folder offer, an approval) with their answers. Types only: the engine's
// modules, the chat view and the other stores share them without importing the engine.

import type { Attachment } from '../sources/refs';
import type { AppendMessage, ChatRow, ImageRef, Message, Summary } from '../storage/chatRecords';
import type { Connection } from '../storage/connections';
import type { Toast } from '../toasts.svelte';
import type { SendDecision, SendRequest } from '../tools/run';
import type { AttachedFile, Invoke, Progress, ReadDeps, RootForPath } from './attachments';
import type { ModelCapabilities } from './capabilities';
import type { ChatClient, ChatImage, ChatRequest, ToolCall, ToolDef, ToolOutcome } from './types';

export type { ToolOutcome };

export type { ImageRef };

/** A message as the chat file keeps it. */
export type StoredMessage = Message;

export type { AppendMessage };

/** The chat files the engine needs (the workspace and chat store provides them). */
export interface ChatFiles {
  createChat(a: {
    workspaceId: string | null;
    title: string | null;
    providerId: string | null;
    model: string | null;
    folderId: string | null;
  }): Promise<{ id: string } & Partial<ChatRow>>;
  /** The chats of a workspace (null: the inbox), newest first. */
  listChats(workspaceId: string | null): Promise<ChatRow[]>;
  /** Moves the chats to the Trash in one step; the ids that were found. */
  deleteChats(ids: string[]): Promise<string[]>;
  /** False when the chat is missing or already in that folder. */
  moveChatToFolder(chatId: string, folderId: string | null): Promise<boolean>;
  /** A new chat holding copies of the messages created up to the instant. */
  forkChat(a: { sourceId: string; title: string | null; throughCreatedAt: number }): Promise<{ id: string }>;
  deleteMessage(chatId: string, messageId: string): Promise<boolean>;
  appendMessage(a: AppendMessage): Promise<StoredMessage>;
  messagesOf(chatId: string): Promise<StoredMessage[]>;
  /** The chat's title, null while unnamed (or unknown). */
  chatTitle(chatId: string): Promise<string | null>;
  updateChat(chatId: string, changes: { title?: string | null }): Promise<void>;
  saveImage?(chatId: string, dataBase64: string, name: string): Promise<ImageRef>;
  /** The workspace's cached per-file summaries by `abs_path`. */
  readSummaries?(workspaceId: string | null): Promise<Map<string, Summary>>;
  /** Upserts one summary record by `abs_path`. */
  saveSummary?(workspaceId: string, record: Summary): Promise<void>;
  readImage?(chatId: string, assetPath: string): Promise<{ media_type: string; data_base64: string } | null>;
  /** Removes the chat's messages created at or after the instant; how many went. */
  truncateChat?(chatId: string, fromCreatedAt: number): Promise<number>;
}

export type { Connection };

export interface ToolContext {
  env: unknown;
  signal: AbortSignal;
  budgetTokens?: number;
  onStatus?: (text: string) => void;
  holdsOwnerContent?: boolean;
  approveSend?: (request: SendRequest) => Promise<SendDecision>;
}

export interface ChatEnvironment {
  files: ChatFiles;
  /** The active connection, model and workspace at this moment. */
  active(): { connection: Connection | null; model: string | null; workspaceId: string | null };
  /** The owner's reasoning defaults (the last choice in any chat). */
  reasoningDefaults?(): { thinkingDefault: boolean | null; reasoningEffortDefault: string | null };
  /** Persists the owner's new default (`thinking_default` / `reasoning_effort_default`). */
  setReasoningDefault?(change: { thinkingDefault?: boolean; reasoningEffortDefault?: string | null }): void;
  maxToolIterations?(): number;
  /** The enabled tools of a workspace and their runner; none means plain turns. */
  tools?(workspaceId: string | null): ToolDef[];
  runTool?(call: ToolCall, context: ToolContext): Promise<ToolOutcome>;
  toolEnv?(): { folderRoots: string[] } & Record<string, unknown>;
  systemPreamble?(folderRoots: string[]): string;
  /** The scheduled workflow running now, if any; a turn waits for it before its first request. */
  runningWorkflow?(): { name: string | null; finished: Promise<void> } | null;
  /** Asked after a turn so chat lists show new titles and times. */
  chatsChanged?(): void;
  capabilities?: ModelCapabilities;
  /** The composer's pending attachments (the sources store's), read into the next message. */
  attachments?: { list(): Attachment[]; clear(): void; replace?(refs: Attachment[]): void };
  /** How attachments and mentions are read: the core's file commands and the mail and calendar mirrors. */
  readDeps?(): ReadDeps;
  /** Shows a toast (the shared toast list). */
  toast?(toast: Toast): void;
  /** Builds the client of a connection (tests may give one of their own). */
  client?(connection: Connection): Promise<ChatClient>;
  /** The core's commands the interactive tools run: folder listings, file reads, the shell. */
  invoke?: Invoke;
  /** A tool parameter of the tool preferences (the catalogue's default when unset). */
  toolParam?(tool: string, key: string): number;
}

/** A stored message as the chat view shows it, its attachment references read. */
export interface DisplayMessage extends Omit<StoredMessage, 'conversation_id' | 'attachments_json' | 'role'> {
  role: StoredMessage['role'] | 'system';
  attachments?: unknown[];
  /** The placeholder being streamed. */
  pending?: boolean;
  /** A local error bubble, never stored. */
  error?: boolean;
  /** Why an answer kept on screen broke off before its end (never stored). */
  cut_off?: string;
}

export interface ChatSlot {
  messages: DisplayMessage[];
  loaded: boolean;
  streaming: boolean;
  streamingUsage: { inputTokens: number; outputTokens: number } | null;
  precount: { tokens: number; key: string } | null;
  placeholderId: string | null;
  abortController: AbortController | null;
  pendingFork: PendingFork | null;
  pendingExplore: PendingExplore | null;
  pendingApproval: PendingToolApproval | null;
  preparing: Progress | null;
  promptedFolders: string[];
  inlinedPaths: string[];
  thinkingEnabled: boolean | null;
  reasoningEffort: string | null;
  /** A message handed back to the composer (a cancelled fork, a message too long to send), or null. */
  returnedDraft: { text: string; images: ComposerImage[] } | null;
  /**
   * The turn that holds the slot. A cancelled turn may still be finishing when the owner
   * sends again; only the holder resets the slot when it ends.
   */
  turnToken: number;
}

export interface TurnCapture {
  provider: Connection;
  model: string;
  workspaceId: string | null;
  env: { folderRoots: string[] } & Record<string, unknown>;
  /** The longest folder root of the turn that holds a path. */
  rootForPath: RootForPath;
  includeImages: boolean;
  contextLimit: number;
  maxToolIterations: number;
  options: Omit<ChatRequest, 'model' | 'messages' | 'signal'>;
}

export interface SendHooks {
  onAssistantContent?(piece: string, messageId: string): void;
  onAssistantThinking?(piece: string, messageId: string): void;
  /** The turn is over and the slot free; naming a new chat may still follow. */
  onTurnEnd?(): void;
}

export interface ComposerImage extends ChatImage {
  name: string;
}

/** A sent user message being edited in the composer. */
export interface Editing {
  conversationId: string;
  messageId: string;
  text: string;
  thinkingBaseline: boolean;
  reasoningEffortBaseline: string | null;
  images: ComposerImage[];
}

export type ForkChoice = 'cancel' | 'truncate' | 'mapreduce';

/** The connection, model and workspace active when the draft was opened. */
export interface DraftSnapshot {
  providerId: string | null;
  model: string | null;
  workspaceId: string | null;
}

/** Attached content that does not fit: the owner chooses how to go on. */
export interface PendingFork {
  /** The typed message; empty for a fork a tool raised. */
  userText: string;
  /**
   * Set when the typed message itself is too long for the window: its tokens, the whole
   * request's, and the budget the files (if any) are fitted to; `budget` is then the room
   * the message and the files share.
   */
  message?: { tokens: number; prompt: number; filesBudget: number };
  attachments: Attachment[];
  images: ComposerImage[];
  files: AttachedFile[];
  totalTokens: number;
  budget: number;
  contextLimit: number;
  busy: Exclude<ForkChoice, 'cancel'> | null;
  progress: { done: number; total: number } | null;
  /** Files with a valid cached summary; null until counted. */
  cachedSummaryCount: number | null;
  /** A fork raised by a tool: completes the waiting call. */
  toolResolver?: (outcome: ToolOutcome) => void;
}

/** The owner's answer to a shell command the model wants to run. */
export type ToolDecision = { approved: true; command: string; cwd: string; timeoutMs: number } | { approved: false; reason?: string };

export type { SendDecision };

/** A shell command waiting for the owner's approval. */
export interface PendingShellApproval {
  toolName: 'bash_exec';
  toolCallId: string;
  command: string;
  cwd: string;
  timeoutMs: number;
  /** Completes the waiting call. */
  decision: (d: ToolDecision) => void;
}

/** A web call of a chat that holds the owner's content, waiting with what it would send. */
export interface PendingSendApproval {
  toolName: SendRequest['tool'];
  toolCallId: string;
  /** The full address or query. */
  target: string;
  decision: (d: SendDecision) => void;
}

export type PendingToolApproval = PendingShellApproval | PendingSendApproval;

/** What an approval card answers. */
export type ApprovalAnswer = ToolDecision | SendDecision;

export type ExploreChoice = 'docs' | 'folder' | 'agent';

/** A listed folder with summary documents: the owner chooses how much of it the model reads. */
export interface PendingExplore {
  root: string;
  /** The listed folder. */
  target: string;
  /** The root itself when the root was listed, else the folder's last path component. */
  folderName: string;
  /** The listing as the plain tool answers it. */
  listingContent: string;
  candidates: Array<{ name: string; path: string }>;
  busy: Exclude<ExploreChoice, 'agent'> | null;
  toolResolver: (outcome: ToolOutcome) => void;
}

/** What the engine's parts share of the chat store: the slots, their turns' captures, the open chat. */
export interface ChatState {
  /** Working slots by chat id; the draft chat is `DRAFT_ID`. */
  convs: Record<string, ChatSlot>;
  /** The capture of each slot's current turn. */
  turns: Record<string, TurnCapture>;
  readonly activeId: string | null;
  /** The context window of the active connection and model (0 without one). */
  readonly contextLimit: number;
  getOrCreateSlot(chatId: string): ChatSlot;
}
