// The tool definitions the chat model is given. Descriptions are sent word for word:
// models follow them, so a change here changes how they use the tools.

import type { ToolDef } from '../chat/types';
import { paramValue, searchConfigIn, toolEnabledIn, type ToolPrefs } from './catalogue';

type Props = Record<string, Record<string, unknown>>;

function object(properties: Props, required: string[] = []): Record<string, unknown> {
  const schema: Record<string, unknown> = { type: 'object', properties, additionalProperties: false };
  if (required.length) schema.required = required;
  return schema;
}
const str = (description: string) => ({ type: 'string', description });
const int = (description: string) => ({ type: 'integer', description });

function def(name: string, description: string, inputSchema: Record<string, unknown>): ToolDef {
  return { name, description, inputSchema };
}

const CALENDAR_RANGES = ['today', 'tomorrow', 'yesterday', 'this_week', 'next_week', 'last_week', 'next_7_days', 'next_30_days', 'past_7_days'];

/** Every built-in tool's definition; two descriptions carry the owner's current limits. */
export function builtinToolDefs(prefs: ToolPrefs): Record<string, ToolDef> {
  const maxResults = paramValue(prefs, 'search_files', 'max_results');
  const maxMatches = paramValue(prefs, 'search_in_files', 'max_matches');
  const list = [
    def(
      'list_folder',
      'List the immediate children (subfolders and files) of a folder in the workspace. Pass `root` (one of the workspace folder roots already listed in the system preamble) and optionally `path` (the absolute path of a subfolder under that root). You generally do NOT need to call this with no arguments — the system preamble already lists every available root, and `read_file`, `search_files`, `search_in_files`, and `bash_exec` can be called directly against those roots. When the user asks a broad question about a folder or project as a whole (e.g. "what is this project?", "give me an overview"), call this on that folder FIRST: if it contains a README or other summary document, the user may be offered a quick way to load those docs (or the whole folder) for you, which is reflected in the result.',
      object({
        root: str("Absolute path of one of the workspace's folder roots. Omit to list the workspace's roots themselves."),
        path: str(
          'Path of a directory under `root`. May be absolute (must start with `root`) or relative to `root` (e.g. "journal/2024"). If omitted, lists the contents of the root itself.',
        ),
      }),
    ),
    def(
      'read_file',
      'Read a UTF-8 text file from a workspace folder. Binary files will fail to read.',
      object(
        {
          root: str('Absolute path of the folder root the file lives under.'),
          path: str('Path of the file under `root`. May be absolute (must start with `root`) or relative to `root` (e.g. "journal/2024/jan.md").'),
        },
        ['root', 'path'],
      ),
    ),
    def(
      'read_files',
      "Bulk-read multiple text files from a workspace folder in one call. Prefer this over many `read_file` calls when you have a list of paths to load (e.g. results from `search_files` or contents from `list_folder`). Returns each file as a labeled block. If the combined content exceeds the model's context budget, the user will be prompted to choose summarization or truncation; the tool result reflects their choice.",
      object(
        {
          root: str('Absolute path of the folder root these files live under.'),
          paths: {
            type: 'array',
            items: { type: 'string' },
            description: 'List of paths to read. Each may be absolute (must start with `root`) or relative to `root`.',
          },
        },
        ['root', 'paths'],
      ),
    ),
    def(
      'search_files',
      `Find files in the workspace whose path or name contains the given substring (case-insensitive). Returns up to ${maxResults} results. Use this to locate folders or files by name before reading them.`,
      object(
        {
          query: str('Substring to match against file paths and names (case-insensitive).'),
          root: str('Optional. Restrict search to one folder root.'),
        },
        ['query'],
      ),
    ),
    def(
      'search_in_files',
      `Grep file contents in the workspace for a case-insensitive substring. Returns matching lines (with 1-based line numbers) from each file containing the query. Up to ${maxMatches} matches across all files. Use this to locate code, mentions, or quotes — not for finding files by name (use \`search_files\` for that).`,
      object(
        {
          query: str('Substring to search for in file contents (case-insensitive).'),
          root: str('Restrict search to one folder root.'),
          path: str('Optional. Restrict search to a subfolder under `root`. May be absolute (must start with `root`) or relative.'),
        },
        ['query', 'root'],
      ),
    ),
    def(
      'bash_exec',
      'Run a shell command (`sh -c <command>`) in a workspace folder root. Every invocation is paused for explicit user approval before the process spawns; the user may edit the command or working directory before approving. Output is captured to stdout/stderr (each capped at 256 KB) and the exit code is returned. Use sparingly: prefer the read-only folder/web tools when you only need to inspect files or fetch a URL.',
      object(
        {
          command: str('The shell command to run, e.g. `git status` or `pytest -k auth`.'),
          cwd: str('Optional working directory. Should be one of the workspace folder roots; if omitted or not a registered root, falls back to the first root.'),
        },
        ['command'],
      ),
    ),
    def(
      'list_email_labels',
      'List Gmail labels for a shared account. Call with no `account_id` to see the shared accounts and their labels. Returned `account_id` values are email addresses; returned `label_id` values are display names — use these as inputs to `list_emails` and `read_email_thread`.',
      object({ account_id: str('Optional. Email address of a shared account.') }),
    ),
    def(
      'list_emails',
      'List recent email from the shared Gmail account(s) as a digest — one line per message with date, sender, subject, labels and a short summary (or snippet), newest first, never full bodies. Omit `account_id` to cover every shared account in one call. Optional `label_id` (display name, e.g. "Inbox") and Gmail `query` (e.g. "from:alice newer_than:2d") narrow it. Open one thread with `read_email_thread`; find mail by topic with `search_emails`.',
      object({
        account_id: str('Email address of a shared account. Optional — omit for every shared account.'),
        label_id: str('Optional. Restrict to messages carrying this label, by display name.'),
        query: str('Optional Gmail search query.'),
        max: int('Max messages per account (default 20, at most 50).'),
      }),
    ),
    def(
      'search_emails',
      "Find email by topic, sender or wording: a keyword (BM25) + semantic search over the mail index's digests (the newest few thousand messages of every shared account, summarised in the background — often more than a year). Returns the best matches as digest lines, never bodies; open one with `read_email_thread`. For a period, pass `after` / `before` (Gmail's `after:` / `before:` in the query work too). A receipt, ticket or booking is usually sent before the thing it is for, so search a little wider than the period asked about. Prefer this over `list_emails` with a Gmail query when you are looking for something rather than listing what is new.",
      object(
        {
          query: str('What to look for, in plain words.'),
          account_id: str('Optional email address of a shared account; omit for all.'),
          days: int('Optional. Only mail from the last N days.'),
          after: str('Optional. Only mail on or after this date, YYYY-MM-DD.'),
          before: str('Optional. Only mail before this date (exclusive), YYYY-MM-DD.'),
          limit: int('Max hits (default 10, at most 50).'),
        },
        ['query'],
      ),
    ),
    def(
      'read_email_thread',
      'Read one email thread in full (every message, with headers and bodies cleaned of quoted replies and cut to about 16k characters each). Use it when a digest from `list_emails` or `search_emails` is not enough.',
      object(
        {
          account_id: str('Email address of the shared account. Optional — omit or pass "me" for the sole one.'),
          thread_id: str('Opaque Gmail thread ID, as shown by `list_emails`.'),
        },
        ['thread_id'],
      ),
    ),
    // This computer has no calendar source of its own, so only the shared accounts are named.
    def(
      'list_calendar_events',
      "List calendar events within a date range — shared Google accounts — as a text digest sorted by start (cancelled and declined events hidden by default). Prefer `range` (named windows) or `days` over computing `from`/`to`. Defaults: every source; every calendar; this_week. To find an event by what it was (a conference, a trip, a dentist), pass `query` with a wide range — a whole year is fine — rather than listing a window and reading through it; and if the owner's date turns up nothing, search wider before concluding it isn't there. If the result notes a source was not read, tell the owner rather than reporting an empty calendar.",
      object({
        range: { type: 'string', enum: CALENDAR_RANGES, description: 'Common windows in local time. Weeks run Monday to Monday. Default: this_week.' },
        days: int('Relative window inclusive of today: 3 = today and the next 2 days, -3 = today and the previous 2. Overrides `range`.'),
        from: str('Start: YYYY-MM-DD (local midnight) or an ISO 8601 timestamp. Overrides `range` and `days`.'),
        to: str('End: YYYY-MM-DD (inclusive) or an ISO 8601 timestamp (exclusive). Defaults to `from` + 7 days.'),
        account_id: str('Optional email of a shared account; omit for every shared account.'),
        calendar_id: str('Optional calendar display name. Omit for every calendar.'),
        query: str(
          'Optional words to find in an event\'s title, location or description, e.g. "conference" or "San Francisco". Events with every word are returned; if none has them all, those with any.',
        ),
        max_results: int('Optional cap (default 200).'),
        include_cancelled: { type: 'boolean' },
        include_declined: { type: 'boolean' },
      }),
    ),
    def(
      'web_fetch',
      'Fetch a URL over HTTP(S) and return its content. For an HTML page, the main content (the article, without navigation, banners or footers) is returned as Markdown with absolute links; `extracted: false` means no article was found and the whole page is rendered as text instead. JSON and other text/* responses are passed through. Binary responses are rejected. Use this to read pages the user mentions or links to, and the results web_search finds.',
      object({ url: str('Absolute http or https URL.') }, ['url']),
    ),
    def(
      'web_search',
      'Search the web. Returns ranked results (title, url, snippet) merged from several search engines. Use it for anything current or outside what you know, then web_fetch the most promising urls to read them before answering — snippets are often incomplete. Cite the urls you used.',
      object(
        {
          query: str('What to search for, as you would type it into a search engine.'),
          time_range: { type: 'string', enum: ['day', 'week', 'month', 'year'], description: 'Only results from this recent period. Omit unless recency matters.' },
        },
        ['query'],
      ),
    ),
  ];
  return Object.fromEntries(list.map((d) => [d.name, d]));
}

// --- tool-server tools ----------------------------------------------------------------

const MCP_PREFIX = 'mcp__';

export function mcpToolName(serverId: string, toolName: string): string {
  return `${MCP_PREFIX}${serverId}__${toolName}`;
}

/** The server and tool of an MCP-form name; an empty server id or tool name does not parse. */
export function parseMcpToolName(name: string): { serverId: string; toolName: string } | null {
  if (!name.startsWith(MCP_PREFIX)) return null;
  const rest = name.slice(MCP_PREFIX.length);
  const at = rest.indexOf('__');
  if (at <= 0 || rest.endsWith('__')) return null;
  return { serverId: rest.slice(0, at), toolName: rest.slice(at + 2) };
}

/** One tool a running tool server offers. */
export interface McpServerTool {
  serverId: string;
  name: string;
  description?: string | null;
  inputSchema: Record<string, unknown>;
}

/** What `toolsFor` reads of a workspace. */
export interface ToolSetEnv {
  folderRoots: readonly string[];
  gmailAccountIds: readonly string[];
  calendarAccountIds: readonly string[];
  mcpServerIds: readonly string[];
}

const FOLDER_TOOLS = ['list_folder', 'read_file', 'read_files', 'search_files', 'search_in_files', 'bash_exec'];
const GMAIL_TOOLS = ['list_email_labels', 'list_emails', 'search_emails', 'read_email_thread'];

/** The tools a workspace offers the model, in a fixed order, those the owner turned off left out. */
export function toolsFor(env: ToolSetEnv, prefs: ToolPrefs, mcpTools: readonly McpServerTool[] = []): ToolDef[] {
  const defs = builtinToolDefs(prefs);
  const names: string[] = [];
  if (env.folderRoots.length) names.push(...FOLDER_TOOLS);
  if (env.gmailAccountIds.length) names.push(...GMAIL_TOOLS);
  if (env.calendarAccountIds.length) names.push('list_calendar_events');
  names.push('web_fetch');
  if (searchConfigIn(prefs)) names.push('web_search');
  const out = names.filter((n) => toolEnabledIn(prefs, n)).map((n) => defs[n]);
  const servers = new Set(env.mcpServerIds);
  for (const t of mcpTools) {
    if (!servers.has(t.serverId)) continue;
    const name = mcpToolName(t.serverId, t.name);
    if (!toolEnabledIn(prefs, name)) continue;
    out.push({ name, description: t.description || `(${t.serverId}) ${t.name}`, inputSchema: t.inputSchema });
  }
  return out;
}
