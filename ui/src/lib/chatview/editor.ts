// The composer's editable area as text: mention chips stand for their tokens, line breaks
// and blocks for "\n". Reading it back, loading a text into it and the @-mention trigger
// work on the DOM alone, so they run the same in the page and in tests.

import { parseMentions, tokenFor } from '../chat/attachments';
import { attachmentKey, type Attachment } from '../sources/refs';

const BLOCKS = new Set(['DIV', 'P', 'LI', 'UL', 'OL', 'PRE', 'BLOCKQUOTE', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6']);
const NBSP = '\u00a0';

export const isChip = (n: Node | null | undefined): boolean =>
  !!n && n.nodeType === Node.ELEMENT_NODE && (n as HTMLElement).dataset.token !== undefined;

/** The editor's content as message text: chips as their tokens, trimmed. */
export function serialize(root: Node): string {
  let out = '';
  const walk = (node: Node) => {
    for (const child of Array.from(node.childNodes)) {
      if (child.nodeType === Node.TEXT_NODE) {
        out += (child as Text).data.replaceAll(NBSP, ' ');
      } else if (child.nodeType === Node.ELEMENT_NODE) {
        const el = child as HTMLElement;
        if (isChip(el)) out += el.dataset.token ?? '';
        else if (el.tagName === 'BR') out += '\n';
        else {
          if (BLOCKS.has(el.tagName) && out && !out.endsWith('\n')) out += '\n';
          walk(el);
        }
      }
    }
  };
  walk(root);
  return out.trim();
}

/** A chip for one reference: "@{name}", its reference key as tooltip, not editable inside. */
export function chipFor(doc: Document, ref: Attachment): HTMLElement {
  const chip = doc.createElement('span');
  chip.className = 'mention';
  chip.contentEditable = 'false';
  chip.dataset.token = tokenFor(ref);
  chip.dataset.kind = ref.kind;
  chip.title = attachmentKey(ref);
  chip.textContent = `@${ref.name}`;
  return chip;
}

function caretAfter(node: Node, offset?: number): void {
  const doc = node.ownerDocument;
  const sel = doc?.getSelection();
  if (!doc || !sel) return;
  const range = doc.createRange();
  if (offset === undefined) range.setStartAfter(node);
  else range.setStart(node, offset);
  range.collapse(true);
  sel.removeAllRanges();
  sel.addRange(range);
}

function caretBefore(node: Node): void {
  const doc = node.ownerDocument;
  const sel = doc?.getSelection();
  if (!doc || !sel) return;
  const range = doc.createRange();
  range.setStartBefore(node);
  range.collapse(true);
  sel.removeAllRanges();
  sel.addRange(range);
}

/** Puts the caret at the end of the editor. */
export function caretToEnd(root: HTMLElement): void {
  const doc = root.ownerDocument;
  const sel = doc.getSelection();
  if (!sel) return;
  const range = doc.createRange();
  range.selectNodeContents(root);
  range.collapse(false);
  sel.removeAllRanges();
  sel.addRange(range);
}

/** Replaces the content by `text`, its mentions as chips, with a space after a final chip. */
export function load(root: HTMLElement, text: string, { caret = true }: { caret?: boolean } = {}): void {
  const doc = root.ownerDocument;
  root.replaceChildren();
  const segments = parseMentions(text);
  for (const seg of segments) {
    if (seg.type === 'text') root.append(doc.createTextNode(seg.value));
    else {
      const { type: _t, ...ref } = seg;
      root.append(chipFor(doc, ref as Attachment));
    }
  }
  if (segments.at(-1)?.type === 'ref') root.append(doc.createTextNode(NBSP));
  if (caret) caretToEnd(root);
}

/** The collapsed caret inside `root` as a text node and offset, or null. */
function caretText(root: HTMLElement): { node: Text; offset: number } | null {
  const sel = root.ownerDocument.getSelection();
  if (!sel || sel.rangeCount === 0 || !sel.isCollapsed) return null;
  const { startContainer: node, startOffset: offset } = sel.getRangeAt(0);
  if (!root.contains(node) || node.nodeType !== Node.TEXT_NODE) return null;
  return { node: node as Text, offset };
}

export interface MentionAt {
  query: string;
  node: Text;
  /** Where "@" stands in the text node. */
  start: number;
  /** The caret's offset. */
  end: number;
}

/**
 * The mention being typed: the text before the caret back to the previous white space
 * begins with "@" at the start or after white space; the rest is the query.
 */
export function mentionQuery(before: string): { query: string; at: number } | null {
  const m = /(^|\s)@(\S*)$/.exec(before);
  return m ? { query: m[2], at: m.index + m[1].length } : null;
}

export function mentionAt(root: HTMLElement): MentionAt | null {
  const caret = caretText(root);
  if (!caret) return null;
  const found = mentionQuery(caret.node.data.slice(0, caret.offset));
  return found ? { query: found.query, node: caret.node, start: found.at, end: caret.offset } : null;
}

/** Replaces "@{query}" by a chip and a space, the caret after them. */
export function insertChip(mention: MentionAt, ref: Attachment): void {
  const { node, start, end } = mention;
  const doc = node.ownerDocument;
  const rest = node.splitText(start);
  rest.deleteData(0, end - start);
  const chip = chipFor(doc, ref);
  const space = doc.createTextNode(NBSP);
  rest.before(chip, space);
  caretAfter(space, 1);
}

/** Replaces "@{query}" by "@" alone (a drill into a folder starts a fresh query). */
export function resetQuery(mention: MentionAt): void {
  mention.node.deleteData(mention.start + 1, mention.end - mention.start - 1);
  caretAfter(mention.node, mention.start + 1);
}

/** Inserts a chip and a space at the caret, or at the end when the caret is elsewhere. */
export function insertChipAtCaret(root: HTMLElement, ref: Attachment): void {
  const doc = root.ownerDocument;
  const sel = doc.getSelection();
  let range: Range;
  if (sel && sel.rangeCount && root.contains(sel.getRangeAt(0).startContainer)) {
    range = sel.getRangeAt(0);
    range.deleteContents();
  } else {
    range = doc.createRange();
    range.selectNodeContents(root);
    range.collapse(false);
  }
  const space = doc.createTextNode(NBSP);
  range.insertNode(space);
  range.insertNode(chipFor(doc, ref));
  caretAfter(space, 1);
}

/** Inserts plain text at the caret (pasting never brings markup in). */
export function insertText(root: HTMLElement, text: string): void {
  const doc = root.ownerDocument;
  const sel = doc.getSelection();
  if (!sel || !sel.rangeCount || !root.contains(sel.getRangeAt(0).startContainer)) {
    root.append(doc.createTextNode(text));
    caretToEnd(root);
    return;
  }
  const range = sel.getRangeAt(0);
  range.deleteContents();
  const node = doc.createTextNode(text);
  range.insertNode(node);
  caretAfter(node, text.length);
}

/**
 * Takes a drop that brings no files as its plain text, where it was dropped: a page's
 * markup never enters the editor, nor an element that would serialise as a mention whose
 * shown name differs from what is sent. False for a drop of files, which the composer takes.
 */
export function dropAsText(root: HTMLElement, e: DragEvent): boolean {
  const data = e.dataTransfer;
  if (!data || Array.from(data.types ?? []).includes('Files')) return false;
  e.preventDefault();
  const text = data.getData('text/plain');
  if (!text) return true;
  const doc = root.ownerDocument as Document & {
    caretPositionFromPoint?(x: number, y: number): { offsetNode: Node; offset: number } | null;
    caretRangeFromPoint?(x: number, y: number): Range | null;
  };
  const at = doc.caretPositionFromPoint?.(e.clientX, e.clientY);
  const range = at ? null : doc.caretRangeFromPoint?.(e.clientX, e.clientY);
  const node = at?.offsetNode ?? range?.startContainer;
  if (node && root.contains(node)) {
    const caret = doc.createRange();
    caret.setStart(node, at ? at.offset : range!.startOffset);
    caret.collapse(true);
    const sel = doc.getSelection();
    sel?.removeAllRanges();
    sel?.addRange(caret);
  }
  insertText(root, text);
  return true;
}

/**
 * Backspace right after a chip, or after the space that follows one, removes the chip
 * (and that space). True when it did.
 */
export function removeChipBeforeCaret(root: HTMLElement): boolean {
  const sel = root.ownerDocument.getSelection();
  if (!sel || !sel.rangeCount || !sel.isCollapsed) return false;
  const { startContainer: node, startOffset: offset } = sel.getRangeAt(0);
  if (!root.contains(node)) return false;
  let chip: Node | null = null;
  let space: { text: Text } | null = null;
  if (node.nodeType === Node.TEXT_NODE) {
    const text = node as Text;
    const prev = text.previousSibling;
    if (offset === 0 && isChip(prev)) chip = prev;
    else if (offset === 1 && /^[ \u00a0]/.test(text.data) && isChip(prev)) {
      chip = prev;
      space = { text };
    }
  } else if (node === root && offset > 0) {
    const prev = root.childNodes[offset - 1];
    if (isChip(prev)) chip = prev;
  }
  if (!chip) return false;
  const after = chip.nextSibling;
  if (space) space.text.deleteData(0, 1);
  chip.parentNode?.removeChild(chip);
  if (after?.nodeType === Node.TEXT_NODE) caretAfter(after, 0);
  else if (after) caretBefore(after);
  else caretToEnd(root);
  return true;
}

/** A line break at the caret; one at the very end gets a second, as only then it shows. */
export function insertLineBreak(root: HTMLElement): void {
  const doc = root.ownerDocument;
  const sel = doc.getSelection();
  const br = doc.createElement('br');
  if (sel && sel.rangeCount && root.contains(sel.getRangeAt(0).startContainer)) {
    const range = sel.getRangeAt(0);
    range.deleteContents();
    range.insertNode(br);
  } else root.append(br);
  // Empty text nodes do not count: the engine leaves them behind a select-all and delete,
  // and a lone break before them does not show, so the next letter lands on its line.
  let next = br.nextSibling;
  while (next && next.nodeType === Node.TEXT_NODE && (next as Text).data === '') next = next.nextSibling;
  if (!next) br.after(doc.createElement('br'));
  caretAfter(br);
}
