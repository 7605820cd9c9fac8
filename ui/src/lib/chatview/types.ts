// What the chat view shows of the turn engine's state.

import type { ChatSlot, DisplayMessage } from '../chat/chatStore.svelte';

/** A message as the view reads it: the engine's display form, with only its identity required. */
export type ViewMessage = Pick<DisplayMessage, 'id' | 'role' | 'content'> & Partial<Omit<DisplayMessage, 'id' | 'role' | 'content'>>;

/** The part of a chat slot the view shows. */
export type ViewSlot = Pick<ChatSlot, 'streaming' | 'preparing'> &
  Partial<Pick<ChatSlot, 'pendingFork' | 'pendingExplore' | 'pendingApproval' | 'returnedDraft'>> & { messages: ViewMessage[] };

/** A row is hidden unless verbose: tool rows, and empty answers that are not errors or cut. */
export function rowVisible(m: ViewMessage, verbose: boolean): boolean {
  if (verbose) return true;
  if (m.role === 'tool') return false;
  if (m.role === 'assistant' && !m.content && !m.error && !m.was_truncated) return false;
  return true;
}

/** The "Thinking" row under the list while a quiet turn runs. */
export function showThinkingRow(slot: ViewSlot, verbose: boolean): boolean {
  if (verbose || !slot.streaming || slot.preparing) return false;
  if (slot.pendingFork || slot.pendingExplore || slot.pendingApproval) return false;
  const last = slot.messages.at(-1);
  return !(last && last.role === 'assistant' && last.content);
}

/** What a message's speaker button reads of the read-aloud player and asks of it. */
export interface ReadAloud {
  readonly enabled: boolean;
  readonly playing: string | null;
  readonly loading: string | null;
  /** The selected engine is warming up. */
  readonly warming: boolean;
  /** Some engine is warming up. */
  readonly warmingAny: boolean;
  toggle(id: string, text: string): Promise<void>;
}
