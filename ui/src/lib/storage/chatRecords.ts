// The records of the chat store: workspaces, chat files, their messages, the chat list's
// rows and headers, and the per-file summary cache. Types only, so the store's modules
// (`chatFiles`, `chatIndex`) and their users share them without importing each other.

export type WorkspaceContext = { id: string; kind: string; [field: string]: unknown };

export interface ChatFolder {
  id: string;
  name: string;
  sort_order: number;
  created_at: number;
  sync_clock: { name: number; sort_order: number };
}

export interface Workspace {
  id: string;
  name: string;
  contexts: WorkspaceContext[];
  color: string | null;
  created_at: number;
  sort_order: number;
  folder_name: string;
  sync_clock: { name: number; color: number; sort_order: number; archived: number };
  folders?: ChatFolder[];
  archived?: true;
  archive_folder_name?: string;
}

export interface ToolCall {
  id: string;
  name: string;
  input: Record<string, unknown>;
}

export interface ImageRef {
  asset_path: string;
  media_type: string;
  name: string;
}

export interface Message {
  id: string;
  conversation_id: string;
  role: 'user' | 'assistant' | 'tool';
  content: string;
  attachments_json: string | null;
  created_at: number;
  input_tokens?: number;
  output_tokens?: number;
  tool_calls?: ToolCall[];
  tool_call_id?: string;
  is_error?: true;
  images?: ImageRef[];
  original_user_text?: string;
  thinking?: string;
  was_truncated?: true;
}

/** What a chat file, the chat list and a chat's header all say of a chat. */
export interface ChatMeta {
  id: string;
  title: string | null;
  provider_id: string | null;
  model: string | null;
  created_at: number;
  updated_at: number;
  folder_id: string | null;
}

export interface ChatFile extends ChatMeta {
  messages: Message[];
  sync_clock: { title: number; folder_id: number };
  model_ref?: unknown;
  origin_device?: string;
  [key: string]: unknown;
}

export interface ChatRow extends ChatMeta {
  workspace_id: string | null;
  file_name: string;
}

export interface ChatHeader extends ChatMeta {
  message_count: number;
  last_message_id: string;
}

export interface Summary {
  abs_path: string;
  rel_path: string;
  summary: string;
  content_hash: string;
  content_size: number;
  last_updated_at: number;
  source_model: string | null;
}

/** What an append (or an update of a stored message) may set. */
export interface MessageFields {
  content?: string;
  attachments?: string | null;
  inputTokens?: number | null;
  outputTokens?: number | null;
  toolCalls?: ToolCall[] | null;
  toolCallId?: string | null;
  isError?: boolean | null;
  images?: ImageRef[] | null;
  originalUserText?: string | null;
  thinking?: string | null;
  wasTruncated?: boolean | null;
}

export interface AppendMessage extends MessageFields {
  conversationId: string;
  role: Message['role'];
  content: string;
}
