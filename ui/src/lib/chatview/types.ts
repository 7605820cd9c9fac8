// What the chat view shows of the turn engine's state.

export interface ViewMessage {
  id: string;
  role: 'user' | 'assistant' | 'tool' | 'system';
  content: string;
  created_at?: number;
  thinking?: string;
  tool_calls?: Array<{ id: string; name: string; input: Record<string, unknown> }>;
  tool_call_id?: string;
  is_error?: boolean;
  original_user_text?: string;
  was_truncated?: boolean;
  pending?: boolean;
  error?: boolean;
  /** Why an answer broke off before its end. */
  cut_off?: string;
}

export interface ViewSlot {
  messages: ViewMessage[];
  streaming: boolean;
  preparing: { message: string; progress?: number; done?: number; total?: number } | null;
  pendingFork?: unknown;
  pendingExplore?: unknown;
  pendingApproval?: unknown;
}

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
