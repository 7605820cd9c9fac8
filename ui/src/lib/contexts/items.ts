// The stored context library (`contexts.json`): read here by both the library store and
// the workspace store, which must not revoke a folder grant the library still holds.

import { readJson } from '../storage/files';
import { trimPath, type ContextSpec } from './keys';

export const CONTEXTS_FILE = 'contexts.json';

export type LibraryItem = ContextSpec & { id: string; added_at: number; assistant?: boolean };

export function itemsOf(stored: unknown): LibraryItem[] {
  const items = (stored as { items?: unknown } | null)?.items;
  return Array.isArray(items) ? items.filter((i): i is LibraryItem => !!i && typeof i === 'object' && typeof i.kind === 'string') : [];
}

export async function readLibraryItems(): Promise<LibraryItem[]> {
  return itemsOf(await readJson<unknown>(CONTEXTS_FILE, { items: [] }));
}

/** True when some library item is the folder `path` exactly. */
export function itemsHoldFolder(items: readonly LibraryItem[], path: string): boolean {
  return items.some((i) => i.kind === 'folder' && typeof i.path === 'string' && trimPath(i.path) === trimPath(path));
}
