// Tool-server records as the core keeps them, and the rules the store and the server
// dialog share: ids derived from names, environment lines, and which servers a
// reconciliation starts or stops.

export interface McpServerConfig {
  id: string;
  name: string;
  command: string;
  args: string[];
  env: Record<string, string>;
}

export interface McpToolInfo {
  name: string;
  description?: string | null;
  input_schema?: Record<string, unknown>;
}

export interface McpServerStatus {
  id: string;
  running: boolean;
  last_error: string | null;
  tools: McpToolInfo[];
}

const ID_MAX = 32;
const VALID_ID = /^[a-z0-9](?:[a-z0-9-]{0,30}[a-z0-9])?$/;

/** The id a server of this name gets: lower case, runs of other characters one hyphen, at most 32. */
export function serverIdFrom(name: string): string {
  return name
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '')
    .slice(0, ID_MAX)
    // A cut that ends on a hyphen would make the id invalid for a name with letters to spare.
    .replace(/-+$/, '');
}

export const validServerId = (id: string) => VALID_ID.test(id);

/** The environment of the dialog's lines: a map, or the first line's fault as the owner reads it. */
export function parseEnvLines(text: string): { env: Record<string, string> } | { error: string } {
  const env: Record<string, string> = {};
  for (const raw of text.split('\n')) {
    // The value is kept as written, spaces and all.
    const line = raw.replace(/\r$/, '');
    if (!line.trim()) continue;
    const at = line.indexOf('=');
    if (at < 1) return { error: `Invalid env line: "${line}" (expected KEY=value)` };
    const name = line.slice(0, at).trim();
    if (!/^[A-Za-z_][A-Za-z0-9_]*$/.test(name)) return { error: `Invalid env var name: "${name}"` };
    env[name] = line.slice(at + 1);
  }
  return { env };
}

/** The dialog's arguments: one a line, empty lines dropped. */
export const argLines = (text: string) => text.split('\n').map((l) => l.trim()).filter((l) => l !== '');

export const commandLine = (c: Pick<McpServerConfig, 'command' | 'args'>) => [c.command, ...c.args].join(' ');

/**
 * What one reconciliation does: newly wanted servers that are not running start, running
 * servers no longer wanted stop. A server wanted before that has since crashed is left
 * down; the owner restarts it.
 */
export function reconcilePlan(
  wanted: readonly string[],
  previouslyWanted: ReadonlySet<string>,
  status: Readonly<Record<string, Pick<McpServerStatus, 'running'> | undefined>>,
): { start: string[]; stop: string[] } {
  const want = new Set(wanted);
  const start = [...want].filter((id) => !previouslyWanted.has(id) && !status[id]?.running);
  const stop = Object.entries(status).flatMap(([id, s]) => (s?.running && !want.has(id) ? [id] : []));
  return { start, stop };
}
