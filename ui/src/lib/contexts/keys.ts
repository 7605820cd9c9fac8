// Identities of contexts and the path rules of folder roots, shared by the workspace
// store, the context library and the sources store. Roots are compared without their
// trailing slashes; one root holds a path only at a separator, so `/a/bc` is not in `/a/b`.

import type { WorkspaceContext } from '../storage/chatFiles';

export type ContextKind = 'folder' | 'gmail' | 'calendar' | 'mcp';

/** A context's kind with its one identifying field. */
export type ContextSpec =
  | { kind: 'folder'; path: string }
  | { kind: 'gmail'; account_id: string }
  | { kind: 'calendar'; account_id: string }
  | { kind: 'mcp'; server_id: string };

/** A folder's last path component, as lists show it. */
export const lastName = (path: string) => path.replace(/\/+$/, '').split('/').pop() || path;

export function trimPath(path: string): string {
  const t = path.replace(/\/+$/, '');
  return t === '' && path.startsWith('/') ? '/' : t;
}

/** True when `path` is `root` or lies inside it. */
export function within(root: string, path: string): boolean {
  const r = trimPath(root);
  const p = trimPath(path);
  if (p === r) return true;
  return p.startsWith(r === '/' ? '/' : `${r}/`);
}

/** The root that equals, contains or lies inside `path`, or null when none overlaps. */
export function overlappingRoot(roots: readonly string[], path: string): string | null {
  return roots.find((r) => within(r, path) || within(path, r)) ?? null;
}

/** The longest root that equals or contains `path`, or null. */
export function rootForPath(roots: readonly string[], path: string): string | null {
  let best: string | null = null;
  for (const r of roots) if (within(r, path) && (best === null || trimPath(r).length > trimPath(best).length)) best = r;
  return best;
}

/** The spec of a stored context or library item, or null for one of no known kind. */
export function specOf(c: { kind?: unknown; [field: string]: unknown }): ContextSpec | null {
  const text = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null);
  switch (c.kind) {
    case 'folder': {
      const path = text(c.path);
      return path ? { kind: 'folder', path } : null;
    }
    case 'gmail':
    case 'calendar': {
      const account_id = text(c.account_id);
      return account_id ? { kind: c.kind, account_id } : null;
    }
    case 'mcp': {
      const server_id = text(c.server_id);
      return server_id ? { kind: 'mcp', server_id } : null;
    }
    default:
      return null;
  }
}

export function specKey(spec: ContextSpec): string {
  switch (spec.kind) {
    case 'folder':
      return `folder:${spec.path}`;
    case 'mcp':
      return `mcp:${spec.server_id}`;
    default:
      return `${spec.kind}:${spec.account_id}`;
  }
}

/** The context key of a stored context or library item, or null for an unknown kind. */
export function contextKey(c: { kind?: unknown; [field: string]: unknown }): string | null {
  const spec = specOf(c);
  return spec ? specKey(spec) : null;
}

export function folderRootsOf(contexts: readonly WorkspaceContext[]): string[] {
  return contexts.flatMap((c) => (c.kind === 'folder' && typeof c.path === 'string' ? [c.path] : []));
}
