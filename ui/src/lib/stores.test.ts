import { afterEach, expect, it } from 'vitest';
import { diskCore, type DiskCore } from './storage/testing/diskCore';
import { capabilities, createStores, settings } from './stores';

let d: DiskCore;
afterEach(() => d.cleanup());

it('per-model overrides come from the preferences loaded after boot and are saved back', async () => {
  d = diskCore();
  // The stores are built before the settings have read the preferences.
  await d.write('prefs.json', JSON.stringify({ llama_model_overrides: { 'local::a.gguf': { n_ctx: 4096 } } }));
  await settings.load();
  expect(capabilities.llamaNCtx('local', 'a.gguf')).toBe(4096);
  capabilities.setLlamaOverrides('local', 'a.gguf', { n_ctx: undefined, temperature: 0.1 });
  await expect.poll(async () => ((await d.json('prefs.json')) as Record<string, unknown>).llama_model_overrides).toEqual({
    'local::a.gguf': { temperature: 0.1 },
  });
  expect(capabilities.llamaNCtx('local', 'a.gguf')).toBe(100_000);
});

it('a local model list seeds the catalogue facts, and a load records its effort levels', async () => {
  d = diskCore();
  const catalogue = [
    { path: '/m/a.gguf', name: 'a.gguf', ready: true, template_supports_thinking: true, template_supports_reasoning_effort: true, supports_vision: false, template_supports_tools: true },
    { path: '/m/e.gguf', name: 'e.gguf', is_embedding: true, ready: false },
  ];
  d.core.handle('llama_list_models', () => catalogue);
  d.core.handle('llama_unload', () => null);
  d.core.handle('llama_load', () => ({ base_url: 'http://127.0.0.1:9/v1', n_ctx: 4096, reasoning_effort_levels: ['high', 'low'] }));
  const { settings, modelLists, capabilities, activeModel } = createStores();
  await settings.load();
  const local = settings.providers[0];
  await modelLists.refresh();
  await expect.poll(() => capabilities.modelSupportsThinking(local.id, 'a.gguf')).toBe(true);
  expect(capabilities.modelSupportsTools(local.id, 'a.gguf')).toBe(true);
  expect(capabilities.modelSupportsVision(local.id, 'a.gguf', 'llama_cpp')).toBe(false);
  expect(capabilities.localEmbeddingModels).toEqual([{ providerId: local.id, path: '/m/e.gguf', name: 'e.gguf', ready: false }]);
  expect(capabilities.reasoningEffortLevels(local.id, 'a.gguf')).toEqual(['low', 'medium', 'high']);
  await activeModel.setActive(local.id, 'a.gguf');
  expect(capabilities.reasoningEffortLevels(local.id, 'a.gguf')).toEqual(['low', 'high']);
});

it('the pill, the engine and the connection editor share one active pair', async () => {
  d = diskCore();
  d.core.handle('llama_unload', () => null);
  const { settings, activeModel, chatStore } = createStores();
  await settings.load();
  // Nothing is chosen for the "Local" connection: the engine says so, in a new chat.
  expect(chatStore.hasModel).toBe(false);
  await chatStore.send('hello');
  expect(chatStore.activeId).toBe('__draft__');
  expect(chatStore.convs.__draft__.messages.map((m) => [m.content, m.error])).toEqual([
    ['Configure a provider and model in settings first.', true],
  ]);
  const local = activeModel.providerId;
  await activeModel.setActive(local, 'a.gguf');
  // Adding a connection leaves the chosen model chosen.
  const remote = await settings.addProvider({ name: 'Box', kind: 'openai_compat', baseUrl: 'http://127.0.0.1:9/v1', defaultModel: 'm' });
  expect([activeModel.providerId, activeModel.model]).toEqual([local, 'a.gguf']);
  expect(((await d.json('prefs.json')) as Record<string, unknown>).active_model).toBe('a.gguf');
  await activeModel.setActive(remote.id, 'm');
  expect([activeModel.providerId, activeModel.model, chatStore.hasModel]).toEqual([remote.id, 'm', true]);
  // Disconnecting the active connection forgets the pair and keeps its name for the composer.
  await settings.removeProvider(remote.id);
  expect([activeModel.providerId, activeModel.model, chatStore.hasModel]).toEqual([null, null, false]);
  expect(activeModel.disconnected).toBe('Box');
  expect(((await d.json('prefs.json')) as Record<string, unknown>).active_provider_id).toBeNull();
  d.core.handle('llama_load', () => ({ base_url: 'http://127.0.0.1:9/v1', n_ctx: 512 }));
  await activeModel.setActive(local, 'a.gguf');
  expect(activeModel.disconnected).toBeNull();
});

it.each([
  ['the stored model', { active_model: 'chosen' }, 'chosen'],
  ["the connection's default model when none is stored", {}, 'm'],
] as Array<[string, { active_model?: string }, string]>)('restores the stored connection with %s, and writes nothing', async (_n, stored, model) => {
  d = diskCore();
  const box = { id: 'box', name: 'Box', kind: 'openai_compat', base_url: 'http://127.0.0.1:9/v1', default_model: 'm', requires_key: 0, system_prompt: null, created_at: 2, model_path: null };
  await d.write('providers.json', JSON.stringify([box]));
  await d.write('prefs.json', JSON.stringify({ active_provider_id: 'box', ...stored }));
  const { settings, activeModel, chatStore } = createStores();
  expect(activeModel.restored).toBe(false);
  await settings.load();
  expect([activeModel.restored, activeModel.providerId, activeModel.model, chatStore.hasModel]).toEqual([true, 'box', model, true]);
  expect(((await d.json('prefs.json')) as Record<string, unknown>).active_model).toBe(stored.active_model);
});
