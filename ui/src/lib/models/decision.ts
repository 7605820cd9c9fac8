// What Settings → Decision models says of the decision model and of a test of it.

/** The answer of `assistant_decision_probe`. */
export interface DecisionProbe {
  model: string;
  /** A decision model other than the assistant's own answered. */
  dedicated: boolean;
  question: string;
  options: string[];
  /** One probability per option; null where the server's figure was not finite. */
  probs: (number | null)[];
  /** Share of the first word's probability that fell on option letters. */
  mass: number | null;
  millis: number;
}

/** Below this share of option letters the model may not follow the format. */
export const FORMAT_MASS = 0.9;

export const NOT_RUNNING_TEXT =
  "The assistant isn't running, and decisions are its: turn it on in Settings → Assistant to test.";
export const IDLE_TEXT =
  'Asks a sample email question that should come back “Yes”, and shows how sure the model was and how long it took. The first test of a local model loads it.';

/**
 * Whole percentages that add up to 100: each share rounded down, then the points left over
 * go to the largest remainders, so "Yes 87.5 / No 12.5" never reads 88% and 13%.
 */
export function percentages(probs: (number | null)[]): number[] {
  const shares = probs.map((p) => (typeof p === 'number' && Number.isFinite(p) && p > 0 ? p : 0));
  const total = shares.reduce((a, b) => a + b, 0);
  if (total <= 0) return shares.map(() => 0);
  const exact = shares.map((p) => (p / total) * 100);
  const out = exact.map(Math.floor);
  let left = 100 - out.reduce((a, b) => a + b, 0);
  const order = exact.map((e, i) => [e - Math.floor(e), i] as const).sort((a, b) => b[0] - a[0] || a[1] - b[1]);
  for (const [, i] of order) {
    if (left <= 0) break;
    out[i]++;
    left--;
  }
  return out;
}

/** The line shown after a test. */
export function probeLine(p: DecisionProbe): string {
  const pct = percentages(p.probs);
  const options = p.options.map((o, i) => `${o} ${pct[i] ?? 0}%`).join(', ');
  let line = `${p.model}${p.dedicated ? '' : ' (the assistant’s model)'} answered “${p.question}” — ${options} in ${p.millis} ms. `;
  if (typeof p.mass === 'number' && p.mass < FORMAT_MASS)
    line += `Only ${Math.floor(p.mass * 100 + 1e-9)}% of its first word was an option letter, so it may not follow the format well.`;
  return line.trimEnd();
}

/** The "Decision model" row: the chosen model, or who answers without one. */
export function decisionCurrentText(
  chosen: { model: string; connection: string; local: boolean } | null,
  assistantModel: string | null,
): string {
  if (chosen) {
    const beside = chosen.local ? " A local model other than the assistant's own runs beside it, so both stay in memory." : '';
    return `${chosen.model} on ${chosen.connection}.${beside}`;
  }
  if (assistantModel) return `The assistant's own model (${assistantModel}) answers. Choose another below with Use.`;
  return "The assistant's own model answers, once one is chosen in Settings → Assistant.";
}

/** The title of a decision row's "Use". */
export function decisionUseTitle(connection: { kind: string; name?: string; id: string }): string {
  return connection.kind === 'llama_cpp'
    ? "Ask this model the assistant's decisions — it runs beside the assistant's own model"
    : `Ask this model the assistant's decisions, through ${connection.name ?? connection.id}`;
}
