// Characters that draw nothing, or that change the order in which the text after them is
// drawn: a card the owner approves from shows each of them as a visible mark, so what it
// shows reads as what will be sent. Tab, line feed and carriage return are laid out as they
// are; every other control, every format character (zero-width spaces and joiners, the
// direction marks, embeddings, overrides and isolates, the byte-order mark, tag characters),
// every character that is ignorable by default (variation selectors, fillers, the code points
// kept for more of them), the line and paragraph separators and lone surrogates are marked.
// Emoji are the exception: an emoji's own text or emoji presentation selector right after
// it, a keycap's selector, and a joiner between two emoji (which draws the joined emoji) are
// shown by the emoji and hold no more than that choice. A lone or doubled joiner is marked.
//
// Where the text is exact — a command, a folder, an address — every blank other than the
// plain space (the no-break, wide and narrow spaces) and the braille blank are marked too:
// there they look like a space, or like nothing, and make the text read as other text.

const HIDDEN = String.raw`(?![\t\n\r])(?!(?<=\p{Extended_Pictographic})[\uFE0E\uFE0F])(?!(?<=[#*0-9])\uFE0F(?=\u20E3))(?!(?<=\p{Extended_Pictographic}[\uFE0F\u{1F3FB}-\u{1F3FF}]?)\u200D(?=\p{Extended_Pictographic}))[\p{Cc}\p{Cf}\p{Cs}\p{Zl}\p{Zp}\p{Default_Ignorable_Code_Point}]`;
const LOOKALIKE_BLANK = String.raw`(?! )[\p{Zs}\u2800]`;

/** How a card marks a text: `text` for prose and names, `exact` for commands, folders and addresses. */
export type Marking = 'text' | 'exact';

const PATTERNS: Record<Marking, { all: RegExp; one: RegExp }> = {
  text: { all: new RegExp(HIDDEN, 'gu'), one: new RegExp(HIDDEN, 'u') },
  exact: { all: new RegExp(`${HIDDEN}|${LOOKALIKE_BLANK}`, 'gu'), one: new RegExp(`${HIDDEN}|${LOOKALIKE_BLANK}`, 'u') },
};

/** A run of text as a card shows it: as written, or the mark of one hidden character. */
export interface TextRun {
  text: string;
  hidden: boolean;
}

/** The mark shown in place of a hidden character, such as "⟨U+202E⟩". */
export function hiddenMark(ch: string): string {
  const code = ch.codePointAt(0) ?? 0;
  return `⟨U+${code.toString(16).toUpperCase().padStart(4, '0')}⟩`;
}

export function hasHidden(text: string, marking: Marking = 'text'): boolean {
  return PATTERNS[marking].one.test(text);
}

/** The text in runs, each hidden character as a run of its own holding its mark. */
export function markHidden(text: string, marking: Marking = 'text'): TextRun[] {
  const runs: TextRun[] = [];
  let at = 0;
  for (const m of text.matchAll(PATTERNS[marking].all)) {
    const i = m.index ?? 0;
    if (i > at) runs.push({ text: text.slice(at, i), hidden: false });
    runs.push({ text: hiddenMark(m[0]), hidden: true });
    at = i + m[0].length;
  }
  if (at < text.length || runs.length === 0) runs.push({ text: text.slice(at), hidden: false });
  return runs;
}

/** The text with every hidden character replaced by its mark, for labels and plain fields. */
export function showHidden(text: string, marking: Marking = 'text'): string {
  return text.replace(PATTERNS[marking].all, hiddenMark);
}

/** The warning a card shows above text that holds hidden characters. */
export const HIDDEN_WARNING =
  'This holds invisible or text-direction characters, marked like ⟨U+202E⟩ here. They are sent as they are: approve only if you expect them.';
