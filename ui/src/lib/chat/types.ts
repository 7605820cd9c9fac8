// The neutral chat vocabulary shared by the turn engine and every provider client: the
// engine speaks only these shapes, each client turns them into its server's wire form.

import type { ToolCall } from '../storage/chatFiles';
import type { ProviderKind } from '../storage/connections';

export type { ProviderKind, ToolCall };

export type Role = 'system' | 'user' | 'assistant' | 'tool';

export interface ChatImage {
  mediaType: string;
  dataBase64: string;
}

export interface ChatMessage {
  role: Role;
  content: string;
  /** User messages only. */
  images?: ChatImage[];
  /** Assistant messages only. */
  toolCalls?: ToolCall[];
  /** Tool messages: the call this result answers. */
  toolCallId?: string;
  isError?: boolean;
}

/** A tool call's result as the model reads it next. */
export interface ToolOutcome {
  content: string;
  isError?: boolean;
}

export interface ToolDef {
  name: string;
  description: string;
  inputSchema: Record<string, unknown>;
}

export interface ChatRequest {
  /** The model as the server knows it; for local models the file's path inside the model folder. */
  model: string;
  messages: ChatMessage[];
  tools?: ToolDef[];
  temperature?: number;
  maxTokens?: number;
  topP?: number;
  topK?: number;
  /** Context size used when a local model is loaded. */
  nCtx?: number;
  flashAttn?: boolean;
  enableThinking?: boolean | null;
  reasoningEffort?: string;
  reasoningStrength?: string;
  signal?: AbortSignal;
  /** Local models only: how long a silent stream may stay open (default 180,000 ms). */
  streamIdleTimeoutMs?: number;
}

export type StopReason = 'end_turn' | 'tool_use' | 'max_tokens' | 'other';

export interface Usage {
  inputTokens: number;
  outputTokens: number;
  cacheReadTokens?: number;
}

export type ChatChunk =
  | { content: string; done?: undefined }
  | { thinking: string; done?: undefined }
  | { toolCall: ToolCall; done?: undefined }
  | { usage: Usage; done?: undefined }
  | { done: true; usage?: Usage; stopReason?: StopReason; content?: string };


export interface ProviderConfig {
  /** The connection's id. */
  id: string;
  kind: ProviderKind;
  baseUrl: string;
  apiKey: string | null;
  /** Local connections: the folder holding the model files. */
  modelPath?: string | null;
  /** The connection is one of the program's own daemons. */
  isKorvelithDaemon?: boolean;
}

export interface ModelFacts {
  sizeBytes?: number | null;
  arch?: string | null;
  sizeLabel?: string | null;
  organization?: string | null;
  tools?: boolean | null;
  embedding?: boolean | null;
  audio?: boolean | null;
  modifiedMs?: number | null;
  format?: string | null;
  quant?: string | null;
}

export interface ModelEntry {
  id: string;
  contextLength?: number;
  contextTrain?: number;
  canonicalId?: string;
  vision?: boolean;
  thinking?: boolean;
  reasoningEffort?: boolean;
  reasoningStrength?: boolean;
  reasoningEffortLevels?: string[];
  ready?: boolean;
  /** Why a local file cannot be opened as a model ("it is not a GGUF file"). */
  openError?: string;
  facts?: ModelFacts;
}

export interface ModelCaps {
  vision: boolean;
  thinking: boolean;
  reasoningEffort: boolean;
  reasoningStrength?: boolean;
  reasoningEffortLevels?: string[];
  tools?: boolean;
}

export interface CountOptions {
  tools?: ToolDef[];
  enableThinking?: boolean | null;
  reasoningEffort?: string;
  reasoningStrength?: string;
}

/**
 * A chat client for one connection. Operations a kind does not offer are absent, so callers
 * test for them (`client.detectCapabilities?.(model)`).
 */
export interface ChatClient {
  readonly config: ProviderConfig;
  listModels(): Promise<string[]>;
  listModelsDetailed?(): Promise<ModelEntry[]>;
  detectCapabilities?(model: string): Promise<ModelCaps | null>;
  probeCapabilities?(model: string): Promise<ModelCaps | null>;
  serverSoftware?(): 'vllm' | 'llamacpp' | null;
  warmModel?(model: string): Promise<void>;
  /** Streams the answer; ends with exactly one `{ done: true }` chunk unless it fails. */
  chat(request: ChatRequest): AsyncGenerator<ChatChunk, void, undefined>;
  countTokens?(model: string, messages: ChatMessage[], options?: CountOptions): Promise<number | null>;
}

export const EFFORT_LEVELS = ['low', 'medium', 'high', 'xhigh'] as const;
