// The linked Google accounts as the page drives them: the roster of `integrations.json`,
// sign-in through the core (tokens go straight to the vault, the page keeps no copy), one
// mail and one calendar sync per account, the progress the core reports, and the toasts
// that say when a sign-in needs repair.

import { CALENDAR_SCOPE, GMAIL_SCOPE } from '../contexts/library.svelte';
import { usableAccount } from '../mirrors/mail';
import type { GoogleAccount } from '../storage/integrations';
import type { ToastList } from '../toasts.svelte';
import { credentialProblem } from './text';

export { CALENDAR_SCOPE, GMAIL_SCOPE };

export interface MailState {
  running: boolean;
  history_id: string | null;
  last_synced_at: number | null;
  backfill_complete: boolean;
  last_error: string | null;
  message_count: number;
  download: { held: number; total: number | null } | null;
}

export interface CalendarState {
  running: boolean;
  last_synced_at: number | null;
  backfill_complete: boolean;
  last_error: string | null;
  event_count: number;
  calendar_count: number;
}

export interface Download {
  accountId: string;
  email: string;
  held: number;
  total: number | null;
  waiting: string | null;
}

export interface SyncOptions {
  force?: boolean;
  skipIfRecentSeconds?: number;
  signal?: AbortSignal;
}

type Invoke = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
type Listen = (event: string, handler: (e: { payload: unknown }) => void) => Promise<() => void>;

/** The assistant's side of an account; absent until the assistant can be reached. */
export interface AssistantGoogle {
  available(): boolean;
  /** The addresses it holds, lower case, and whether each needs a new share. */
  listed(): Array<{ email: string; needs_reshare?: boolean }>;
  reload(): Promise<void>;
  share(account: { account_id: string; email: string; scopes: string[] }): Promise<void>;
  /** Both throw unless the assistant's list no longer holds the address afterwards. */
  unshare(email: string): Promise<void>;
  forget(email: string): Promise<void>;
}

export interface IntegrationsDeps {
  invoke: Invoke;
  listen: Listen;
  roster: {
    read(): Promise<GoogleAccount[]>;
    save(a: GoogleAccount): Promise<void>;
    remove(id: string): Promise<void>;
    /** The disconnected addresses still owed a forget by the assistant, kept on disk. */
    forgets(): Promise<string[]>;
    oweForget(email: string, owed: boolean): Promise<void>;
  };
  vault: { setTokens(id: string, json: string): Promise<void>; deleteTokens(id: string): Promise<void> };
  mail: {
    syncState(id: string): Promise<{ history_id: string | null; last_synced_at: number | null; backfill_complete: boolean; last_error: string | null }>;
    messageCount(id: string): Promise<number>;
    drop(id: string): void;
    forget(id: string): Promise<void>;
  };
  calendar: {
    syncState(id: string): Promise<{ calendars: Record<string, { backfill_complete: boolean }>; last_synced_at: number | null; last_error: string | null }>;
    counts(id: string): Promise<{ events: number; calendars: number }>;
    drop(id: string): void;
    forget(id: string): Promise<void>;
  };
  /** Moves a folder under the configuration folder to the Trash. */
  trash(rel: string): Promise<void>;
  sources: { refreshMail(): Promise<void>; refreshCalendar(): Promise<void> };
  workspaces: { removeContextsByAccount(accountId: string): Promise<void> };
  library: { forgetAccount(accountId: string): Promise<void> };
  assistant?: () => AssistantGoogle | null;
  toasts: ToastList;
  now?: () => number;
  newId?: () => string;
}

export const CREDENTIAL_TOAST = 'google-credential:';
export const ASSISTANT_TOAST = 'assistant-google:';
export const FORGET_TOAST = 'assistant-forget:';
export const REFRESH_DELAY_MS = 2000;
export const DISCONNECT_FAILED = 'Couldn’t fully disconnect';
const NO_ASSISTANT = 'assistant not available';

const msg = (e: unknown) => (e instanceof Error ? e.message : String(e));
const abortError = () => new DOMException('sync cancelled', 'AbortError');
const num = (v: unknown, d = 0) => (typeof v === 'number' && Number.isFinite(v) ? v : d);
const textOrNull = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null);

/** A sync in the core and how many of its callers still wait for it. */
interface RunningSync {
  promise: Promise<void>;
  waiting: number;
}

/** The roster file is the owner's to edit: an entry the store cannot read is left out. */
const wellFormed = (a: GoogleAccount) =>
  typeof a?.email === 'string' && Array.isArray(a.scopes) && a.scopes.every((x) => typeof x === 'string');

function newAccountId(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  return Math.random().toString(36).slice(2) + Date.now().toString(36);
}

export class IntegrationsStore {
  accounts = $state<GoogleAccount[]>([]);
  loaded = $state(false);
  connecting = $state(false);
  stage = $state<string | null>(null);
  lastError = $state<string | null>(null);
  syncState = $state<Record<string, MailState>>({});
  calendarSyncState = $state<Record<string, CalendarState>>({});
  busy = $state<Record<string, 'disconnecting'>>({});
  healed = new Set<string>();
  /** Whether this computer's calendars can be read; null until asked. */
  localCalendarGranted = $state<boolean | null>(null);
  checkingLocalCalendar = $state(false);
  allowingLocalCalendar = $state(false);

  #generation = 0;
  #subscribed = false;
  #mailSyncs = new Map<string, RunningSync>();
  #calendarSyncs = new Map<string, RunningSync>();
  /** Disconnected addresses (lower case) the assistant may still hold a sign-in for. */
  #toForget = new Set<string>();
  #forgetting = new Set<string>();
  #revisions = new Map<string, unknown>();
  #mailTimer: ReturnType<typeof setTimeout> | null = null;
  #calendarTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly deps: IntegrationsDeps) {}

  get downloads(): Download[] {
    return this.accounts.flatMap((a) => {
      const s = this.syncState[a.id];
      return s?.download ? [{ accountId: a.id, email: a.email, held: s.download.held, total: s.download.total, waiting: s.last_error }] : [];
    });
  }

  get isSyncing(): boolean {
    return Object.values(this.syncState).some((s) => s.running) || Object.values(this.calendarSyncState).some((s) => s.running);
  }

  hasGmailScope(id: string): boolean {
    return this.accounts.find((a) => a.id === id)?.scopes.includes(GMAIL_SCOPE) ?? false;
  }

  hasCalendarScope(id: string): boolean {
    return this.accounts.find((a) => a.id === id)?.scopes.includes(CALENDAR_SCOPE) ?? false;
  }

  /** The worse of an account's mail and calendar sign-in troubles. */
  problemOf(id: string) {
    const p = [credentialProblem(this.syncState[id]?.last_error), credentialProblem(this.calendarSyncState[id]?.last_error)];
    return p.includes('storage') ? 'storage' : p.includes('reauth') ? 'reauth' : null;
  }

  /** Asks the core whether this computer has calendars to read (it looks at the folders off the main thread). */
  async refreshLocalCalendarAccess(): Promise<boolean> {
    this.checkingLocalCalendar = true;
    try {
      const status = await this.deps.invoke<unknown>('macos_calendar_status');
      this.localCalendarGranted = status === 'granted' || status === true;
    } catch (e) {
      console.warn('[calendar] local calendar status failed:', msg(e));
      this.localCalendarGranted = false;
    } finally {
      this.checkingLocalCalendar = false;
    }
    return this.localCalendarGranted;
  }

  /** "Allow": the core sets up this computer's calendar folder, then the access is asked again. */
  async allowLocalCalendar(): Promise<boolean> {
    this.allowingLocalCalendar = true;
    try {
      await this.deps.invoke('macos_calendar_request_access');
    } catch (e) {
      console.warn('[calendar] local calendar access request failed:', msg(e));
    } finally {
      this.allowingLocalCalendar = false;
    }
    return this.refreshLocalCalendarAccess();
  }

  async load(): Promise<void> {
    // Workspace rules read the local calendar's state without asking, so it is known from
    // the first load on, not only once a picker has asked.
    const local = this.localCalendarGranted === null ? this.refreshLocalCalendarAccess() : null;
    // Subscribed before the roster is read: a roster that cannot be read must not leave the
    // progress events (download badge, cache drops) unheard.
    if (!this.#subscribed) {
      this.#subscribed = true;
      try {
        await this.deps.listen('gmail:sync-progress', (e) => this.onMailProgress(e.payload));
        await this.deps.listen('calendar:sync-progress', (e) => this.onCalendarProgress(e.payload));
      } catch (e) {
        // The next load tries again.
        this.#subscribed = false;
        throw e;
      }
    }
    this.accounts = (await this.deps.roster.read()).filter(wellFormed);
    await this.refreshSyncState();
    await local;
    this.loaded = true;
  }

  async refreshSyncState(): Promise<void> {
    const mail: Record<string, MailState> = {};
    const cal: Record<string, CalendarState> = {};
    await Promise.all(
      this.accounts.map(async (a) => {
        const [m, count, c, counts] = await Promise.all([
          this.deps.mail.syncState(a.id),
          this.deps.mail.messageCount(a.id),
          this.deps.calendar.syncState(a.id),
          this.deps.calendar.counts(a.id),
        ]);
        mail[a.id] = {
          running: this.#mailSyncs.has(a.id),
          history_id: m.history_id,
          last_synced_at: m.last_synced_at,
          backfill_complete: m.backfill_complete,
          last_error: m.last_error,
          message_count: count,
          download: this.syncState[a.id]?.download ?? null,
        };
        const known = Object.values(c.calendars);
        cal[a.id] = {
          running: this.#calendarSyncs.has(a.id),
          last_synced_at: c.last_synced_at,
          backfill_complete: known.length > 0 && known.every((k) => k.backfill_complete),
          last_error: c.last_error,
          event_count: counts.events,
          calendar_count: counts.calendars,
        };
      }),
    );
    this.syncState = mail;
    this.calendarSyncState = cal;
    this.reconcileCredentialToasts();
  }

  // --- sign-in ------------------------------------------------------------------------

  async connect(): Promise<string | null> {
    const generation = ++this.#generation;
    const current = () => generation === this.#generation;
    this.connecting = true;
    this.stage = null;
    this.lastError = null;
    let stop: (() => void) | null = null;
    let connected: string | null = null;
    try {
      stop = await this.deps.listen('gmail:progress', (e) => {
        if (current() && typeof e.payload === 'string') this.stage = e.payload;
      });
      const r = await this.deps.invoke<{ email: string; scopes?: string[] | null; tokens: unknown }>('gmail_connect');
      // Google answers the address as typed at sign-in: the same account in other letters.
      const email = r.email.toLowerCase();
      const known = (await this.deps.roster.read()).find((a) => a.email.toLowerCase() === email);
      const account: GoogleAccount = {
        id: known?.id ?? (this.deps.newId ?? newAccountId)(),
        email: r.email,
        connected_at: known?.connected_at ?? Math.floor((this.deps.now?.() ?? Date.now()) / 1000),
        scopes: r.scopes && r.scopes.length > 0 ? [...r.scopes] : [GMAIL_SCOPE],
      };
      // The tokens first: a listed account without them would sync into errors. A new
      // account whose roster entry then fails leaves no tokens behind.
      await this.deps.vault.setTokens(account.id, typeof r.tokens === 'string' ? r.tokens : JSON.stringify(r.tokens));
      try {
        await this.deps.roster.save(account);
      } catch (e) {
        if (!known)
          await this.deps.vault.deleteTokens(account.id).catch((d) => console.warn('[gmail] connect: tokens of an unsaved account left in the vault', msg(d)));
        throw e;
      }
      await this.load();
      await this.refreshAssistantShare(account.id);
      connected = account.id;
    } catch (e) {
      const text = msg(e);
      if (current() && !text.includes('sign-in cancelled')) this.lastError = text;
    } finally {
      stop?.();
      if (current()) {
        this.connecting = false;
        this.stage = null;
      }
    }
    if (connected) void this.syncNow(connected).catch((e) => console.warn('[gmail] first sync failed:', msg(e)));
    return connected;
  }

  async cancelConnect(): Promise<void> {
    await this.deps.invoke('gmail_cancel_connect');
  }

  async reauthorize(accountId: string): Promise<void> {
    const key = `${CREDENTIAL_TOAST}reauth:${accountId}`;
    const shown = this.deps.toasts.byKey(key);
    if (shown) this.deps.toasts.close(shown.id);
    const info = this.deps.toasts.push(
      { kind: 'info', title: 'Finish signing in to Google in your browser…', action: { label: 'Cancel', run: () => void this.cancelConnect() } },
      0,
    );
    const original = this.accounts.find((a) => a.id === accountId)?.email;
    const id = await this.connect();
    this.deps.toasts.dismiss(info);
    if (this.lastError) this.deps.toasts.push({ kind: 'error', title: `Reconnect failed: ${this.lastError}` });
    if (id && id !== accountId) {
      // Another Google account was signed in: it is linked now, and the one being
      // repaired still needs its own sign-in.
      const signedIn = this.accounts.find((a) => a.id === id)?.email ?? id;
      this.deps.toasts.push({
        kind: 'warning',
        title: `Signed in as ${signedIn}${original ? `, not ${original}` : ''}. ${signedIn} is now linked as well.`,
      });
    }
    if (!id || id !== accountId) {
      this.deps.toasts.forgetClosed(key);
      this.reconcileCredentialToasts();
    }
  }

  // --- removal ------------------------------------------------------------------------

  async #step(log: string, fn: () => Promise<unknown>): Promise<void> {
    try {
      await fn();
    } catch (e) {
      console.warn(log, msg(e));
    }
  }

  /** Removes the account and its data; answers why its roster entry or tokens may remain. */
  async #removeAll(account: GoogleAccount): Promise<string[]> {
    const id = account.id;
    // The id names the mirror folders; one that is not a plain name (the roster file is
    // the owner's to edit) must not send some other folder to the Trash.
    const trash = (rel: string) => (usableAccount(id) ? this.deps.trash(rel) : Promise.resolve());
    // The tokens go whatever became of the roster entry: a sign-in left in the vault is
    // the one thing a disconnect must not keep.
    const failures: string[] = [];
    try {
      await this.deps.roster.remove(id);
    } catch (e) {
      console.warn('[gmail] disconnect: removeAccount failed', msg(e));
      failures.push(msg(e));
    }
    try {
      await this.deps.vault.deleteTokens(id);
    } catch (e) {
      console.warn('[gmail] vault cleanup failed; metadata already removed', msg(e));
      failures.push(msg(e));
    }
    // A folder goes to the Trash only once the core has closed the account: a write still
    // running could otherwise build part of it again.
    await this.#step('[gmail] disconnect: clearAccount failed', async () => {
      try {
        await this.deps.mail.forget(id);
      } finally {
        this.deps.mail.drop(id);
      }
      await trash(`integrations/gmail/${id}`);
    });
    await this.#step('[calendar] disconnect: clearAccount failed', async () => {
      try {
        await this.deps.calendar.forget(id);
      } finally {
        this.deps.calendar.drop(id);
      }
      await trash(`integrations/calendar/${id}`);
    });
    return failures;
  }

  /**
   * Answers whether the account and its sign-in are gone; when its roster entry or its
   * tokens could not be removed, a toast tells the owner why.
   */
  async disconnect(accountId: string): Promise<boolean> {
    if (this.busy[accountId]) return false;
    const account = this.accounts.find((a) => a.id === accountId);
    if (!account) return false;
    this.busy = { ...this.busy, [accountId]: 'disconnecting' };
    let failures: string[] = [];
    try {
      const owed = await this.#assistantForget(account.email);
      failures = [...(owed ? [owed] : []), ...(await this.#removeAll(account))];
      await this.#step('[workspaces] disconnect: removeContextsByAccount failed', () => this.deps.workspaces.removeContextsByAccount(accountId));
      await this.#step('[contexts] disconnect: forgetAccount failed', () => this.deps.library.forgetAccount(accountId));
      await this.#refreshMailSources();
      await this.#refreshCalendarSources();
      await this.#step('[gmail] disconnect: reload failed', () => this.load());
    } finally {
      const { [accountId]: _, ...rest } = this.busy;
      this.busy = rest;
    }
    if (failures.length === 0) return true;
    this.deps.toasts.push({ kind: 'error', title: `${DISCONNECT_FAILED} ${account.email || accountId}: ${failures.join('; ')}` });
    return false;
  }

  // --- the assistant's copy -----------------------------------------------------------

  /**
   * The assistant was handed the account's refresh token; a disconnect that leaves it there
   * must not pass as done. An address it could not forget is kept and forgotten the next
   * time the assistant's list is read; a refusal is also shown to the owner.
   */
  async #assistantForget(email: string): Promise<string | null> {
    if (!email) return null;
    const key = email.toLowerCase();
    const assistant = this.deps.assistant?.();
    if (!assistant?.available()) {
      // Whether it holds the account is not known until it opens; its list says then.
      console.warn('[gmail] disconnect: the assistant is not open; the account is forgotten there once it is');
      return this.#owe(key);
    }
    try {
      await assistant.forget(email);
      await this.#settle(key);
      this.deps.toasts.dismissKey(`${FORGET_TOAST}${key}`);
      return null;
    } catch (e) {
      console.warn('[gmail] disconnect: the assistant could not forget the account', msg(e));
    }
    const failure = await this.#owe(key);
    this.deps.toasts.push(
      {
        kind: 'warning',
        key: `${FORGET_TOAST}${key}`,
        title: `The assistant still holds the Google sign-in for ${email}. It will be removed when the assistant can be reached.`,
      },
      0,
    );
    return failure;
  }

  /**
   * Records on disk, before the roster lets the address go, that the assistant still owes
   * its forgetting: a restart before the assistant opens must not leave it the sign-in.
   * Answers the failure's text, or null.
   */
  async #owe(key: string): Promise<string | null> {
    this.#toForget.add(key);
    try {
      await this.deps.roster.oweForget(key, true);
      return null;
    } catch (e) {
      console.warn('[gmail] disconnect: the forget the assistant owes could not be recorded', msg(e));
      return msg(e);
    }
  }

  async #settle(key: string): Promise<void> {
    const owed = this.#toForget.delete(key);
    if (owed) await this.deps.roster.oweForget(key, false).catch((e) => console.warn('[gmail] a settled forget could not be recorded', msg(e)));
  }

  /** Stops sharing the account with the assistant; answers the failure's text, or null. */
  async unshareFromAssistant(accountId: string): Promise<string | null> {
    const email = this.accounts.find((a) => a.id === accountId)?.email;
    if (!email) return null;
    const assistant = this.deps.assistant?.();
    try {
      if (!assistant?.available()) throw new Error(NO_ASSISTANT);
      await assistant.unshare(email);
      return null;
    } catch (e) {
      console.warn('[gmail] the assistant could not stop using the account', msg(e));
      return msg(e);
    }
  }

  /** Forgets, in the assistant, the disconnected addresses it still lists. */
  async #forgetLeftovers(listed: Array<{ email: string }>): Promise<void> {
    const assistant = this.deps.assistant?.();
    let linked: string[];
    try {
      for (const key of await this.deps.roster.forgets()) this.#toForget.add(key.toLowerCase());
      // Read afresh: this list may come before the page's first load of the roster.
      linked = (await this.deps.roster.read()).filter(wellFormed).map((a) => a.email.toLowerCase());
    } catch (e) {
      console.warn('[gmail] the forgets the assistant owes could not be read', msg(e));
      return;
    }
    for (const key of [...this.#toForget]) {
      // Forgetting one reads the list again, which lands here: the one under way is its.
      if (!this.#toForget.has(key) || this.#forgetting.has(key)) continue;
      const stillListed = listed.some((a) => a.email.toLowerCase() === key);
      // Linked again since: the owner wants it shared, so it is not ours to forget.
      if (stillListed && !linked.includes(key)) {
        if (!assistant?.available()) continue;
        this.#forgetting.add(key);
        try {
          await assistant.forget(key);
        } catch (e) {
          console.warn('[gmail] the assistant could not forget a disconnected account', msg(e));
          continue;
        } finally {
          this.#forgetting.delete(key);
        }
      }
      await this.#settle(key);
      this.deps.toasts.dismissKey(`${FORGET_TOAST}${key}`);
    }
  }

  async shareWithAssistant(accountId: string): Promise<boolean> {
    const account = this.accounts.find((a) => a.id === accountId);
    const assistant = this.deps.assistant?.();
    try {
      if (!account) throw new Error(`no Google account ${accountId}`);
      if (!assistant?.available()) throw new Error(NO_ASSISTANT);
      await assistant.share({ account_id: account.id, email: account.email, scopes: account.scopes });
      return true;
    } catch (e) {
      this.lastError = msg(e);
      return false;
    }
  }

  async refreshAssistantShare(accountId: string): Promise<void> {
    const assistant = this.deps.assistant?.();
    const account = this.accounts.find((a) => a.id === accountId);
    if (!assistant?.available() || !account) return;
    try {
      const email = account.email.toLowerCase();
      const listed = () => assistant.listed().some((a) => a.email.toLowerCase() === email);
      if (!listed()) await assistant.reload();
      if (!listed()) return;
      this.healed.delete(email);
      if (!(await this.shareWithAssistant(accountId))) throw new Error(this.lastError ?? 'share failed');
    } catch {
      console.warn("[gmail] could not refresh the assistant's copy of the account");
      this.lastError = null;
    }
  }

  async healAssistantShares(listed: Array<{ email: string; needs_reshare?: boolean }>): Promise<void> {
    await this.#forgetLeftovers(listed);
    const toHeal = [
      ...new Set(listed.filter((a) => a.needs_reshare).map((a) => a.email.toLowerCase())),
    ].filter((address) => !this.#toForget.has(address));
    for (const key of this.deps.toasts.keys)
      if (key.startsWith(ASSISTANT_TOAST) && !toHeal.includes(key.slice(ASSISTANT_TOAST.length))) {
        this.deps.toasts.dismissKey(key);
        this.deps.toasts.forgetClosed(key);
      }
    for (const address of toHeal) {
      const account = this.accounts.find((a) => a.email.toLowerCase() === address);
      if (account && !this.problemOf(account.id) && !this.healed.has(address)) {
        this.healed.add(address);
        if (await this.shareWithAssistant(account.id)) continue;
        this.lastError = null;
      }
      const key = `${ASSISTANT_TOAST}${address}`;
      if (this.deps.toasts.wasClosed(key)) continue;
      this.deps.toasts.push(
        account
          ? {
              kind: 'warning',
              key,
              title: `Google no longer accepts the assistant's sign-in for ${address}, so it can't read that mail.`,
              action: { label: 'Reconnect', run: () => void this.reauthorize(account.id) },
            }
          : {
              kind: 'warning',
              key,
              title: `Google no longer accepts the assistant's sign-in for ${address}. Connect the account under Settings → Context, then share it again.`,
            },
        0,
      );
    }
  }

  reconcileCredentialToasts(): void {
    const t = this.deps.toasts;
    const wanted = new Map<string, Parameters<ToastList['push']>[0]>();
    const problems = this.accounts.map((a) => [a, this.problemOf(a.id)] as const);
    if (problems.some(([, p]) => p === 'storage'))
      wanted.set(`${CREDENTIAL_TOAST}storage`, {
        kind: 'error',
        title: "Saved Google sign-ins can't be unlocked, so Gmail and Calendar sync is paused. Reconnecting won't help — the credential vault itself needs repair.",
      });
    else
      for (const [a, p] of problems)
        if (p === 'reauth')
          wanted.set(`${CREDENTIAL_TOAST}reauth:${a.id}`, {
            kind: 'warning',
            title: `${a.email} needs to be reconnected to keep syncing.`,
            action: { label: 'Reconnect', run: () => void this.reauthorize(a.id) },
          });
    for (const key of t.keys)
      if (key.startsWith(CREDENTIAL_TOAST) && !wanted.has(key)) {
        t.dismissKey(key);
        t.forgetClosed(key);
      }
    for (const [key, toast] of wanted) if (!t.wasClosed(key)) t.push({ ...toast, key }, 0);
  }

  // --- progress -----------------------------------------------------------------------

  onMailProgress(payload: unknown): void {
    const p = (payload ?? {}) as Record<string, unknown>;
    const id = typeof p.account_id === 'string' ? p.account_id : null;
    if (!id) return;
    const before = this.syncState[id];
    const downloading = p.downloading === true;
    const backfill = p.backfill_complete === true;
    const held = num(p.held);
    this.syncState = {
      ...this.syncState,
      [id]: {
        running: before?.running ?? false,
        history_id: before?.history_id ?? null,
        last_synced_at: typeof p.last_synced_at === 'number' ? p.last_synced_at : null,
        backfill_complete: backfill,
        last_error: textOrNull(p.last_error),
        message_count: held,
        download: downloading ? { held, total: typeof p.total === 'number' && Number.isFinite(p.total) ? p.total : null } : null,
      },
    };
    const revisionChanged = this.#revisions.has(id) ? this.#revisions.get(id) !== p.index_revision : p.index_revision !== undefined;
    this.#revisions.set(id, p.index_revision);
    const finished = !downloading && backfill && !!before?.download;
    if (!revisionChanged && !finished) return;
    this.deps.mail.drop(id);
    if (finished) {
      if (this.#mailTimer) clearTimeout(this.#mailTimer);
      this.#mailTimer = null;
      void this.#refreshMailSources();
    } else if (!this.#mailTimer)
      this.#mailTimer = setTimeout(() => {
        this.#mailTimer = null;
        void this.#refreshMailSources();
      }, REFRESH_DELAY_MS);
  }

  onCalendarProgress(payload: unknown): void {
    const p = (payload ?? {}) as Record<string, unknown>;
    const id = typeof p.account_id === 'string' ? p.account_id : null;
    if (!id) return;
    const before = this.calendarSyncState[id];
    this.calendarSyncState = {
      ...this.calendarSyncState,
      [id]: {
        running: before?.running ?? false,
        last_synced_at: typeof p.last_synced_at === 'number' ? p.last_synced_at : null,
        backfill_complete: p.backfill_complete === true,
        last_error: textOrNull(p.last_error),
        event_count: num(p.events),
        calendar_count: num(p.calendars),
      },
    };
    this.deps.calendar.drop(id);
    if (p.syncing === true) {
      if (!this.#calendarTimer)
        this.#calendarTimer = setTimeout(() => {
          this.#calendarTimer = null;
          void this.#refreshCalendarSources();
        }, REFRESH_DELAY_MS);
    } else {
      if (this.#calendarTimer) clearTimeout(this.#calendarTimer);
      this.#calendarTimer = null;
      void this.#refreshCalendarSources();
    }
  }

  async #refreshMailSources(): Promise<void> {
    await this.deps.sources.refreshMail().catch((e) => console.warn('[gmail] post-sync sources refresh failed', msg(e)));
  }

  async #refreshCalendarSources(): Promise<void> {
    await this.deps.sources.refreshCalendar().catch((e) => console.warn('[calendar] post-sync sources refresh failed', msg(e)));
  }

  // --- syncing ------------------------------------------------------------------------

  /**
   * One sync per account in the core; a caller asking while it runs joins it. Each caller's
   * signal ends only that caller's wait, and the core is told to stop once every caller
   * still waiting has given up.
   */
  #run(kind: 'gmail' | 'calendar', accountId: string, options: SyncOptions): Promise<void> {
    const { signal } = options;
    if (signal?.aborted) return Promise.reject(abortError());
    const registry = kind === 'gmail' ? this.#mailSyncs : this.#calendarSyncs;
    let sync = registry.get(accountId);
    if (!sync) {
      const account = this.accounts.find((a) => a.id === accountId);
      if (!account) return Promise.reject(new Error(`no Google account ${accountId}`));
      const run = async () => {
        try {
          await this.deps.invoke(`${kind}_sync`, {
            accountId,
            email: account.email,
            force: options.force ?? null,
            skipIfRecentSecs: options.skipIfRecentSeconds ?? null,
          });
        } catch (e) {
          if (msg(e).includes('sync cancelled')) throw abortError();
          throw e;
        } finally {
          if (kind === 'gmail') this.deps.mail.drop(accountId);
          else this.deps.calendar.drop(accountId);
        }
      };
      const started: RunningSync = { promise: Promise.resolve(), waiting: 0 };
      started.promise = run().finally(() => {
        if (registry.get(accountId) === started) registry.delete(accountId);
      });
      registry.set(accountId, started);
      sync = started;
    }
    const joined = sync;
    joined.waiting++;
    if (!signal) return joined.promise;
    return new Promise<void>((resolve, reject) => {
      const onAbort = () => {
        reject(abortError());
        if (--joined.waiting === 0 && registry.get(accountId) === joined)
          void this.deps.invoke(`${kind}_sync_cancel`, { accountId }).catch(() => {});
      };
      signal.addEventListener('abort', onAbort, { once: true });
      joined.promise.then(resolve, reject).finally(() => signal.removeEventListener('abort', onAbort));
    });
  }

  /** One mail sync of the account; asking again while it runs gets the running one. */
  syncMail(accountId: string, options: SyncOptions = {}): Promise<void> {
    return this.#run('gmail', accountId, options);
  }

  syncCalendar(accountId: string, options: SyncOptions = {}): Promise<void> {
    return this.#run('calendar', accountId, options);
  }

  #mark(which: 'mail' | 'calendar', ids: string[], running: boolean): void {
    if (which === 'mail') {
      const next = { ...this.syncState };
      for (const id of ids) if (next[id]) next[id] = { ...next[id], running };
      this.syncState = next;
    } else {
      const next = { ...this.calendarSyncState };
      for (const id of ids) if (next[id]) next[id] = { ...next[id], running };
      this.calendarSyncState = next;
    }
  }

  async syncNow(accountId?: string, options: SyncOptions = {}): Promise<void> {
    // An account signed in without Gmail has no mailbox to ask for: asking would only
    // record Google's refusal as its mail error.
    const ids = (accountId ? [accountId] : this.accounts.map((a) => a.id)).filter((id) => this.hasGmailScope(id));
    this.#mark('mail', ids, true);
    await Promise.all(ids.map((id) => this.syncMail(id, options).catch(() => {})));
    await this.refreshSyncState().catch((e) => console.warn('[gmail] sync state refresh failed', msg(e)));
    await this.#refreshMailSources();
    if (!accountId) await this.syncCalendarNow(undefined, options);
    else if (this.hasCalendarScope(accountId)) await this.syncCalendarNow(accountId, options);
  }

  async syncCalendarNow(accountId?: string, options: SyncOptions = {}): Promise<void> {
    const ids = accountId ? [accountId] : this.accounts.filter((a) => a.scopes.includes(CALENDAR_SCOPE)).map((a) => a.id);
    this.#mark('calendar', ids, true);
    await Promise.all(ids.map((id) => this.syncCalendar(id, options).catch(() => {})));
    await this.refreshSyncState().catch((e) => console.warn('[calendar] sync state refresh failed', msg(e)));
    await this.#refreshCalendarSources();
  }
}
