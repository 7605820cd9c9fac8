// The chat engine's public face, for the chat window and the other stores:
//
// - `chatStore`: one slot per open chat (`convs[id]`: messages, streaming, preparing, ...),
//   `activeId`, `send(text, images?, hooks?)`, `cancel()`, `open(chatId)`, `openDraft()`,
//   `isBusy`; built once in the page's composition root (`../stores`) with its `ChatEnvironment`.
// - `capabilities`: what each connection's models can do, keyed "{connection id}::{model}",
//   and `reasoningOptions` for the options a turn sends.
// - `createChatClient` / `clientForConnection`: the chat client of a connection kind, with
//   `listModels`, `chat(request)` (an async sequence of `ChatChunk`s) and, per kind, listing
//   details, capability detection and token counting.

export { ChatStore, cleanTitle, DRAFT_ID, NO_MODEL } from './chatStore.svelte';
export type {
  ChatEnvironment,
  ChatFiles,
  ChatSlot,
  Connection,
  DisplayMessage,
  SendHooks,
  StoredMessage,
  ToolOutcome,
  TurnCapture,
} from './chatStore.svelte';
export { ModelCapabilities, modelKey, reasoningOptions, shownEffort, shownThinking } from './capabilities';
export type { LlamaOverrides, ReasoningChoice } from './capabilities';
export { clientForConnection, createChatClient, HttpError } from './clients';
export { daemons } from './daemons';
export type * from './types';
