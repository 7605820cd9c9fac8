// @vitest-environment jsdom
import { flushSync } from 'svelte';
import { expect, it } from 'vitest';
import { ShortcutStore } from './shortcuts';

it('what shows a binding follows a rebinding', async () => {
  const store = new ShortcutStore();
  await store.load({ read: async () => ({}), update: async () => {} });
  const seen: string[] = [];
  const stop = $effect.root(() => {
    $effect(() => void seen.push(store.get('open_model_picker')));
  });
  flushSync();
  await store.set('open_model_picker', 'Alt+M');
  flushSync();
  stop();
  expect(seen).toEqual(['CommandOrControl+L', 'Alt+M']);
});
