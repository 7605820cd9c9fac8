// Characters that draw nothing, or that change the order in which the text after them is
// drawn: a card the owner approves from shows each of them as a visible mark, so what it
// shows reads as what will be sent. Tab, line feed and carriage return are laid out as they
// are; every other control, every format character (zero-width spaces and joiners, the
// direction marks, embeddings, overrides and isolates, the byte-order mark, tag characters),
// the line and paragraph separators, lone surrogates and the blank fillers are marked.

const HIDDEN_CLASS = String.raw`(?![\t\n\r])[\p{Cc}\p{Cf}\p{Cs}\p{Zl}\p{Zp}\u034F\u115F\u1160\u3164\uFFA0]`;
const HIDDEN_ALL = new RegExp(HIDDEN_CLASS, 'gu');
const HIDDEN_ONE = new RegExp(HIDDEN_CLASS, 'u');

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

export function hasHidden(text: string): boolean {
  return HIDDEN_ONE.test(text);
}

/** The text in runs, each hidden character as a run of its own holding its mark. */
export function markHidden(text: string): TextRun[] {
  const runs: TextRun[] = [];
  let at = 0;
  for (const m of text.matchAll(HIDDEN_ALL)) {
    const i = m.index ?? 0;
    if (i > at) runs.push({ text: text.slice(at, i), hidden: false });
    runs.push({ text: hiddenMark(m[0]), hidden: true });
    at = i + m[0].length;
  }
  if (at < text.length || runs.length === 0) runs.push({ text: text.slice(at), hidden: false });
  return runs;
}

/** The text with every hidden character replaced by its mark, for labels and plain fields. */
export function showHidden(text: string): string {
  return text.replace(HIDDEN_ALL, hiddenMark);
}

/** The warning a card shows above text that holds hidden characters. */
export const HIDDEN_WARNING =
  'This holds invisible or text-direction characters, marked like ⟨U+202E⟩ here. They are sent as they are: approve only if you expect them.';
