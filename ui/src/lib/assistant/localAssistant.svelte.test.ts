// @vitest-environment jsdom
import { flushSync } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../native';
import { fakeTransport, type FakeTransport } from '../native/fake';
import type { Workspace } from '../storage/chatFiles';
import type { Provider } from '../storage/connections';
import { LocalAssistant, WAIT_TEXTS, type AssistantInputs } from './localAssistant.svelte';
import { startAssistantSync, workspaceSnapshot } from './sync.svelte';

const local: Provider = {
  id: 'local',
  name: 'Local',
  kind: 'llama_cpp',
  base_url: '',
  default_model: null,
  requires_key: 0,
  system_prompt: null,
  created_at: 1,
  model_path: '/models',
};
const remote: Provider = { ...local, id: 'far', name: 'Far', kind: 'openai_compat', base_url: 'http://far/v1', requires_key: 1, model_path: null };

function inputs(over: Partial<AssistantInputs['settings']> = {}) {
  const settings = $state({
    providers: [local, remote],
    assistantProviderId: null as string | null,
    assistantModel: null as string | null,
    assistantEmbedding: null as unknown,
    assistantEmbeddingFollow: null as boolean | null,
    activeEmbedding: null as unknown,
    assistantHeartbeat: 'off' as unknown,
    assistantKeepRunning: false,
    searchConfig: null,
    assistantOrders: null,
    assistantFollowUps: null,
    assistantMail: null,
    assistantMailLimit: null,
    activeDecision: null as unknown,
    decisionScreen: false,
    ...over,
  });
  const active = $state({ providerId: 'local' as string | null, model: 'tiny.gguf' as string | null });
  const caps = { effort: false, thinking: false };
  const given: AssistantInputs = {
    settings,
    active: () => active,
    capabilities: {
      modelSupportsReasoningEffort: () => caps.effort,
      modelSupportsReasoningStrength: () => false,
      modelSupportsThinking: () => caps.thinking,
    },
    library: () => ({ loaded: true, stored: [{ kind: 'folder', path: '/work', id: 'a', added_at: 1, assistant: true }] }),
  };
  return { settings, active, caps, given };
}

describe('the assistant bridge', () => {
  let core: FakeTransport;
  let state: { state: string; state_dir?: string };
  beforeEach(() => {
    state = { state: 'closed' };
    core = fakeTransport({
      assistant_configure: () => null,
      assistant_set_keep_running: () => null,
      assistant_state: () => state,
      assistant_open: () => (state.state === 'held' ? state : (state = { state: 'open' })),
      assistant_close: () => (state = { state: 'closed' }),
    });
    setTransport(core);
  });
  afterEach(() => vi.useRealTimers());
  const sent = (cmd: string) => core.calls.filter((c) => c.cmd === cmd);

  it('resolves the model and embedding choices the core is given', () => {
    const { settings, active, caps, given } = inputs();
    const a = new LocalAssistant(given);
    expect(a.prefs.model).toEqual({ kind: 'llama_cpp', path: '/models/tiny.gguf' });
    expect(a.prefs.roots).toEqual(['/work']);
    expect(a.prefs.mac_calendar).toBe(false);
    settings.assistantProviderId = 'far';
    settings.assistantModel = 'big';
    caps.thinking = true;
    expect(a.modelChoice).toEqual({ kind: 'remote', provider_id: 'far', base_url: 'http://far/v1', model: 'big', requires_key: true, thinking: 'enable_thinking' });
    caps.effort = true;
    expect(a.modelChoice).toMatchObject({ thinking: 'reasoning_effort' });
    // An assistant connection without a model is no choice, not the chat's model.
    settings.assistantModel = null;
    expect(a.modelChoice).toBeNull();
    settings.assistantProviderId = null;
    active.providerId = 'gone';
    expect(a.modelChoice).toBeNull();
    // Following the active embedding model, then a choice of the assistant's own.
    settings.activeEmbedding = { provider_id: 'local', model: '/models/embed.gguf' };
    expect(a.prefs.embedding).toEqual({ kind: 'llama_cpp', path: '/models/embed.gguf' });
    settings.assistantEmbeddingFollow = false;
    settings.assistantEmbedding = { provider_id: 'far', model: 'e5' };
    expect(a.prefs.embedding).toEqual({ kind: 'remote', base_url: 'http://far/v1', model: 'e5', provider_id: 'far' });
    settings.assistantEmbedding = null;
    expect(a.prefs.embedding).toBeNull();
  });

  it('pushes the same preferences once, does not repeat a failed push, and passes keep-running on', async () => {
    const { settings, given } = inputs();
    const a = new LocalAssistant(given);
    await a.push();
    await a.push();
    expect(sent('assistant_configure')).toHaveLength(1);
    expect(sent('assistant_set_keep_running').map((c) => c.args)).toEqual([{ on: false }]);

    core.handle('assistant_configure', () => {
      throw 'bad_prefs: no such model';
    });
    settings.assistantHeartbeat = '30m';
    settings.assistantKeepRunning = true;
    // The refusal reaches every caller, also one that finds the preferences sent already;
    // keep-running is the window's and goes through all the same.
    await expect(a.push()).rejects.toBe('bad_prefs: no such model');
    await expect(a.push()).rejects.toBe('bad_prefs: no such model');
    expect(sent('assistant_configure')).toHaveLength(2);
    expect(sent('assistant_set_keep_running').at(-1)!.args).toEqual({ on: true });
    settings.assistantKeepRunning = false;
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    settings.assistantHeartbeat = '1h';
    await a.pushQuietly();
    expect(warn).toHaveBeenCalledWith('[assistant] configure failed:', 'bad_prefs: no such model');
    warn.mockRestore();

    core.handle('assistant_configure', () => null);
    settings.assistantKeepRunning = true;
    await a.push();
    expect(sent('assistant_configure').at(-1)!.args.prefs).toMatchObject({ keep_running: true, heartbeat_every: '1h' });
    expect(sent('assistant_set_keep_running').at(-1)!.args).toEqual({ on: true });
  });

  it('lets a caller wait for a push another one started, and sends pushes in order', async () => {
    const { settings, given } = inputs();
    const a = new LocalAssistant(given);
    const settle = () => new Promise((r) => setTimeout(r, 0));
    const held: Array<() => void> = [];
    core.handle('assistant_configure', () => new Promise<null>((resolve) => held.push(() => resolve(null))));
    const first = a.push();
    settings.decisionScreen = true;
    const second = a.push();
    let waited = false;
    // Nothing changed since the second push: this one ends with it, not at once.
    const again = a.push().then(() => (waited = true));
    await settle();
    expect(waited).toBe(false);
    // The second is sent only once the first is through.
    expect(sent('assistant_configure')).toHaveLength(1);
    held.shift()!();
    await first;
    await settle();
    expect(sent('assistant_configure').map((c) => (c.args.prefs as { decision_screen: boolean }).decision_screen)).toEqual([false, true]);
    expect(waited).toBe(false);
    held.shift()!();
    await Promise.all([second, again]);
    expect(waited).toBe(true);
  });

  it('boots open, says why it waits, and closes even when the close fails', async () => {
    const a = new LocalAssistant(inputs().given);
    expect(a.waitingText).toBe(WAIT_TEXTS.opening);
    await a.boot();
    expect(a.phase).toBe('open');
    expect(a.waitStatus).toBeNull();
    expect(sent('assistant_configure')).toHaveLength(1);
    await a.close();
    expect(a.waitStatus).toBe('off');
    core.handle('assistant_close', () => {
      throw 'gone';
    });
    a.phase = 'open';
    vi.spyOn(console, 'warn').mockImplementationOnce(() => {});
    await a.close();
    expect(a.phase).toBe('closed');
    core.handle('assistant_state', () => {
      throw 'state folder unreadable';
    });
    await a.probe();
    expect([a.phase, a.error, a.waitingText]).toEqual(['error', 'state folder unreadable', WAIT_TEXTS.error]);
  });

  it('waitOpen rejects at once on an aborted signal and re-probes every 5 s while held', async () => {
    vi.useFakeTimers();
    const a = new LocalAssistant(inputs().given);
    const ctl = new AbortController();
    ctl.abort();
    await expect(a.waitOpen(ctl.signal)).rejects.toMatchObject({ name: 'AbortError', message: 'Aborted' });
    expect(core.calls).toHaveLength(0);

    state = { state: 'held', state_dir: '/home/me/.korvelith' };
    await a.boot();
    expect([a.phase, a.heldDir, a.waitingText]).toEqual(['held', '/home/me/.korvelith', WAIT_TEXTS.held]);
    let opened = false;
    const wait = a.waitOpen(new AbortController().signal).then(() => (opened = true));
    await vi.advanceTimersByTimeAsync(4999);
    expect(sent('assistant_state')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent('assistant_state')).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(5000);
    expect(sent('assistant_state')).toHaveLength(3);
    expect(opened).toBe(false);
    // The other copy lets go: the next probe finds it closed and the wait opens it.
    state = { state: 'closed' };
    await vi.advanceTimersByTimeAsync(5000);
    await wait;
    expect(a.phase).toBe('open');
    expect(sent('assistant_open')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(sent('assistant_state')).toHaveLength(4);

    // An abort while waiting rejects and stops the probes.
    state = { state: 'held' };
    await a.probe();
    const ctl2 = new AbortController();
    const aborted = a.waitOpen(ctl2.signal);
    ctl2.abort();
    await expect(aborted).rejects.toMatchObject({ name: 'AbortError' });
    await vi.advanceTimersByTimeAsync(20_000);
    expect(sent('assistant_state')).toHaveLength(5);
  });
});

const ws = (id: string, contexts: unknown[]) => ({ id, contexts }) as unknown as Pick<Workspace, 'id' | 'contexts'>;

describe('keeping the assistant current', () => {
  let core: FakeTransport;
  beforeEach(() => {
    core = fakeTransport({ assistant_configure: () => null, assistant_set_keep_running: () => null, assistant_set_workspaces: () => null });
    setTransport(core);
  });
  const sent = (cmd: string) => core.calls.filter((c) => c.cmd === cmd);
  const settle = async () => {
    flushSync();
    await new Promise((r) => setTimeout(r, 0));
  };

  it('names folders, this computer’s calendar and linked accounts, and leaves the rest out', () => {
    const accounts = [{ id: 'g1', email: 'me@example.com' }];
    expect(
      workspaceSnapshot(
        [
          ws('w1', [
            { id: 'a', kind: 'folder', path: '/work' },
            { id: 'b', kind: 'calendar', account_id: 'macos' },
            { id: 'c', kind: 'gmail', account_id: 'g1' },
            { id: 'd', kind: 'calendar', account_id: 'g1' },
            { id: 'e', kind: 'gmail', account_id: 'unlinked' },
            { id: 'f', kind: 'mcp', server_id: 's' },
          ]),
          ws('w2', []),
        ],
        accounts,
      ),
    ).toEqual([
      {
        id: 'w1',
        contexts: [
          { kind: 'folder', path: '/work' },
          { kind: 'mac_calendar' },
          { kind: 'gmail', email: 'me@example.com' },
          { kind: 'calendar', email: 'me@example.com' },
        ],
      },
      { id: 'w2', contexts: [] },
    ]);
  });

  it('pushes preferences and workspaces when they change, and sends a failed snapshot again', async () => {
    const { settings, given } = inputs();
    const local = new LocalAssistant(given);
    const store = $state({ loaded: false, workspaces: [ws('w1', [])] });
    const linked = $state<{ list: Array<{ id: string; email: string }> | null }>({ list: null });
    const stop = startAssistantSync(local, { workspaces: () => store, googleAccounts: () => linked.list });
    await settle();
    expect(sent('assistant_configure')).toHaveLength(1);
    expect(sent('assistant_set_workspaces')).toHaveLength(0);
    store.loaded = true;
    await settle();
    expect(sent('assistant_set_workspaces')).toHaveLength(0);
    linked.list = [];
    await settle();
    expect(sent('assistant_set_workspaces').map((c) => c.args)).toEqual([{ workspaces: [{ id: 'w1', contexts: [] }] }]);
    // The same snapshot again sends nothing; a failed one is sent again on the next change.
    store.workspaces = [ws('w1', [])];
    await settle();
    expect(sent('assistant_set_workspaces')).toHaveLength(1);
    core.handle('assistant_set_workspaces', () => {
      throw 'bad_workspaces';
    });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    store.workspaces = [ws('w1', [{ id: 'a', kind: 'folder', path: '/a' }])];
    await settle();
    expect(warn).toHaveBeenCalledWith('[assistant] workspace snapshot:', 'bad_workspaces');
    warn.mockRestore();
    core.handle('assistant_set_workspaces', () => null);
    store.workspaces = [ws('w1', [{ id: 'a', kind: 'folder', path: '/a' }]), ws('w2', [])];
    store.workspaces = [ws('w1', [{ id: 'a', kind: 'folder', path: '/a' }])];
    await settle();
    expect(sent('assistant_set_workspaces')).toHaveLength(3);
    settings.assistantKeepRunning = true;
    await settle();
    expect(sent('assistant_set_keep_running').map((c) => c.args)).toEqual([{ on: false }, { on: true }]);
    stop();
    settings.assistantHeartbeat = '1h';
    await settle();
    expect(sent('assistant_configure')).toHaveLength(2);
  });
});
