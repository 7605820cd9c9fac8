// @vitest-environment jsdom
import { flushSync } from 'svelte';
import { expect, it } from 'vitest';
import { setTransport } from '../native';
import { fakeTransport } from '../native/fake';
import { ModelCapabilities } from './capabilities';

it('what reads the local embedding models follows a new listing and a deletion', async () => {
  setTransport(fakeTransport({ llama_list_models: () => [{ path: '/m/e.gguf', name: 'e.gguf', is_embedding: true, ready: true }] }));
  const caps = new ModelCapabilities();
  const seen: string[][] = [];
  const stop = $effect.root(() => {
    $effect(() => void seen.push(caps.localEmbeddingModels.map((m) => m.name)));
  });
  flushSync();
  await caps.seedLlamaCapabilities({ id: 'l', kind: 'llama_cpp', model_path: '/m' });
  flushSync();
  caps.localEmbeddingModels = caps.localEmbeddingModels.filter((m) => m.name !== 'e.gguf');
  flushSync();
  stop();
  expect(seen).toEqual([[], ['e.gguf'], []]);
});
