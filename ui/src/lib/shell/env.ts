// What the application shell needs of the page's stores; the page builds it at boot.

import type { ApprovalAnswer, ChatStore, ComposerImage, Editing, ExploreChoice, ForkChoice } from '../chat/chatStore.svelte';
import type { MentionSource } from '../chatview/mentionPicker';
import type { ViewSlot } from '../chatview/types';
import type { Attachment } from '../sources/refs';
import type { PrefsAccess } from '../settings/prefs';
import type { SourcesStore } from '../sources/sources.svelte';
import type { WorkspaceContext } from '../storage/chatFiles';
import type { WorkspaceStore } from '../storage/workspaces.svelte';
import type { TourFacts } from '../tour/steps';
import type { AssistantStore } from '../assistant/store.svelte';
import type { IntegrationsStore } from '../integrations/store.svelte';
import type { UpdateStore } from '../updates/updates.svelte';
import type { WorkflowStore } from '../workflows/store.svelte';
import type { WarmupStore } from '../stt/warmup.svelte';
import type { ShortcutStore } from './shortcuts';

export interface ChatListItem {
  id: string;
  title: string | null;
  updated_at?: number;
}

/** The active model's reasoning controls, as the composer shows them. */
export interface ReasoningControls {
  /** The model has a thinking or effort control. */
  readonly hasControl: boolean;
  /** The levels the model takes (empty when it takes none). */
  readonly levels: string[];
  readonly thinkingOn: boolean;
  readonly effort: string | null;
  setThinking(on: boolean): void;
  setEffort(level: string | null): void;
}

/** What the composer offers beside the text: pending attachments, pictures and files. */
export interface ComposerBinding {
  /** The attachments waiting for the next message. */
  readonly attached: Attachment[];
  unattach(key: string): void;
  /** The active model can see images. */
  readonly vision: boolean;
  /** The active workspace's folder roots; "Attach file" opens in the first. */
  readonly folderRoots: string[];
  /** What the editor's @-mentions offer. */
  readonly mentions?: MentionSource;
}

/** The chat side of the shell; its getters read the stores' reactive state. */
export interface ChatBinding {
  readonly activeId: string | null;
  readonly slot: ViewSlot | null;
  readonly title: string | null;
  readonly chats: ChatListItem[];
  readonly hasConnection: boolean;
  /** Said in the composer when the active connection was disconnected, or none is chosen. */
  readonly connectionNotice?: string | null;
  /** Why a message cannot be sent yet (the composer keeps it), or null. */
  readonly sendBlocked?: string | null;
  /** Why the active model's window cannot take any message of this chat, or null. */
  readonly modelTooSmall?: string | null;
  readonly reasoning?: ReasoningControls;
  readonly composer?: ComposerBinding;
  /** A stored picture of the active chat as a data URL, or null when it cannot be read. */
  loadImage?(assetPath: string): Promise<string | null>;
  /** The active chat's context meter, or null without an active model. */
  readonly meter?: { used: number; limit: number } | null;
  resolveFork?(choice: ForkChoice): void;
  /** The sent message being edited in the composer, or null. */
  readonly editing?: Editing | null;
  startEdit?(messageId: string): void;
  cancelEdit?(): void;
  submitEdit?(text: string, images: ComposerImage[]): void;
  /** The owner's answer to a folder offer or a shell command a tool call waits on. */
  resolveExplore?(choice: ExploreChoice): void;
  approveTool?(decision: ApprovalAnswer): void;
  /** Sends the message; false when it was not taken, so the composer keeps the text. */
  send(text: string, images?: ComposerImage[]): boolean | void;
  cancel(): void;
  newConversation(): void;
  open(id: string): void;
  rename?(title: string): void;
  /** Copies the chat up to a user message into a new chat. */
  forkFromMessage?(messageId: string): void;
  /** Asks again for the last answer. */
  regenerateLast?(): void;
}

/** The session panel, the rail's workspaces and the workspace dialogs. */
export interface SidebarBinding {
  chat: ChatStore;
  workspaces: WorkspaceStore;
  collapsedFolders(workspaceId: string): string[];
  setFolderCollapsed(workspaceId: string, folderId: string, collapsed: boolean): void;
  /** Shows another workspace (null: the inbox), its chats and a fresh draft. */
  switchWorkspace(id: string | null): Promise<void>;
  /** Creates the workspace and switches to it. */
  createWorkspace(name: string, contexts: WorkspaceContext[]): Promise<void>;
  /** The next workspace, or the inbox, is shown afterwards. */
  archiveWorkspace(id: string): Promise<void>;
  deleteWorkspace(id: string): Promise<void>;
  /** The native folder picker; null when the owner cancels. */
  pickFolder(): Promise<string | null>;
}

/** The context pane's stores and the owner's choices of what it lists. */
export interface ContextsBinding {
  sources: SourcesStore;
  workspaces: WorkspaceStore;
  readonly options: { readonly showHiddenFolders: boolean; readonly showContextPath: boolean; readonly showEmptyContext: boolean };
  readonly paneWidth: number;
}

/** The welcome tour's side of the shell. */
export interface TourBinding {
  readonly facts: TourFacts;
  /** Records that the tour is done; it then stays away until shown again. */
  finish(): void;
  /** Brings the tour back from its first step. */
  show(): void;
}

export interface ShellEnv {
  prefs: PrefsAccess;
  contexts?: ContextsBinding;
  shortcuts: ShortcutStore;
  chat: ChatBinding;
  sidebar: SidebarBinding;
  readonly verbose: boolean;
  /** The welcome tour covers the window; the shell's shortcuts and menu items wait. */
  readonly tourShowing?: boolean;
  tour?: TourBinding;
  /** Application updates: the top bar's badge and the General pane's row. */
  updates?: UpdateStore;
  /** Scheduled workflows: the top bar's badge while one runs or waits. */
  workflows?: WorkflowStore;
  /** The start-up warm-up: the top bar's badge while the first models load. */
  warmup?: WarmupStore;
  /** The linked Google accounts: the mail download badge and the context pane's account picker. */
  google?: IntegrationsStore;
  /** The assistant: the top bar's mail-index, mail-reading and memory badges. */
  assistant?: AssistantStore;
  /** Why the assistant's memory search is keyword-only: no embedding model chosen, or none to choose. */
  readonly assistantEmbeddingNotice?: 'choose' | 'download' | null;
  /** The assistant reads shared mail for follow-ups (off only when the owner turned it off). */
  readonly assistantFollowUps?: boolean;
  version(): Promise<string | null>;
  /** Loads the stores in their fixed order. */
  boot(): Promise<void>;
}
