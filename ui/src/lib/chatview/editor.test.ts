// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import { describe, expect, it, vi } from 'vitest';
import { searchSources } from '../mirrors/search';
import { searchInput } from '../mirrors/testing/sources';
import { dirToken, fileToken } from '../chat/attachments';
import type { SearchMatch } from '../sources/sources.svelte';
import { insertChip, insertLineBreak, insertText, load, mentionAt, mentionQuery, removeChipBeforeCaret, serialize } from './editor';
import { secondLine } from './mentionPicker';
import RichEditor from './RichEditor.svelte';

const editor = (html = '') => {
  const root = document.createElement('div');
  root.contentEditable = 'true';
  root.innerHTML = html;
  document.body.replaceChildren(root);
  return root;
};

const caretIn = (node: Node, offset: number) => {
  const range = document.createRange();
  range.setStart(node, offset);
  range.collapse(true);
  const sel = document.getSelection()!;
  sel.removeAllRanges();
  sel.addRange(range);
};

const notes = fileToken('/w/notes.md', 'notes.md');
const docs = dirToken('/w/docs', 'docs');

describe('serialise and load', () => {
  it.each([
    ['plain text', 'hello world'],
    ['a mention inside text', `see ${notes} please`],
    ['two mentions', `${notes} and ${docs} here`],
    ['line breaks', 'one\ntwo\n\nthree'],
    ['a mention on its own line', `first\n${docs}\nlast`],
    ['names that need encoding', `${fileToken('/w/a b|c].md', 'a b|c].md')} x`],
  ])('%s comes back as it was', (_what, text) => {
    const root = editor();
    load(root, text);
    expect(serialize(root)).toBe(text);
  });

  it('shows a mention as a chip with the reference key as tooltip', () => {
    const root = editor();
    load(root, `see ${notes} please`);
    const chip = root.querySelector('[data-token]') as HTMLElement;
    expect(chip.textContent).toBe('@notes.md');
    expect(chip.title).toBe('/w/notes.md');
    expect(chip.contentEditable).toBe('false');
  });

  it('puts a space after a chip that ends the text, and the caret after it', () => {
    const root = editor();
    root.focus();
    load(root, `ask ${notes}`);
    expect(root.lastChild!.textContent).toBe('\u00a0');
    const range = document.getSelection()!.getRangeAt(0);
    expect(range.collapsed).toBe(true);
    expect(range.startContainer === root ? range.startOffset : -1).toBe(root.childNodes.length);
    expect(serialize(root)).toBe(`ask ${notes}`);
  });

  it.each([
    ['line break elements', 'one<br>two', 'one\ntwo'],
    ['a new block after text', 'one<div>two</div><div>three</div>', 'one\ntwo\nthree'],
    ['non-breaking spaces', 'a&nbsp;&nbsp;b&nbsp;', 'a  b'],
    ['surrounding space', '  <br>hi<br> ', 'hi'],
    ['a chip in a block', `x<div><span data-token="${notes}">@notes.md</span>&nbsp;y</div>`, `x\n${notes} y`],
  ])('reads %s', (_what, html, text) => {
    expect(serialize(editor(html))).toBe(text);
  });
});

describe('a line break', () => {
  // The second break is what shows a break at the very end; empty text nodes after it
  // (left by the engine after a select-all and delete) are no content.
  it.each([
    ['at the end', [], 2],
    ['at the end before an empty text node', [''], 2],
    ['at the end before empty text nodes', ['', ''], 2],
    ['before more text', ['beta'], 1],
  ])('%s', (_what, after, breaks) => {
    const root = editor();
    const alpha = document.createTextNode('alpha');
    root.append(alpha, ...after.map((t) => document.createTextNode(t)));
    caretIn(alpha, 5);
    insertLineBreak(root);
    expect(root.querySelectorAll('br').length).toBe(breaks);
    insertText(root, 'x');
    expect(serialize(root)).toBe(`alpha\nx${after.join('')}`);
  });
});

describe('the mention trigger', () => {
  it.each([
    ['@', ''],
    ['@no', 'no'],
    ['look at @no', 'no'],
    ['line\n@src/a', 'src/a'],
    ['a\u00a0@b', 'b'],
  ])('"%s" asks for "%s"', (before, query) => {
    expect(mentionQuery(before)?.query).toBe(query);
  });

  it.each([['mail@example'], ['@no more'], ['no '], ['']])('"%s" starts none', (before) => {
    expect(mentionQuery(before)).toBeNull();
  });

  it('replaces "@query" with a chip and a space, and Backspace after it removes both', () => {
    const root = editor('see @no tail');
    const text = root.firstChild as Text;
    caretIn(text, 'see @no'.length);
    const at = mentionAt(root)!;
    expect(at.query).toBe('no');
    insertChip(at, { kind: 'file', path: '/w/notes.md', name: 'notes.md' });
    expect(serialize(root)).toBe(`see ${notes}  tail`);
    expect(removeChipBeforeCaret(root)).toBe(true);
    expect(serialize(root)).toBe('see  tail');
  });

  it('pastes plain text at the caret', () => {
    const root = editor('ab');
    caretIn(root.firstChild!, 1);
    insertText(root, '<b>x</b>');
    expect(root.querySelector('b')).toBeNull();
    expect(serialize(root)).toBe('a<b>x</b>b');
  });
});

describe('drops', () => {
  const drop = (target: Element, data: Record<string, string>) => {
    const e = new MouseEvent('drop', { bubbles: true, cancelable: true });
    const types = Object.keys(data);
    Object.defineProperty(e, 'dataTransfer', { value: { types, files: [], getData: (t: string) => data[t] ?? '' } });
    target.dispatchEvent(e);
    return e;
  };

  it('take dropped markup as its plain text, so a mention-like element cannot slip in', () => {
    const target = document.createElement('div');
    document.body.replaceChildren(target);
    const editor = mount(RichEditor, { target, props: {} });
    flushSync();
    const root = target.querySelector<HTMLElement>('[data-testid="composer-editor"]')!;
    load(root, 'see ');
    caretIn(root.firstChild!, 4);
    const html = `<b>bold</b> <span class="chip" contenteditable="false" data-token="${notes}">@harmless.md</span>`;
    const e = drop(root, { 'text/html': html, 'text/plain': 'bold @harmless.md' });
    flushSync();
    expect(e.defaultPrevented).toBe(true);
    expect(root.querySelector('*')).toBeNull();
    expect(serialize(root)).toBe('see bold @harmless.md');
    // Files are the composer's to take.
    expect(drop(root, { Files: '', 'text/plain': 'x' }).defaultPrevented).toBe(false);
    unmount(editor);
  });
});

describe('picker rows', () => {
  const item = (root: string, rel: string, kind: 'file' | 'dir' = 'file'): SearchMatch => ({
    section: root,
    kind,
    path: `${root}/${rel}`,
    name: rel.split('/').pop()!,
    rel_path: rel,
    root,
  });

  it('name the parent path, after the root when rows span roots', () => {
    expect(secondLine(item('/w/site', 'src/app.ts'), false)).toBe('src');
    expect(secondLine(item('/w/site', 'src/app.ts'), true)).toBe('site/src');
    expect(secondLine(item('/w/site', 'top.md'), true)).toBe('site');
  });
});

describe('picker on mail and calendars', () => {
  // No files; found long before it is chosen.
  const input = { ...searchInput, files: [], dirs: [], roots: [] };

  it('shows an icon by kind, drills into a label on Tab, and inserts a calendar as the next 30 days from then', () => {
    const chosenAt = Date.UTC(2026, 5, 1);
    vi.spyOn(Date, 'now').mockReturnValue(chosenAt);
    const target = document.createElement('div');
    document.body.replaceChildren(target);
    const mentions = { search: (q: string, n: number, scope?: string) => searchSources(input, q, n, scope), load() {}, loading: false };
    const view = mount(RichEditor, { target, props: { mentions } });
    flushSync();
    const root = target.querySelector<HTMLElement>('[data-testid="composer-editor"]')!;
    const key = (k: string) => {
      root.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
      flushSync();
    };
    const rows = () => [...target.querySelectorAll<HTMLElement>('[role="option"]')].map((r) => [r.dataset.kind, r.querySelector('[data-icon]')?.getAttribute('data-icon')]);
    root.focus();
    load(root, '@');
    caretIn(root.firstChild!, 1);
    root.dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
    expect(rows()).toEqual([
      ['label', 'label'],
      ['calendar', 'calendar'],
    ]);
    key('Tab');
    expect(target.querySelector('.scope')?.textContent).toBe('Inside Inbox');
    expect(rows()).toEqual([['email', 'mail']]);
    key('Backspace');
    key('ArrowDown');
    key('Tab');
    expect(target.querySelector('[role="option"]')).toBeNull();
    expect(serialize(root)).toBe(`[[calrange:acct:cal:${chosenAt}:${chosenAt + 30 * 86_400_000}|Work%20(next%2030d)]]`);
    unmount(view);
    vi.restoreAllMocks();
  });
});
