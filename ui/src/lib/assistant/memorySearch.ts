// The embedding models the assistant's memory search can use, and which of them it uses:
// the ready local ones and the ready ones of each daemon, following the active embedding
// model, one chosen for the assistant, or none (keyword search only).

import { displayName } from '../models/displayName';

export interface EmbeddingRef {
  provider_id: string;
  model: string;
}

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
  /** The model memory search embeds with, or null for keyword search only. */
  effective: EmbeddingRef | null;
}

function refOf(v: unknown): EmbeddingRef | null {
  if (!v || typeof v !== 'object') return null;
  const { provider_id, model } = v as Record<string, unknown>;
  return typeof provider_id === 'string' && provider_id && typeof model === 'string' && model ? { provider_id, model } : null;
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
  // Never having chosen means following, as the assistant's preferences read it.
  const own = refOf(s.assistantEmbedding);
  const follows = s.assistantEmbeddingFollow === true || (s.assistantEmbeddingFollow === null && own === null);
  if (follows) {
    // With nothing ready to follow, the assistant searches by keyword.
    if (!offerFollow) return { choices, offerFollow, selected: KEYWORD_ONLY, effective: null };
    return { choices, offerFollow, selected: FOLLOW, effective: refOf(s.activeEmbedding) };
  }
  if (!own) return { choices, offerFollow, selected: KEYWORD_ONLY, effective: null };
  const key = keyOf(own);
  const chosen = choices.find((c) => c.key === key);
  return { choices, offerFollow, selected: chosen ? key : KEYWORD_ONLY, effective: chosen ? chosen.ref : null };
}
