// @vitest-environment jsdom
import { flushSync } from 'svelte';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../native';
import { fakeTransport, type FakeTransport } from '../native/fake';
import type { Workspace } from '../storage/chatFiles';
import { LocalAssistant, type AssistantInputs } from './localAssistant.svelte';
import { startAssistantSync, workspaceSnapshot } from './sync.svelte';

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
    const settings = $state({
      providers: [],
      assistantProviderId: null,
      assistantModel: null,
      assistantEmbedding: null,
      assistantEmbeddingFollow: null,
      activeEmbedding: null,
      assistantHeartbeat: 'off' as unknown,
      assistantKeepRunning: false,
      searchConfig: null,
      assistantOrders: null,
      assistantFollowUps: null,
      assistantMail: null,
      assistantMailLimit: null,
      activeDecision: null,
      decisionScreen: false,
    } as AssistantInputs['settings']);
    const local = new LocalAssistant({
      settings,
      active: () => ({ providerId: null, model: null }),
      capabilities: { modelSupportsReasoningEffort: () => false, modelSupportsReasoningStrength: () => false, modelSupportsThinking: () => false },
      library: () => null,
    });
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
