// Turning Markdown into what a speech engine is given: blocks with the pause owed after
// them, sentences merged so that no fragment is spoken on its own, and chunks no longer
// than one synthesis request takes. All pure, so the tables in the tests pin the rules.

/** Longest text sent in one request; also where unfinished streamed text is flushed. */
export const CHUNK_LIMIT = 220;
export const GAP_PARAGRAPH = 0.45;
export const GAP_ITEM = 0.22;
export const GAP_SENTENCE = 0.2;
const FAST_FIRST_MIN = 20;
const FAST_FIRST_MAX = 44;

export interface SpeechBlock {
  text: string;
  gapAfter: number;
}

export interface Chunk {
  text: string;
  /** Seconds of silence before it. */
  pauseBefore: number;
}

export interface FenceState {
  open: boolean;
  /** One or two backticks held back from the end of the last delta. */
  carry: string;
}

const STOPS = /[.!?:;,。．！？、」』）]$/;

export function ensureStop(text: string): string {
  return STOPS.test(text) ? text : `${text}.`;
}

export function normaliseChunkEnd(text: string): string {
  const t = text.trimEnd();
  if (!t || /[.!?]$/.test(t) || /[。．！？][」』）]*$/.test(t)) return t;
  return `${t.replace(/[,;:、]+$/, '')}.`;
}

// A sentence ends after . ! ? (with closing quotes or brackets) before white space or the
// end, after a CJK full stop (with closing brackets), or at a run of line feeds.
const SENTENCE_END_OR_BREAK = /[.!?]+["')\]]*(?=\s|$)|[。．！？]+[」』）]*|\n+/g;
// In text still being written the end of the buffer is no sentence end ("3." may go on as
// "3.14"), and neither is the number that opens a list item: the item stays one piece.
const STREAMED_SENTENCE_END = /(?<!(?:^|\n)[ \t]*\d+)[.!?]+["')\]]*(?=\s)|[。．！？]+[」』）]*/g;

export function splitSentences(text: string): string[] {
  const out: string[] = [];
  let from = 0;
  for (const m of text.matchAll(SENTENCE_END_OR_BREAK)) {
    const end = m.index + m[0].length;
    out.push(text.slice(from, end).trim());
    from = end;
  }
  out.push(text.slice(from).trim());
  const pieces = out.filter(Boolean);
  return pieces.length ? pieces : text.trim() ? [text.trim()] : [];
}

/** Where the last complete sentence of streamed text ends (0 when there is none). */
export function lastSentenceEnd(text: string): number {
  let end = 0;
  for (const m of text.matchAll(STREAMED_SENTENCE_END)) end = m.index + m[0].length;
  return end;
}

/** Where text that has no sentence end yet is cut: before its last word, which may go on. */
export function lastWordBreak(text: string): number {
  const at = text.search(/\s\S*$/);
  return at > 0 ? at : text.length;
}

const CJK = /[\u3000-\u9fff\uf900-\ufaff\uff66-\uff9f]/gu;

export function isShortSentence(s: string): boolean {
  if ([...s].length < 15) return true;
  const words = s.split(/\s+/).filter(Boolean).length;
  const cjk = s.match(CJK)?.length ?? 0;
  return words + Math.floor(cjk / 3) < 4;
}

export function mergeShortSentences(sentences: string[]): string[] {
  const out: string[] = [];
  for (const s of sentences) {
    if (out.length && isShortSentence(out[out.length - 1])) out[out.length - 1] += ` ${s}`;
    else out.push(s);
  }
  if (out.length > 1 && isShortSentence(out[out.length - 1])) {
    const last = out.pop()!;
    out[out.length - 1] += ` ${last}`;
  }
  return out;
}

/** Greedy packing of items joined by spaces up to the limit; a longer item stays whole. */
function pack(items: string[], limit = CHUNK_LIMIT): string[] {
  const out: string[] = [];
  let cur = '';
  for (const item of items) {
    if (!cur) cur = item;
    else if (cur.length + 1 + item.length <= limit) cur += ` ${item}`;
    else {
      out.push(cur);
      cur = item;
    }
  }
  if (cur) out.push(cur);
  return out;
}

export function wrapWords(text: string, limit = CHUNK_LIMIT): string[] {
  if (text.length <= limit) return [text];
  return pack(text.split(/\s+/).filter(Boolean), limit);
}

export function packSentences(sentences: string[], limit = CHUNK_LIMIT): string[] {
  return pack(
    sentences.flatMap((s) => wrapWords(s, limit)),
    limit,
  );
}

const HEADING = /^ {0,3}#{1,6}\s+(.*?)(?:\s+#+)?\s*$/;
const RULE = /^\s*([-*_])(?:\s*\1){2,}\s*$/;
const TABLE_SEPARATOR = /^[\s:|-]+$/;
const LIST_ITEM = /^\s*(?:[-*+]|\d+\.)\s+(.*)$/;

function clean(text: string): string {
  return text
    .replace(/(\*{1,3}|~{1,3})(?=\S)([\s\S]*?\S)\1/g, '$2')
    // Underscores inside a word are part of it (my_var_name), not emphasis.
    .replace(/(?<![\p{L}\p{N}_])(_{1,3})(?=\S)([\s\S]*?\S)\1(?![\p{L}\p{N}_])/gu, '$2')
    .replace(/[*~]/g, '')
    .replace(/\s+/g, ' ')
    .trim();
}

export function markdownToSpeechBlocks(markdown: string): SpeechBlock[] {
  const text = markdown
    // A fence left open (an answer cut off at its token cap) runs to the end.
    .replace(/```[\s\S]*?(?:```|$)/g, ' ')
    .replace(/`([^`]*)`/g, '$1')
    .replace(/!\[[^\]]*\]\([^)]*\)/g, '')
    .replace(/\[([^\]]*)\]\([^)]*\)/g, '$1');
  // Headings and items get their stop once cleaned, so an empty one is dropped, not read as ".".
  const blocks: Array<SpeechBlock & { stop?: boolean }> = [];
  let paragraph: string[] = [];
  const endParagraph = () => {
    if (paragraph.length) blocks.push({ text: paragraph.join(' '), gapAfter: GAP_PARAGRAPH });
    paragraph = [];
  };
  for (const raw of text.split('\n')) {
    if (!raw.trim() || RULE.test(raw) || (raw.includes('|') && TABLE_SEPARATOR.test(raw))) {
      endParagraph();
      continue;
    }
    const heading = HEADING.exec(raw);
    if (heading) {
      endParagraph();
      blocks.push({ text: heading[1], gapAfter: GAP_PARAGRAPH, stop: true });
      continue;
    }
    const line = raw.replace(/^\s*>\s?/, '');
    const item = LIST_ITEM.exec(line);
    if (item) {
      endParagraph();
      blocks.push({ text: item[1], gapAfter: GAP_ITEM, stop: true });
    } else if (line.includes('|')) {
      endParagraph();
      const cells = line
        .split('|')
        .map((c) => c.trim())
        .join(', ')
        .replace(/^[,\s]+|[,\s]+$/g, '');
      blocks.push({ text: cells, gapAfter: GAP_ITEM });
    } else paragraph.push(line.trim());
  }
  endParagraph();
  const out = blocks
    .map(({ text, gapAfter, stop }) => {
      const cleaned = clean(text);
      return { text: stop && cleaned ? ensureStop(cleaned) : cleaned, gapAfter };
    })
    .filter((b) => b.text);
  return out.map((b, i) => (i < out.length - 1 ? { ...b, text: ensureStop(b.text) } : b));
}

export function chunkBlocks(
  blocks: SpeechBlock[],
  sentenceMode: boolean,
  owedPause = 0,
): { chunks: Chunk[]; trailingGap: number } {
  const chunks: Chunk[] = [];
  let owed = owedPause;
  for (const block of blocks) {
    if (sentenceMode) {
      mergeShortSentences(splitSentences(block.text)).forEach((sentence, si) => {
        wrapWords(sentence).forEach((piece, pi) => {
          const pauseBefore = pi > 0 ? 0 : si === 0 ? owed : GAP_SENTENCE;
          chunks.push({ text: normaliseChunkEnd(piece), pauseBefore });
        });
      });
    } else {
      packSentences(splitSentences(block.text)).forEach((piece, pi) => chunks.push({ text: piece, pauseBefore: pi === 0 ? owed : 0 }));
    }
    owed = block.gapAfter;
  }
  return { chunks, trailingGap: owed };
}

/** Splits a long first chunk at an early clause mark or space, so the first sound comes sooner. */
export function splitFastFirst(chunks: Chunk[]): Chunk[] {
  const first = chunks[0];
  if (!first || first.text.length <= FAST_FIRST_MAX) return chunks;
  const t = first.text;
  let cut = -1;
  for (const m of t.matchAll(/\.\.\.|[,;:\u2013\u2014]/g)) {
    const end = m.index + m[0].length;
    if (end >= FAST_FIRST_MIN && end <= FAST_FIRST_MAX) {
      cut = end;
      break;
    }
    if (end > FAST_FIRST_MAX) break;
  }
  if (cut < 0) {
    const space = t.indexOf(' ', FAST_FIRST_MIN);
    if (space >= 0 && space <= FAST_FIRST_MAX) cut = space;
  }
  if (cut < 0) return chunks;
  const head = t.slice(0, cut).trim();
  const tail = t.slice(cut).trim();
  if (head.length < FAST_FIRST_MIN || !tail) return chunks;
  return [{ text: normaliseChunkEnd(head), pauseBefore: first.pauseBefore }, { text: tail, pauseBefore: 0 }, ...chunks.slice(1)];
}

/**
 * Drops fenced code from streamed text whose backticks may arrive split across deltas;
 * an opening fence leaves a paragraph break where it stood.
 */
export function filterCodeFences(delta: string, fence: FenceState): string {
  let text = fence.carry + delta;
  fence.carry = '';
  const tail = /`+$/.exec(text)?.[0].length ?? 0;
  if (tail === 1 || tail === 2) {
    fence.carry = text.slice(-tail);
    text = text.slice(0, -tail);
  }
  let out = '';
  text.split('```').forEach((part, i) => {
    if (i > 0) {
      fence.open = !fence.open;
      if (fence.open) out += '\n\n';
    }
    if (!fence.open) out += part;
  });
  return out;
}
