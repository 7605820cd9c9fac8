// @vitest-environment jsdom
import { flushSync } from 'svelte';
import { afterEach, describe, expect, it } from 'vitest';
import { daemons } from '../chat/daemons';
import { setTransport } from '../native';
import { fakeTransport } from '../native/fake';
import { capabilities, daemonStore, modelLists } from '../stores';
import { mainShellEnv } from './boot.svelte';

describe('the assistant’s embedding notice', () => {
  afterEach(() => {
    modelLists.entries = [];
    daemonStore.known = {};
    daemons.setDaemon('d1', false);
  });

  it('turns to "choose" when the probe of a listed connection finds a daemon afterwards', () => {
    setTransport(fakeTransport({}));
    capabilities.localEmbeddingModels = [];
    const env = mainShellEnv();
    // The model list answers first: its `listed` callback is what starts the daemon probe.
    modelLists.entries = [
      {
        provider: { id: 'd1', kind: 'openai_compat', base_url: 'http://127.0.0.1:9/v1' },
        models: ['chat-model'],
        embeddingModels: ['embed-model'],
        details: {},
        loading: false,
        error: null,
        offline: false,
        software: null,
      },
    ];
    const seen: unknown[] = [];
    const stop = $effect.root(() => {
      $effect(() => void seen.push(env.assistantEmbeddingNotice));
    });
    flushSync();
    // As the probe marks it: in the store and in the chat clients' registry.
    daemonStore.known = { d1: true };
    daemons.setDaemon('d1', true);
    flushSync();
    stop();
    expect(seen).toEqual(['download', 'choose']);
  });
});
