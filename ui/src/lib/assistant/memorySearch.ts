// The embedding models the assistant's memory search can use, and which of them it uses:
// the ready local ones and the ready ones of each daemon, following the active embedding
// model, one chosen for the assistant, or none (keyword search only).

import { displayName } from '../models/displayName';
import type { EmbeddingRef } from '../models/modelsTab';
import { effectiveEmbedding, followsActiveEmbedding, refOf } from './localAssistant.svelte';

export type { EmbeddingRef };

export interface MemorySearchChoice {
  /** The value of this choice in a select. */
  key: string;
  label: string;
  ref: EmbeddingRef;
}

export interface MemorySearchInputs {
  /** This computer's embedding models (`path` is what a local choice stores). */
  local: { providerId: string; path: string; name: string; ready: boolean }[];
  /** Connections to daemons, each with its embedding models and which are ready. */
  daemons: { id: string; name: string; models: { id: string; ready: boolean }[] }[];
  assistantEmbedding: unknown;
  assistantEmbeddingFollow: boolean | null;
  activeEmbedding: unknown;
}

export const FOLLOW = 'follow';
export const KEYWORD_ONLY = 'none';

export interface MemorySearchState {
  choices: MemorySearchChoice[];
  /** Whether "Follow the active embedding model" is offered: only with something to follow. */
  offerFollow: boolean;
  /** FOLLOW, KEYWORD_ONLY or the key of a choice. */
  selected: string;
  /** The model memory search embeds with, as the assistant is told it, or null for keyword search only. */
  effective: EmbeddingRef | null;
}

const keyOf = (r: EmbeddingRef) => JSON.stringify([r.provider_id, r.model]);

export function memorySearch(s: MemorySearchInputs): MemorySearchState {
  const choices: MemorySearchChoice[] = [
    ...s.local
      .filter((m) => m.ready)
      .map((m) => ({ ref: { provider_id: m.providerId, model: m.path }, label: displayName(m.name).name })),
    ...s.daemons.flatMap((d) =>
      d.models.filter((m) => m.ready).map((m) => ({ ref: { provider_id: d.id, model: m.id }, label: `${m.id} · ${d.name}` })),
    ),
  ].map((c) => ({ ...c, key: keyOf(c.ref) }));
  const offerFollow = choices.length > 0;
  const effective = refOf(effectiveEmbedding(s));
  // With nothing ready to follow, the choice reads keyword search.
  if (followsActiveEmbedding(s)) return { choices, offerFollow, selected: offerFollow ? FOLLOW : KEYWORD_ONLY, effective };
  const key = effective && keyOf(effective);
  return { choices, offerFollow, selected: key && choices.some((c) => c.key === key) ? key : KEYWORD_ONLY, effective };
}
