// What voice mode and push-to-talk talk to: a chat, or the assistant's current session.

import type { TranscriptRow } from '../assistant/client';
import type { TurnHooks } from '../assistant/store.svelte';
import type { ChatStore } from '../chat/chatStore.svelte';

export type VoiceSurfaceKind = 'chat' | 'assistant';

/** Reply text and reasoning as they stream; the chat passes its reply message's id. */
export interface ReplyCallbacks {
  onContent(piece: string, messageId?: string): void;
  onThinking(piece: string, messageId?: string): void;
}

export interface VoiceSurface {
  readonly kind: VoiceSurfaceKind;
  /** Sends the text; resolves when the reply has ended. */
  send(text: string, callbacks: ReplyCallbacks): Promise<void>;
  cancel(): void | Promise<void>;
  busy(): boolean;
  /** The last finished reply with text, or null. */
  latestReply(): { id: string; content: string } | null;
  /** The chat id or session key the surface talks to now (read inside effects: reactive). */
  conversation(): string | null;
}

/** The active chat of the main window. */
export function chatSurface(chat: ChatStore): VoiceSurface {
  const slot = () => (chat.activeId ? chat.convs[chat.activeId] : undefined);
  return {
    kind: 'chat',
    // The reply has ended when the turn has: a new chat's naming, a second model request
    // that follows, must not hold back the last words or keep the reply counted as pending.
    send: (text, callbacks) =>
      new Promise<void>((resolve, reject) => {
        chat
          .send(text, [], {
            onAssistantContent: (piece, id) => callbacks.onContent(piece, id),
            onAssistantThinking: (piece, id) => callbacks.onThinking(piece, id),
            onTurnEnd: resolve,
          })
          .then(resolve, reject);
      }),
    cancel: () => chat.cancel(),
    busy: () => !!slot()?.streaming,
    latestReply() {
      const messages = slot()?.messages ?? [];
      for (let i = messages.length - 1; i >= 0; i--) {
        const m = messages[i];
        if (m.role === 'assistant' && !m.error && !m.pending && m.content) return { id: m.id, content: m.content };
      }
      return null;
    },
    conversation: () => chat.activeId,
  };
}

/** What the assistant surface needs of the assistant store. */
export interface AssistantTurns {
  readonly sessionKey: string;
  readonly running: boolean;
  readonly messages: readonly TranscriptRow[];
  sendTurn(text: string, hooks: TurnHooks): Promise<void>;
  cancel(): Promise<void>;
}

/** The assistant's current session. Its replies stream without a message id. */
export function assistantSurface(store: AssistantTurns): VoiceSurface {
  return {
    kind: 'assistant',
    send: (text, callbacks) =>
      store.sendTurn(text, {
        onContent: (piece) => callbacks.onContent(piece),
        onThinking: (piece) => callbacks.onThinking(piece),
      }),
    cancel: () => store.cancel(),
    busy: () => store.running,
    // Only an answer to the owner's last message counts: one still to come is no reply yet.
    latestReply() {
      for (let i = store.messages.length - 1; i >= 0; i--) {
        const r = store.messages[i];
        if (r.role === 'user') return null;
        if (r.role === 'assistant' && (r.content ?? '') !== '') return { id: r.id, content: r.content ?? '' };
      }
      return null;
    },
    conversation: () => store.sessionKey,
  };
}
