// What the application shell needs of the page's stores; the page builds it at boot.

import type { ViewSlot } from '../chatview/types';
import type { PrefsAccess } from '../settings/prefs';
import type { ShortcutStore } from './shortcuts';

export interface ChatListItem {
  id: string;
  title: string | null;
  updated_at?: number;
}

/** The chat side of the shell; its getters read the stores' reactive state. */
export interface ChatBinding {
  readonly activeId: string | null;
  readonly slot: ViewSlot | null;
  readonly title: string | null;
  readonly chats: ChatListItem[];
  readonly hasConnection: boolean;
  send(text: string): void;
  cancel(): void;
  newConversation(): void;
  open(id: string): void;
  rename?(title: string): void;
}

export interface ShellEnv {
  prefs: PrefsAccess;
  shortcuts: ShortcutStore;
  chat: ChatBinding;
  readonly verbose: boolean;
  readonly tourShowing?: boolean;
  version(): Promise<string | null>;
  /** Loads the stores in their fixed order. */
  boot(): Promise<void>;
}
