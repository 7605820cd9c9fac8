// The records a push sends and the order a pulled page is applied in. Records are read
// from the local files when pushed; only what the hub keeps goes out (never a workspace's
// contexts or folder names, never an image that is not named by its content hash).

import type { ChatFile, ChatFolder, ChatHeader, ImageRef, Message, Workspace } from '../storage/chatFiles';
import type { JournalEntry } from '../storage/journal';
import type { Change } from './transport';

export const DEVICE_NAME = 'Korvelith (Linux)';

const CONTENT_NAME = /^([0-9a-f]{64})\.([A-Za-z0-9]+)$/;

/** Whether `hash` is a SHA-256 as the hub names images: 64 lower-case hexadecimal digits. */
export const isContentHash = (hash: unknown): hash is string => typeof hash === 'string' && /^[0-9a-f]{64}$/.test(hash);

export function workspaceWire(w: Workspace) {
  return {
    id: w.id,
    name: w.name,
    color: w.color ?? null,
    sort_order: w.sort_order,
    archived: w.archived === true,
    created_at: w.created_at,
    clock: w.sync_clock,
  };
}

export function folderWire(workspaceId: string, f: ChatFolder) {
  return { id: f.id, workspace_id: workspaceId, name: f.name, sort_order: f.sort_order, created_at: f.created_at, clock: f.sync_clock };
}

/** What a chat's connection says of its model, for a device that has another list of connections. */
export interface ConnectionOfChat {
  kind: string;
  name: string;
  /** The daemon's id when the connection is a paired daemon. */
  daemonId: string | null;
}

export function modelRefOf(chat: Pick<ChatFile, 'model_ref' | 'model'>, connection: ConnectionOfChat | null): unknown {
  if (chat.model_ref) return chat.model_ref;
  if (!connection && !chat.model) return null;
  const ref: Record<string, unknown> = { provider_kind: connection?.kind ?? null, provider_name: connection?.name ?? null, model: chat.model };
  if (connection?.daemonId) {
    ref.daemon_id = connection.daemonId;
    ref.daemon_model_id = chat.model;
  }
  return ref;
}

export function conversationWire(chat: ChatFile, workspaceId: string | null, connection: ConnectionOfChat | null, deviceId: string) {
  return {
    id: chat.id,
    workspace_id: workspaceId,
    folder_id: chat.folder_id ?? null,
    title: chat.title,
    provider_id: chat.provider_id,
    model: chat.model,
    model_ref: modelRefOf(chat, connection),
    origin_device: chat.origin_device ?? deviceId,
    created_at: chat.created_at,
    updated_at: chat.updated_at,
    clock: chat.sync_clock,
  };
}

export interface WireImage {
  sha256: string;
  ext: string;
  media_type: string;
  name: string;
  width?: number;
  height?: number;
}

/** The image as the hub knows it, or null when its file is not named by its hash. */
export function imageWire(img: ImageRef & { width?: number; height?: number }): WireImage | null {
  const m = CONTENT_NAME.exec(img.asset_path.split('/').pop() ?? '');
  if (!m) return null;
  const out: WireImage = { sha256: m[1], ext: m[2].toLowerCase(), media_type: img.media_type, name: img.name };
  if (typeof img.width === 'number') out.width = img.width;
  if (typeof img.height === 'number') out.height = img.height;
  return out;
}

export function messageWire(m: Message): Omit<Message, 'images'> & { images?: WireImage[] } {
  const { images, ...rest } = m;
  if (!images) return { ...rest };
  return { ...rest, images: images.map(imageWire).filter((i): i is WireImage => i !== null) };
}

const count = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v) && v >= 0;
const isToolCall = (v: unknown): v is { id: string; name: string; input: Record<string, unknown> } => {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return false;
  const c = v as Record<string, unknown>;
  return typeof c.id === 'string' && typeof c.name === 'string' && !!c.input && typeof c.input === 'object' && !Array.isArray(c.input);
};

/**
 * A pulled message row as this device keeps it: the fields a message has, each of its type,
 * nothing else (any key holder can push a row; what it holds reaches the chat files, the
 * model and the renderer). Null for a row no device of ours writes: another role (a
 * "system" turn would instruct the model), or no text content. Images are left to the caller.
 */
export function messageFromWire(row: Record<string, unknown>, id: string, conversationId: string): Omit<Message, 'images'> | null {
  const { role, content, created_at } = row;
  if (role !== 'user' && role !== 'assistant' && role !== 'tool') return null;
  if (typeof content !== 'string' || typeof created_at !== 'number' || !Number.isFinite(created_at)) return null;
  const m: Omit<Message, 'images'> = {
    id,
    conversation_id: conversationId,
    role,
    content,
    attachments_json: typeof row.attachments_json === 'string' ? row.attachments_json : null,
    created_at,
  };
  if (count(row.input_tokens)) m.input_tokens = row.input_tokens;
  if (count(row.output_tokens)) m.output_tokens = row.output_tokens;
  if (Array.isArray(row.tool_calls) && row.tool_calls.every(isToolCall))
    m.tool_calls = row.tool_calls.map((c) => ({ id: c.id, name: c.name, input: structuredClone(c.input) }));
  if (typeof row.tool_call_id === 'string') m.tool_call_id = row.tool_call_id;
  if (row.is_error === true) m.is_error = true;
  if (typeof row.original_user_text === 'string') m.original_user_text = row.original_user_text;
  if (typeof row.thinking === 'string') m.thinking = row.thinking;
  if (row.was_truncated === true) m.was_truncated = true;
  return m;
}

export function tombstoneWire(e: Extract<JournalEntry, { kind: 'tombstone' }>) {
  const out: Record<string, unknown> = { kind: e.entity, id: e.id, deleted_at: e.deleted_at };
  if (e.entity === 'message' && e.conversation_id) out.conversation_id = e.conversation_id;
  return out;
}

/** A chat's header as the last successful cycle saw it. */
export function fingerprint(h: Pick<ChatHeader, 'updated_at' | 'message_count' | 'last_message_id' | 'title' | 'folder_id'>): string {
  return [h.updated_at, h.message_count, h.last_message_id, h.title ?? '', h.folder_id ?? ''].join(':');
}

const KIND_ORDER = { workspace: 0, folder: 1, conversation: 2, message: 3 } as const;

/** A pulled page's changes to apply: others' only, workspaces first, then by log position. */
export function pageToApply(changes: Change[], deviceId: string): Change[] {
  return changes
    .filter((c) => c.origin !== deviceId && typeof c.kind === 'string' && Object.hasOwn(KIND_ORDER, c.kind))
    .sort((a, b) => KIND_ORDER[a.kind] - KIND_ORDER[b.kind] || a.seq - b.seq);
}
