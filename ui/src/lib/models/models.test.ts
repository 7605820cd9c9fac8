import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../native';
import { fakeTransport, type FakeTransport } from '../native/fake';
import { ActiveModel, type ActiveModelDeps } from './activeModel.svelte';
import { LlamaLoad } from './llamaLoad.svelte';
import { ModelLists, type Connection, type ListingClient } from './modelLists.svelte';

const tick = () => new Promise((r) => setTimeout(r, 0));

class HttpError extends Error {
  name = 'HttpError';
  constructor(readonly status: number) {
    super(`list failed: ${status}`);
  }
}

describe('load progress mirror', () => {
  let core: FakeTransport;
  beforeEach(() => {
    core = fakeTransport({ llama_loaded_model: () => '/m/a.gguf', llama_unload: () => null });
    setTransport(core);
  });

  it('starts from the loaded model and follows events in generation order', async () => {
    const l = new LlamaLoad();
    await l.start();
    expect(l.loadedPath).toBe('/m/a.gguf');
    expect(l.isLoaded('a.gguf')).toBe(true);
    core.fire('llama:load-progress', { generation: 3, done: false, model_path: '/m/b.gguf', requested_path: 'b.gguf', progress: 0.4 });
    expect([l.loadingPath, l.progress]).toEqual(['b.gguf', 0.4]);
    expect(l.isLoading('b.gguf')).toBe(true);
    // A stale event of an earlier load changes nothing.
    core.fire('llama:load-progress', { generation: 2, done: true, model_path: '/m/c.gguf', requested_path: 'c.gguf' });
    expect([l.loadingPath, l.loadedPath]).toEqual(['b.gguf', '/m/a.gguf']);
    core.fire('llama:load-progress', { generation: 3, done: true, model_path: '/m/b.gguf', requested_path: 'b.gguf', progress: 1 });
    expect([l.loadingPath, l.progress, l.loadedPath, l.error]).toEqual([null, null, '/m/b.gguf', null]);
    core.fire('llama:load-progress', { generation: 4, done: true, error: 'out of memory', model_path: '/m/d.gguf', requested_path: 'd.gguf' });
    expect([l.loadedPath, l.error]).toEqual([null, 'out of memory']);
    expect(l.isLoaded(null)).toBe(false);
    l.stop();
    core.fire('llama:load-progress', { generation: 9, done: false, model_path: 'x', requested_path: 'x' });
    expect(l.loadingPath).toBeNull();
  });
});

describe('model lists', () => {
  const local: Connection = { id: 'l', name: 'Local', kind: 'llama_cpp', base_url: '', model_path: '/m' };
  const remote: Connection = { id: 'r', name: 'Box', kind: 'openai_compat', base_url: 'http://box:8000/v1' };

  function lists(behaviour: Record<string, () => Promise<string[]>>) {
    const calls: string[] = [];
    let probes = 0;
    const m = new ModelLists({
      connections: () => [local, remote],
      client: async (c): Promise<ListingClient> => ({
        listModels: () => {
          calls.push(c.id);
          return behaviour[c.id]();
        },
      }),
      probeActive: () => void probes++,
    });
    return { m, calls, probes: () => probes };
  }

  it('three calls during a refresh make exactly one more', async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const { m, calls } = lists({ l: async () => (await gate, ['a.gguf']), r: async () => ['gpt'] });
    const first = m.refresh();
    await tick();
    const followUps = [m.refresh('remote'), m.refresh('all'), m.refresh('remote')];
    expect(followUps[0]).toBe(followUps[1]);
    expect(m.entry('l')?.loading).toBe(true);
    release();
    await Promise.all([first, ...followUps]);
    // The follow-up asked for "all": both connections twice.
    expect(calls.sort()).toEqual(['l', 'l', 'r', 'r']);
    expect(m.loaded).toBe(true);
    expect(m.entry('l')?.models).toEqual(['a.gguf']);
    expect(m.modelOptionsFor('l', 'gone.gguf')).toEqual(['gone.gguf', 'a.gguf']);
  });

  it('marks a failing server offline and brings it back at the recheck', async () => {
    let answer: () => Promise<string[]> = async () => {
      throw new HttpError(503);
    };
    const { m, probes } = lists({ l: async () => ['a.gguf'], r: () => answer() });
    await m.refresh();
    expect(m.isOffline('r')).toBe(true);
    expect(m.errorFor('r')).toBe('list failed: 503');
    expect(probes()).toBe(1);
    // Nothing recovered: no capability probe.
    await m.recheckOffline();
    expect(probes()).toBe(1);
    answer = async () => ['gpt-4o'];
    await m.recheckOffline();
    expect([m.isOffline('r'), m.errorFor('r'), m.entry('r')?.models]).toEqual([false, null, ['gpt-4o']]);
    expect(probes()).toBe(2);
  });

  it.each([
    ['invalid JSON', new SyntaxError('Unexpected token'), 'r', false],
    ['an auth failure', new HttpError(401), 'r', false],
    ['a refused connection', new TypeError('error sending request'), 'r', true],
    ['a local folder failure', new TypeError('io'), 'l', false],
  ] as const)('%s', async (_n, error, id, offline) => {
    const { m } = lists({ l: async () => (id === 'l' ? Promise.reject(error) : []), r: async () => Promise.reject(error) });
    await m.refresh();
    expect(m.entry(id)?.error).toBe((error as Error).message);
    expect(m.isOffline(id)).toBe(offline);
  });

  it('warms an Ollama model once per choice and probes a remote model once', async () => {
    const ollama: Connection = { id: 'o', name: 'Ollama', kind: 'ollama', base_url: 'http://localhost:11434' };
    const warmed: string[] = [];
    const probed: string[] = [];
    const known = new Set<string>();
    const m = new ModelLists({
      connections: () => [ollama, remote, local],
      client: async (c) => ({
        listModels: async () => [],
        warmModel: async (model) => void warmed.push(`${c.id}:${model}`),
        probeCapabilities: async (model) => (probed.push(`${c.id}:${model}`), { vision: false, thinking: false, reasoningEffort: false }),
      }),
    });
    await m.warmSelected('o', 'llama3');
    await m.warmSelected('o', 'llama3');
    await m.warmSelected('r', 'gpt-4o');
    expect(warmed).toEqual(['o:llama3']);
    const warm = {
      active: () => ({ id: 'r', model: 'gpt-4o' }),
      capabilitiesKnown: (id: string, model: string) => known.has(`${id}:${model}`),
      recordProbed: (id: string, model: string) => void known.add(`${id}:${model}`),
    };
    await m.probeActiveCapabilities(warm);
    await m.probeActiveCapabilities(warm);
    // Local models learn theirs when they load.
    await m.probeActiveCapabilities(warm, 'l', 'a.gguf');
    expect(probed).toEqual(['r:gpt-4o']);
  });

  it('picks the default model of a connection', async () => {
    const withDefault = { ...remote, default_model: 'gpt-4o' };
    const m = new ModelLists({
      connections: () => [withDefault],
      client: async () => ({ listModels: async () => ['o3', 'gpt-4o'] }),
    });
    await m.refresh();
    expect(m.pickDefaultModel('r')).toBe('gpt-4o');
    withDefault.default_model = 'gone';
    await m.refresh();
    expect(m.pickDefaultModel('r')).toBe('o3');
  });
});

describe('choosing the active model', () => {
  let core: FakeTransport;
  let loaded: string | null;
  let saved: Array<[unknown, unknown]>;
  let deps: (more?: Partial<ActiveModelDeps>) => ActiveModelDeps;

  beforeEach(() => {
    loaded = null;
    core = fakeTransport({
      llama_loaded_model: () => loaded,
      llama_unload: () => void (loaded = null),
      llama_load: (args) => {
        loaded = String(args.path);
        core.fire('llama:load-progress', { generation: 1, done: true, model_path: loaded, requested_path: loaded });
        return {
          base_url: 'http://127.0.0.1:1/v1',
          n_ctx: 4096,
          supports_vision: false,
          template_supports_thinking: null,
          reasoning_effort_levels: ['high', 'bogus', 'low'],
        };
      },
    });
    setTransport(core);
    let lastUsed: Record<string, number> = {};
    saved = [];
    const providers: Connection[] = [
      { id: 'l', name: 'Local', kind: 'llama_cpp', model_path: '/m/' },
      { id: 'r', name: 'Box', kind: 'openai_compat', base_url: 'http://box/v1' },
    ];
    deps = (more = {}) => ({
      providers: () => providers,
      savePrefs: async (p) => void saved.push([p.active_provider_id, p.active_model]),
      lastUsed: () => lastUsed,
      saveLastUsed: (m) => void (lastUsed = m),
      llama: new LlamaLoad(),
      ...more,
    });
  });

  it('loads a local model once, unloads it for a remote one, and ejects', async () => {
    const llama = new LlamaLoad();
    await llama.start();
    const recorded: unknown[] = [];
    const active = new ActiveModel(deps({ llama, nCtxFor: () => 8192, recordLoad: (_i, _m, flags) => recorded.push(flags) }));
    await active.setActive('l', 'owner/tiny.gguf');
    expect(core.calls.filter((c) => c.cmd === 'llama_load').map((c) => c.args)).toEqual([{ path: '/m/owner/tiny.gguf', nCtx: 8192 }]);
    expect(llama.isLoaded('/m/owner/tiny.gguf')).toBe(true);
    // Only what the load knew, and only known effort levels, in their usual order.
    expect(recorded).toEqual([{ supports_vision: false, reasoning_effort_levels: ['low', 'high'] }]);
    expect(active.lastUsedAt('l', 'owner/tiny.gguf')).toBeTypeOf('number');
    expect(active.loadingModelKey).toBeNull();

    await active.setActive('l', 'owner/tiny.gguf');
    expect(core.calls.filter((c) => c.cmd === 'llama_load')).toHaveLength(1);

    await active.setActive('r', 'gpt-4o');
    expect(core.calls.filter((c) => c.cmd === 'llama_unload')).toHaveLength(1);
    expect(loaded).toBeNull();

    await active.setActive('l', 'owner/tiny.gguf');
    await active.eject();
    expect([active.providerId, active.model]).toEqual([null, null]);
    expect(saved.at(-1)).toEqual([null, null]);
    expect(loaded).toBeNull();
    expect(await active.warmActiveModel()).toEqual({ status: 'skipped', detail: 'no model' });
  });

  it('lets go of a chosen local model whose file left the folder or cannot be opened, and of nothing else', async () => {
    const llama = new LlamaLoad();
    await llama.start();
    const active = new ActiveModel(deps({ llama }));
    const rows = (...ids: string[]) => ids.map((id) => ({ id }));
    for (const gone of [rows('other.gguf'), [{ id: 'owner/tiny.gguf', openError: 'it is not a GGUF file' }]]) {
      await active.setActive('l', 'owner/tiny.gguf');
      await active.forgetMissing('l', rows('owner/tiny.gguf', 'other.gguf'));
      await active.forgetMissing('l', [{ id: 'other.gguf', openError: 'it is not a GGUF file' }, { id: 'owner/tiny.gguf' }]);
      await active.forgetMissing('r', []);
      expect([active.providerId, llama.isLoaded('/m/owner/tiny.gguf')]).toEqual(['l', true]);
      await active.forgetMissing('l', gone);
      expect([active.providerId, active.model, loaded]).toEqual([null, null, null]);
      expect(saved.at(-1)).toEqual([null, null]);
      expect(llama.loadedPath).toBeNull();
    }
    // A remote choice is never affected by a local listing.
    await active.setActive('r', 'gpt-4o');
    await active.forgetMissing('r', []);
    expect(active.model).toBe('gpt-4o');
  });

  it('a failed load is logged and leaves the choice in place', async () => {
    core.handle('llama_load', () => {
      throw 'This model is still downloading — wait for the download to finish before loading it.';
    });
    const active = new ActiveModel(deps());
    await active.setActive('l', 'half.gguf');
    expect([active.providerId, active.model]).toEqual(['l', 'half.gguf']);
    expect(active.loadingModelKey).toBeNull();
  });
});
