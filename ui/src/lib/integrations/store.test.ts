import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  oweAssistantForget,
  readAssistantForgets,
  readGoogleAccounts,
  removeGoogleAccount,
  saveGoogleAccount,
  type GoogleAccount,
} from '../storage/integrations';
import { diskCore } from '../storage/testing/diskCore';
import { ToastList } from '../toasts.svelte';
import {
  ASSISTANT_TOAST,
  CALENDAR_SCOPE,
  FORGET_TOAST,
  GMAIL_SCOPE,
  IntegrationsStore,
  REFRESH_DELAY_MS,
  type AssistantGoogle,
  type IntegrationsDeps,
} from './store.svelte';
import { KEYCHAIN_MISSING, credentialProblem, downloadText, stageLabel } from './text';

type Handler = (e: { payload: unknown }) => void;

/** A store on an in-memory roster, vault and mirrors; `calls` records what reached the core. */
function fixture(roster: GoogleAccount[] = [], opts: { assistant?: AssistantGoogle } = {}) {
  const calls: Array<[string, unknown]> = [];
  const log: string[] = [];
  const vault = new Map<string, string>();
  const handlers = new Map<string, Set<Handler>>();
  const errors: Record<string, string | null> = {};
  const calErrors: Record<string, string | null> = {};
  let list = [...roster];
  const owed = new Set<string>();
  const answers: Record<string, (args: Record<string, unknown> | undefined) => unknown> = {};
  const toasts = new ToastList();
  const deps: IntegrationsDeps = {
    async invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
      calls.push([command, args]);
      const a = answers[command];
      return (a ? await a(args) : null) as T;
    },
    async listen(event, handler) {
      const set = handlers.get(event) ?? new Set();
      set.add(handler);
      handlers.set(event, set);
      return () => set.delete(handler);
    },
    roster: {
      read: async () => [...list].sort((a, b) => a.connected_at - b.connected_at),
      save: async (a) => {
        const at = list.findIndex((x) => x.id === a.id || x.email === a.email);
        if (at >= 0) list[at] = a;
        else list.push(a);
      },
      remove: async (id) => {
        log.push(`roster:${id}`);
        list = list.filter((a) => a.id !== id);
      },
      forgets: async () => [...owed],
      oweForget: async (email, yes) => void (yes ? owed.add(email) : owed.delete(email)),
    },
    vault: {
      setTokens: async (id, json) => void vault.set(id, json),
      deleteTokens: async (id) => {
        log.push(`vault:${id}`);
        vault.delete(id);
      },
    },
    mail: {
      syncState: async (id) => ({ history_id: 'h', last_synced_at: 1, backfill_complete: true, last_error: errors[id] ?? null }),
      messageCount: async () => 3,
      drop: (id) => log.push(`mail-drop:${id}`),
      forget: async (id) => {
        log.push(`mail-forget:${id}`);
        throw new Error('the core refused');
      },
    },
    calendar: {
      syncState: async (id) => ({ calendars: { c: { backfill_complete: true } }, last_synced_at: 1, last_error: calErrors[id] ?? null }),
      counts: async () => ({ events: 2, calendars: 1 }),
      drop: (id) => log.push(`cal-drop:${id}`),
      forget: async (id) => void log.push(`cal-forget:${id}`),
    },
    trash: async (rel) => void log.push(`trash:${rel}`),
    sources: { refreshMail: async () => void log.push('mail-sources'), refreshCalendar: async () => void log.push('cal-sources') },
    workspaces: { removeContextsByAccount: async (id) => void log.push(`contexts:${id}`) },
    library: { forgetAccount: async (id) => void log.push(`library:${id}`) },
    assistant: () => opts.assistant ?? null,
    toasts,
    now: () => 1_700_000_000_000,
    newId: () => 'new-id',
  };
  const store = new IntegrationsStore(deps);
  const emit = (event: string, payload: unknown) => handlers.get(event)?.forEach((h) => h({ payload }));
  return { store, deps, calls, log, vault, toasts, errors, calErrors, answers, emit, roster: () => list };
}

/** An assistant whose list lets go of an address it forgets, unless it is set to refuse. */
function forgetting(emails: string[]) {
  const s = { open: false, refuse: false, listed: emails.map((email) => ({ email })), forgot: [] as string[] };
  const assistant: AssistantGoogle = {
    available: () => s.open,
    listed: () => s.listed,
    reload: async () => {},
    share: async () => {},
    unshare: async () => {},
    forget: async (email) => {
      s.forgot.push(email);
      if (s.refuse) throw new Error('the assistant still holds the sign-in');
      s.listed = s.listed.filter((x) => x.email !== email.toLowerCase());
    },
  };
  return { assistant, s };
}

const acct = (id: string, email = `${id}@x.test`, scopes = [GMAIL_SCOPE, CALENDAR_SCOPE]): GoogleAccount => ({
  id,
  email,
  connected_at: 10,
  scopes,
});

describe('texts', () => {
  it.each([
    ['opening_browser', 'Opening browser…'],
    ['waiting_for_callback', 'Finish sign-in in your browser…'],
    ['exchanging_code', 'Exchanging authorization code…'],
    ['fetching_account', 'Fetching account info…'],
    ['something_new', 'Connecting…'],
    [null, 'Connecting…'],
  ])('stage %s reads %s', (stage, label) => expect(stageLabel(stage)).toBe(label));

  it.each([
    ['Secure credential storage: the vault is locked', 'storage'],
    ['oauth refresh: invalid_grant (Token has been revoked)', 'reauth'],
    [`sync failed: ${KEYCHAIN_MISSING}`, 'reauth'],
    ['network: Secure credential storage: late', null],
    ['HTTP 500', null],
    [null, null],
  ])('%s is a %s problem', (error, problem) => expect(credentialProblem(error)).toBe(problem));

  it.each([
    [1234, 5678, '1,234 of 5,678'],
    [0, null, '0 of …'],
    [1_000_000, undefined, '1,000,000 of …'],
  ])('%d of %s reads %s', (held, total, text) => expect(downloadText(held, total, 'en-US')).toBe(text));
});

describe('toast actions', () => {
  it('the action closes its toast, remembering its key, then runs', () => {
    const t = new ToastList();
    const ran: boolean[] = [];
    const id = t.push({ kind: 'warning', title: 'x', key: 'k', action: { label: 'Reconnect', run: () => ran.push(t.items.length === 0 && t.wasClosed('k')) } }, 0);
    t.act(id);
    expect(ran).toEqual([true]);
  });
});

describe('loading', () => {
  it("knows this computer's calendar access from the first load, without a picker", async () => {
    const f = fixture();
    f.answers.macos_calendar_status = () => 'granted';
    await f.store.load();
    expect(f.store.localCalendarGranted).toBe(true);
  });

  it('leaves out roster entries the owner broke, so the others still sync', async () => {
    const broken = [{ id: 'x', email: 'x@x.test' }, { id: 'y', scopes: [GMAIL_SCOPE] }] as unknown as GoogleAccount[];
    const f = fixture([acct('a'), ...broken]);
    await f.store.load();
    expect(f.store.accounts.map((a) => a.id)).toEqual(['a']);
    await f.store.syncNow();
    expect(f.calls.filter(([c]) => c.endsWith('_sync')).map(([c, a]) => `${c}:${(a as { accountId: string }).accountId}`)).toEqual([
      'gmail_sync:a',
      'calendar_sync:a',
    ]);
  });

  it('listens for progress even when the roster cannot be read', async () => {
    const f = fixture([acct('a')]);
    f.deps.roster.read = async () => {
      throw new Error('integrations.json: not JSON');
    };
    await expect(f.store.load()).rejects.toThrow('not JSON');
    f.emit('gmail:sync-progress', { account_id: 'a', held: 5, total: 10, downloading: true });
    expect(f.store.syncState.a?.download).toEqual({ held: 5, total: 10 });
  });
});

describe('connecting', () => {
  it('a known address keeps its id and date and takes the new scopes; no scopes records Gmail read-only; tokens go to the vault', async () => {
    const f = fixture([acct('old', 'a@x.test', [GMAIL_SCOPE])]);
    f.answers.gmail_connect = () => ({ email: 'a@x.test', scopes: [GMAIL_SCOPE, CALENDAR_SCOPE], tokens: { refresh_token: 'r1' } });
    expect(await f.store.connect()).toBe('old');
    expect(f.roster()).toEqual([{ id: 'old', email: 'a@x.test', connected_at: 10, scopes: [GMAIL_SCOPE, CALENDAR_SCOPE] }]);
    expect(JSON.parse(f.vault.get('old')!)).toEqual({ refresh_token: 'r1' });

    f.answers.gmail_connect = () => ({ email: 'b@x.test', scopes: [], tokens: { refresh_token: 'r2' } });
    expect(await f.store.connect()).toBe('new-id');
    expect(f.roster()[1]).toEqual({ id: 'new-id', email: 'b@x.test', connected_at: 1_700_000_000, scopes: [GMAIL_SCOPE] });
    expect([f.store.connecting, f.store.stage, f.store.lastError]).toEqual([false, null, null]);
  });

  it('the address in other letters is the known account; no account is listed without tokens, nor tokens kept without an account', async () => {
    const f = fixture([acct('old', 'Ann@X.test', [GMAIL_SCOPE])]);
    f.answers.gmail_connect = () => ({ email: 'ann@x.TEST', scopes: [GMAIL_SCOPE], tokens: { refresh_token: 'r1' } });
    expect(await f.store.connect()).toBe('old');
    expect([f.roster().map((a) => a.id), [...f.vault.keys()]]).toEqual([['old'], ['old']]);

    f.answers.gmail_connect = () => ({ email: 'b@x.test', scopes: [], tokens: { refresh_token: 'r2' } });
    f.deps.vault.setTokens = async () => {
      throw new Error('vault locked');
    };
    expect(await f.store.connect()).toBeNull();
    expect([f.roster().map((a) => a.id), f.store.lastError]).toEqual([['old'], 'vault locked']);

    f.deps.vault.setTokens = async (id, json) => void f.vault.set(id, json);
    f.deps.roster.save = async () => {
      throw new Error('disk full');
    };
    expect(await f.store.connect()).toBeNull();
    expect([f.roster().map((a) => a.id), [...f.vault.keys()], f.store.lastError]).toEqual([['old'], ['old'], 'disk full']);
  });

  it('shows stages; a cancelled sign-in leaves no error; a stale sign-in never overwrites the newer one', async () => {
    const f = fixture();
    const pending: Array<{ resolve: (v: unknown) => void; reject: (e: Error) => void }> = [];
    f.answers.gmail_connect = () => new Promise((resolve, reject) => pending.push({ resolve, reject }));
    const first = f.store.connect();
    await vi.waitFor(() => expect(pending).toHaveLength(1));
    f.emit('gmail:progress', 'waiting_for_callback');
    expect(f.store.stage).toBe('waiting_for_callback');
    const second = f.store.connect();
    await vi.waitFor(() => expect(pending).toHaveLength(2));
    f.emit('gmail:progress', 'exchanging_code');
    pending[0].reject(new Error('port in use'));
    expect(await first).toBeNull();
    expect([f.store.connecting, f.store.stage, f.store.lastError]).toEqual([true, 'exchanging_code', null]);
    pending[1].reject(new Error('sign-in cancelled'));
    expect(await second).toBeNull();
    expect([f.store.connecting, f.store.stage, f.store.lastError]).toEqual([false, null, null]);
  });
});

describe('credential toasts', () => {
  it('a closed reauthorization toast stays away until its problem clears, then comes back', async () => {
    const f = fixture([acct('a')]);
    await f.store.load();
    f.errors.a = 'refresh: invalid_grant';
    await f.store.refreshSyncState();
    const shown = f.toasts.byKey('google-credential:reauth:a')!;
    expect([shown.kind, shown.title, shown.action?.label]).toEqual(['warning', 'a@x.test needs to be reconnected to keep syncing.', 'Reconnect']);
    f.toasts.close(shown.id);
    await f.store.refreshSyncState();
    expect(f.toasts.byKey('google-credential:reauth:a')).toBeUndefined();
    f.errors.a = null;
    await f.store.refreshSyncState();
    f.errors.a = 'refresh: invalid_grant';
    await f.store.refreshSyncState();
    expect(f.toasts.byKey('google-credential:reauth:a')).toBeDefined();
  });

  it('"Reconnect" on the warning keeps it away while the sign-in runs, and it returns when the sign-in fails', async () => {
    const f = fixture([acct('a')]);
    f.errors.a = 'refresh: invalid_grant';
    await f.store.load();
    let fail!: (e: Error) => void;
    f.answers.gmail_connect = () => new Promise((_, reject) => (fail = reject));
    f.toasts.act(f.toasts.byKey('google-credential:reauth:a')!.id);
    await vi.waitFor(() => expect(fail).toBeDefined());
    await f.store.refreshSyncState();
    expect(f.toasts.items.map((t) => t.title)).toEqual(['Finish signing in to Google in your browser…']);
    fail(new Error('sign-in cancelled'));
    await vi.waitFor(() => expect(f.toasts.byKey('google-credential:reauth:a')).toBeDefined());
    expect(f.toasts.items.map((t) => t.kind)).toEqual(['warning']);
  });

  it('reconnecting as another address links that one and brings back the warning of the one still broken', async () => {
    const f = fixture([acct('a')]);
    f.errors.a = 'oauth refresh: invalid_grant';
    await f.store.load();
    const warning = () => f.toasts.items.filter((t) => t.key === 'google-credential:reauth:a').length;
    f.answers.gmail_connect = () => ({ email: 'other@x.test', scopes: [GMAIL_SCOPE], tokens: { refresh_token: 'r' } });
    f.toasts.act(f.toasts.items.find((t) => t.key === 'google-credential:reauth:a')!.id);
    await vi.waitFor(() => expect(f.roster().map((a) => a.email)).toEqual(['a@x.test', 'other@x.test']));
    await vi.waitFor(() => expect(warning()).toBe(1));
    expect(f.toasts.items.map((t) => t.title)).toContain('Signed in as other@x.test, not a@x.test. other@x.test is now linked as well.');
  });

  it('a broken vault is one error toast in place of the per-account ones', async () => {
    const f = fixture([acct('a'), acct('b')]);
    f.errors.a = 'refresh: invalid_grant';
    f.calErrors.b = 'Secure credential storage: cannot unlock';
    await f.store.load();
    expect(f.toasts.items.map((t) => [t.key, t.kind])).toEqual([['google-credential:storage', 'error']]);
    f.calErrors.b = null;
    await f.store.refreshSyncState();
    expect(f.toasts.items.map((t) => t.key)).toEqual(['google-credential:reauth:a']);
  });
});

describe('removing', () => {
  it('disconnect runs every step past failures, trashes only what the core closed, and ignores a second ask while it runs', async () => {
    const forgot: string[] = [];
    const assistant: AssistantGoogle = {
      available: () => true,
      listed: () => [],
      reload: async () => {},
      share: async () => {},
      unshare: async () => {},
      forget: async (email) => void forgot.push(email),
    };
    const f = fixture([acct('a'), acct('b')], { assistant });
    await f.store.load();
    const first = f.store.disconnect('a');
    const second = f.store.disconnect('a');
    expect(f.store.busy).toEqual({ a: 'disconnecting' });
    await Promise.all([first, second]);
    expect(forgot).toEqual(['a@x.test']);
    expect(f.log.filter((l) => !l.includes('drop') && !l.includes('sources'))).toEqual([
      'roster:a',
      'vault:a',
      'mail-forget:a',
      'cal-forget:a',
      'trash:integrations/calendar/a',
      'contexts:a',
      'library:a',
    ]);
    expect([f.store.accounts.map((a) => a.id), f.store.busy]).toEqual([['b'], {}]);
  });

  it.each([
    { name: 'a roster entry that will not go still has its tokens deleted', fail: 'roster' as const, left: ['a', 'b'] },
    { name: 'tokens that will not go', fail: 'vault' as const, left: ['b'] },
  ])('$name: the disconnect answers false and the owner is told', async ({ fail, left }) => {
    const f = fixture([acct('a'), acct('b')]);
    const sound = { ...f.deps.roster, ...f.deps.vault };
    if (fail === 'roster')
      f.deps.roster.remove = async () => {
        throw new Error('integrations.json is a folder');
      };
    else
      f.deps.vault.deleteTokens = async (id) => {
        f.log.push(`vault:${id}`);
        throw new Error('keyring locked');
      };
    f.vault.set('a', '{}');
    await f.store.load();
    expect(await f.store.disconnect('a')).toBe(false);
    const error = fail === 'roster' ? 'integrations.json is a folder' : 'keyring locked';
    expect(f.log).toContain('vault:a');
    expect([f.vault.has('a'), f.store.accounts.map((a) => a.id)]).toEqual([fail === 'vault', left]);
    expect(f.toasts.items).toMatchObject([{ kind: 'error', title: `Couldn’t fully disconnect a@x.test: ${error}` }]);
    f.deps.roster.remove = sound.remove;
    f.deps.vault.deleteTokens = sound.deleteTokens;
    expect(await f.store.disconnect('b')).toBe(true);
    expect(f.toasts.items).toHaveLength(1);
  });

  it('a failing context step does not skip the library step', async () => {
    const f = fixture([acct('a')]);
    f.deps.workspaces.removeContextsByAccount = async () => {
      throw new Error('disk full');
    };
    await f.store.load();
    await f.store.disconnect('a');
    expect(f.log).toContain('library:a');
  });

  it('a disconnect the assistant could not follow warns, and the address is forgotten at its next list', async () => {
    const { assistant, s } = forgetting(['a@x.test', 'b@x.test']);
    s.refuse = true;
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    try {
      const f = fixture([acct('a'), acct('b')], { assistant });
      await f.store.load();
      const warning = () => f.toasts.items.filter((t) => t.key?.startsWith(FORGET_TOAST)).map((t) => t.title);
      await f.store.disconnect('a'); // the assistant is closed
      s.open = true;
      await f.store.disconnect('b'); // it refuses
      expect(warn.mock.calls.map((c) => c[0])).toEqual(
        expect.arrayContaining([
          '[gmail] disconnect: the assistant is not open; the account is forgotten there once it is',
          '[gmail] disconnect: the assistant could not forget the account',
        ]),
      );
      expect(warning()).toEqual([
        'The assistant still holds the Google sign-in for b@x.test. It will be removed when the assistant can be reached.',
      ]);
      // Its next list still holds both; a still refusing assistant keeps them owed.
      await f.store.healAssistantShares(s.listed.map((x) => ({ ...x, needs_reshare: true })));
      expect(warning()).toHaveLength(1);
      expect(f.toasts.items.filter((t) => t.key?.startsWith(ASSISTANT_TOAST))).toEqual([]);
      s.refuse = false;
      await f.store.healAssistantShares(s.listed);
      expect([s.forgot, s.listed, warning()]).toEqual([['b@x.test', 'a@x.test', 'b@x.test', 'a@x.test', 'b@x.test'], [], []]);
    } finally {
      warn.mockRestore();
    }
  });

  it('a disconnect with the assistant closed is still owed after a restart, and settled once it opens', async () => {
    const d = diskCore();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    try {
      const onDisk = {
        read: readGoogleAccounts,
        save: saveGoogleAccount,
        remove: removeGoogleAccount,
        forgets: readAssistantForgets,
        oweForget: oweAssistantForget,
      };
      await saveGoogleAccount(acct('a', 'A@x.test'));
      await saveGoogleAccount(acct('b'));
      const { assistant, s } = forgetting(['a@x.test', 'b@x.test']);
      const before = fixture([], { assistant });
      before.deps.roster = onDisk;
      await before.store.load();
      expect(await before.store.disconnect('a')).toBe(true);

      // A new page: the assistant's first list comes before the roster was loaded.
      const after = fixture([], { assistant });
      after.deps.roster = onDisk;
      s.open = true;
      await after.store.healAssistantShares(s.listed);
      expect([s.forgot, s.listed]).toEqual([['a@x.test'], [{ email: 'b@x.test' }]]);
      expect(await d.json('integrations.json')).toEqual({ gmail: [acct('b')] });
    } finally {
      warn.mockRestore();
      d.cleanup();
    }
  });

  it('unsharing answers the failure, or null once the assistant let go', async () => {
    let open = true;
    let fail: string | null = 'io: the roster could not be written';
    const assistant: AssistantGoogle = {
      available: () => open,
      listed: () => [],
      reload: async () => {},
      share: async () => {},
      unshare: async () => {
        if (fail) throw new Error(fail);
      },
      forget: async () => {},
    };
    const f = fixture([acct('a')], { assistant });
    await f.store.load();
    vi.spyOn(console, 'warn').mockImplementationOnce(() => {});
    expect(await f.store.unshareFromAssistant('a')).toBe('io: the roster could not be written');
    fail = null;
    expect(await f.store.unshareFromAssistant('a')).toBeNull();
    open = false;
    vi.spyOn(console, 'warn').mockImplementationOnce(() => {});
    expect(await f.store.unshareFromAssistant('a')).toBe('assistant not available');
  });

  it('an id that is not a plain name sends no folder to the Trash', async () => {
    const f = fixture([acct('..', 'odd@x.test')]);
    await f.store.load();
    await f.store.disconnect('..');
    expect([f.log.filter((l) => l.startsWith('trash:')), f.roster()]).toEqual([[], []]);
  });
});

describe('syncing', () => {
  it('two asks at once for one account reach the core once; a cancelled sync is an abort', async () => {
    const f = fixture([acct('a')]);
    await f.store.load();
    let finish!: () => void;
    f.answers.gmail_sync = () => new Promise<void>((r) => (finish = r));
    const one = f.store.syncMail('a');
    const two = f.store.syncMail('a');
    await vi.waitFor(() => expect(finish).toBeDefined());
    expect(f.store.isSyncing).toBe(false);
    finish();
    await Promise.all([one, two]);
    expect(f.calls.filter(([c]) => c === 'gmail_sync')).toHaveLength(1);

    f.answers.gmail_sync = () => Promise.reject(new Error('mailbox: sync cancelled'));
    const ctl = new AbortController();
    const running = f.store.syncMail('a', { signal: ctl.signal });
    ctl.abort();
    await expect(running).rejects.toMatchObject({ name: 'AbortError' });
    expect(f.calls.some(([c]) => c === 'gmail_sync_cancel')).toBe(true);
    await expect(f.store.syncMail('a', { signal: ctl.signal })).rejects.toMatchObject({ name: 'AbortError' });
    await expect(f.store.syncMail('nobody')).rejects.toThrow('no Google account nobody');
  });

  it("a caller's abort ends only its own wait; the core is told to stop once every caller gave up", async () => {
    const f = fixture([acct('a')]);
    await f.store.load();
    let finish!: () => void;
    f.answers.gmail_sync = () => new Promise<void>((r) => (finish = r));
    const cancels = () => f.calls.filter(([c]) => c === 'gmail_sync_cancel').length;
    const [x, y] = [new AbortController(), new AbortController()];
    const first = f.store.syncMail('a', { signal: x.signal });
    const joiner = f.store.syncMail('a', { signal: y.signal });
    x.abort();
    await expect(first).rejects.toMatchObject({ name: 'AbortError' });
    expect(cancels()).toBe(0);
    y.abort();
    await expect(joiner).rejects.toMatchObject({ name: 'AbortError' });
    expect(cancels()).toBe(1);
    finish();

    // An already aborted ask starts nothing that a later one would join.
    f.answers.gmail_sync = () => null;
    await expect(f.store.syncMail('a', { signal: x.signal })).rejects.toMatchObject({ name: 'AbortError' });
    await expect(f.store.syncMail('a')).resolves.toBeUndefined();

    // A caller without a signal keeps the sync going when the other one aborts.
    f.answers.gmail_sync = () => new Promise<void>((r) => (finish = r));
    const z = new AbortController();
    const leaving = f.store.syncMail('a', { signal: z.signal });
    const staying = f.store.syncMail('a');
    z.abort();
    await expect(leaving).rejects.toMatchObject({ name: 'AbortError' });
    finish();
    await expect(staying).resolves.toBeUndefined();
    expect(cancels()).toBe(1);
  });

  it('an account without Gmail is not asked for mail', async () => {
    const f = fixture([acct('cal', 'cal@x.test', [CALENDAR_SCOPE]), acct('both')]);
    await f.store.load();
    await f.store.syncNow();
    await f.store.syncNow('cal');
    expect(f.calls.filter(([c]) => c.endsWith('_sync')).map(([c, a]) => `${c}:${(a as { accountId: string }).accountId}`)).toEqual([
      'gmail_sync:both',
      'calendar_sync:cal',
      'calendar_sync:both',
      'calendar_sync:cal',
    ]);
  });

  it('syncNow marks the account running while the core syncs and joins the workflow idle check', async () => {
    const f = fixture([acct('a')]);
    await f.store.load();
    let finish!: () => void;
    f.answers.gmail_sync = () => new Promise<void>((r) => (finish = r));
    const run = f.store.syncNow('a');
    await vi.waitFor(() => expect(finish).toBeDefined());
    expect(f.store.isSyncing).toBe(true);
    finish();
    await run;
    expect(f.store.isSyncing).toBe(false);
    expect(f.calls.map(([c]) => c).filter((c) => c.endsWith('_sync'))).toEqual(['gmail_sync', 'calendar_sync']);
  });
});

describe('progress', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('mail progress coalesces source refreshes for 2 s; a finished download refreshes at once', async () => {
    const f = fixture([acct('a')]);
    await f.store.load();
    const sources = () => f.log.filter((l) => l === 'mail-sources').length;
    f.emit('gmail:sync-progress', { account_id: 'a', held: 10, total: null, downloading: true, index_revision: 1 });
    f.emit('gmail:sync-progress', { account_id: 'a', held: 20, total: 100, downloading: true, index_revision: 2 });
    f.emit('gmail:sync-progress', { account_id: 'a', held: 30, total: 100, downloading: true, index_revision: 2 });
    expect(f.store.downloads).toEqual([{ accountId: 'a', email: 'a@x.test', held: 30, total: 100, waiting: null }]);
    vi.advanceTimersByTime(REFRESH_DELAY_MS - 1);
    expect(sources()).toBe(0);
    vi.advanceTimersByTime(1);
    expect(sources()).toBe(1);
    f.emit('gmail:sync-progress', { account_id: 'a', held: 40, total: 100, downloading: true, index_revision: 3 });
    f.emit('gmail:sync-progress', { account_id: 'a', held: 100, total: 100, downloading: false, backfill_complete: true, index_revision: 3 });
    await Promise.resolve();
    expect([sources(), f.store.downloads, f.store.syncState.a.message_count]).toEqual([2, [], 100]);
    vi.advanceTimersByTime(REFRESH_DELAY_MS);
    expect(sources()).toBe(2);
  });

  it('calendar progress waits 2 s while syncing and refreshes at once when it ends', async () => {
    const f = fixture([acct('a')]);
    await f.store.load();
    const sources = () => f.log.filter((l) => l === 'cal-sources').length;
    f.emit('calendar:sync-progress', { account_id: 'a', events: 5, calendars: 1, syncing: true });
    f.emit('calendar:sync-progress', { account_id: 'a', events: 9, calendars: 2, syncing: true });
    vi.advanceTimersByTime(REFRESH_DELAY_MS);
    expect(sources()).toBe(1);
    f.emit('calendar:sync-progress', { account_id: 'a', events: 12, calendars: 2, syncing: true });
    f.emit('calendar:sync-progress', { account_id: 'a', events: 12, calendars: 2, syncing: false, backfill_complete: true });
    await Promise.resolve();
    vi.advanceTimersByTime(REFRESH_DELAY_MS);
    expect([sources(), f.store.calendarSyncState.a.event_count]).toEqual([2, 12]);
  });
});

describe('healing the assistant', () => {
  const assistant = (fail = false) => {
    const shared: string[] = [];
    const a: AssistantGoogle = {
      available: () => true,
      listed: () => [],
      reload: async () => {},
      share: async (x) => {
        if (fail) throw new Error('refused');
        shared.push(x.email);
      },
      unshare: async () => {},
      forget: async () => {},
    };
    return { a, shared };
  };

  it.each([
    ['a linked healthy account is shared again once per page, then warned about', [acct('a', 'A@x.test')], null, false, ['A@x.test'], ['Reconnect']],
    ['an account with a sign-in problem gets the reconnect toast', [acct('a', 'a@x.test')], 'x invalid_grant', false, [], ['Reconnect']],
    ['a failed share gets the reconnect toast', [acct('a', 'a@x.test')], null, true, [], ['Reconnect']],
    ['an unlinked address gets the connect toast', [], null, false, [], [undefined]],
  ])('%s', async (_, roster, error, fail, shared, actions) => {
    const { a, shared: got } = assistant(fail);
    const f = fixture(roster, { assistant: a });
    if (error) f.errors.a = error;
    await f.store.load();
    f.toasts.clear();
    await f.store.healAssistantShares([{ email: 'a@x.test', needs_reshare: true }]);
    await f.store.healAssistantShares([{ email: 'a@x.test', needs_reshare: true }]);
    expect(got).toEqual(shared);
    expect(f.toasts.items.filter((t) => t.key === 'assistant-google:a@x.test').map((t) => t.action?.label)).toEqual(actions);
    expect(f.store.lastError).toBeNull();
    await f.store.healAssistantShares([{ email: 'a@x.test' }]);
    expect(f.toasts.items.filter((t) => t.key?.startsWith('assistant-google:'))).toEqual([]);
  });
});
