// The recommended repositories of each list kind, and the names the model views give a
// model path that belongs to one of them.

import { displayLabel } from './displayName';

export type ListKind = 'chat' | 'embedding' | 'decision';

export interface CatalogEntry {
  repo: string;
  name?: string;
  blurb: string;
  vision?: boolean;
  thinking?: boolean;
  /** The quantisation the model was trained in, preferred over the usual ranking. */
  nativeQuant?: string;
  nativeQuantNote?: string;
}

const both = { vision: true, thinking: true } as const;

export const CHAT_CATALOG: CatalogEntry[] = [
  { repo: 'unsloth/Qwen4-35B-A3B-GGUF', blurb: '35B MoE, ~3B active — newest Qwen, 1M context, native vision', ...both },
  { repo: 'unsloth/Qwen3.8-27B-GGUF', blurb: '27B dense — strong Qwen, native vision', ...both },
  { repo: 'unsloth/Muse-Glimmer-30B-GGUF', blurb: '30B dense — built for agentic tool use', ...both },
  { repo: 'unsloth/Qwen3.6-35B-A3B-GGUF', blurb: '35B MoE, ~3B active — fast for its size', ...both },
  { repo: 'unsloth/gemma-4-26B-A4B-it-GGUF', blurb: '26B MoE, ~4B active — instruction-tuned', ...both },
  { repo: 'unsloth/Qwen3.6-27B-GGUF', blurb: '27B dense — strong general model', ...both },
  { repo: 'unsloth/gpt-oss-20b-GGUF', blurb: '20B open model — balanced', thinking: true },
  { repo: 'unsloth/gemma-4-31B-it-GGUF', blurb: '31B dense — instruction-tuned', ...both },
  { repo: 'unsloth/gemma-4-E4B-it-GGUF', blurb: 'compact — low-RAM option', ...both },
  { repo: 'unsloth/gpt-oss-120b-GGUF', blurb: '120B — needs lots of RAM/VRAM', thinking: true },
  { repo: 'unsloth/gemma-4-12B-it-qat-GGUF', blurb: '12B dense QAT — 3x less memory, near-original accuracy', ...both },
  { repo: 'unsloth/gemma-4-26B-A4B-it-qat-GGUF', blurb: '26B MoE (~4B active) QAT — 3x less memory', ...both },
  { repo: 'unsloth/gemma-4-31B-it-qat-GGUF', blurb: '31B dense QAT — 3x less memory, near-original accuracy', ...both },
  { repo: 'unsloth/flint-GGUF', name: 'Flint', blurb: '40B MoE, ~2.5B active — built for coding agents', thinking: true },
  {
    repo: 'prism-ml/Ternary-Bonsai-2-27B-gguf',
    name: 'Ternary Bonsai 2 27B',
    blurb: '27B ternary (Qwen3.8) — 7.6 GB, 98% of full-precision scores',
    ...both,
    nativeQuant: 'Q2_0',
    nativeQuantNote:
      'Ternary weights (−1/0/+1) in a 2-bit container — the format the model was trained for, not a lossy 2-bit copy of a larger one.',
  },
];

export const EMBEDDING_CATALOG: CatalogEntry[] = [
  { repo: 'nomic-ai/nomic-embed-text-v1.5-GGUF', name: 'Nomic Embed Text v1.5', blurb: '137M — English, fast; the one memory search is tested against' },
  {
    repo: 'unsloth/embeddinggemma-2-GGUF',
    name: 'EmbeddingGemma 2',
    blurb: '270M text + vision/audio encoders — multilingual, 8K-token inputs',
    vision: true,
  },
  { repo: 'ggml-org/embeddinggemma-300M-GGUF', name: 'EmbeddingGemma 300M', blurb: '300M — multilingual, strong for its size' },
  { repo: 'Qwen/Qwen3-Embedding-0.6B-GGUF', name: 'Qwen3-Embedding-0.6B', blurb: '0.6B — multilingual, long inputs' },
  { repo: 'nomic-ai/nomic-embed-text-v2-moe-GGUF', name: 'Nomic Embed Text v2 MoE', blurb: '475M MoE — multilingual' },
  { repo: 'ggml-org/bge-m3-Q8_0-GGUF', name: 'BGE-M3', blurb: '568M — multilingual, 8K-token inputs' },
  { repo: 'CompendiumLabs/bge-base-en-v1.5-gguf', name: 'BGE Base EN v1.5', blurb: '110M — English, compact' },
  { repo: 'CompendiumLabs/bge-large-en-v1.5-gguf', name: 'BGE Large EN v1.5', blurb: '335M — English, higher quality' },
  { repo: 'Qwen/Qwen3-Embedding-4B-GGUF', name: 'Qwen3-Embedding-4B', blurb: '4B — multilingual, top-tier retrieval' },
  { repo: 'Qwen/Qwen3-Embedding-8B-GGUF', name: 'Qwen3-Embedding-8B', blurb: '8B — best quality, needs real memory' },
];

export const DECISION_CATALOG: CatalogEntry[] = [
  {
    repo: 'openjev/OpenJev-Flash-9B-GGUF',
    name: 'OpenJev Flash 9B',
    blurb: '9B decision model — from 5.6 GB, about 1.6× faster · CC BY-NC 4.0, non-commercial use only',
  },
  {
    repo: 'openjev/OpenJev-1.1-GGUF',
    name: 'OpenJev 1.1',
    blurb: '27B decision model — from 16.5 GB, best calibrated · CC BY-NC 4.0, non-commercial use only',
  },
];

export const CATALOGS: Record<ListKind, CatalogEntry[]> = {
  chat: CHAT_CATALOG,
  embedding: EMBEDDING_CATALOG,
  decision: DECISION_CATALOG,
};

const ALL = [...CHAT_CATALOG, ...EMBEDDING_CATALOG, ...DECISION_CATALOG];

/** The catalog entry of a repository id (any case), if it is one. */
export function catalogEntry(repo: string): CatalogEntry | undefined {
  const want = repo.toLowerCase();
  return ALL.find((c) => c.repo.toLowerCase() === want);
}

/**
 * The name shown for a model path: a catalog repository's display name when two
 * consecutive parts of the path are its owner and name, else the model's display name.
 */
export function catalogName(path: string): string {
  const parts = path
    .toLowerCase()
    .split('/')
    .map((p) => p.split(':')[0]);
  for (const c of ALL) {
    if (!c.name) continue;
    const [owner, name] = c.repo.toLowerCase().split('/');
    for (let i = 0; i + 1 < parts.length; i++) if (parts[i] === owner && parts[i + 1] === name) return c.name;
  }
  return displayLabel(path);
}
