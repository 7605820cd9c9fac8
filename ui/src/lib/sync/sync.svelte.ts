// The page's sync client, built once: the journal the storage layer records into, the
// client's loop, and what a cycle reads and writes here (the storage layer's files, the
// workspace and chat stores, the connections that tell a paired daemon).

import { toBase64 } from '../native/http';
import { headerOf } from '../storage/chatIndex';
import { chatFiles } from '../storage/chatFiles';
import { setChangeJournal, type JournalEntry } from '../storage/journal';
import { applySyncPage, syncChat, syncHeaders, syncSnapshot, syncWorkspaces } from '../storage/syncApply';
import type { Provider } from '../storage/connections';
import { SyncClient } from './client.svelte';
import { SyncJournal } from './journal';
import { push } from './push';
import { loadState } from './state';
import { hubTransport } from './transport';
import { fingerprint } from './wire';

export interface SyncEnv {
  providers(): Provider[];
  daemonIdOf(id: string): string | null;
  workspacesChanged(): Promise<unknown>;
  chatsChanged(change: { changed: string[]; deleted: string[] }): Promise<unknown>;
}

const recordsOf = (chat: { id: string; messages: Array<{ id: string }> }): JournalEntry[] => [
  { kind: 'conversation', id: chat.id },
  ...chat.messages.map((m): JournalEntry => ({ kind: 'message', conversation_id: chat.id, id: m.id })),
];

export function createSync(env: SyncEnv) {
  const journal = new SyncJournal();
  setChangeJournal(journal);
  const connectionOf = (providerId: string | null) => {
    const p = providerId ? env.providers().find((x) => x.id === providerId) : null;
    return p ? { kind: p.kind, name: p.name, daemonId: env.daemonIdOf(p.id) } : null;
  };
  const client = new SyncClient({
    journal,
    transport: (h, signal) => hubTransport(h.baseUrl, h.apiKey, { signal }),
    loadState,
    async journalEverything() {
      const { workspaces, chats } = await syncSnapshot();
      const entries: JournalEntry[] = [];
      for (const w of workspaces) {
        entries.push({ kind: 'workspace', id: w.id });
        for (const f of w.folders ?? []) entries.push({ kind: 'folder', workspace_id: w.id, id: f.id });
      }
      for (const { chat } of chats) entries.push(...recordsOf(chat));
      await journal.record(entries, { durable: true });
    },
    async reconcile(stored) {
      const { chats } = await syncSnapshot();
      const entries = chats.filter(({ chat }) => stored[chat.id] !== fingerprint(headerOf(chat))).flatMap(({ chat }) => recordsOf(chat));
      await journal.record(entries);
    },
    async fingerprints() {
      return Object.fromEntries((await syncHeaders()).map((h) => [h.id, fingerprint(h)]));
    },
    async apply(from, parents, changes, run) {
      const applied = await applySyncPage(parents, changes, {
        connectionFor(record) {
          const daemonId = (record.model_ref as { daemon_id?: unknown } | null)?.daemon_id;
          const providers = env.providers();
          const paired = typeof daemonId === 'string' ? providers.find((p) => env.daemonIdOf(p.id) === daemonId) : undefined;
          if (paired) return paired.id;
          return providers.some((p) => p.id === record.provider_id) ? (record.provider_id as string) : null;
        },
        fetchImage: async (sha256) => toBase64((await from.getAsset(sha256)).bytes),
        deletedHere: (entity, id) => journal.hasTombstone(entity, id),
        log: (line) => console.warn(line),
        pull: run,
      });
      if (applied.workspacesChanged) await env.workspacesChanged();
      if (applied.changed.length || applied.deleted.length) await env.chatsChanged(applied);
    },
    push(transport, state, maxPushBytes) {
      return push({
        journal,
        hub: transport,
        deviceId: state.device_id,
        cursor: state.cursor,
        maxPushBytes,
        workspaces: () => syncWorkspaces(),
        chat: (id) => syncChat(id),
        readImage: async (chatId, assetPath) => (await chatFiles.readImage(chatId, assetPath)) as { media_type: string; data_base64: string } | null,
        connectionOf,
        log: (line) => console.warn(line),
      });
    },
    onFocus(listener) {
      window.addEventListener('focus', listener);
      return () => window.removeEventListener('focus', listener);
    },
  });
  return { client, journal };
}
