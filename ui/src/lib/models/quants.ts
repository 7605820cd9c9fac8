// What a quantisation type means, in the words its chip shows as a tooltip.

export interface Chip {
  text: string;
  title: string | null;
}

export const UD_DESCRIPTION =
  'Unsloth Dynamic — the layers that matter most keep extra bits instead of every layer being quantized alike, lifting quality above a uniform quant of the same size.';

export const FORMAT_DESCRIPTIONS: Record<'GGUF' | 'MLX', string> = {
  GGUF: 'GGUF weights, run by llama.cpp.',
  MLX: 'Apple MLX weights (safetensors), run on the Metal GPU by the MLX runtime — Apple Silicon only.',
};

const SIZE_WORDS: Record<string, string> = {
  XXS: 'extra extra small',
  XS: 'extra small',
  S: 'small',
  M: 'medium',
  L: 'large',
  XL: 'extra large',
  NL: 'non-linear rounding',
};

function quality(bits: number): string {
  if (bits >= 8) return 'practically indistinguishable from the original, but large';
  if (bits >= 6) return 'very close to the original';
  if (bits === 5) return 'high quality, and smaller than 6-bit';
  if (bits === 4) return 'the usual default, and the best balance of quality and size';
  if (bits === 3) return 'noticeably degraded; worth it only if 4-bit will not fit';
  return 'heavily degraded; a last resort when memory is very tight';
}

const TYPE = /^(UD-)?([IT])?Q(\d+)(_K)?(?:_(XXS|XS|S|M|L|XL|NL|\d))?$/;

/** The description of a quantisation type, or null for one we cannot describe. */
export function quantDescription(quant: string): string | null {
  const q = quant.toUpperCase().replace(/^UD_/, 'UD-');
  if (q === 'F32' || q === 'FP32') return 'Full 32-bit precision — unquantized, and twice the size of F16 for no practical gain.';
  if (q === 'F16' || q === 'FP16' || q === 'BF16')
    return 'Full 16-bit precision — unquantized original weights. Best quality, largest download, slowest to run.';
  if (q === 'FP8') return '8-bit float — near-original quality at half the size of F16.';
  const mx = /^MXFP(\d+)(_MOE)?$/.exec(q);
  if (mx) {
    const n = Number(mx[1]);
    const what =
      n >= 8
        ? 'practically indistinguishable from the original at half the size of F16'
        : 'a modern 4-bit format with better accuracy than older 4-bit quants';
    return `${n}-bit float (MXFP${n}) — ${what}.${mx[2] ? ' Applied to the mixture-of-experts layers.' : ''}`;
  }
  const bit = /^(\d+)BIT$/.exec(q);
  if (bit) return `${Number(bit[1])}-bit quantization — ${quality(Number(bit[1]))}.`;
  const m = TYPE.exec(q);
  if (!m) return null;
  const [, ud, variant, digits, k, suffix] = m;
  const n = Number(digits);
  const kind = variant === 'I' ? 'I-quant' : variant === 'T' ? 'ternary quant' : k ? 'K-quant' : 'quant';
  const size = suffix && SIZE_WORDS[suffix] ? `, ${SIZE_WORDS[suffix]}` : '';
  let text = `${n}-bit ${kind}${size} — ${quality(n)}.`;
  if (variant === 'I') text += ' Importance-weighted, so it beats a plain quant of the same size (slightly slower on some backends).';
  if (ud) text += ` ${UD_DESCRIPTION}`;
  if (!variant && !k && n >= 4 && (suffix === '0' || suffix === '1')) text += ' A legacy format, largely superseded by K-quants.';
  return text;
}

/** The chips of a quantisation: a "UD" marker apart from the type it qualifies. */
export function quantChips(quant: string | null | undefined): Chip[] {
  if (!quant) return [];
  if (/^ud[-_]/i.test(quant)) {
    const rest = quant.slice(3);
    return [
      { text: 'UD', title: UD_DESCRIPTION },
      { text: rest, title: quantDescription(rest) },
    ];
  }
  return [{ text: quant, title: quantDescription(quant) }];
}
