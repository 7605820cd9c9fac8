import { describe, expect, it } from 'vitest';
import { FOLLOW, KEYWORD_ONLY, memorySearch, type MemorySearchInputs } from './memorySearch';

const localEmbed = { providerId: 'local', path: '/m/nomic-embed-text-v1.5.Q8_0.gguf', name: 'nomic-embed-text-v1.5.Q8_0.gguf', ready: true };
const base: MemorySearchInputs = {
  local: [],
  daemons: [],
  assistantEmbedding: null,
  assistantEmbeddingFollow: null,
  activeEmbedding: { provider_id: 'local', model: localEmbed.path },
};

describe('the memory search choice', () => {
  it('offers no following without a ready embedding model, and a stored follow flag reads keyword only', () => {
    for (const local of [[], [{ ...localEmbed, ready: false }]]) {
      const s = memorySearch({ ...base, local, assistantEmbeddingFollow: true });
      // The assistant is still told the active model, so that is what it embeds with.
      expect(s).toEqual({ choices: [], offerFollow: false, selected: KEYWORD_ONLY, effective: base.activeEmbedding });
    }
  });

  it('marks the model the assistant is told, as its preferences are built', () => {
    const daemons = [{ id: 'd', name: 'Studio', models: [{ id: 'bge-m3', ready: false }] }];
    for (const [over, selected, effective] of [
      // A malformed own choice without a follow flag is no following: keyword search.
      [{ assistantEmbedding: { provider_id: '', model: 'x' } }, KEYWORD_ONLY, null],
      [{ assistantEmbedding: 'junk' }, KEYWORD_ONLY, null],
      // An own choice that is not ready yet is still the one the assistant uses.
      [{ assistantEmbeddingFollow: false, assistantEmbedding: { provider_id: 'd', model: 'bge-m3' } }, KEYWORD_ONLY, { provider_id: 'd', model: 'bge-m3' }],
    ] as const) {
      const s = memorySearch({ ...base, local: [localEmbed], daemons, ...over });
      expect([s.selected, s.effective], JSON.stringify(over)).toEqual([selected, effective]);
    }
  });

  it('lists ready local and daemon models and follows the active one', () => {
    const s = memorySearch({
      ...base,
      local: [localEmbed, { ...localEmbed, path: '/m/other.gguf', name: 'other.gguf', ready: false }],
      daemons: [{ id: 'd', name: 'Studio', models: [{ id: 'bge-m3', ready: true }, { id: 'half', ready: false }] }],
      assistantEmbeddingFollow: true,
    });
    expect(s.choices.map((c) => c.label)).toEqual(['Nomic Embed Text V1.5', 'bge-m3 · Studio']);
    expect(s.offerFollow).toBe(true);
    expect(s.selected).toBe(FOLLOW);
    expect(s.effective).toEqual(base.activeEmbedding);
  });

  it('keeps the assistant’s own choice, and none once it chose keyword search', () => {
    const daemons = [{ id: 'd', name: 'Studio', models: [{ id: 'bge-m3', ready: true }] }];
    const own = memorySearch({ ...base, local: [localEmbed], daemons, assistantEmbeddingFollow: false, assistantEmbedding: { provider_id: 'd', model: 'bge-m3' } });
    expect(own.selected).toBe(own.choices[1].key);
    expect(own.effective).toEqual({ provider_id: 'd', model: 'bge-m3' });
    const none = memorySearch({ ...base, local: [localEmbed], daemons, assistantEmbeddingFollow: false, assistantEmbedding: null });
    expect([none.selected, none.effective]).toEqual([KEYWORD_ONLY, null]);
  });
});
