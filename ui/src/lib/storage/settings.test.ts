import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { PREF_DEFAULT_KEYS } from './prefs';
import { createStores } from '../stores';
import { diskCore, type DiskCore } from './testing/diskCore';

// The settings with the owner of the active pair wired to them, as in the page.
const fresh = () => createStores().settings;

let d: DiskCore;
beforeEach(() => (d = diskCore()));
afterEach(() => d.cleanup());

const providersOnDisk = async () => (await d.json('providers.json')) as Array<Record<string, unknown>>;

describe('preferences', () => {
  it('a first change writes every default key as null beside the change', async () => {
    const s = fresh();
    await s.setTheme('light');
    const prefs = (await d.json('prefs.json')) as Record<string, unknown>;
    expect(Object.keys(prefs).sort()).toEqual([...PREF_DEFAULT_KEYS].sort());
    expect(prefs.theme).toBe('light');
    expect(Object.entries(prefs).filter(([k, v]) => k !== 'theme' && v !== null)).toEqual([]);
    await s.setTheme('system');
    expect(((await d.json('prefs.json')) as Record<string, unknown>).theme).toBeNull();
  });

  it('null reads as the default, except for the sync hub; absent hub is this computer', async () => {
    await d.write(
      'prefs.json',
      JSON.stringify({ show_context_path: null, sidebar_w: 500, google_sync_interval_minutes: 0.2, sync_provider_id: null, pause_on_battery_lid_closed: false }),
    );
    const s = fresh();
    await s.load();
    expect([s.showContextPath, s.sidebarW, s.googleSyncIntervalMinutes, s.syncProviderId]).toEqual([true, 500, 1, null]);
    expect(s.serveLan).toBe(true);
    const sent = d.core.calls.filter((c) => c.cmd.startsWith('set_'));
    expect(sent.map((c) => [c.cmd, c.args.enabled])).toEqual([
      ['set_sidecar_yield_to_foreground', false],
      ['set_pause_inference_on_battery_lid_closed', false],
    ]);

    await d.write('prefs.json', '{}');
    const t = fresh();
    await t.load();
    expect(t.syncProviderId).toBe('this-mac');
  });

  it('debounced groups write after the pause, merging with keys other stores wrote meanwhile', async () => {
    const s = fresh();
    await s.load();
    s.setLayout({ sidebarW: 400 });
    s.setLayout({ filebrowserW: 300 });
    s.setToolEnabled('bash_exec', true);
    s.setToolParam('web_search', 'max_results', 7);
    s.setFolderCollapsed('w1', 'f1', true);
    await s.setVerboseMode(true);
    await s.flush();
    const prefs = (await d.json('prefs.json')) as Record<string, unknown>;
    expect(prefs).toMatchObject({
      sidebar_w: 400,
      filebrowser_w: 300,
      verbose_mode: true,
      collapsed_folders: { w1: ['f1'] },
      tool_prefs: { enabled: { bash_exec: true }, params: { web_search: { max_results: 7 } } },
    });
    expect(s.isToolEnabled('bash_exec')).toBe(true);
    expect(fresh().isToolEnabled('bash_exec')).toBe(false);
    expect(s.toolParam('web_search', 'max_results', 3)).toBe(7);
    expect(s.toolParam('web_search', 'other', 3)).toBe(3);
  });

  it('tool groups switch all their tools; engines keep their order; the SearXNG address is written only when it changes', async () => {
    const s = fresh();
    await s.load();
    expect([s.isGroupEnabled('folder'), s.isGroupEnabled('shell'), s.maxToolIterations]).toEqual([true, false, 8]);
    s.setToolEnabled('read_file', false);
    expect(s.isGroupEnabled('folder')).toBe(false);
    s.setGroupEnabled('folder', true);
    expect(s.isToolEnabled('read_file')).toBe(true);
    s.setGroupEnabled('gmail', false);
    s.setSearchEngineEnabled('duckduckgo', false);
    s.setSearchEngineEnabled('duckduckgo', true);
    s.setSearxngUrl('  http://localhost:8888 ');
    s.setMaxToolIterations(3);
    await s.flush();
    const tools = ((await d.json('prefs.json')) as { tool_prefs: Record<string, unknown> }).tool_prefs;
    expect(tools).toEqual({
      enabled: {
        read_file: true,
        list_folder: true,
        read_files: true,
        search_files: true,
        search_in_files: true,
        list_email_labels: false,
        list_emails: false,
        search_emails: false,
        read_email_thread: false,
      },
      search: { engines: ['duckduckgo', 'brave', 'bing', 'wikipedia'], searxng_url: 'http://localhost:8888' },
      max_tool_iterations: 3,
    });
    const writes = d.core.calls.length;
    s.setSearxngUrl('http://localhost:8888');
    await s.flush();
    expect(d.core.calls.length).toBe(writes);
    s.setSearxngUrl('   ');
    expect(s.searxngUrl).toBeNull();
    expect(s.searchConfig).toEqual({ engines: ['duckduckgo', 'brave', 'bing', 'wikipedia'], searxng_url: null, max_results: 8 });
  });
});

describe('connections', () => {
  it('makes the local connection once, activates the first connection and persists it', async () => {
    const { settings: s, activeModel } = createStores();
    await Promise.all([s.load(), fresh().load()]);
    const list = await providersOnDisk();
    expect(list).toHaveLength(1);
    expect(list[0]).toMatchObject({ name: 'Local', kind: 'llama_cpp', base_url: '', requires_key: 0, model_path: `${d.config}/models` });
    expect(activeModel.providerId).toBe(list[0].id);
    expect(((await d.json('prefs.json')) as Record<string, unknown>).active_provider_id).toBe(list[0].id);
  });

  it('keeps keys in the vault, never in providers.json', async () => {
    const { settings: s, activeModel } = createStores();
    await s.load();
    const chosen = [activeModel.providerId, activeModel.model];
    const p = await s.addProvider({ name: 'Cloud', kind: 'openai_compat', baseUrl: 'https://api.example.com/v1', apiKey: 'sk-secret-1', defaultModel: 'gpt' });
    expect([activeModel.providerId, activeModel.model]).toEqual(chosen);
    expect(d.vault.get(`provider-keys/${p.id}`)).toBe('sk-secret-1');
    expect(await d.text('providers.json')).not.toContain('sk-secret');
    expect((await providersOnDisk()).find((x) => x.id === p.id)).toMatchObject({ requires_key: 1, created_at: p.created_at });
    expect(Object.keys((await providersOnDisk())[1]).sort()).toEqual(
      ['base_url', 'created_at', 'default_model', 'id', 'kind', 'model_path', 'name', 'requires_key', 'system_prompt'].sort(),
    );

    // No key given: the vault is not touched.
    const before = d.core.calls.length;
    await s.updateProvider(p.id, { name: 'Cloud 2', systemPrompt: null });
    expect(d.core.calls.slice(before).some((c) => c.cmd.startsWith('secrets_'))).toBe(false);
    await s.updateProvider(p.id, { apiKey: 'sk-secret-2' });
    expect(d.vault.get(`provider-keys/${p.id}`)).toBe('sk-secret-2');
    await s.updateProvider(p.id, { apiKey: '' });
    expect(d.vault.has(`provider-keys/${p.id}`)).toBe(false);
    expect(s.providers.find((x) => x.id === p.id)).toMatchObject({ name: 'Cloud 2', requires_key: 0, kind: 'openai_compat' });

    // A vault failure rejects and stores nothing that claims a key.
    d.core.handle('secrets_set', () => {
      throw 'Secure credential storage: locked';
    });
    await expect(s.addProvider({ name: 'X', kind: 'anthropic', baseUrl: 'https://a', apiKey: 'k' })).rejects.toBe(
      'Secure credential storage: locked',
    );
    expect((await providersOnDisk()).map((x) => x.name)).toEqual(['Local', 'Cloud 2']);
  });

  it('removing the last local connection of a folder revokes it; one of two sharing it does not', async () => {
    const { settings: s, activeModel } = createStores();
    await s.load();
    const a = await s.addProvider({ name: 'A', kind: 'llama_cpp', modelPath: '/models/x' });
    const b = await s.addProvider({ name: 'B', kind: 'llama_cpp', modelPath: '/models/x' });
    const keyed = await s.addProvider({ name: 'K', kind: 'ollama', baseUrl: 'http://localhost:11434', apiKey: 'k' });
    await activeModel.setActive(keyed.id, 'qwen3');
    await s.removeProvider(a.id);
    expect(d.core.calls.filter((c) => c.cmd === 'forget_models_folder')).toEqual([]);
    await s.removeProvider(b.id);
    expect(d.core.calls.filter((c) => c.cmd === 'forget_models_folder').map((c) => c.args)).toEqual([{ path: '/models/x' }]);
    expect(activeModel.providerId).toBe(keyed.id);
    await s.removeProvider(keyed.id);
    expect(d.vault.size).toBe(0);
    expect(activeModel.providerId).toBeNull();
    expect(d.core.calls.some((c) => c.cmd === 'llama_unload')).toBe(true);
    expect((await providersOnDisk()).map((x) => x.name)).toEqual(['Local']);
  });
});
