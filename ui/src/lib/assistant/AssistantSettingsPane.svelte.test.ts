// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from 'vitest';
import { assistantStore, localAssistant, settings } from '../stores';
import { diskCore, type DiskCore } from '../storage/testing/diskCore';
import AssistantSettingsPane from './AssistantSettingsPane.svelte';
import { startAssistantSync } from './sync.svelte';

let d: DiskCore;
let app: ReturnType<typeof mount> | null = null;
let target: HTMLElement;
// The page's push of every preference change, as the window runs it.
let stopSync: (() => void) | null = null;

const STATUS = { model: 'tiny', state_dir: '/state', roots: [], tools: ['read_file'], max_iterations: 8, heartbeat: null, activity: {} };

beforeEach(() => {
  d = diskCore();
  for (const [cmd, answer] of Object.entries({
    assistant_status: STATUS,
    assistant_approvals: {
      pending: [
        { id: 'a1', session: 'main', tool: 'write_file', summary: 'write notes.txt', args: {} },
        { id: 'a2', session: 'app-12345678', tool: 'run_command', summary: 'run ls', args: {} },
      ],
    },
    assistant_google_list: { accounts: [], configured: true },
    assistant_jobs_list: { jobs: [] },
    assistant_memory_get: { text: '' },
    assistant_configure: null,
    assistant_set_keep_running: null,
    assistant_close: null,
    assistant_open: { state: 'open' },
  }))
    d.core.handle(cmd, () => answer);
});
afterEach(() => {
  vi.restoreAllMocks();
  stopSync?.();
  stopSync = null;
  if (app) unmount(app);
  app = null;
  target?.remove();
  d.cleanup();
});

function show(phase: typeof localAssistant.phase) {
  localAssistant.phase = phase;
  localAssistant.error = null;
  localAssistant.lastPushed = null;
  // The page's one store outlives each pane.
  assistantStore.status = null;
  assistantStore.approvals = [];
  target = document.createElement('div');
  document.body.append(target);
  app = mount(AssistantSettingsPane, { target });
  flushSync();
}
const calls = (cmd: string) => d.core.calls.filter((c) => c.cmd === cmd);
const field = (label: string) => target.querySelector(`[aria-label="${label}"]`) as HTMLInputElement | HTMLSelectElement;
function change(label: string, value: string) {
  const el = field(label);
  el.value = value;
  el.dispatchEvent(new Event('change', { bubbles: true }));
  flushSync();
}
const prefs = async () => (await d.json('prefs.json').catch(() => ({}))) as Record<string, unknown>;
const alerts = () => [...target.querySelectorAll('[role=alert]')].map((a) => a.textContent?.trim());
const button = (text: string) => [...target.querySelectorAll('button')].find((b) => b.textContent?.trim() === text) as HTMLButtonElement;
function sync() {
  stopSync = startAssistantSync(localAssistant, { workspaces: () => ({ loaded: false, workspaces: [] }), googleAccounts: () => null });
  flushSync();
}
/** A held answer: the command waits until `release` is called. */
function held() {
  const waiting: Array<() => void> = [];
  return { handler: () => new Promise<null>((r) => waiting.push(() => r(null))), release: () => waiting.shift()?.(), count: () => waiting.length };
}

describe('Settings → Assistant', () => {
  it('stores the mail cap cut and clamped, pushes it, and leaves a blank entry alone', async () => {
    show('open');
    change('Mail index cap', '50');
    await vi.waitFor(async () => expect((await prefs()).assistant_mail_limit).toBe(100));
    await vi.waitFor(() => expect(calls('assistant_configure').at(-1)?.args).toMatchObject({ prefs: { mail_limit: 100 } }));
    expect(field('Mail index cap').value).toBe('100');
    change('Mail index cap', '25000');
    await vi.waitFor(async () => expect((await prefs()).assistant_mail_limit).toBe(20_000));
    change('Mail index cap', '3000');
    await vi.waitFor(async () => expect((await prefs()).assistant_mail_limit).toBeNull());
    await vi.waitFor(() => expect(calls('assistant_configure').at(-1)?.args).toMatchObject({ prefs: { mail_limit: null } }));
    const pushed = calls('assistant_configure').length;
    change('Mail index cap', '');
    await new Promise((r) => setTimeout(r, 50));
    expect([(await prefs()).assistant_mail_limit, calls('assistant_configure').length, field('Mail index cap').value]).toEqual([null, pushed, '3000']);
  });

  it('shows a change the core refused, once it was saved', async () => {
    show('open');
    d.core.handle('assistant_configure', () => {
      throw 'bad_prefs: no such model';
    });
    change('Mail index cap', '700');
    await vi.waitFor(() => expect(target.textContent).toContain('Saved, but the assistant refused it: bad_prefs: no such model'));
    expect((await prefs()).assistant_mail_limit).toBe(700);
  });

  it('starts an open assistant again on a new heartbeat and reads its status afresh; a closed one only gets the preference', async () => {
    show('open');
    await vi.waitFor(() => expect(calls('assistant_status').length).toBe(1));
    change('Heartbeat', '15m');
    await vi.waitFor(() => expect(calls('assistant_open').length).toBe(1));
    expect(calls('assistant_close').length).toBe(1);
    expect(calls('assistant_configure').at(-1)?.args).toMatchObject({ prefs: { heartbeat_every: '15m' } });
    const order = () => d.core.calls.map((c) => c.cmd);
    await vi.waitFor(() => expect(order().lastIndexOf('assistant_status')).toBeGreaterThan(order().lastIndexOf('assistant_open')));
    expect(localAssistant.phase).toBe('open');
    // The status is not read from a core about to close, only once it is open again.
    await new Promise((r) => setTimeout(r, 30));
    const steps = ['assistant_status', 'assistant_configure', 'assistant_set_keep_running', 'assistant_close', 'assistant_open'];
    expect(order().filter((c) => steps.includes(c))).toEqual([...steps, 'assistant_status']);
    unmount(app!);
    target.remove();

    show('closed');
    change('Heartbeat', '1h');
    await vi.waitFor(() => expect(calls('assistant_configure').at(-1)?.args).toMatchObject({ prefs: { heartbeat_every: '1h' } }));
    expect([calls('assistant_close').length, calls('assistant_open').length]).toEqual([1, 1]);
    expect((await prefs()).assistant_heartbeat).toBe('1h');
  });

  it('reads the status again once the core takes new preferences', async () => {
    await settings.setAssistantOrders(true);
    show('open');
    await vi.waitFor(() => expect(calls('assistant_status').length).toBe(1));
    d.core.handle('assistant_status', () => ({ ...STATUS, model: 'other' }));
    // Changed anywhere else in the page: the pane only hears the core took it.
    sync();
    await settings.setAssistantOrders(false);
    await vi.waitFor(() => expect(target.querySelector('[data-testid=assistant-status-model]')?.textContent).toBe('other'));
    expect(calls('assistant_configure').at(-1)?.args).toMatchObject({ prefs: { orders: false } });
  });

  it('takes back a setting it could not save, and shows why', async () => {
    show('open');
    sync();
    await settings.setAssistantOrders(true);
    await vi.waitFor(() => expect(calls('assistant_configure').at(-1)?.args).toMatchObject({ prefs: { orders: true } }));
    // The preferences file sets aside what it cannot read, so the failure is the store's.
    vi.spyOn(settings, 'savePrefs').mockRejectedValueOnce(new Error('disk full'));
    const box = field('Order detection') as HTMLInputElement;
    box.checked = false;
    box.dispatchEvent(new Event('change', { bubbles: true }));
    await vi.waitFor(() => expect(alerts()).toContain('Could not save the setting: disk full'));
    expect(settings.assistantOrders).toBe(true);
    flushSync();
    expect((field('Order detection') as HTMLInputElement).checked).toBe(true);
    // The core, told of the unsaved value, hears the stored one again.
    await vi.waitFor(() => expect(calls('assistant_configure').at(-1)?.args).toMatchObject({ prefs: { orders: true } }));
  });

  it('restarts on a new heartbeat only once the core holds it, and not at all when the core refused it', async () => {
    show('open');
    sync();
    await vi.waitFor(() => expect(calls('assistant_status').length).toBe(1));
    const configure = held();
    d.core.handle('assistant_configure', configure.handler);
    change('Heartbeat', '4h');
    await vi.waitFor(() => expect(configure.count()).toBe(1));
    await new Promise((r) => setTimeout(r, 30));
    expect(calls('assistant_close')).toEqual([]);
    configure.release();
    await vi.waitFor(() => expect(calls('assistant_open').length).toBe(1));
    const order = d.core.calls.map((c) => c.cmd);
    expect(order.indexOf('assistant_close')).toBeGreaterThan(order.lastIndexOf('assistant_configure'));

    d.core.handle('assistant_configure', () => {
      throw 'bad_prefs: heartbeat';
    });
    change('Heartbeat', '1h');
    await vi.waitFor(() => expect(alerts()).toContain('Saved, but the assistant refused it: bad_prefs: heartbeat'));
    expect([calls('assistant_close').length, calls('assistant_open').length]).toEqual([1, 1]);
  });

  it('reads the status again when the core took a new heartbeat but the restart did not happen', async () => {
    show('open');
    await vi.waitFor(() => expect(calls('assistant_status').length).toBe(1));
    d.core.handle('assistant_set_keep_running', () => {
      throw 'tray busy';
    });
    change('Heartbeat', '4h');
    await vi.waitFor(() => expect(alerts()).toContain('Saved, but the assistant refused it: tray busy'));
    await vi.waitFor(() => expect(calls('assistant_status').length).toBe(2));
    expect(calls('assistant_close')).toEqual([]);
  });

  it('starts an assistant that was opening again on a new heartbeat, once it is open', async () => {
    show('closed');
    sync();
    const opening = held();
    d.core.handle('assistant_open', async () => (await opening.handler(), { state: 'open' }));
    void localAssistant.open();
    await vi.waitFor(() => expect(opening.count()).toBe(1));
    change('Heartbeat', '15m');
    await vi.waitFor(async () => expect((await prefs()).assistant_heartbeat).toBe('15m'));
    opening.release();
    await vi.waitFor(() => expect(calls('assistant_close').length).toBe(1));
    await vi.waitFor(() => expect(opening.count()).toBe(1));
    opening.release();
    await vi.waitFor(() => expect(localAssistant.phase).toBe('open'));
    expect(calls('assistant_open').length).toBe(2);
  });

  it('restarts once for two heartbeat choices made while the assistant opens, with the later one', async () => {
    show('closed');
    sync();
    const opening = held();
    d.core.handle('assistant_open', async () => (await opening.handler(), { state: 'open' }));
    void localAssistant.open();
    await vi.waitFor(() => expect(opening.count()).toBe(1));
    change('Heartbeat', '15m');
    change('Heartbeat', '1h');
    await vi.waitFor(async () => expect((await prefs()).assistant_heartbeat).toBe('1h'));
    await vi.waitFor(() => expect(calls('assistant_configure').at(-1)?.args).toMatchObject({ prefs: { heartbeat_every: '1h' } }));
    opening.release();
    await vi.waitFor(() => expect(calls('assistant_close').length).toBe(1));
    await vi.waitFor(() => expect(opening.count()).toBe(1));
    opening.release();
    await vi.waitFor(() => expect(localAssistant.phase).toBe('open'));
    await new Promise((r) => setTimeout(r, 30));
    expect([calls('assistant_close').length, calls('assistant_open').length, opening.count()]).toEqual([1, 2, 0]);
    expect((field('Heartbeat') as HTMLSelectElement).disabled).toBe(false);
  });

  it('a second choice the reopening took restarts nothing more, though its save ends after the reopening', async () => {
    show('open');
    sync();
    await vi.waitFor(() => expect(calls('assistant_status').length).toBe(1));
    const closing = held();
    d.core.handle('assistant_close', closing.handler);
    change('Heartbeat', '4h');
    await vi.waitFor(() => expect(closing.count()).toBe(1));
    // Only code can choose now (the select is disabled): its value is in memory at once, its save is held.
    let saved!: () => void;
    const saving = new Promise<void>((r) => (saved = r));
    const save = settings.savePrefs.bind(settings);
    vi.spyOn(settings, 'savePrefs').mockImplementation(async (c) => {
      if (c.assistant_heartbeat === '1h') await saving;
      return save(c);
    });
    change('Heartbeat', '1h');
    closing.release();
    await vi.waitFor(() => expect(calls('assistant_open').length).toBe(1));
    await vi.waitFor(() => expect(localAssistant.phase).toBe('open'));
    const opened = d.core.calls.map((c) => c.cmd).lastIndexOf('assistant_open');
    expect(d.core.calls.slice(0, opened).filter((c) => c.cmd === 'assistant_configure').at(-1)?.args).toMatchObject({ prefs: { heartbeat_every: '1h' } });
    saved();
    await vi.waitFor(async () => expect((await prefs()).assistant_heartbeat).toBe('1h'));
    await new Promise((r) => setTimeout(r, 50));
    expect([calls('assistant_close').length, calls('assistant_open').length]).toEqual([1, 1]);
    await vi.waitFor(() => expect((field('Heartbeat') as HTMLSelectElement).disabled).toBe(false));
  });

  it('offers a stored interval whose label matches one of its own choices', () => {
    settings.assistantHeartbeat = 'hour';
    onTestFinished(() => void (settings.assistantHeartbeat = null));
    show('open');
    const options = [...(field('Heartbeat') as HTMLSelectElement).options].map((o) => [o.value, o.text]);
    expect(options.filter(([, text]) => text === 'Every hour')).toEqual([
      ['1h', 'Every hour'],
      ['hour', 'Every hour'],
    ]);
    expect(field('Heartbeat').value).toBe('hour');
  });

  it.each([
    ['Clear', 'assistant_mail_clear', "Couldn't clear the mail index: index busy"],
    ['Run now', 'assistant_heartbeat_run', "Couldn't run the heartbeat: index busy"],
    ['Unshare', 'assistant_google_unshare', "Couldn't stop sharing ana@example.com: index busy"],
    ['Approve', 'assistant_approve', "Couldn't approve this: index busy"],
    ['Deny', 'assistant_deny', "Couldn't deny this: index busy"],
  ])('shows a failed %s', async (name, cmd, text) => {
    d.core.handle('assistant_status', () => ({
      ...STATUS,
      mail_index: { enabled: true, messages: 5, summarized: 0, pending: 0 },
      heartbeat: { every_secs: 1800, last_run: null, next_run: null },
    }));
    d.core.handle('assistant_google_list', () => ({ accounts: [{ email: 'ana@example.com', scopes: [] }], configured: true }));
    d.core.handle(cmd, () => {
      throw 'index busy';
    });
    show('open');
    await vi.waitFor(() => expect(button(name)).toBeTruthy());
    button(name).click();
    await vi.waitFor(() => expect(alerts()).toContain(text));
  });

  it("shows that the mail index's last save failed", async () => {
    d.core.handle('assistant_status', () => ({
      ...STATUS,
      mail_index: { enabled: true, limit: 100, messages: 100, summarized: 0, pending: 0, save_error: 'cannot replace /home/ann/mail-index.json: Is a directory' },
    }));
    // The page's one store keeps the last index status it read.
    onTestFinished(() => void (assistantStore.mailIndex = null));
    show('open');
    await vi.waitFor(() =>
      expect(alerts()).toContain("Couldn't save the mail index: cannot replace /home/ann/mail-index.json: Is a directory. It stays in use and is saved again with its next change."),
    );
  });

  it('shows the status, approvals and mail accounts it could not read', async () => {
    for (const cmd of ['assistant_status', 'assistant_approvals', 'assistant_google_list'])
      d.core.handle(cmd, () => {
        throw 'core busy';
      });
    show('open');
    await vi.waitFor(() =>
      expect(alerts()).toEqual([
        "Couldn't read the assistant's status: core busy",
        "Couldn't read the approvals: core busy",
        "Couldn't read the shared mail accounts: core busy",
      ]),
    );
  });

  it('shows every thread’s approvals with their thread keys, and the status once open', async () => {
    show('open');
    await vi.waitFor(() => expect(target.querySelectorAll('[data-testid=approval-card]').length).toBe(2));
    const threads = [...target.querySelectorAll('[data-testid=approvals-inbox] .thread')].map((p) => p.textContent);
    expect(threads).toEqual(['main', 'app-12345678']);
    expect(target.querySelector('[data-testid=assistant-status-model]')?.textContent).toBe('tiny');
    expect(target.querySelector('[data-testid=activity-job]')?.textContent).toContain('Not run yet');
  });

  it.each([
    ['held', null, '/home/me/.config/korvelith/assistant', "Another process holds the assistant's state (/home/me/.config/korvelith/assistant) — a second copy"],
    ['error', 'no model server', null, 'This computer could not host the assistant: no model server'],
    ['error', null, null, 'This computer cannot host the assistant right now.'],
  ] as const)('says why it is not available (%s)', (phase, error, held, text) => {
    show(phase);
    localAssistant.error = error;
    localAssistant.heldDir = held;
    flushSync();
    const card = target.querySelector('[data-testid=assistant-unavailable]')?.textContent?.replace(/\s+/g, ' ') ?? '';
    expect(card).toContain('No assistant available');
    expect(card).toContain(text);
    expect(calls('assistant_status')).toEqual([]);
  });
});
