// The context meter's exact pre-count for a local model: kept only while the chat and the
// model it was counted for are still the ones shown.

import { afterEach, beforeEach, expect, it } from 'vitest';
import { diskCore, type DiskCore } from '../storage/testing/diskCore';
import { ModelCapabilities } from './capabilities';
import { ChatStore, DRAFT_ID } from './chatStore.svelte';
import { chatFilesOnDisk as files } from './files';
import type { ChatClient } from './types';

let d: DiskCore;
let model: string;
let release: (n: number) => void;
let counted: Array<{ model: string; roles: string[] }>;
let store: ChatStore;

beforeEach(() => {
  d = diskCore();
  model = 'tiny.gguf';
  counted = [];
  const client = {
    countTokens: (m: string, messages: Array<{ role: string }>) => {
      counted.push({ model: m, roles: messages.map((x) => x.role) });
      return new Promise<number>((r) => (release = r));
    },
  } as unknown as ChatClient;
  store = new ChatStore({
    files,
    capabilities: new ModelCapabilities(),
    active: () => ({ connection: { id: 'local', kind: 'llama_cpp', base_url: '' }, model, workspaceId: null }),
    systemPreamble: () => 'preamble',
    client: async () => client,
  });
  store.getOrCreateSlot(DRAFT_ID).messages = [{ id: 'u', role: 'user', content: 'x'.repeat(400), created_at: 1 }];
  store.activeId = DRAFT_ID;
});
afterEach(() => d.cleanup());

it.each([
  ['kept for the same chat and model', () => {}, { tokens: 321, key: 'local::tiny.gguf' }, 321],
  ['dropped when the model changed meanwhile', () => (model = 'other.gguf'), null, 102],
  ['dropped when the chat started streaming meanwhile', () => (store.convs[DRAFT_ID].streaming = true), null, 102],
])('the pre-count is %s', async (_name, meanwhile, want, used) => {
  const run = store._recountTokens(DRAFT_ID);
  await expect.poll(() => counted.length).toBe(1);
  expect(counted[0]).toEqual({ model: 'tiny.gguf', roles: ['system', 'user'] });
  meanwhile();
  release(321);
  await run;
  expect(store.convs[DRAFT_ID].precount).toEqual(want);
  store.convs[DRAFT_ID].streaming = false;
  model = 'tiny.gguf';
  // Without a count the meter estimates what is sent: 400 characters are 100 tokens, the
  // system text "preamble" 2 more.
  expect(store.contextUsed).toBe(used);
});

it('a new chat replacing a counted one is counted afresh, as an opened chat is', async () => {
  store.convs[DRAFT_ID].precount = { tokens: 849, key: 'local::tiny.gguf' };
  store.newConversation();
  await expect.poll(() => counted.length).toBe(1);
  release(849);
  await expect.poll(() => store.convs[DRAFT_ID].precount?.tokens).toBe(849);
  expect(store.contextUsed).toBe(849);
});
