// What the @-mention picker lists and how each row reads.

import type { SearchMatch } from '../sources/sources.svelte';

/** Where mentions come from: the sources store's search over the workspace's files. */
export interface MentionSource {
  search(query: string, limit: number, scope?: string): SearchMatch[];
  /** Starts loading the file list (the editor got focus). */
  load(): void | Promise<void>;
  readonly loading: boolean;
}

export const PICKER_LIMIT = 50;

export function pickerItems(source: MentionSource, query: string, scope?: string): SearchMatch[] {
  return source.search(query, PICKER_LIMIT, scope);
}

const parentOf = (rel: string) => (rel.includes('/') ? rel.slice(0, rel.lastIndexOf('/')) : '');
const baseName = (p: string) => p.slice(p.lastIndexOf('/') + 1) || p;

/** A row's second text: the parent path below the root, after the root's name when rows span several roots. */
export function secondLine(item: SearchMatch, spansRoots: boolean): string {
  // A thread, label, calendar or event carries its own second line.
  if (!item.root) return item.rel_path;
  const parent = parentOf(item.rel_path);
  if (!spansRoots) return parent;
  const rootName = baseName(item.root);
  return parent ? `${rootName}/${parent}` : rootName;
}
