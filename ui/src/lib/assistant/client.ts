// The assistant's IPC calls, one method a command, and its event feed. The store builds
// its client through a factory so tests can hand it one of their own.

import { invoke, listen } from '../native';

export type Json = Record<string, unknown>;

export interface ToolCallRow {
  id: string;
  name: string;
  arguments?: unknown;
}

/** One row of a thread's transcript as the core sends it; pending rows have a negative `seq`. */
export interface TranscriptRow {
  seq: number;
  id: string;
  role: 'user' | 'assistant' | 'tool' | 'system';
  kind?: 'message' | 'compaction' | 'note' | 'directive';
  content?: string;
  thinking?: string;
  tool_calls?: ToolCallRow[];
  tool_call_id?: string;
  tool_name?: string;
  tool_result?: unknown;
  is_error?: boolean;
  run_id?: string;
  origin?: { kind?: string; [k: string]: unknown };
  created_at?: string;
  [k: string]: unknown;
}

export interface SessionSummary {
  key: string;
  updated_at?: string;
  [k: string]: unknown;
}

export interface AssistantEvent {
  type: string;
  session?: string;
  [k: string]: unknown;
}

/** Events that concern the owner whichever thread is shown. */
const EVERY_THREAD = new Set(['approval_requested', 'approval_resolved', 'notice', 'inbox']);

/** True when an event passes the feed of thread `session` (no filter lets everything by). */
export function passesFilter(event: AssistantEvent, session: string | null): boolean {
  if (session === null || event.session === undefined || event.session === null) return true;
  return event.session === session || EVERY_THREAD.has(event.type);
}

const list = <T>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

/** An owner's action on an organizer item, as the core reads it (tagged `action`). */
export type ItemAction =
  | { action: 'complete' | 'reopen' | 'delete' | 'dismiss' }
  | { action: 'snooze'; until: string }
  | { action: 'remind'; at: string }
  | { action: 'accept'; track: boolean };

/**
 * The organizer's calls. A list or an action answers the whole list (`items`) with the
 * providers' keys (`providers`); a new item answers the item, and a key whether it is set.
 */
export class OrganizerClient {
  list(): Promise<Json> {
    return invoke<Json>('assistant_inbox_list');
  }
  create(input: Json): Promise<Json> {
    return invoke<Json>('assistant_inbox_create', { input });
  }
  act(id: string, action: ItemAction): Promise<Json> {
    return invoke<Json>('assistant_inbox_action', { id, action });
  }
  /** Stores a tracking service's key; an empty key disconnects it. Answers `{configured}`. */
  key(provider: 'flightaware' | 'aftership', key: string): Promise<Json> {
    return invoke<Json>('assistant_tracking_key', { provider, input: { key } });
  }
}

export class AssistantClient {
  readonly organizer = new OrganizerClient();

  status(): Promise<Json> {
    return invoke<Json>('assistant_status');
  }
  async sessions(): Promise<SessionSummary[]> {
    return list<SessionSummary>((await invoke<Json>('assistant_sessions'))?.sessions);
  }
  async messages(key: string, after = 0): Promise<{ messages: TranscriptRow[]; running: boolean }> {
    const r = await invoke<Json>('assistant_messages', { key, after });
    return { messages: list<TranscriptRow>(r?.messages), running: r?.running === true };
  }
  async send(key: string, content: string): Promise<void> {
    await invoke('assistant_send', { key, content });
  }
  async cancel(key: string): Promise<boolean> {
    return (await invoke<Json>('assistant_cancel', { key }))?.cancelled === true;
  }
  async deleteSession(key: string): Promise<void> {
    await invoke('assistant_session_delete', { key });
  }
  async memoryGet(file: string): Promise<string> {
    const text = (await invoke<Json>('assistant_memory_get', { file }))?.text;
    return typeof text === 'string' ? text : '';
  }
  async memoryPut(file: string, text: string): Promise<void> {
    await invoke('assistant_memory_put', { file, text });
  }
  async jobs(): Promise<Json[]> {
    return list<Json>((await invoke<Json>('assistant_jobs_list'))?.jobs);
  }
  async createJob(job: Json): Promise<void> {
    await invoke('assistant_jobs_create', { job });
  }
  async patchJob(id: string, patch: Json): Promise<void> {
    await invoke('assistant_jobs_patch', { id, patch });
  }
  async deleteJob(id: string): Promise<void> {
    await invoke('assistant_jobs_delete', { id });
  }
  async runJob(id: string): Promise<void> {
    await invoke('assistant_jobs_run', { id });
  }
  async runHeartbeat(): Promise<void> {
    await invoke('assistant_heartbeat_run');
  }
  /**
   * The writes waiting on the owner (`pending`) and those whose decision was cut short, so
   * that they may have run (`unknown`).
   */
  async approvals(session?: string): Promise<{ pending: Json[]; unknown: Json[] }> {
    const query = session === undefined ? {} : { session };
    const r = await invoke<Json>('assistant_approvals', { query });
    return { pending: list<Json>(r?.pending), unknown: list<Json>(r?.outcome_unknown) };
  }
  async resolvedApprovals(): Promise<Json[]> {
    return list<Json>((await invoke<Json>('assistant_approvals', { query: { state: 'resolved' } }))?.resolved);
  }
  async approve(id: string): Promise<void> {
    await invoke('assistant_approve', { id });
  }
  async deny(id: string): Promise<void> {
    await invoke('assistant_deny', { id });
  }
  async dismissApproval(id: string): Promise<void> {
    await invoke('assistant_dismiss_approval', { id });
  }
  async googleAccounts(): Promise<{ accounts: Json[]; configured: boolean }> {
    const r = await invoke<Json>('assistant_google_list');
    return { accounts: list<Json>(r?.accounts), configured: r?.configured !== false };
  }
  async shareGoogle(account: { account_id: string; email: string; scopes: string[] }): Promise<void> {
    await invoke('assistant_google_share', { accountId: account.account_id, email: account.email, scopes: account.scopes });
  }
  async unshareGoogle(email: string): Promise<void> {
    await invoke('assistant_google_unshare', { email });
  }
  async forgetGoogle(email: string): Promise<void> {
    await invoke('assistant_google_forget', { email });
  }
  async clearMailIndex(): Promise<void> {
    await invoke('assistant_mail_clear');
  }

  /**
   * Hands `assistant:event` payloads that pass the filter to `handler` until `signal`
   * aborts; resolves then, rejects only when the subscription cannot be made.
   */
  async events(session: string | null, handler: (e: AssistantEvent) => void, signal: AbortSignal): Promise<void> {
    if (signal.aborted) return;
    const unlisten = await listen<unknown>('assistant:event', ({ payload }) => {
      if (!payload || typeof payload !== 'object' || typeof (payload as AssistantEvent).type !== 'string') return;
      const event = payload as AssistantEvent;
      if (passesFilter(event, session)) handler(event);
    });
    if (signal.aborted) {
      unlisten();
      return;
    }
    await new Promise<void>((resolve) =>
      signal.addEventListener(
        'abort',
        () => {
          unlisten();
          resolve();
        },
        { once: true },
      ),
    );
  }
}
