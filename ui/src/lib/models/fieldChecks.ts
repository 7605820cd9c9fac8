// What a model settings field says of the text typed into it: why it cannot be saved, or
// which value a save will store when that is not the one typed.

import type { LlamaOverrides } from '../chat/capabilities';
import { MAX_CONTEXT, MIN_CONTEXT, clampContext } from './modelSettings';

interface Range {
  min: number;
  max: number;
  whole: boolean;
}

/** The values each sampler field takes; the context is bounded on saving instead. */
export const SAMPLER_RANGES: Partial<Record<keyof LlamaOverrides, Range>> = {
  max_tokens: { min: 1, max: 131_072, whole: true },
  temperature: { min: 0, max: 2, whole: false },
  top_p: { min: 0, max: 1, whole: false },
  top_k: { min: 1, max: 200, whole: true },
};

export interface FieldCheck {
  /** Why the field holds no value that can be saved; the save waits until it is mended. */
  problem: string | null;
  /** The value a save stores when it differs from the one typed. */
  note: string | null;
}

const OK: FieldCheck = { problem: null, note: null };

const rangeText = (r: Range) => `${r.whole ? 'a whole number' : 'a number'} from ${r.min} to ${r.max}`;

export function checkField(key: keyof LlamaOverrides, text: string, trained: number | null | undefined): FieldCheck {
  const trimmed = text.trim();
  if (trimmed === '') return OK;
  const n = Number(trimmed);
  if (key === 'n_ctx') {
    const ceiling = trained && trained > 0 ? trained : MAX_CONTEXT;
    if (!Number.isFinite(n)) return { problem: `Not a number: type ${rangeText({ min: MIN_CONTEXT, max: ceiling, whole: true })}, or leave it empty.`, note: null };
    const used = clampContext(n, trained);
    return used === n ? OK : { problem: null, note: `Saved as ${used}.` };
  }
  const range = SAMPLER_RANGES[key];
  if (!range) return OK;
  if (!Number.isFinite(n)) return { problem: `Not a number: type ${rangeText(range)}, or leave it empty.`, note: null };
  if (n < range.min || n > range.max || (range.whole && !Number.isInteger(n)))
    return { problem: `Out of range: ${key} takes ${rangeText(range)}.`, note: null };
  return OK;
}
