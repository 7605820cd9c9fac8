// The tools the page itself runs for the chat model: their groups, titles and tunable
// limits, and how the owner's `tool_prefs` turn into what is on and which values apply.
// Everything here is plain data and pure functions, shared by the settings store, the
// Tools tab and the dispatcher.

export type ToolGroup = 'folder' | 'gmail' | 'calendar' | 'web' | 'search' | 'shell';

export interface ToolParam {
  key: string;
  label: string;
  description: string;
  default: number;
  min: number;
  max: number;
  step: number;
  /** Shown after the value in the field. */
  unit?: 'bytes' | 'ms';
}

export interface CatalogueTool {
  name: string;
  group: ToolGroup;
  title: string;
  description: string;
  params: ToolParam[];
}

const MAX_BYTES_PER_FILE = (description: string): ToolParam => ({
  key: 'max_bytes_per_file',
  label: 'Max bytes per file',
  description,
  default: 262_144,
  min: 4_096,
  max: 4_194_304,
  step: 1_024,
  unit: 'bytes',
});

export const TOOL_CATALOGUE: readonly CatalogueTool[] = [
  { name: 'list_folder', group: 'folder', title: 'List folder', description: 'List the immediate children of a workspace folder.', params: [] },
  { name: 'read_file', group: 'folder', title: 'Read file', description: 'Read a single UTF-8 text file from a workspace folder.', params: [] },
  {
    name: 'read_files',
    group: 'folder',
    title: 'Read files (bulk)',
    description: 'Bulk-read multiple text files in one call with a shared budget.',
    params: [{ ...MAX_BYTES_PER_FILE('Per-file byte cap when bulk-reading. Larger files are truncated.'), key: 'max_bytes' }],
  },
  {
    name: 'search_files',
    group: 'folder',
    title: 'Search files',
    description: 'Find files by case-insensitive substring match on path or name.',
    params: [
      { key: 'max_results', label: 'Max results', description: 'Maximum number of matches returned in a single call.', default: 100, min: 10, max: 1_000, step: 10 },
    ],
  },
  {
    name: 'search_in_files',
    group: 'folder',
    title: 'Search in files',
    description: 'Grep file contents (case-insensitive substring) and return matching lines.',
    params: [
      { key: 'max_matches', label: 'Max matches', description: 'Cap on matching lines returned across all files in one call.', default: 100, min: 10, max: 1_000, step: 10 },
      MAX_BYTES_PER_FILE('Per-file byte cap when scanning. Tail past the cap is ignored.'),
    ],
  },
  { name: 'list_email_labels', group: 'gmail', title: 'List email labels', description: 'Enumerate Gmail labels for a connected account.', params: [] },
  {
    name: 'list_emails',
    group: 'gmail',
    title: 'List emails',
    description: "List recent email as a digest (summaries from the assistant's mail index, never bodies).",
    params: [],
  },
  { name: 'search_emails', group: 'gmail', title: 'Search emails', description: "Find email by topic or wording in the assistant's mail index.", params: [] },
  { name: 'read_email_thread', group: 'gmail', title: 'Read email thread', description: 'Read the full content of a single email thread.', params: [] },
  {
    name: 'list_calendar_events',
    group: 'calendar',
    title: 'List calendar events',
    description: 'List events from a connected Google Calendar within a date range (e.g. this week).',
    params: [],
  },
  {
    name: 'web_fetch',
    group: 'web',
    title: 'Fetch web page',
    description: "Fetch a URL and return its text (an HTML page's main content as Markdown, JSON passed through).",
    params: [
      { key: 'max_bytes', label: 'Max bytes', description: 'Cap on the response body bytes read before conversion.', default: 524_288, min: 16_384, max: 8_388_608, step: 1_024, unit: 'bytes' },
    ],
  },
  {
    name: 'web_search',
    group: 'search',
    title: 'Search the web',
    description: 'Search several engines at once and return merged, ranked results (title, link, snippet).',
    params: [
      { key: 'max_results', label: 'Max results', description: 'Results returned per search, after merging the engines.', default: 8, min: 1, max: 20, step: 1 },
    ],
  },
  {
    name: 'bash_exec',
    group: 'shell',
    title: 'Run shell command',
    description: 'Run a shell command in a workspace folder root after explicit per-call user approval. Disabled by default.',
    params: [
      {
        key: 'default_timeout_ms',
        label: 'Default timeout',
        description: 'Per-command wall-clock timeout. The process is killed when exceeded.',
        default: 30_000,
        min: 1_000,
        max: 300_000,
        step: 1_000,
        unit: 'ms',
      },
    ],
  },
];

const BY_NAME = new Map(TOOL_CATALOGUE.map((t) => [t.name, t]));

export function catalogueTool(name: string): CatalogueTool | undefined {
  return BY_NAME.get(name);
}

export function toolsOfGroup(group: ToolGroup): string[] {
  return TOOL_CATALOGUE.filter((t) => t.group === group).map((t) => t.name);
}

export function toolParamOf(tool: string, key: string): ToolParam | undefined {
  return BY_NAME.get(tool)?.params.find((p) => p.key === key);
}

export const SEARCH_ENGINES = [
  { id: 'duckduckgo', label: 'DuckDuckGo' },
  { id: 'brave', label: 'Brave' },
  { id: 'bing', label: 'Bing' },
  { id: 'wikipedia', label: 'Wikipedia' },
] as const;
export type SearchEngine = (typeof SEARCH_ENGINES)[number]['id'];
const ENGINE_IDS: readonly string[] = SEARCH_ENGINES.map((e) => e.id);

export const DEFAULT_MAX_TOOL_ITERATIONS = 8;
export const DEFAULT_LLAMA_STREAM_TIMEOUT_MS = 180_000;

/** The `tool_prefs` object of the preferences file, as stored. */
export interface ToolPrefs {
  enabled?: Record<string, boolean>;
  params?: Record<string, Record<string, number>>;
  search?: { engines?: string[]; searxng_url?: string | null };
  max_tool_iterations?: number;
  llama_stream_timeout_ms?: number;
  [key: string]: unknown;
}

export interface SearchConfig {
  engines: SearchEngine[];
  searxng_url: string | null;
  max_results: number;
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const positive = (v: unknown): v is number => finite(v) && v > 0;

/** On when the preference says so; every tool is on by default except the shell. */
export function toolEnabledIn(prefs: ToolPrefs, name: string): boolean {
  const v = prefs.enabled?.[name];
  return typeof v === 'boolean' ? v : name !== 'bash_exec';
}

/** On only when the group has tools and all of them are on. */
export function groupEnabledIn(prefs: ToolPrefs, group: ToolGroup): boolean {
  const names = toolsOfGroup(group);
  return names.length > 0 && names.every((n) => toolEnabledIn(prefs, n));
}

/** The stored value when it is a finite number, else the given fallback. */
export function toolParamIn(prefs: ToolPrefs, tool: string, key: string, fallback: number): number {
  const v = prefs.params?.[tool]?.[key];
  return finite(v) ? v : fallback;
}

/** A parameter's value with the catalogue's default. */
export function paramValue(prefs: ToolPrefs, tool: string, key: string): number {
  return toolParamIn(prefs, tool, key, toolParamOf(tool, key)?.default ?? 0);
}

export function maxToolIterationsIn(prefs: ToolPrefs): number {
  return positive(prefs.max_tool_iterations) ? prefs.max_tool_iterations : DEFAULT_MAX_TOOL_ITERATIONS;
}

export function llamaStreamTimeoutIn(prefs: ToolPrefs): number {
  return positive(prefs.llama_stream_timeout_ms) ? prefs.llama_stream_timeout_ms : DEFAULT_LLAMA_STREAM_TIMEOUT_MS;
}

/** The enabled built-in engines in their fixed order; all of them until the owner chose. */
export function searchEnginesIn(prefs: ToolPrefs): SearchEngine[] {
  const listed = prefs.search?.engines;
  if (!Array.isArray(listed)) return SEARCH_ENGINES.map((e) => e.id);
  return SEARCH_ENGINES.map((e) => e.id).filter((id) => listed.includes(id));
}

/** The engine list after switching one engine, kept in the built-in order. */
export function withEngine(prefs: ToolPrefs, engine: string, on: boolean): SearchEngine[] {
  if (!ENGINE_IDS.includes(engine)) return searchEnginesIn(prefs);
  const now = new Set<string>(searchEnginesIn(prefs));
  if (on) now.add(engine);
  else now.delete(engine);
  return SEARCH_ENGINES.map((e) => e.id).filter((id) => now.has(id));
}

export function searxngUrlIn(prefs: ToolPrefs): string | null {
  const v = prefs.search?.searxng_url;
  if (typeof v !== 'string') return null;
  const t = v.trim();
  return t === '' ? null : t;
}

/** What a web search sends: null while the tool is off or nothing could be asked. */
export function searchConfigIn(prefs: ToolPrefs): SearchConfig | null {
  if (!toolEnabledIn(prefs, 'web_search')) return null;
  const engines = searchEnginesIn(prefs);
  const searxng_url = searxngUrlIn(prefs);
  if (engines.length === 0 && searxng_url === null) return null;
  return { engines, searxng_url, max_results: paramValue(prefs, 'web_search', 'max_results') };
}

// --- what the Tools tab stores of a typed value -------------------------------------

/** A typed round cap: positive numbers rounded down, anything else ignored (null). */
export function iterationsFromInput(raw: unknown): number | null {
  const n = typeof raw === 'number' ? raw : typeof raw === 'string' && raw.trim() !== '' ? Number(raw) : NaN;
  if (!Number.isFinite(n) || n <= 0) return null;
  const down = Math.floor(n);
  return down >= 1 ? down : null;
}

/** A typed parameter value clamped to its bounds; anything but a finite number is ignored (null). */
export function paramFromInput(param: Pick<ToolParam, 'min' | 'max'>, raw: unknown): number | null {
  const n = typeof raw === 'number' ? raw : typeof raw === 'string' && raw.trim() !== '' ? Number(raw) : NaN;
  if (!Number.isFinite(n)) return null;
  return Math.min(param.max, Math.max(param.min, n));
}

// --- the engine test's lines ----------------------------------------------------------

export interface EngineReport {
  engine: string;
  ok: boolean;
  count?: number;
  error?: string | null;
  suspended_secs?: number | null;
}

/** How long an engine stays paused: hours (rounded) from one hour up, else minutes (at least 1). */
export function pauseText(seconds: number): string {
  if (seconds >= 3600) return `${Math.round(seconds / 3600)} h`;
  return `${Math.max(1, Math.round(seconds / 60))} min`;
}

export function engineLabel(engine: string): string {
  if (engine === 'searxng') return 'SearXNG';
  return SEARCH_ENGINES.find((e) => e.id === engine)?.label ?? engine;
}

/** What follows an engine's name in the test's list. */
export function engineOutcome(r: EngineReport): string {
  let text: string;
  if (r.ok) {
    const n = r.count ?? 0;
    text = `— ${n} ${n === 1 ? 'result' : 'results'}`;
  } else text = `— ${r.error ? r.error : 'failed'}`;
  if (finite(r.suspended_secs) && r.suspended_secs > 0) text += ` (paused for ${pauseText(r.suspended_secs)})`;
  return text;
}
