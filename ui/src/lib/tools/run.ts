// Runs one tool call of the chat model and turns its outcome into the tool message the
// model reads next. Nothing the model sends ends the turn: a bad path, an unknown tool or
// a failing command all come back as "Error: …" results. Folder paths are checked here
// against the workspace's roots before the core, which checks them again against the
// owner's grants.

import type { ChatMessage, ToolCall, ToolOutcome } from '../chat/types';
import type { FileEntry, ToolEnv } from '../sources/sources.svelte';
import { invoke } from '../native';
import { paramValue, searchConfigIn, type ToolPrefs } from './catalogue';
import { parseMcpToolName } from './schemas';

export type { FileEntry, ToolEnv, ToolOutcome };

export interface RunContext {
  env: ToolEnv;
  signal: AbortSignal;
  budgetTokens?: number;
  onStatus?: (text: string) => void;
  /** The conversation holds content of the owner's (see `holdsOwnerContent`). */
  holdsOwnerContent?: boolean;
  /** Asks the owner before a web call sends anything out; absent where no one can answer. */
  approveSend?: (request: SendRequest) => Promise<SendDecision>;
}

/** A web call that would send out what the model put in it: the full address or query. */
export interface SendRequest {
  tool: 'web_fetch' | 'web_search';
  target: string;
}

export type SendDecision = { approved: true } | { approved: false; reason?: string };

const WEB_TOOLS = new Set(['web_fetch', 'web_search']);

/**
 * Whether the conversation holds content from the owner's files, mail, calendar or tool
 * servers: attached or mentioned (the composed `<attached_files>` block, summaries
 * included), attached images, or the result of any tool but the web tools, whose text can
 * come from a file, a mail or a tool server (a failed call's too). Once it does, planted
 * text could make the model put some of it in a web address or query, so a web call asks
 * first; web results alone leave plain web research unasked.
 */
export function holdsOwnerContent(messages: readonly ChatMessage[]): boolean {
  const names = new Map<string, string>();
  for (const m of messages) {
    if (m.role === 'assistant') for (const c of m.toolCalls ?? []) names.set(c.id, c.name);
    else if (m.role === 'user' && (m.content.includes('<attached_files>') || (m.images?.length ?? 0) > 0)) return true;
    else if (m.role === 'tool' && !WEB_TOOLS.has(names.get(m.toolCallId ?? '') ?? '')) return true;
  }
  return false;
}

export const unattendedSendRefused = (tool: string) =>
  `[${tool} is refused in unattended runs once the conversation holds content from the owner's files, mail, calendar or tool servers]`;

/** None when the call may go out; else the result that refuses it. */
async function mayReachOut(ctx: RunContext, request: SendRequest): Promise<ToolOutcome | null> {
  if (!ctx.holdsOwnerContent) return null;
  if (!ctx.approveSend) return { content: unattendedSendRefused(request.tool), isError: true };
  const decision = await ctx.approveSend(request);
  if (decision.approved) return null;
  return { content: `[user denied ${request.tool}${decision.reason ? `: ${decision.reason}` : ''}]`, isError: true };
}

/** What the dispatcher reads of the rest of the page. */
export interface ToolDeps {
  prefs(): ToolPrefs;
  /** The connected Google accounts with their addresses. */
  googleAccounts(): Array<{ id: string; email: string }>;
  /** The assistant, when mail and calendar calls must wait for it to open. */
  assistant?: {
    isOpen(): boolean;
    waitingText(): string;
    /** Resolves once it is open; rejects when `signal` aborts. */
    whenOpen(signal: AbortSignal): Promise<void>;
  };
}

export class ToolError extends Error {}

const fail = (message: string): ToolOutcome => ({ content: `Error: ${message}`, isError: true });
const json = (value: unknown): ToolOutcome => ({ content: JSON.stringify(value) });
const message = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));
const str = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const given = (v: unknown): v is string => typeof v === 'string' && v.trim() !== '';

const notRoot = (root: string) => new ToolError(`root "${root}" is not one of the workspace's folder roots`);
const notUnder = (path: string, root: string) => new ToolError(`path "${path}" is not under root "${root}"`);

/**
 * A path under `root`, or null when it leaves it: a ".." component is refused, an absolute
 * path (one that starts with "/") must be the root or inside it, and any other is taken
 * relative to the root.
 */
export function resolveUnderRoot(root: string, path: string): string | null {
  if (path.split('/').includes('..')) return null;
  if (path.startsWith('/')) return path === root || path.startsWith(`${root}/`) ? path : null;
  return path === '' ? root : `${root}/${path}`;
}

function checkedRoot(env: ToolEnv, root: string): string {
  if (!env.folderRoots.includes(root)) throw notRoot(root);
  return root;
}

function checkedPath(root: string, path: string): string {
  const resolved = resolveUnderRoot(root, path);
  if (resolved === null) throw notUnder(path, root);
  return resolved;
}

const lastComponent = (path: string) => path.split('/').filter(Boolean).pop() ?? path;

const GOOGLE_TOOLS = new Set(['list_email_labels', 'list_emails', 'search_emails', 'read_email_thread', 'list_calendar_events']);
const TIME_RANGES = ['day', 'week', 'month', 'year'];

type Input = Record<string, unknown>;

/** Runs `call`; every failure is an error result. */
export async function runTool(call: ToolCall, ctx: RunContext, deps: ToolDeps): Promise<ToolOutcome> {
  const input: Input = call.input && typeof call.input === 'object' && !Array.isArray(call.input) ? (call.input as Input) : {};
  try {
    const mcp = parseMcpToolName(call.name);
    if (mcp) {
      if (!ctx.env.mcpServerIds.includes(mcp.serverId)) return fail(`MCP server "${mcp.serverId}" is not available in this workspace.`);
      const r = await invoke<{ content: string; is_error?: boolean }>('mcp_call_tool', { id: mcp.serverId, name: mcp.toolName, arguments: input });
      return r.is_error ? { content: r.content, isError: true } : { content: r.content };
    }
    if (GOOGLE_TOOLS.has(call.name)) return await googleTool(call.name, input, ctx, deps);
    switch (call.name) {
      case 'list_folder':
        return await listFolder(input, ctx.env);
      case 'read_file':
        return await readFile(input, ctx.env);
      case 'search_files':
        return await searchFiles(input, ctx.env, deps.prefs());
      case 'search_in_files':
        return await searchInFiles(input, ctx.env, deps.prefs());
      case 'web_fetch':
        return await webFetch(input, deps.prefs(), ctx);
      case 'web_search':
        return await webSearch(input, deps.prefs(), ctx);
      default:
        return fail(`Unknown tool: ${call.name}`);
    }
  } catch (e) {
    if (e instanceof ToolError) return fail(e.message);
    return fail(`${call.name} failed: ${message(e)}`);
  }
}

interface DirEntry {
  name: string;
  path: string;
  is_dir: boolean;
}

/** The listing of one folder as the model reads it. */
export async function listingOf(
  root: string,
  path: string,
  call: <T>(command: string, args?: Record<string, unknown>) => Promise<T> = invoke,
): Promise<{ root: string; path: string; entries: Array<{ name: string; path: string; type: 'dir' | 'file' }> }> {
  const args: Input = { root };
  if (path !== root) args.path = path;
  const entries = await call<DirEntry[]>('list_dir', args);
  return { root, path, entries: entries.map((e) => ({ name: e.name, path: e.path, type: e.is_dir ? 'dir' : 'file' })) };
}

async function listFolder(input: Input, env: ToolEnv): Promise<ToolOutcome> {
  if (!given(input.root)) return json({ roots: env.folderRoots.map((r) => ({ name: lastComponent(r), path: r, type: 'root' })) });
  const root = checkedRoot(env, input.root);
  const path = given(input.path) ? checkedPath(root, input.path) : root;
  return json(await listingOf(root, path));
}

async function readFile(input: Input, env: ToolEnv): Promise<ToolOutcome> {
  const root = str(input.root);
  const path = str(input.path);
  if (!root || !path) throw new ToolError('`root` and `path` are required');
  checkedRoot(env, root);
  return { content: await invoke<string>('read_text_file', { root, path: checkedPath(root, path) }) };
}

async function searchFiles(input: Input, env: ToolEnv, prefs: ToolPrefs): Promise<ToolOutcome> {
  const query = (str(input.query) ?? '').trim();
  if (!query) throw new ToolError('`query` is required');
  const root = given(input.root) ? checkedRoot(env, input.root) : null;
  const max = paramValue(prefs, 'search_files', 'max_results');
  const needle = query.toLowerCase();
  const results: FileEntry[] = [];
  for (const f of await env.listAllFiles()) {
    if (root !== null && f.root !== root) continue;
    if (!f.rel_path.toLowerCase().includes(needle) && !f.name.toLowerCase().includes(needle)) continue;
    results.push({ name: f.name, path: f.path, root: f.root, rel_path: f.rel_path });
    if (results.length >= max) break;
  }
  return json({ query, count: results.length, truncated: results.length === max, results });
}

async function searchInFiles(input: Input, env: ToolEnv, prefs: ToolPrefs): Promise<ToolOutcome> {
  const query = str(input.query) ?? '';
  if (!query.trim()) throw new ToolError('`query` is required');
  if (!given(input.root)) throw new ToolError('`root` is required');
  const root = checkedRoot(env, input.root);
  let subpath: string | null = null;
  if (given(input.path)) {
    const resolved = checkedPath(root, input.path);
    if (resolved !== root) subpath = resolved;
  }
  const args: Input = {
    root,
    query,
    maxMatches: paramValue(prefs, 'search_in_files', 'max_matches'),
    maxBytesPerFile: paramValue(prefs, 'search_in_files', 'max_bytes_per_file'),
  };
  if (subpath !== null) args.subpath = subpath;
  const r = await invoke<{ files: unknown[]; total_matches: number; truncated: boolean }>('search_in_files', args);
  return json({ query, root, path: subpath, total_matches: r.total_matches, truncated: r.truncated, files: r.files });
}

async function googleTool(name: string, input: Input, ctx: RunContext, deps: ToolDeps): Promise<ToolOutcome> {
  const calendar = name === 'list_calendar_events';
  const ids = calendar ? ctx.env.calendarAccountIds : ctx.env.gmailAccountIds;
  const accounts = deps
    .googleAccounts()
    .filter((a) => ids.includes(a.id))
    .map((a) => a.email);
  const localCalendar = calendar && ids.includes('macos');
  if (accounts.length === 0 && !localCalendar)
    return fail(calendar ? 'no calendar account is connected to this workspace' : 'no Gmail account is connected to this workspace');
  const assistant = deps.assistant;
  if (assistant && !assistant.isOpen()) {
    ctx.onStatus?.(assistant.waitingText());
    try {
      await assistant.whenOpen(ctx.signal);
    } catch {
      if (ctx.signal.aborted) return fail('cancelled while waiting for the assistant');
      throw new Error('the assistant did not open');
    } finally {
      ctx.onStatus?.('');
    }
  }
  const r = await invoke<{ content: string; is_error?: boolean }>('assistant_google_tool', {
    name,
    arguments: input,
    budgetTokens: typeof ctx.budgetTokens === 'number' && Number.isFinite(ctx.budgetTokens) ? Math.floor(ctx.budgetTokens) : null,
    accounts,
    localCalendar: calendar ? localCalendar : null,
  });
  return r.is_error ? { content: r.content, isError: true } : { content: r.content };
}

interface FetchReply {
  url: string;
  final_url: string;
  status: number;
  content_type: string;
  kind: string;
  truncated: boolean;
  extracted: boolean;
  content: string;
}

async function webFetch(input: Input, prefs: ToolPrefs, ctx: RunContext): Promise<ToolOutcome> {
  const url = (str(input.url) ?? '').trim();
  if (!url) throw new ToolError('`url` is required');
  const refused = await mayReachOut(ctx, { tool: 'web_fetch', target: url });
  if (refused) return refused;
  const r = await invoke<FetchReply>('web_fetch', { url, maxBytes: paramValue(prefs, 'web_fetch', 'max_bytes') });
  if (r.kind === 'unsupported') throw new ToolError(`web_fetch: ${r.content_type || 'unknown content type'} is not supported (status ${r.status})`);
  if (r.status >= 400) throw new ToolError(`web_fetch: ${url} returned HTTP ${r.status}`);
  const { final_url, status, content_type, kind, truncated, extracted, content } = r;
  return json({ url: r.url, final_url, status, content_type, kind, truncated, extracted, content });
}

interface SearchReply {
  query: string;
  results: Array<{ title: string; url: string; snippet: string; published?: string | null }>;
  answers?: string[];
  engines?: Array<{ engine: string; ok: boolean; error?: string | null }>;
}

const engineFailure = (e: { engine: string; error?: string | null }) => `${e.engine}: ${e.error || 'failed'}`;

/** The time filter the model asked for: one of the four words, any case, spaces around. */
export function timeRangeOf(value: unknown): string | null {
  if (value === undefined || value === null) return null;
  const word = typeof value === 'string' ? value.trim().toLowerCase() : '';
  if (!TIME_RANGES.includes(word)) throw new ToolError(`web_search: time_range must be day, week, month or year, not ${JSON.stringify(value)}`);
  return word;
}

async function webSearch(input: Input, prefs: ToolPrefs, ctx: RunContext): Promise<ToolOutcome> {
  const config = searchConfigIn(prefs);
  if (!config) throw new ToolError('web_search is not enabled');
  const query = (str(input.query) ?? '').trim();
  if (!query) throw new ToolError('`query` is required');
  const timeRange = timeRangeOf(input.time_range);
  const refused = await mayReachOut(ctx, { tool: 'web_search', target: query });
  if (refused) return refused;
  const r = await invoke<SearchReply>('web_search', { query, timeRange, config, probe: false });
  const engines = r.engines ?? [];
  const failed = engines.filter((e) => !e.ok);
  if (engines.length > 0 && failed.length === engines.length)
    throw new ToolError(`web_search: no search engine answered — ${failed.map(engineFailure).join('; ')}`);
  const out: Record<string, unknown> = {
    query: r.query,
    results: r.results.map((h) => {
      const hit: Record<string, unknown> = { title: h.title, url: h.url, snippet: h.snippet };
      if (typeof h.published === 'string') hit.published = h.published;
      return hit;
    }),
  };
  if (r.answers?.length) out.answers = r.answers;
  if (failed.length) out.unavailable = failed.map(engineFailure);
  return json(out);
}
