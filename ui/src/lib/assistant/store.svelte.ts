// The one store every assistant screen reads: the selected thread with its rows and live
// run, the thread list, approvals, organizer items, Google sharing, jobs and the mail
// progress. It makes no call while the assistant is not available on this computer.

import { errorText } from '../chat/turnSupport';
import type { Toast } from '../toasts.svelte';
import { AssistantClient, type AssistantEvent, type ItemAction, type Json, type SessionSummary, type TranscriptRow } from './client';
import type { Phase } from './localAssistant.svelte';
import { detectWork, mailWork, nextBaseline, type DetectStatus, type MailIndexStatus, type Progress } from './progress';

export const RECONNECT_MS = 1500;
export const MAIN = 'main';

export interface LiveTool {
  /** The store's own key for the call: the model server's ids can be empty or repeated. */
  key: number;
  id: string;
  name: string;
  done: boolean;
  result?: unknown;
  is_error?: boolean;
}

export interface LiveRun {
  content: string;
  thinking: string;
  tools: LiveTool[];
  origin: string | null;
}

export interface TurnHooks {
  onContent?(text: string): void;
  onThinking?(text: string): void;
}

export interface StoreInputs {
  phase(): Phase;
  toast(t: Toast): void;
  /** Lets the Google accounts' sharing records follow the assistant's list, once that store exists. */
  healShares?(accounts: Json[]): void | Promise<void>;
}

const emptyRun = (origin: string | null = null): LiveRun => ({ content: '', thinking: '', tools: [], origin });
// Rows on their way (negative `seq`, counting down) stay below the stored ones, in the order sent.
const bySeq = (a: TranscriptRow, b: TranscriptRow) =>
  a.seq < 0 && b.seq < 0 ? b.seq - a.seq : a.seq < 0 ? 1 : b.seq < 0 ? -1 : a.seq - b.seq;
const sleep = (ms: number, signal: AbortSignal) =>
  new Promise<void>((resolve) => {
    const t = setTimeout(resolve, ms);
    signal.addEventListener('abort', () => (clearTimeout(t), resolve()), { once: true });
  });

/** A new thread key: `app-` and 8 characters. */
export function newThreadKey(): string {
  const uuid = globalThis.crypto?.randomUUID?.();
  if (uuid) return `app-${uuid.slice(0, 8)}`;
  let s = '';
  while (s.length < 8) s += Math.floor(Math.random() * 36).toString(36);
  return `app-${s}`;
}

/** The approvals with one asked for (added once) or, with none, resolved (removed). */
function withApproval(list: Json[], id: unknown, approval: Json | null): Json[] {
  if (!approval) return list.filter((x) => x.id !== id);
  return list.some((x) => x.id === id) ? list : [...list, approval];
}

/** The owner's words for a refused thread deletion. */
export function deletionText(failure: string): string {
  if (failure.startsWith('run_in_progress')) return 'Stop the run before deleting this thread.';
  if (failure.startsWith('approvals_pending')) return 'Approve, deny or dismiss the writes waiting on this thread before deleting it.';
  return `Couldn't delete the thread: ${failure}`;
}

export class AssistantStore {
  sessionKey = $state(MAIN);
  sessions = $state<SessionSummary[]>([]);
  messages = $state<TranscriptRow[]>([]);
  streaming = $state<LiveRun | null>(null);
  running = $state(false);
  connected = $state(false);
  error = $state<string | null>(null);
  status = $state<Json | null>(null);
  jobs = $state<Json[]>([]);
  approvals = $state<Json[]>([]);
  /** Writes whose decision was cut short: they may have run, and wait for the owner's Dismiss. */
  unknownApprovals = $state<Json[]>([]);
  inboxItems = $state<Json[]>([]);
  inboxProviders = $state<{ flightaware: boolean; aftership: boolean }>({ flightaware: false, aftership: false });
  inboxLoaded = $state(false);
  inboxError = $state<string | null>(null);
  googleAccounts = $state<Json[]>([]);
  googleConfigured = $state(true);
  mailIndexing = $state(false);
  mailIndex = $state<MailIndexStatus | null>(null);
  mailBaseline = $state<number | null>(null);
  detecting = $state(false);
  detect = $state<DetectStatus | null>(null);
  busySessions = $state<string[]>([]);
  /** Why the status, the approvals or the shared accounts could not be read last time, or null. */
  statusError = $state<string | null>(null);
  approvalsError = $state<string | null>(null);
  googleError = $state<string | null>(null);

  /** The owner's words for each of those that could not be read. */
  get loadFailures(): string[] {
    return [
      this.statusError && `Couldn't read the assistant's status: ${this.statusError}`,
      this.approvalsError && `Couldn't read the approvals: ${this.approvalsError}`,
      this.googleError && `Couldn't read the shared mail accounts: ${this.googleError}`,
    ].filter((t): t is string => !!t);
  }

  pendingSeq = -1;
  liveToolKey = 0;
  /** Counts sends and run starts: a thread load begun before one knows nothing of that run. */
  runMark = 0;
  /** The assistant composer's unsent text, kept while the view is away. */
  draft = $state('');
  turn: { hooks: TurnHooks; end: () => void } | null = null;
  feed: AbortController | null = null;
  activity: AbortController | null = null;
  historyRequest = 0;
  syncedThrough = 0;
  #factory: () => AssistantClient = () => new AssistantClient();
  #client: AssistantClient | null = null;

  constructor(private readonly inputs: StoreInputs) {}

  /** Replaces how the store makes its client (tests hand it their own). */
  useClientFactory(factory: () => AssistantClient): void {
    this.#factory = factory;
    this.#client = null;
  }

  // Derived, so what follows availability does not run again on every phase change.
  readonly available = $derived.by(() => {
    const p = this.inputs.phase();
    return p !== 'held' && p !== 'error';
  });
  get client(): AssistantClient | null {
    if (!this.available) return null;
    return (this.#client ??= this.#factory());
  }
  get busy(): boolean {
    return this.busySessions.length > 0;
  }
  get proposals(): Json[] {
    return this.inboxItems.filter((i) => !!i.proposed && !i.done);
  }
  get followUps(): Json[] {
    return this.inboxItems.filter((i) => (i.watch as Json | undefined)?.kind === 'follow_up' && !(i.proposed && i.done));
  }
  get aftershipConfigured(): boolean {
    return this.inboxProviders.aftership;
  }
  get mailWork(): Progress | null {
    return mailWork(this.mailIndex, this.mailIndexing, this.mailBaseline);
  }
  get detectWork(): Progress | null {
    return detectWork(this.detect, this.detecting);
  }
  proposalCount(): number {
    return this.proposals.length;
  }
  followUpProposalCount(): number {
    return this.proposals.filter((i) => (i.watch as Json | undefined)?.kind === 'follow_up').length;
  }
  sessionApprovals(): Json[] {
    return this.approvals.filter((a) => a.session === this.sessionKey);
  }
  sessionUnknownApprovals(): Json[] {
    return this.unknownApprovals.filter((a) => a.session === this.sessionKey);
  }

  // --- the view's life ---------------------------------------------------------------

  async activate(): Promise<void> {
    if (!this.client) return;
    this.openFeed();
    await this.loadProposals();
    await Promise.all([this.loadStatus(), this.loadSessions(), this.refresh(), this.loadApprovals(), this.loadGoogle()]);
  }

  deactivate(): void {
    this.dropInboxAnswers();
    this.feed?.abort();
    this.feed = null;
    this.connected = false;
  }

  // --- status, threads and rows ------------------------------------------------------

  #applyMailIndex(status: MailIndexStatus | null, busy: boolean): void {
    this.mailIndexing = busy;
    this.mailIndex = status;
    this.mailBaseline = nextBaseline(status, busy, this.mailBaseline);
  }

  // Status answers can arrive late and out of order (a reload, a clear, the view's start): an
  // answer older than the one shown is dropped, and what an event changed after a request
  // was sent is laid over that request's answer, which may predate it.
  #statusAsked = 0;
  #statusShown = 0;
  #statusPatches = new Map<string, { at: number; apply: (s: Json) => Json }>();

  #patchStatus(key: string, apply: (s: Json) => Json): void {
    this.#statusPatches.set(key, { at: this.#statusAsked, apply });
    if (this.status) this.status = apply(this.status);
  }

  async loadStatus(): Promise<void> {
    const c = this.client;
    if (!c) return;
    const sent = ++this.#statusAsked;
    try {
      const answer = await c.status();
      if (sent < this.#statusShown) return;
      this.#statusShown = sent;
      let s = answer;
      const later = new Set<string>();
      for (const [key, p] of this.#statusPatches) {
        if (p.at < sent) this.#statusPatches.delete(key);
        else if (s) {
          s = p.apply(s);
          later.add(key);
        }
      }
      this.status = s;
      this.statusError = null;
      if (s && 'mail_index' in s && !later.has('mail_index')) this.#applyMailIndex((s.mail_index as MailIndexStatus) ?? null, this.mailIndexing);
      if (s && 'detect' in s && !later.has('detect')) this.detect = (s.detect as DetectStatus) ?? null;
    } catch (e) {
      if (sent >= this.#statusShown) this.statusError = errorText(e);
    }
  }

  async loadSessions(): Promise<void> {
    const c = this.client;
    if (!c) return;
    try {
      this.sessions = await c.sessions();
    } catch {
      // the next change reloads it
    }
  }

  async refresh(full = false): Promise<void> {
    const c = this.client;
    if (!c) return;
    const key = this.sessionKey;
    const request = ++this.historyRequest;
    const mark = this.runMark;
    const highest = this.messages.reduce((m, r) => Math.max(m, r.seq), 0);
    const after = full ? 0 : this.syncedThrough;
    try {
      const answer = await c.messages(key, after);
      if (key !== this.sessionKey || request !== this.historyRequest) return;
      const got = new Set(answer.messages.map((r) => r.id));
      const kept = after > 0 ? this.messages.filter((r) => r.seq > 0 && r.seq <= after && !got.has(r.id)) : [];
      const keptIds = new Set(kept.map((r) => r.id));
      // Rows that came by event while the answer was on its way.
      const arrived = this.messages.filter((r) => r.seq > highest && !got.has(r.id) && !keptIds.has(r.id));
      // Messages on their way stay until their echo, in the answer or by event, replaces them;
      // an echo is a row not shown yet (one shown already would have replaced it).
      const shown = new Set(this.messages.map((r) => r.id));
      const echoed = (r: TranscriptRow) => answer.messages.some((m) => m.role === 'user' && m.content === r.content && !shown.has(m.id));
      const sending = this.messages.filter((r) => r.seq < 0 && !echoed(r));
      this.messages = [...kept, ...answer.messages, ...arrived, ...sending].sort(bySeq);
      this.syncedThrough = answer.messages.reduce((m, r) => Math.max(m, r.seq), after);
      // A run sent or started since the request began is newer than what the answer knows.
      if (mark === this.runMark) {
        this.running = answer.running;
        if (!answer.running) this.streaming = null;
      }
      this.error = null;
    } catch (e) {
      if (key === this.sessionKey && request === this.historyRequest) this.error = errorText(e);
    }
  }

  selectSession(key: string): void {
    if (key === this.sessionKey) return;
    this.sessionKey = key;
    this.endTurn();
    this.messages = [];
    this.syncedThrough = 0;
    this.streaming = null;
    void this.refresh();
    if (this.feed) this.openFeed();
  }

  newSession(): void {
    this.sessionKey = newThreadKey();
    this.endTurn();
    this.messages = [];
    this.syncedThrough = 0;
    this.streaming = null;
    this.running = false;
    if (this.feed) this.openFeed();
  }

  async deleteSession(key: string): Promise<void> {
    const c = this.client;
    if (!c || key === MAIN) return;
    try {
      await c.deleteSession(key);
      this.dropSession(key);
    } catch (e) {
      this.inputs.toast({ kind: 'error', title: deletionText(errorText(e)) });
    }
  }

  dropSession(key: string): void {
    this.sessions = this.sessions.filter((s) => s.key !== key);
    this.busySessions = this.busySessions.filter((k) => k !== key);
    if (this.sessionKey === key) this.selectSession(MAIN);
  }

  // --- sending -----------------------------------------------------------------------

  async send(text: string): Promise<void> {
    const c = this.client;
    const content = text.trim();
    if (!c || !content || this.running) return;
    const pending: TranscriptRow = {
      seq: this.pendingSeq--,
      id: `pending-${Date.now()}`,
      role: 'user',
      content,
      created_at: new Date().toISOString(),
    };
    this.messages = [...this.messages, pending];
    this.runMark++;
    this.running = true;
    this.streaming = emptyRun('app');
    this.error = null;
    try {
      await c.send(this.sessionKey, content);
    } catch (e) {
      this.messages = this.messages.filter((r) => r.id !== pending.id);
      this.running = false;
      this.streaming = null;
      this.error = errorText(e);
    }
  }

  /** Sends and resolves when the run finishes; the hooks see the reply as it streams. */
  async sendTurn(text: string, hooks: TurnHooks): Promise<void> {
    if (!this.client || !text.trim() || this.running) return;
    this.endTurn();
    const done = new Promise<void>((resolve) => (this.turn = { hooks, end: resolve }));
    await this.send(text);
    if (!this.running) this.endTurn();
    return done;
  }

  endTurn(): void {
    const t = this.turn;
    this.turn = null;
    t?.end();
  }

  async cancel(): Promise<void> {
    const c = this.client;
    if (!c) return;
    try {
      await c.cancel(this.sessionKey);
    } catch (e) {
      this.error = errorText(e);
    }
  }

  // --- Google, mail, approvals, organizer, jobs, memory ------------------------------

  async loadGoogle(): Promise<void> {
    const c = this.client;
    if (!c) return;
    try {
      const r = await c.googleAccounts();
      this.googleAccounts = r.accounts;
      this.googleConfigured = r.configured;
      this.googleError = null;
      await this.inputs.healShares?.(r.accounts);
    } catch (e) {
      this.googleError = errorText(e);
    }
  }

  isGoogleShared(email: string): boolean {
    const e = email.toLowerCase();
    return this.googleAccounts.some((a) => typeof a.email === 'string' && a.email.toLowerCase() === e);
  }

  async shareGoogle(account: { account_id: string; email: string; scopes: string[] }): Promise<void> {
    const c = this.client;
    if (!c) throw new Error('no assistant');
    await c.shareGoogle(account);
    await this.loadGoogle();
  }

  /** A change its caller reports: its failure is thrown, and what it changed is read again either way. */
  async #change(action: (c: AssistantClient) => Promise<unknown>, reread: () => Promise<void>): Promise<void> {
    const c = this.client;
    if (!c) throw new Error('assistant not available');
    try {
      await action(c);
    } finally {
      await reread();
    }
  }
  #jobChange(action: (c: AssistantClient) => Promise<unknown>): Promise<void> {
    return this.#change(action, () => this.loadJobs());
  }

  /**
   * Takes an account's sign-in away from the assistant. It throws unless the assistant's
   * list, read again, no longer holds the address: the assistant keeps a refresh token, so
   * a removal that did not happen must reach the caller.
   */
  async #dropGoogle(email: string, action: (c: AssistantClient) => Promise<unknown>): Promise<void> {
    const c = this.client;
    if (!c) throw new Error('assistant not available');
    try {
      await action(c);
    } catch (e) {
      // Not shared (any more) is where the caller wants to be.
      if (!errorText(e).includes('google_not_shared')) throw e;
    }
    await this.loadGoogle();
    if (this.isGoogleShared(email)) throw new Error(`the assistant still holds the sign-in for ${email}`);
  }
  unshareGoogle(email: string): Promise<void> {
    return this.#dropGoogle(email, (c) => c.unshareGoogle(email));
  }
  forgetGoogle(email: string): Promise<void> {
    return this.#dropGoogle(email, (c) => c.forgetGoogle(email));
  }
  /** Empties the mail index; its failure is thrown, and the status is read again either way. */
  clearMailIndex(): Promise<void> {
    return this.#change((c) => c.clearMailIndex(), () => this.loadStatus());
  }

  // Approval lists, like status answers, can arrive late: an older list than the one shown is
  // dropped, and approvals asked for or resolved after a list was requested are applied to it.
  #approvalsAsked = 0;
  #approvalsShown = 0;
  #approvalsPending = 0;
  #approvalEvents: Array<{ at: number; id: unknown; approval: Json | null }> = [];

  #approvalEvent(id: unknown, approval: Json | null): void {
    // Kept only while a list is on its way, for that list.
    if (this.#approvalsPending > 0) this.#approvalEvents.push({ at: this.#approvalsAsked, id, approval });
    this.approvals = withApproval(this.approvals, id, approval);
  }

  async loadApprovals(): Promise<void> {
    const c = this.client;
    if (!c) return;
    const sent = ++this.#approvalsAsked;
    this.#approvalsPending++;
    try {
      const answer = await c.approvals();
      if (sent < this.#approvalsShown) return;
      this.#approvalsShown = sent;
      this.#approvalEvents = this.#approvalEvents.filter((e) => e.at >= sent);
      this.approvals = this.#approvalEvents.reduce((list, e) => withApproval(list, e.id, e.approval), answer.pending);
      this.unknownApprovals = answer.unknown;
      this.approvalsError = null;
    } catch (e) {
      if (sent >= this.#approvalsShown) this.approvalsError = errorText(e);
    } finally {
      if (--this.#approvalsPending === 0) this.#approvalEvents = [];
    }
  }

  /** Approves or denies a write; its failure is thrown, and the approvals are read again either way. */
  decide(id: string, decision: 'approve' | 'deny'): Promise<void> {
    return this.#change((c) => (decision === 'approve' ? c.approve(id) : c.deny(id)), () => this.loadApprovals());
  }
  /** Closes a write whose outcome is unknown; its failure is thrown, and the approvals are read again either way. */
  dismissApproval(id: string): Promise<void> {
    return this.#change((c) => c.dismissApproval(id), () => this.loadApprovals());
  }

  // Inbox answers can arrive out of order (a panel's reload, the activity feed's, an action's):
  // a list takes the next number when it is asked, and an answer older than the last one
  // applied is dropped, so a late list cannot bring back an item just dismissed. A write's
  // answer shows the inbox after the write, so it takes its number when it arrives: a list
  // asked while the write was under way may have been read before it.
  #inboxAsked = 0;
  #inboxApplied = 0;
  #inboxDropped = 0;

  #inboxRequest(write = false): { current: () => boolean; take: () => boolean } {
    const sent = ++this.#inboxAsked;
    const current = write ? () => sent > this.#inboxDropped : () => sent > this.#inboxApplied;
    return {
      current,
      take: () => {
        if (!current()) return false;
        this.#inboxApplied = write ? ++this.#inboxAsked : sent;
        return true;
      },
    };
  }

  /** Availability changed: no answer to an inbox request started before now is applied. */
  dropInboxAnswers(): void {
    this.#inboxApplied = ++this.#inboxAsked;
    this.#inboxDropped = this.#inboxAsked;
  }

  applyInbox(result: Json): void {
    this.inboxItems = Array.isArray(result?.items) ? (result.items as Json[]) : [];
    const p = (result?.providers ?? {}) as Json;
    this.inboxProviders = { flightaware: p.flightaware === true, aftership: p.aftership === true };
    this.inboxLoaded = true;
    this.inboxError = null;
  }

  /** Reads the list; a failure goes to `inboxError`. */
  async loadProposals(): Promise<void> {
    const c = this.client;
    if (!c) return;
    const request = this.#inboxRequest();
    try {
      const r = await c.organizer.list();
      if (request.take()) this.applyInbox(r);
    } catch (e) {
      if (!request.current()) return;
      this.inboxError = errorText(e);
      this.inboxLoaded = true;
    }
  }

  async actOnItem(id: string, action: ItemAction): Promise<Json | null> {
    const c = this.client;
    if (!c) return null;
    const request = this.#inboxRequest(true);
    try {
      const r = await c.organizer.act(id, action);
      if (request.take()) this.applyInbox(r);
      return r;
    } catch (e) {
      this.error = errorText(e);
      return null;
    }
  }

  /**
   * A new organizer item; the caller shows the write's failure. Once the item is saved this
   * succeeds whatever the list read after it does (that failure goes to `inboxError`), so the
   * owner is never told to save again what is already kept.
   */
  async createItem(input: Json): Promise<void> {
    const c = this.client;
    if (!c) throw new Error('assistant not available');
    const request = this.#inboxRequest(true);
    await c.organizer.create(input);
    // Lists asked before the item was saved lack it.
    request.take();
    await this.loadProposals();
  }

  /**
   * Stores (or, empty, removes) a tracking service's key; the caller shows the write's failure.
   * The key's state is the write's answer, whatever the list read after it does.
   */
  async trackingKey(provider: 'flightaware' | 'aftership', key: string): Promise<void> {
    const c = this.client;
    if (!c) throw new Error('assistant not available');
    const request = this.#inboxRequest(true);
    const r = await c.organizer.key(provider, key);
    if (request.take()) {
      const configured = typeof r?.configured === 'boolean' ? r.configured : key !== '';
      this.inboxProviders = { ...this.inboxProviders, [provider]: configured };
    }
    await this.loadProposals();
  }

  /** An action whose failure the caller shows (the panels' own banners); the list is left as it was. */
  async actOnItemOrThrow(id: string, action: ItemAction): Promise<void> {
    const c = this.client;
    if (!c) throw new Error('assistant not available');
    const request = this.#inboxRequest(true);
    const r = await c.organizer.act(id, action);
    if (request.take()) this.applyInbox(r);
  }

  async loadJobs(): Promise<void> {
    const c = this.client;
    if (!c) return;
    try {
      this.jobs = await c.jobs();
    } catch (e) {
      this.error = errorText(e);
    }
  }

  createJob(job: Json): Promise<void> {
    return this.#jobChange((c) => c.createJob(job));
  }
  toggleJob(id: string, enabled: boolean): Promise<void> {
    return this.#jobChange((c) => c.patchJob(id, { enabled }));
  }
  deleteJob(id: string): Promise<void> {
    return this.#jobChange((c) => c.deleteJob(id));
  }
  runJob(id: string): Promise<void> {
    return this.#jobChange((c) => c.runJob(id));
  }
  /** Asks for a heartbeat now; its failure is thrown. */
  async runHeartbeat(): Promise<void> {
    const c = this.client;
    if (!c) throw new Error('assistant not available');
    await c.runHeartbeat();
  }
  memoryGet(file: string): Promise<string> {
    const c = this.client;
    if (!c) return Promise.reject(new Error('no assistant'));
    return c.memoryGet(file);
  }
  memoryPut(file: string, text: string): Promise<void> {
    const c = this.client;
    if (!c) return Promise.reject(new Error('no assistant'));
    return c.memoryPut(file, text);
  }

  // --- event feeds -------------------------------------------------------------------

  /** The selected thread's feed, reattached after a drop and followed by a full reload. */
  openFeed(): void {
    this.feed?.abort();
    const c = this.client;
    if (!c) return;
    const ctl = new AbortController();
    this.feed = ctl;
    const key = this.sessionKey;
    void (async () => {
      while (!ctl.signal.aborted) {
        this.connected = true;
        try {
          await c.events(key, (e) => this.handle(e), ctl.signal);
        } catch (e) {
          console.warn('[assistant] event feed dropped:', e);
        }
        if (ctl.signal.aborted) return;
        this.connected = false;
        await sleep(RECONNECT_MS, ctl.signal);
        if (ctl.signal.aborted) return;
        await this.refresh(true);
      }
    })();
  }

  /** Follows runs and background progress across every thread for the page's life. */
  watchActivity(): () => void {
    this.activity?.abort();
    this.busySessions = [];
    const c = this.client;
    if (!c) return () => {};
    const ctl = new AbortController();
    this.activity = ctl;
    void (async () => {
      while (!ctl.signal.aborted) {
        // Caught here: the status and proposals are awaited first, and a rejection must not wait unhandled.
        const feed = c.events(null, (e) => this.trackActivity(e), ctl.signal).catch((e) => console.warn('[assistant] activity feed dropped:', e));
        try {
          const s = await c.status();
          if (!ctl.signal.aborted) this.busySessions = Array.isArray(s?.running) ? (s.running as string[]) : [];
        } catch {
          // the events keep the list
        }
        await this.loadProposals();
        await feed;
        if (ctl.signal.aborted) return;
        await sleep(RECONNECT_MS, ctl.signal);
      }
    })();
    return () => {
      ctl.abort();
      if (this.activity === ctl) {
        this.activity = null;
        this.busySessions = [];
      }
    };
  }

  #background(e: AssistantEvent): boolean {
    switch (e.type) {
      case 'inbox': {
        const id = e.id;
        const item = e.item as Json | undefined;
        if (item) {
          const at = this.inboxItems.findIndex((i) => i.id === id);
          this.inboxItems = at >= 0 ? this.inboxItems.map((i, j) => (j === at ? item : i)) : [...this.inboxItems, item];
        } else this.inboxItems = this.inboxItems.filter((i) => i.id !== id);
        return true;
      }
      case 'mail_index': {
        const status = (e.status as MailIndexStatus) ?? null;
        this.#applyMailIndex(status, e.busy === true);
        this.#patchStatus('mail_index', (s) => ({ ...s, mail_index: status }));
        return true;
      }
      case 'detect': {
        this.detecting = e.busy === true;
        const detect = (e.status as DetectStatus) ?? null;
        this.detect = detect;
        this.#patchStatus('detect', (s) => ({ ...s, detect }));
        return true;
      }
      case 'activity': {
        const task = e.task;
        if (typeof task === 'string') this.#patchStatus(`activity.${task}`, (s) => ({ ...s, activity: { ...((s.activity as Json) ?? {}), [task]: e.run } }));
        return true;
      }
      case 'approval_requested': {
        const a = e.approval as Json | undefined;
        if (a) this.#approvalEvent(a.id, a);
        return true;
      }
      case 'approval_resolved':
        this.#approvalEvent(e.id, null);
        return true;
    }
    return false;
  }

  trackActivity(e: AssistantEvent): void {
    if (this.#background(e)) return;
    if (e.type === 'google_account') {
      void this.loadGoogle();
      return;
    }
    const key = e.session;
    if (typeof key !== 'string') return;
    if (e.type === 'session_deleted') this.dropSession(key);
    else if (e.type === 'run_started') {
      if (!this.busySessions.includes(key)) this.busySessions = [...this.busySessions, key];
    } else if (e.type === 'run_finished') this.busySessions = this.busySessions.filter((k) => k !== key);
    if ((e.type === 'run_started' || e.type === 'run_finished') && key !== this.sessionKey && this.feed) void this.loadSessions();
  }

  handle(e: AssistantEvent): void {
    switch (e.type) {
      case 'notice':
      case 'google_account':
        return;
    }
    if (this.#background(e)) return;
    if (e.session !== undefined && e.session !== null && e.session !== this.sessionKey) return;
    switch (e.type) {
      case 'run_started': {
        this.runMark++;
        this.running = true;
        const origin = ((e.origin as Json | undefined)?.kind as string | undefined) ?? null;
        this.streaming = { ...(this.streaming ?? emptyRun()), origin };
        return;
      }
      case 'delta': {
        const text = typeof e.text === 'string' ? e.text : '';
        const run = this.streaming ?? emptyRun();
        this.streaming = { ...run, content: run.content + text };
        this.turn?.hooks.onContent?.(text);
        return;
      }
      case 'thinking': {
        const text = typeof e.text === 'string' ? e.text : '';
        const run = this.streaming ?? emptyRun();
        this.streaming = { ...run, thinking: run.thinking + text };
        this.turn?.hooks.onThinking?.(text);
        return;
      }
      case 'tool_call': {
        const call = e.call as { id?: string; name?: string } | undefined;
        if (!call) return;
        const run = this.streaming ?? emptyRun();
        const tool = { key: this.liveToolKey++, id: String(call.id ?? ''), name: String(call.name ?? ''), done: false };
        this.streaming = { ...run, tools: [...run.tools, tool] };
        return;
      }
      case 'tool_result': {
        const run = this.streaming;
        if (!run) return;
        // The earliest open call of that id: with empty or repeated ids, results come in call order.
        const id = String(e.id ?? '');
        const at = run.tools.findIndex((t) => !t.done && t.id === id);
        if (at < 0) return;
        this.streaming = {
          ...run,
          tools: run.tools.map((t, i) => (i === at ? { ...t, done: true, result: e.content, is_error: e.is_error === true } : t)),
        };
        return;
      }
      case 'message':
        this.#message(e.row as TranscriptRow | undefined);
        return;
      case 'run_finished': {
        this.running = false;
        this.streaming = null;
        this.endTurn();
        const stop = e.stop as Json | undefined;
        if (stop?.kind === 'error') this.error = typeof stop.message === 'string' ? stop.message : 'error';
        void this.refresh();
        void this.loadSessions();
        void this.loadJobs();
        return;
      }
      case 'session_deleted':
        if (typeof e.session === 'string') this.dropSession(e.session);
        return;
      case 'error':
        this.error = typeof e.message === 'string' ? e.message : 'error';
        return;
    }
  }

  #message(row: TranscriptRow | undefined): void {
    if (!row || typeof row.seq !== 'number') return;
    let rows = this.messages;
    if (row.role === 'user') rows = rows.filter((r) => !(r.seq < 0 && r.content === row.content));
    if (rows.some((r) => r.id === row.id)) {
      if (rows.length !== this.messages.length) this.messages = rows;
      return;
    }
    this.messages = [...rows, row].sort(bySeq);
    if (row.role !== 'assistant') return;
    if (!this.running && !this.streaming) void this.loadSessions();
    else if (this.running) this.streaming = { ...emptyRun(this.streaming?.origin ?? null), tools: this.streaming?.tools ?? [] };
  }
}
