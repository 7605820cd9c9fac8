// The rules of a model's own settings pane: which reasoning fields its chat template
// calls for, how typed numbers change the draft, and the context size a save stores.

import { defaultLocalContext, type LlamaOverrides } from '../chat/capabilities';

export const MIN_CONTEXT = 256;
/** The ceiling of a context size when the model's trained context is unknown. */
export const MAX_CONTEXT = 1_048_576;

export type Draft = Partial<Record<keyof LlamaOverrides, unknown>>;

/** The context a save stores: at least 256, at most the trained context; anything else clears it. */
export function clampContext(value: unknown, trained: number | null | undefined): number | undefined {
  if (typeof value !== 'number' || !Number.isFinite(value)) return undefined;
  const ceiling = trained && trained > 0 ? trained : MAX_CONTEXT;
  return Math.max(MIN_CONTEXT, Math.min(ceiling, Math.floor(value)));
}

export interface TemplateFields {
  thinking: boolean;
  /** The one reasoning-level field shown; effort wins over strength. */
  level: 'reasoning_effort' | 'reasoning_strength' | null;
}

export function templateFields(template: string | null | undefined): TemplateFields {
  const t = template ?? '';
  const level = t.includes('reasoning_effort') ? 'reasoning_effort' : t.includes('reasoning_strength') ? 'reasoning_strength' : null;
  return { thinking: t.includes('enable_thinking'), level };
}

/**
 * A number field's text applied to the draft: blank clears the key, text that is not a
 * number leaves the draft as it was, a number is kept as typed.
 */
export function withNumber(draft: Draft, key: keyof LlamaOverrides, text: string): Draft {
  const trimmed = text.trim();
  if (trimmed === '') {
    const { [key]: _gone, ...rest } = draft;
    return rest;
  }
  const n = Number(trimmed);
  if (!Number.isFinite(n)) return draft;
  return { ...draft, [key]: n };
}

const LEVELS: readonly string[] = ['none', 'low', 'medium', 'high', 'xhigh'];

/** The level a reasoning field shows: "" (default) for no value, and for `none` under strength. */
export function shownLevel(draft: Draft, field: 'reasoning_effort' | 'reasoning_strength'): string {
  const v = draft.reasoning_effort;
  if (typeof v !== 'string') return '';
  if (field === 'reasoning_strength' && v === 'none') return '';
  return v;
}

/** Both level fields write `reasoning_effort`; a value outside the five levels clears it. */
export function withLevel(draft: Draft, value: string): Draft {
  const { reasoning_effort: _old, ...rest } = draft;
  return LEVELS.includes(value) ? { ...rest, reasoning_effort: value } : rest;
}

/** A tri-state choice ("" default, "on", "off") applied to a boolean key. */
export function withSwitch(draft: Draft, key: 'flash_attn' | 'enable_thinking', value: string): Draft {
  const { [key]: _old, ...rest } = draft;
  if (value === 'on') return { ...rest, [key]: true };
  if (value === 'off') return { ...rest, [key]: false };
  return rest;
}

export function switchValue(v: unknown): '' | 'on' | 'off' {
  return v === true ? 'on' : v === false ? 'off' : '';
}

/** Whether two override sets differ in any key. */
export function differs(a: Draft, b: Draft): boolean {
  const keys = new Set([...Object.keys(a), ...Object.keys(b)]) as Set<keyof Draft>;
  for (const k of keys) if (a[k] !== b[k]) return true;
  return false;
}

/** The overrides a save stores: the draft with its context bounded (or cleared). */
export function savedOverrides(draft: Draft, trained: number | null | undefined): Draft {
  const { n_ctx, ...rest } = draft;
  const bounded = clampContext(n_ctx, trained);
  return bounded === undefined ? rest : { ...rest, n_ctx: bounded };
}

/** The "context_length" sub-text: the context a load without an override uses, and the trained maximum. */
export function contextSubText(loading: boolean, trained: number | null | undefined): string {
  if (trained && trained > 0) return `default: ${defaultLocalContext(trained)} · max: ${trained}`;
  if (loading) return 'loading…';
  return `default: ${defaultLocalContext(trained)}`;
}
