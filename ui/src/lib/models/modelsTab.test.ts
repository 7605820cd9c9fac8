import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../native';
import { fakeTransport, type FakeTransport } from '../native/fake';
import { catalogName } from './catalogs';
import { HfToken } from './hfToken.svelte';
import { ModelCapabilities } from '../chat/capabilities';
import { clampContext, contextSubText, savedOverrides, shownLevel, templateFields, withLevel, withNumber } from './modelSettings';
import { orderModels, refersTo } from './modelsTab';

describe('catalog names', () => {
  it.each([
    // Two consecutive parts naming a catalog repository with a name of its own.
    ['nomic-ai/nomic-embed-text-v1.5-GGUF/nomic-embed-text-v1.5.Q8_0.gguf', 'Nomic Embed Text v1.5'],
    ['hf.co/unsloth/flint-GGUF:Q4_K_M', 'Flint'],
    ['models/GGML-org/BGE-m3-Q8_0-gguf/bge-m3-q8_0.gguf', 'BGE-M3'],
    ['ggml-org/bge-m3-Q8_0-GGUF/bge-m3-q8_0.gguf', 'BGE-M3'],
    // Owner and name apart or reversed, or a catalog repository without a name: the display name.
    ['ggml-org/x/bge-m3-Q8_0-GGUF/bge-m3-q8_0.gguf', 'Bge M3'],
    ['bge-m3-Q8_0-GGUF/ggml-org/bge-m3-q8_0.gguf', 'Bge M3'],
    ['unsloth/gpt-oss-20b-GGUF/gpt-oss-20b-Q4_K_M.gguf', 'GPT OSS 20B'],
    ['tiny-owner/tiny-stories/tiny-stories-Q8_0.gguf', 'Tiny Stories'],
  ])('%s → %s', (path, name) => {
    expect(catalogName(path)).toBe(name);
  });
});

describe('the order of a connection’s models', () => {
  it('puts loose models first by name, then groups by owner and repository', () => {
    const ordered = orderModels([
      'zeta/repo-b/b-Q4_0.gguf',
      'tiny-owner/tiny-stories/tiny-stories-Q8_0.gguf',
      'qwen-Q8_0.gguf',
      'nomic-ai/nomic-embed-text-v1.5-GGUF/nomic-embed-text-v1.5.Q8_0.gguf',
      'hf.co/unsloth/flint-GGUF:Q4_K_M',
      'folder/alpha-Q4_0.gguf',
      'tiny-owner/tiny-stories/a-tiny-Q4_0.gguf',
    ]);
    expect(ordered.loose).toEqual(['folder/alpha-Q4_0.gguf', 'qwen-Q8_0.gguf']);
    expect(ordered.groups.map((g) => [g.heading, g.title, g.models])).toEqual([
      ['nomic-ai / Nomic Embed Text v1.5', 'nomic-ai/nomic-embed-text-v1.5-GGUF', ['nomic-ai/nomic-embed-text-v1.5-GGUF/nomic-embed-text-v1.5.Q8_0.gguf']],
      ['tiny-owner / Tiny Stories', 'tiny-owner/tiny-stories', ['tiny-owner/tiny-stories/a-tiny-Q4_0.gguf', 'tiny-owner/tiny-stories/tiny-stories-Q8_0.gguf']],
      ['unsloth / Flint', 'unsloth/flint-GGUF', ['hf.co/unsloth/flint-GGUF:Q4_K_M']],
      ['zeta / Repo B', 'zeta/repo-b', ['zeta/repo-b/b-Q4_0.gguf']],
    ]);
  });

  it('knows a stored choice by file or by id', () => {
    const local = { id: 'l', kind: 'llama_cpp' as const, model_path: '/m/' };
    expect(refersTo({ provider_id: 'l', model: '/m/a/b/c.gguf' }, local, 'a/b/c.gguf')).toBe(true);
    expect(refersTo({ provider_id: 'l', model: 'a/b/c.gguf' }, local, 'a/b/c.gguf')).toBe(true);
    expect(refersTo({ provider_id: 'x', model: '/m/a/b/c.gguf' }, local, 'a/b/c.gguf')).toBe(false);
    expect(refersTo(null, local, 'a/b/c.gguf')).toBe(false);
  });
});

describe('per-model settings', () => {
  it.each([
    [100, null, 256],
    [2_000_000, 131_072, 131_072],
    [2_000_000, null, 1_048_576],
    [4096.9, 131_072, 4096],
    [Number.NaN, 512, undefined],
    [undefined, 512, undefined],
  ])('a context of %s on a model trained for %s is stored as %s', (value, trained, want) => {
    expect(clampContext(value, trained)).toBe(want);
    const saved = savedOverrides({ n_ctx: value, temperature: 0 }, trained);
    expect(saved).toEqual(want === undefined ? { temperature: 0 } : { n_ctx: want, temperature: 0 });
  });

  it.each([
    // trained context, read still going, sub-text
    [null, true, 'loading…'],
    [null, false, 'default: 100000'],
    [8_192, true, 'default: 8192 · max: 8192'],
    [262_144, false, 'default: 100000 · max: 262144'],
  ])('the context sub-text of a model trained for %s (loading %s) is %j', (trained, loading, want) => {
    expect(contextSubText(loading, trained)).toBe(want);
    // The default shown is the context a load without an override is given.
    const caps = new ModelCapabilities();
    caps.recordModelContexts('l', [{ id: 'm.gguf', ...(trained ? { contextTrain: trained } : {}) }]);
    if (want !== 'loading…') expect(want).toContain(`default: ${caps.llamaNCtx('l', 'm.gguf')}`);
  });

  it('treats typed numbers as the fields say', () => {
    const draft = { n_ctx: 4096, temperature: 0.7 };
    expect(withNumber(draft, 'n_ctx', '  ')).toEqual({ temperature: 0.7 });
    expect(withNumber(draft, 'temperature', 'warm')).toBe(draft);
    expect(withNumber(draft, 'temperature', '0')).toEqual({ n_ctx: 4096, temperature: 0 });
  });

  it.each([
    ['{{ enable_thinking }}', { thinking: true, level: null }],
    ['{{ reasoning_effort }}', { thinking: false, level: 'reasoning_effort' }],
    ['{{ reasoning_strength }}', { thinking: false, level: 'reasoning_strength' }],
    ['{{ reasoning_strength }} {{ reasoning_effort }} enable_thinking', { thinking: true, level: 'reasoning_effort' }],
    ['', { thinking: false, level: null }],
  ])('the template %j shows %j', (template, want) => {
    expect(templateFields(template)).toEqual(want);
  });

  it('writes both level fields to reasoning_effort; strength shows a stored none as default', () => {
    expect(shownLevel({ reasoning_effort: 'none' }, 'reasoning_strength')).toBe('');
    expect(shownLevel({ reasoning_effort: 'none' }, 'reasoning_effort')).toBe('none');
    expect(withLevel({ top_k: 5 }, 'xhigh')).toEqual({ top_k: 5, reasoning_effort: 'xhigh' });
    expect(withLevel({ reasoning_effort: 'low' }, 'extreme')).toEqual({});
    expect(withLevel({ reasoning_effort: 'low' }, '')).toEqual({});
  });
});

describe('the access token', () => {
  let core: FakeTransport;
  let saved: string | null;
  beforeEach(() => {
    saved = null;
    core = fakeTransport({
      hf_token_status: () => ({ source: saved ? 'host' : null }),
      hf_token_set: async ({ token }) => {
        await new Promise((r) => setTimeout(r, 5));
        if (token !== 'hf_good') throw 'HuggingFace rejected this token';
        saved = String(token);
        return 'alice';
      },
      hf_token_clear: () => void (saved = null),
    });
    setTransport(core);
  });

  it('saves once at a time, never a blank token, and keeps a refusal as the error', async () => {
    const t = new HfToken();
    expect(t.known).toBe(false);
    await t.refresh();
    expect([t.known, t.present]).toEqual([true, false]);
    expect(await t.save('   ')).toBe(false);
    const first = t.save('hf_good');
    expect(await t.save('hf_good')).toBe(false);
    expect(await first).toBe(true);
    expect(core.calls.filter((c) => c.cmd === 'hf_token_set')).toHaveLength(1);
    expect([t.source, t.account, t.error]).toEqual(['host', 'alice', null]);

    expect(await t.save('hf_bad')).toBe(false);
    expect([t.source, t.error]).toEqual(['host', 'HuggingFace rejected this token']);
    t.clearError();
    await t.remove();
    expect([t.source, t.account, t.error]).toEqual([null, null, null]);
  });
});
