import { describe, expect, it } from 'vitest';
import { setTransport } from '../native';
import { fakeTransport } from '../native/fake';
import { ModelCapabilities, reasoningOptions, type LlamaOverrides, type ReasoningChoice } from './capabilities';

const follow: ReasoningChoice = { chatThinking: null, chatEffort: null, thinkingDefault: null, reasoningEffortDefault: null };

describe('capability rules', () => {
  it.each([
    ['openai_compat', 'qwen2.5-vl-7b', true],
    ['openai_compat', 'GPT-4o-mini', true],
    ['openai_compat', 'gpt-4-0613', false],
    ['openai_compat', 'o3-mini', true],
    ['anthropic', 'claude-sonnet-4', true],
    ['anthropic', 'claude-2.1', false],
    ['ollama', 'moondream:latest', true],
    ['ollama', 'gemini-pro', false],
    ['llama_cpp', 'llava.gguf', false],
  ])('vision by name: %s %s → %s', (kind, model, want) => {
    expect(new ModelCapabilities().modelSupportsVision('c', model, kind)).toBe(want);
  });

  it('a recorded vision flag wins over the name', () => {
    const caps = new ModelCapabilities();
    caps.recordModelCapabilities('c', [{ id: 'qwen-vl', vision: false }]);
    expect(caps.modelSupportsVision('c', 'qwen-vl', 'openai_compat')).toBe(false);
    expect(caps.modelSupportsVision('c', null, 'openai_compat')).toBe(false);
  });

  it.each([
    ['openai_compat', '', 128_000],
    ['anthropic', 'claude-3-haiku', 200_000],
    ['openai_compat', 'gpt-4o-2024-08-06', 128_000],
    ['openai_compat', 'gpt-4-0613', 8_192],
    ['openai_compat', 'gpt-3.5-turbo', 16_385],
    ['openai_compat', 'gemini-2.0-flash', 1_000_000],
    ['openai_compat', 'gemini-pro', 32_000],
    ['openai_compat', 'mistral', 128_000],
    ['llama_cpp', 'gpt-4-0613', 100_000],
  ])('context limit %s %s → %d', (kind, model, want) => {
    expect(new ModelCapabilities().contextLimitFor('c', model, kind)).toBe(want);
  });

  it('recorded contexts replace the connection’s earlier ones; a zero n_ctx override falls back', () => {
    const caps = new ModelCapabilities();
    caps.recordModelContexts('c', [{ id: 'a', contextLength: 4096, contextTrain: 8192 }, { id: 'b', contextLength: 2048 }]);
    caps.recordModelContexts('c', [{ id: 'a', contextLength: 1024 }]);
    expect(caps.contextLimitFor('c', 'a', 'openai_compat')).toBe(1024);
    expect(caps.modelContextTrain('c', 'a')).toBeUndefined();
    expect(caps.contextLimitFor('c', 'b', 'openai_compat')).toBe(128_000);
    caps.setLlamaOverrides('l', 'm.gguf', { n_ctx: 0 });
    expect(caps.llamaNCtx('l', 'm.gguf')).toBe(100_000);
    caps.setLlamaOverrides('l', 'm.gguf', { n_ctx: 8192 });
    expect(caps.contextLimitFor('l', 'm.gguf', 'llama_cpp')).toBe(8192);
  });

  it.each([
    // trained context, override, context loaded with and budgeted for
    [512, undefined, 512],
    [8_192, undefined, 8_192],
    [262_144, undefined, 100_000],
    [undefined, undefined, 100_000],
    [512, 2_048, 2_048],
    [undefined, 2_048, 2_048],
    [8_192, 0, 8_192],
  ])('a local model trained for %s with override %s gets %d', (trained, override, want) => {
    const caps = new ModelCapabilities();
    caps.recordModelContexts('l', [{ id: 'm.gguf', ...(trained ? { contextTrain: trained } : {}) }]);
    if (override !== undefined) caps.setLlamaOverrides('l', 'm.gguf', { n_ctx: override });
    expect(caps.llamaNCtx('l', 'm.gguf')).toBe(want);
    expect(caps.contextLimitFor('l', 'm.gguf', 'llama_cpp')).toBe(want);
  });

  it('removes an override left empty and persists the map (null when empty)', () => {
    const saved: unknown[] = [];
    const caps = new ModelCapabilities({ read: () => (saved.at(-1) ?? {}) as Record<string, LlamaOverrides>, write: (all) => void saved.push(all) });
    caps.setLlamaOverrides('c', 'm', { temperature: 0.5 });
    caps.setLlamaOverrides('c', 'm', { temperature: undefined });
    expect(caps.getLlamaOverrides('c', 'm')).toBeNull();
    expect(saved).toEqual([{ 'c::m': { temperature: 0.5 } }, null]);
  });

  it('effort levels: recorded, four for strength only, else three', () => {
    const caps = new ModelCapabilities();
    caps.recordProbedCapabilities('c', 'effort', { thinking: true, reasoningEffort: true, vision: false, reasoningEffortLevels: ['low', 'high'] });
    caps.recordProbedCapabilities('c', 'strength', { thinking: true, reasoningEffort: false, reasoningStrength: true, vision: false, tools: false });
    expect(caps.reasoningEffortLevels('c', 'effort')).toEqual(['low', 'high']);
    expect(caps.reasoningEffortLevels('c', 'strength')).toEqual(['low', 'medium', 'high', 'xhigh']);
    expect(caps.reasoningEffortLevels('c', 'unknown')).toEqual(['low', 'medium', 'high']);
    expect(caps.reasoningLevelField('c', 'effort')).toBe('reasoning_effort');
    expect(caps.reasoningLevelField('c', 'strength')).toBe('reasoning_strength');
    expect(caps.modelSupportsTools('c', 'strength')).toBe(false);
    expect(caps.capabilitiesKnown('c', 'strength')).toBe(true);
    expect(caps.capabilitiesKnown('c', 'unknown')).toBe(false);
  });

  it.each<[string, 'effort' | 'strength' | 'plain', Partial<ReasoningChoice>, object | null, object]>([
    ['effort model, defaults', 'effort', {}, null, { enableThinking: true }],
    ['effort model, chat level', 'effort', { chatEffort: 'high' }, null, { enableThinking: true, reasoningEffort: 'high' }],
    ['effort model, thinking off sends none', 'effort', { chatThinking: false, chatEffort: 'high' }, null, { enableThinking: false, reasoningEffort: 'none' }],
    ['effort model, level from the overrides', 'effort', {}, { reasoning_effort: 'low' }, { enableThinking: true, reasoningEffort: 'low' }],
    ['strength model, thinking off still sends the strength', 'strength', { chatThinking: false, reasoningEffortDefault: 'xhigh' }, null, { enableThinking: false, reasoningStrength: 'xhigh' }],
    ['strength model, none sends nothing', 'strength', { chatEffort: 'none' }, null, { enableThinking: true }],
    ['unknown model, only the override thinking', 'plain', { chatThinking: true }, { enable_thinking: false }, { enableThinking: false }],
    ['unknown model, nothing', 'plain', { chatThinking: true }, null, {}],
  ])('reasoning options: %s', (_n, model, choice, overrides, want) => {
    const caps = new ModelCapabilities();
    caps.recordProbedCapabilities('c', 'effort', { thinking: true, reasoningEffort: true, vision: false });
    caps.recordProbedCapabilities('c', 'strength', { thinking: true, reasoningEffort: false, reasoningStrength: true, vision: false });
    if (overrides) caps.setLlamaOverrides('c', model, overrides);
    expect(reasoningOptions(caps, 'c', model, { ...follow, ...choice })).toEqual(want);
  });

  it('seeds local models from the catalogue and skips listed models when detecting', async () => {
    setTransport(
      fakeTransport({
        llama_list_models: () => [
          { path: '/m/a.gguf', name: 'a.gguf', template_supports_thinking: true, template_supports_reasoning_effort: null, supports_vision: false, template_supports_tools: true, ready: false, size_bytes: 3 },
          { path: '/m/e.gguf', name: 'e.gguf', is_embedding: true, ready: true },
        ],
      }),
    );
    const caps = new ModelCapabilities();
    await caps.seedLlamaCapabilities({ id: 'l', kind: 'llama_cpp', model_path: '/m' });
    expect(caps.modelSupportsThinking('l', 'a.gguf')).toBe(true);
    expect(caps.effortSupport.has('l::a.gguf')).toBe(false);
    expect(caps.modelSupportsTools('l', 'a.gguf')).toBe(true);
    expect(caps.modelReady('l', 'a.gguf')).toBe(false);
    expect(caps.localEmbeddingModels).toEqual([{ providerId: 'l', path: '/m/e.gguf', name: 'e.gguf', ready: true }]);

    caps.recordModelCapabilities('o', [{ id: 'listed', thinking: false }, { id: 'plain' }]);
    const asked: string[] = [];
    const client = {
      config: { id: 'o', kind: 'ollama' as const, baseUrl: '', apiKey: null },
      listModels: async () => [],
      chat: async function* () {},
      detectCapabilities: async (m: string) => {
        asked.push(m);
        return { vision: true, thinking: true, reasoningEffort: true };
      },
    };
    await caps.seedDetectedCapabilities({ id: 'o', kind: 'ollama' }, client, ['listed', 'plain']);
    expect(asked).toEqual(['plain']);
    expect(caps.modelSupportsVision('o', 'plain', 'ollama')).toBe(true);
  });
});
