// A chat's working slot and what holds it: a turn takes the slot with a token before it
// awaits anything, and only the holder lets it go. Also the messages a slot shows: stored
// ones read for the view, the placeholder an answer streams into, a local error bubble.

import type { ChatSlot, DisplayMessage, StoredMessage } from './storeTypes';
import type { ToolCall } from './types';

export const DRAFT_ID = '__draft__';
export const NO_MODEL = 'Configure a provider and model in settings first.';

/**
 * What holds a chat's slot; every check of a busy chat goes by this. `model`: a turn
 * streams or prepares (reads attachments, waits for a workflow, runs a tool), or a fork's
 * choice runs (its summaries ask the model). `owner`: a fork, a folder offer or an approval
 * waits for the owner's answer. A turn (sent, regenerated or resumed) starts only on an
 * idle slot; a scheduled workflow only while no slot uses the model.
 */
export type SlotActivity = 'idle' | 'owner' | 'model';

export function slotActivity(s: ChatSlot): SlotActivity {
  if (s.streaming || s.preparing || s.pendingFork?.busy) return 'model';
  if (s.pendingFork || s.pendingExplore || s.pendingApproval) return 'owner';
  return 'idle';
}

/** A turn or a question to the owner holds the slot. */
export const isSlotBusy = (s: ChatSlot) => slotActivity(s) !== 'idle';

/** The slot asks the model, or is about to. */
export const slotUsesModel = (s: ChatSlot) => slotActivity(s) === 'model';

export function emptySlot(): ChatSlot {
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

/**
 * Takes the slot for a new turn before anything is awaited: the turn's token, `streaming`
 * and a stop handle, so a second click or a second entry point finds it taken. Null when
 * a turn or a choice of the owner holds the slot already.
 */
export function claimTurn(slot: ChatSlot): { token: number; abort: AbortController } | null {
  if (isSlotBusy(slot)) return null;
  const token = ++lastTurnToken;
  const abort = new AbortController();
  slot.turnToken = token;
  slot.streaming = true;
  slot.abortController = abort;
  return { token, abort };
}

/** Ends the turn's hold on the slot, unless a later turn holds it now. */
export function releaseTurn(slot: ChatSlot, token: number): void {
  if (slot.turnToken !== token) return;
  slot.streaming = false;
  slot.abortController = null;
  slot.placeholderId = null;
}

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

/** Adds an empty assistant message for an answer to stream into; its id. */
export function placeholder(slot: ChatSlot): string {
  const id = `pending-${crypto.randomUUID()}`;
  slot.messages.push({ id, role: 'assistant', content: '', created_at: Date.now(), pending: true });
  return id;
}

/** Shows an error in the chat, never stored. */
export function bubble(slot: ChatSlot, text: string): void {
  slot.messages.push({
    id: `err-${crypto.randomUUID()}`,
    role: 'assistant',
    content: text,
    created_at: Date.now(),
    error: true,
  });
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
