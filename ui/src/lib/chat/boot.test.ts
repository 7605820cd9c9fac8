import { afterEach, expect, it } from 'vitest';
import { settings } from '../storage/settings.svelte';
import { diskCore, type DiskCore } from '../storage/testing/diskCore';
import { bootChat } from './boot';
import { capabilities } from './capabilities';

let d: DiskCore;
afterEach(() => d.cleanup());

it('per-model overrides come from the preferences loaded after boot and are saved back', async () => {
  d = diskCore();
  // The page boots the chat engine before the settings have read the preferences.
  bootChat();
  await d.write('prefs.json', JSON.stringify({ llama_model_overrides: { 'local::a.gguf': { n_ctx: 4096 } } }));
  await settings.load();
  expect(capabilities.llamaNCtx('local', 'a.gguf')).toBe(4096);
  capabilities.setLlamaOverrides('local', 'a.gguf', { n_ctx: undefined, temperature: 0.1 });
  await expect.poll(async () => ((await d.json('prefs.json')) as Record<string, unknown>).llama_model_overrides).toEqual({
    'local::a.gguf': { temperature: 0.1 },
  });
  expect(capabilities.llamaNCtx('local', 'a.gguf')).toBe(100_000);
});
