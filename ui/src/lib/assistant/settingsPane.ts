// What Settings → Assistant shows and stores: the heartbeat and mail-index choices, the
// model choices, the status lines, the background activity rows and the
// memory files.

import type { MailState, CalendarState } from '../integrations/store.svelte';
import { downloadText, plural } from '../integrations/text';
import type { Connection } from '../storage/connections';
import type { Json } from './client';
import { ASSISTANT_MODEL_KINDS } from './modelKinds';
import type { DetectStatus, MailIndexStatus } from './progress';

// --- Host ------------------------------------------------------------------------------

/** The heartbeat choices: the stored value (null for the default) and its label. */
export const HEARTBEAT_CHOICES: ReadonlyArray<{ value: string | null; label: string }> = [
  { value: null, label: 'Every 30 minutes (default)' },
  { value: '15m', label: 'Every 15 minutes' },
  { value: '1h', label: 'Every hour' },
  { value: '4h', label: 'Every 4 hours' },
  { value: 'off', label: 'Off' },
];

/**
 * The heartbeat choices for the stored value: a stored interval not among them (written by
 * hand, or by another version) is offered too, so the choice shows what the core runs.
 */
export function heartbeatChoices(stored: unknown): ReadonlyArray<{ value: string | null; label: string }> {
  if (stored == null || HEARTBEAT_CHOICES.some((c) => c.value === stored)) return HEARTBEAT_CHOICES;
  return [...HEARTBEAT_CHOICES, { value: String(stored), label: `Every ${String(stored)}` }];
}

export const MAIL_CAP_DEFAULT = 3000;
export const MAIL_CAP_MIN = 100;
export const MAIL_CAP_MAX = 20_000;
export const MAIL_CAP_STEP = 100;

/**
 * The cap to store for what the owner typed: cut to a whole number and clamped, null for
 * the default; undefined when the entry changes nothing (not a number, or 0 and below).
 */
export function mailCapValue(typed: string | number): number | null | undefined {
  const n = typeof typed === 'number' ? typed : typed.trim() === '' ? Number.NaN : Number(typed.trim());
  if (!Number.isFinite(n)) return undefined;
  const whole = Math.trunc(n);
  if (whole <= 0) return undefined;
  const cap = Math.min(MAIL_CAP_MAX, Math.max(MAIL_CAP_MIN, whole));
  return cap === MAIL_CAP_DEFAULT ? null : cap;
}

/** The cap the field shows for the stored preference. */
export function mailCapShown(stored: unknown): number {
  if (typeof stored !== 'number' || !Number.isFinite(stored) || stored <= 0) return MAIL_CAP_DEFAULT;
  return Math.min(MAIL_CAP_MAX, Math.max(MAIL_CAP_MIN, Math.trunc(stored)));
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** "· 2 emails waiting · reading now" while follow-up mail waits or is read, else "". */
export function followUpSuffix(detect: DetectStatus | null, reading: boolean): string {
  const waiting = num(detect?.pending);
  let text = waiting > 0 ? ` · ${plural(waiting, 'email waiting', 'emails waiting')}` : '';
  if (reading) text += ' · reading now';
  return text.trimStart();
}

/** "· 120 messages indexed, 80 summarised, 40 waiting · summarising now". */
export function mailIndexSuffix(status: MailIndexStatus | null, indexing: boolean): string {
  if (!status) return '';
  const messages = num(status.messages);
  let text = `· ${plural(messages, 'message', 'messages')} indexed, ${num(status.summarized).toLocaleString()} summarised`;
  const pending = num(status.pending);
  if (pending > 0) text += `, ${pending.toLocaleString()} waiting`;
  if (indexing) text += ' · summarising now';
  return text;
}

/** The wait text while the index's mail is still downloading, else null. */
export function mailDownloadText(status: MailIndexStatus | null): string | null {
  const d = status?.downloading as { held?: unknown; total?: unknown } | null | undefined;
  if (!d || typeof d !== 'object') return null;
  const total = typeof d.total === 'number' ? d.total : null;
  return `Waiting for mail to download (${downloadText(num(d.held), total)}) — it is indexed once it's in.`;
}

export interface ModelOption {
  key: string;
  providerId: string;
  model: string;
  label: string;
}

/** The select's key of a connection and model. */
export const optionKey = (providerId: string, model: string) => JSON.stringify([providerId, model]);

/** One entry per listed model of every connection the assistant can run on. */
export function modelOptions(lists: ReadonlyArray<{ provider: Connection; models: readonly string[] }>): ModelOption[] {
  return lists
    .filter((e) => ASSISTANT_MODEL_KINDS.has(e.provider.kind))
    .flatMap((e) =>
      e.models.map((model) => ({ key: optionKey(e.provider.id, model), providerId: e.provider.id, model, label: `${e.provider.name} · ${model}` })),
    );
}

// --- Status ----------------------------------------------------------------------------

const strings = (v: unknown): string[] => (Array.isArray(v) ? v.filter((s): s is string => typeof s === 'string') : []);

/** The status's model line; `openError`: why the listing says its file cannot be opened. */
export function statusModelText(s: Json, openError: string | null = null): string {
  const model = typeof s.model === 'string' && s.model ? s.model : 'not configured';
  if (s.model_ready === false) return `${model} · not found`;
  if (openError && typeof s.model === 'string' && s.model) return `${model} · cannot be opened: ${openError}`;
  if (s.model_supports_tools === false) return `${model} · no tool support in its chat template, so the assistant cannot read files or remember`;
  return model;
}

export function statusRootsText(s: Json): string {
  const roots = strings(s.roots);
  return roots.length ? roots.join(', ') : 'none — switch a folder on for the assistant under Settings → Context';
}

export function statusToolsText(s: Json): string {
  const rounds = Math.trunc(num(s.max_iterations));
  const parts = [strings(s.tools).join(', '), rounds > 0 ? plural(rounds, 'round max', 'rounds max') : ''];
  return parts.filter((p) => p !== '').join(' · ') || 'none';
}

export function statusMemoryText(s: Json): string {
  if (typeof s.embedding_model !== 'string' || !s.embedding_model) return 'keyword only — choose an embedding model above for semantic search';
  let text = `semantic + keyword — ${s.embedding_model}`;
  const index = s.memory_index as { chunks?: unknown; pending?: unknown } | null | undefined;
  if (index && typeof index === 'object') {
    text += ` · ${num(index.chunks).toLocaleString()} chunks indexed`;
    if (num(index.pending) > 0) text += `, ${num(index.pending).toLocaleString()} pending`;
  }
  return text;
}

export interface McpRow {
  id: string;
  running: boolean;
  tools: string;
  error: string | null;
}

export function mcpRows(s: Json): McpRow[] {
  const list = Array.isArray(s.mcp_servers) ? (s.mcp_servers as Json[]) : [];
  return list.map((m) => {
    const tools = Array.isArray(m.tools) ? (m.tools as Json[]).map((t) => String(t?.name ?? '')).filter((t) => t !== '') : [];
    return {
      id: String(m.id ?? ''),
      running: m.running === true,
      tools: tools.length ? tools.join(', ') : 'no tools',
      error: typeof m.last_error === 'string' && m.last_error ? m.last_error : null,
    };
  });
}

/** "1h", "30m" or "90s": the largest whole unit of a heartbeat's interval. */
export function intervalText(everySecs: number): string {
  const s = Math.max(0, Math.trunc(everySecs));
  if (s > 0 && s % 3600 === 0) return `${s / 3600}h`;
  if (s > 0 && s % 60 === 0) return `${s / 60}m`;
  return `${s}s`;
}

/** "Every 30m, 08:00-22:00". */
export function heartbeatLine(hb: Json): string {
  const hours = typeof hb.active_hours === 'string' && hb.active_hours ? `, ${hb.active_hours}` : '';
  return `Every ${intervalText(num(hb.every_secs))}${hours}`;
}

/** A medium date and short time, or "never": the tooltip of an activity row. */
export function mediumTime(at: number | null): string {
  if (at === null || !Number.isFinite(at)) return 'never';
  return new Date(at).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

// --- Background activity ---------------------------------------------------------------

export const ACTIVITY_TASKS: ReadonlyArray<{ task: string; label: string; explanation: string }> = [
  { task: 'heartbeat', label: 'Heartbeat', explanation: 'The assistant checks whether anything needs you' },
  { task: 'job', label: 'Scheduled jobs', explanation: 'A job from Scheduled jobs ran' },
  { task: 'mail_scan', label: 'Mail index', explanation: 'New mail filed for the assistant to search' },
  { task: 'mail_summary', label: 'Mail summaries', explanation: 'The model summarised a message' },
  { task: 'order_scan', label: 'Order detection', explanation: 'New mail checked for orders' },
  { task: 'follow_up_scan', label: 'Follow-up detection', explanation: 'New mail checked for replies owed and deadlines' },
  { task: 'mail_reading', label: 'Reading detected mail', explanation: 'The model read an order or follow-up email' },
  { task: 'tracking', label: 'Flight and delivery tracking', explanation: 'Tracked flights and parcels checked' },
];

export interface ActivityRow {
  key: string;
  label: string;
  explanation: string | null;
  /** Unix milliseconds of the last run, or null. */
  at: number | null;
  text: string;
  failed: boolean;
}

const msOf = (v: unknown): number | null => {
  if (typeof v === 'number' && Number.isFinite(v)) return v;
  if (typeof v !== 'string' || !v) return null;
  const ms = new Date(v).getTime();
  return Number.isNaN(ms) ? null : ms;
};

/** A task's last run as its row reads it. */
/**
 * A run's detail in one line for the owner: a helper server's report stops before the
 * output it quotes (its log, with the owner's paths), and a path that remains is cut to
 * its file name.
 */
export function oneLine(detail: string): string {
  const said = detail.split(/\. Last output: |\r?\n/)[0];
  // A path starts a word: the path part of an address (https://host/a/b) is no file of the owner's.
  return said.replace(/(?<=^|[\s'"(=])(?:\/[^\s/:'"]+)+\/([^\s/:'"]+)/g, '$1');
}

export function runText(run: unknown): { text: string; failed: boolean } {
  if (!run || typeof run !== 'object') return { text: 'Not run yet', failed: false };
  const r = run as { ok?: unknown; detail?: unknown };
  const detail = typeof r.detail === 'string' && r.detail ? oneLine(r.detail) : null;
  if (r.ok === true) return { text: detail ?? 'Done', failed: false };
  return { text: detail ? `Failed: ${detail}` : 'Failed', failed: true };
}

/** A Google sync's state as its row reads it. */
export function syncText(state: Pick<MailState | CalendarState, 'last_error' | 'last_synced_at'> | undefined): { text: string; failed: boolean } {
  if (state?.last_error) return { text: `Failed: ${state.last_error}`, failed: true };
  if (state?.last_synced_at) return { text: 'Done', failed: false };
  return { text: 'Not synced yet', failed: false };
}

/** One row per background task, then a mail and a calendar row per linked Google account. */
export function activityRows(
  activity: unknown,
  accounts: ReadonlyArray<{ id: string; email: string }>,
  mail: Record<string, MailState | undefined>,
  calendar: Record<string, CalendarState | undefined>,
): ActivityRow[] {
  const runs = (activity && typeof activity === 'object' ? activity : {}) as Record<string, unknown>;
  const rows: ActivityRow[] = ACTIVITY_TASKS.map((t) => {
    const run = runs[t.task] as { at?: unknown } | undefined;
    return { key: t.task, label: t.label, explanation: t.explanation, at: msOf(run?.at), ...runText(run) };
  });
  // The syncs keep Unix seconds.
  const at = (state: { last_synced_at: number | null } | undefined) => (state?.last_synced_at ? state.last_synced_at * 1000 : null);
  for (const a of accounts) {
    rows.push({ key: `gmail-${a.id}`, label: `Gmail sync · ${a.email}`, explanation: null, at: at(mail[a.id]), ...syncText(mail[a.id]) });
    rows.push({ key: `calendar-${a.id}`, label: `Calendar sync · ${a.email}`, explanation: null, at: at(calendar[a.id]), ...syncText(calendar[a.id]) });
  }
  return rows;
}

// --- Mail accounts ---------------------------------------------------------------------

/** "read and send" when the account's sign-in may send mail, else "read only". */
export function accessText(scopes: unknown): string {
  return strings(scopes).some((s) => s.endsWith('gmail.send')) ? 'read and send' : 'read only';
}

// --- Memory ----------------------------------------------------------------------------

export interface MemoryTab {
  id: string;
  label: string;
  file: string;
}

const pad = (n: number) => String(n).padStart(2, '0');

/** The editor's files; Today is the day's file in local time. */
export function memoryTabs(now = new Date()): MemoryTab[] {
  return [
    { id: 'persona', label: 'Persona', file: 'persona.md' },
    { id: 'user', label: 'About you', file: 'USER.md' },
    { id: 'memory', label: 'Memory', file: 'MEMORY.md' },
    { id: 'today', label: 'Today', file: `memory/${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}.md` },
  ];
}
