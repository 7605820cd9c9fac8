// What the chat list shows, worked out apart from the view: chats grouped by folder, the
// order a range selection runs in, and relative times.

import type { ChatFolder, ChatRow } from '../storage/chatFiles';

/** Ungrouped chats shown at first, and added by each "Load more". */
export const PAGE = 20;
/** How often the relative times move on. */
export const CLOCK_MS = 30_000;

export interface FolderGroup {
  folder: ChatFolder;
  chats: ChatRow[];
}

/** Folders by `sort_order` with their chats; chats whose folder is gone are ungrouped. Chats keep their order. */
export function groupChats(folders: readonly ChatFolder[], chats: readonly ChatRow[]): { groups: FolderGroup[]; ungrouped: ChatRow[] } {
  const sorted = [...folders].sort((a, b) => (a.sort_order ?? 0) - (b.sort_order ?? 0) || (a.created_at ?? 0) - (b.created_at ?? 0));
  const byId = new Map(sorted.map((f) => [f.id, [] as ChatRow[]]));
  const ungrouped: ChatRow[] = [];
  for (const c of chats) {
    const list = c.folder_id ? byId.get(c.folder_id) : undefined;
    if (list) list.push(c);
    else ungrouped.push(c);
  }
  return { groups: sorted.map((folder) => ({ folder, chats: byId.get(folder.id)! })), ungrouped };
}

/** The chats in the order the list shows them: expanded folders' chats, then the shown ungrouped ones. */
export function visibleOrder(groups: readonly FolderGroup[], collapsed: readonly string[], shownUngrouped: readonly ChatRow[]): string[] {
  return [...groups.filter((g) => !collapsed.includes(g.folder.id)).flatMap((g) => g.chats), ...shownUngrouped].map((c) => c.id);
}

const sameDay = (a: Date, b: Date) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

/**
 * How long ago `at` was: "just now", "<m>m ago", "<h>h ago", then for chat rows
 * "yesterday" or the local date, for sync lines "<d>d ago"; "never" without a time.
 */
export function relativeTime(at: number | null | undefined, now: number, form: 'row' | 'sync' = 'row'): string {
  if (at === null || at === undefined || !Number.isFinite(at)) return 'never';
  const s = Math.max(0, (now - at) / 1000);
  if (s < 60) return 'just now';
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86_400) return `${Math.floor(s / 3600)}h ago`;
  if (form === 'sync') return `${Math.floor(s / 86_400)}d ago`;
  const day = new Date(now);
  day.setDate(day.getDate() - 1);
  const then = new Date(at);
  return sameDay(then, day) ? 'yesterday' : then.toLocaleDateString();
}

