// Pushing the journal to the hub: each pending entry becomes the wire record of what is on
// disk now, the hub gets the images it lacks, and the records go in batches within the
// hub's size limit. A batch's entries are acknowledged once the hub answered it.

import { fromBase64 } from '../native/http';
import type { ChatFile, Workspace } from '../storage/chatFiles';
import type { Pending, SyncJournal } from './journal';
import { batchBudget, intoBatches, refusedLine, refusedOf, type PushResult } from './policy';
import type { HubTransport } from './transport';
import {
  DEVICE_NAME,
  conversationWire,
  folderWire,
  imageWire,
  messageWire,
  tombstoneWire,
  workspaceWire,
  type ConnectionOfChat,
} from './wire';

export type WireList = 'workspaces' | 'folders' | 'conversations' | 'messages' | 'tombstones';
const LISTS: WireList[] = ['workspaces', 'folders', 'conversations', 'messages', 'tombstones'];

export interface PushDeps {
  journal: SyncJournal;
  hub: Pick<HubTransport, 'push' | 'missing' | 'putAsset'>;
  deviceId: string;
  cursor: number;
  maxPushBytes: number | null;
  /** Every workspace, archived ones too. */
  workspaces(): Promise<Workspace[]>;
  /** The stored chat and its workspace (null for the inbox), or null when it is gone. */
  chat(id: string): Promise<{ chat: ChatFile; workspaceId: string | null } | null>;
  readImage(chatId: string, assetPath: string): Promise<{ media_type: string; data_base64: string } | null>;
  connectionOf(providerId: string | null): ConnectionOfChat | null;
  log(line: string): void;
}

interface Item {
  pending: Pending;
  list: WireList | null;
  record: unknown;
}

function newBatchId(): string {
  return globalThis.crypto?.randomUUID?.() ?? `b-${Date.now()}-${Math.floor(Math.random() * 1e9)}`;
}

/** Pushes every pending entry; answers how many records went out and which the hub refused. */
export async function push(deps: PushDeps): Promise<{ pushed: number; refused: PushResult[] }> {
  const pending = deps.journal.pending();
  if (pending.length === 0) return { pushed: 0, refused: [] };

  const workspaces = await deps.workspaces();
  const chats = new Map<string, { chat: ChatFile; workspaceId: string | null } | null>();
  const chatOf = async (id: string) => {
    if (!chats.has(id)) chats.set(id, await deps.chat(id));
    return chats.get(id)!;
  };

  // Where each image referenced by a pushed message can be read, by its hash.
  const images = new Map<string, { chatId: string; assetPath: string; mediaType: string }>();
  const items: Item[] = [];
  for (const p of pending) {
    const e = p.entry;
    let list: WireList | null = null;
    let record: unknown = null;
    if (e.kind === 'workspace') {
      const w = workspaces.find((x) => x.id === e.id);
      if (w) [list, record] = ['workspaces', workspaceWire(w)];
    } else if (e.kind === 'folder') {
      const w = workspaces.find((x) => x.id === e.workspace_id && x.folders?.some((f) => f.id === e.id));
      const f = w?.folders?.find((x) => x.id === e.id);
      if (w && f) [list, record] = ['folders', folderWire(w.id, f)];
    } else if (e.kind === 'conversation') {
      const found = await chatOf(e.id);
      if (found) [list, record] = ['conversations', conversationWire(found.chat, found.workspaceId, deps.connectionOf(found.chat.provider_id), deps.deviceId)];
    } else if (e.kind === 'message') {
      const found = await chatOf(e.conversation_id);
      const m = found?.chat.messages.find((x) => x.id === e.id);
      if (found && m) {
        for (const img of m.images ?? []) {
          const hash = imageWire(img)?.sha256;
          if (hash && !images.has(hash)) images.set(hash, { chatId: found.chat.id, assetPath: img.asset_path, mediaType: img.media_type });
        }
        [list, record] = ['messages', messageWire(m)];
      }
    } else {
      [list, record] = ['tombstones', tombstoneWire(e)];
    }
    items.push({ pending: p, list, record });
  }

  // A picture whose file is gone here (a fork keeps references to missing pictures) and
  // that the hub lacks goes out of its message, as one not named by its hash does; the
  // other records still go.
  const unreadable = new Set<string>();
  if (images.size > 0) {
    for (const hash of new Set(await deps.hub.missing([...images.keys()]))) {
      const source = images.get(hash);
      if (!source) continue;
      const img = await deps.readImage(source.chatId, source.assetPath);
      if (!img) {
        unreadable.add(hash);
        deps.log(`[sync] image ${hash} could not be read; its message is sent without it`);
        continue;
      }
      await deps.hub.putAsset(hash, source.mediaType || img.media_type, fromBase64(img.data_base64));
    }
  }
  if (unreadable.size > 0)
    for (const item of items) {
      const record = item.record as ReturnType<typeof messageWire>;
      if (item.list === 'messages' && record.images) record.images = record.images.filter((i) => !unreadable.has(i.sha256));
    }

  // Entries whose record is gone are acknowledged with the first batch; they send nothing.
  const rank = (i: Item) => (i.list === null ? -1 : LISTS.indexOf(i.list));
  items.sort((a, b) => rank(a) - rank(b));
  const batches = intoBatches(items, batchBudget(deps.maxPushBytes), (i) => (i.list === null ? 0 : JSON.stringify(i.record).length));

  let pushed = 0;
  const refused: PushResult[] = [];
  for (const batch of batches) {
    const sent = batch.filter((i) => i.list !== null);
    if (sent.length > 0) {
      const body: Record<string, unknown> = { device_id: deps.deviceId, device_name: DEVICE_NAME, batch_id: newBatchId(), cursor: deps.cursor };
      for (const list of LISTS) body[list] = sent.filter((i) => i.list === list).map((i) => i.record);
      const results = await deps.hub.push(body);
      for (const r of refusedOf(results)) {
        deps.log(refusedLine(r));
        refused.push(r);
      }
      pushed += sent.length;
    }
    // Refused records are acknowledged too: pushing them again cannot succeed.
    await deps.journal.acknowledge(batch.map((i) => i.pending));
  }
  return { pushed, refused };
}
