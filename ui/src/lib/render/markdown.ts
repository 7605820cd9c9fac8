// Markdown from models, tools and release notes turned into HTML that is safe to insert.
// Model output is hostile input: the parser's HTML goes through an allow-list sanitizer.
// The HTML we make ourselves (highlighted code with its copy button, typeset math) would
// not survive that allow-list, so it is kept aside under a random placeholder id during a
// render and put back after sanitising.

import DOMPurify from 'dompurify';
import hljs from 'highlight.js/lib/common';
import { Marked, type Tokens } from 'marked';
import markedKatex from 'marked-katex-extension';

export type RenderMode = 'prose' | 'thinking' | 'document';

const ALLOWED_TAGS = [
  'p', 'br', 'hr', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'blockquote', 'ul', 'ol', 'li', 'strong', 'em',
  'b', 'i', 's', 'del', 'code', 'pre', 'a', 'img', 'table', 'thead', 'tbody', 'tr', 'th', 'td', 'div',
  'span', 'sup', 'sub',
];
const ALLOWED_ATTR = ['href', 'src', 'alt', 'title', 'align', 'start', 'data-md-fragment'];
const FRAGMENT_ATTR = 'data-md-fragment';

export function escapeHtml(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

/** The fragments kept aside by the render in progress; null outside a render. */
let fragments: Map<string, string> | null = null;

function fragment(html: string, block: boolean): string {
  if (!fragments) throw new Error('markdown fragment outside a render');
  const id = crypto.randomUUID();
  fragments.set(id, html);
  return block ? `<div ${FRAGMENT_ATTR}="${id}"></div>\n` : `<span ${FRAGMENT_ATTR}="${id}"></span>`;
}

const COPY_ICON =
  '<svg class="icon-copy" viewBox="0 0 24 24" width="14" height="14" aria-hidden="true"><rect x="9" y="9" width="11" height="11" rx="2" fill="none" stroke="currentColor" stroke-width="2"/><path d="M5 15V5a2 2 0 0 1 2-2h8" fill="none" stroke="currentColor" stroke-width="2"/></svg>';
const CHECK_ICON =
  '<svg class="icon-check" viewBox="0 0 24 24" width="14" height="14" aria-hidden="true"><path d="M5 12l5 5L20 7" fill="none" stroke="currentColor" stroke-width="2"/></svg>';

/** The language of a fence: its first word when that is a plain name, else none. */
export function fenceLanguage(info: string | undefined): string {
  const word = (info ?? '').trim().split(/\s+/)[0] ?? '';
  return /^[A-Za-z0-9_-]+$/.test(word) ? word : '';
}

function codeBlock(code: string, info: string | undefined): string {
  const lang = fenceLanguage(info);
  let body: string | undefined;
  if (lang && hljs.getLanguage(lang)) {
    try {
      body = hljs.highlight(code, { language: lang, ignoreIllegals: true }).value;
    } catch {
      body = undefined;
    }
  }
  body ??= escapeHtml(code);
  const button =
    `<button class="copy-code-btn" type="button" aria-label="Copy code" title="Copy">${COPY_ICON}${CHECK_ICON}</button>`;
  return `<div class="code-block">${button}<pre><code class="hljs language-${lang}">${body}</code></pre></div>`;
}

interface MathExtension {
  level: string;
  renderer: (t: Tokens.Generic) => string;
  tokenizer: (this: unknown, src: string, tokens: Tokens.Generic[]) => Tokens.Generic | undefined;
}

function build(mode: RenderMode): Marked {
  const marked = new Marked({ gfm: true, breaks: mode !== 'document', async: false });
  const math = markedKatex({ throwOnError: false, trust: false, maxSize: 10, output: 'htmlAndMathml' });
  for (const ext of (math.extensions ?? []) as MathExtension[]) {
    const render = ext.renderer;
    const block = ext.level === 'block';
    ext.renderer = (t) => fragment(render(t).trim(), block);
    if (!block) {
      // Inline math opens only at the start of the text or after a space, so "a$x$" and
      // prices glued to words stay text.
      const tokenize = ext.tokenizer;
      ext.tokenizer = function (src, tokens) {
        const before = tokens.at(-1)?.raw;
        if (before !== undefined && !/\s$/.test(before)) return undefined;
        return tokenize.call(this, src, tokens);
      };
    }
  }
  marked.use(math);
  marked.use({
    renderer: {
      code(token: Tokens.Code) {
        return fragment(codeBlock(token.text, token.lang), true);
      },
    },
  });
  if (mode === 'thinking') {
    // Reasoning text is indented freely; it is prose, not code. A tokenizer that answers
    // undefined (rather than false) declines without falling back to the built-in one.
    marked.use({ tokenizer: { code: () => undefined, fences: () => undefined } });
  }
  return marked;
}

const renderers = new Map<RenderMode, Marked>();

function renderer(mode: RenderMode): Marked {
  let r = renderers.get(mode);
  if (!r) renderers.set(mode, (r = build(mode)));
  return r;
}

function sanitize(html: string): DocumentFragment {
  return DOMPurify.sanitize(html, {
    ALLOWED_TAGS,
    ALLOWED_ATTR,
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
    RETURN_DOM_FRAGMENT: true,
  }) as DocumentFragment;
}

export function renderMarkdown(text: string, mode: RenderMode = 'prose'): string {
  const outer = fragments;
  const kept = new Map<string, string>();
  fragments = kept;
  let clean: DocumentFragment;
  try {
    clean = sanitize(renderer(mode).parse(text ?? '') as string);
  } catch {
    return escapeHtml(text ?? '');
  } finally {
    fragments = outer;
  }
  if (!clean.textContent?.trim() && !clean.querySelector('img, hr, [' + FRAGMENT_ATTR + ']')) return escapeHtml(text ?? '');
  for (const el of Array.from(clean.querySelectorAll<HTMLElement>(`[${FRAGMENT_ATTR}]`))) {
    const id = el.getAttribute(FRAGMENT_ATTR)!;
    el.removeAttribute(FRAGMENT_ATTR);
    const html = kept.get(id);
    if (html === undefined) continue;
    const tpl = document.createElement('template');
    tpl.innerHTML = html;
    el.replaceWith(tpl.content);
  }
  const holder = document.createElement('div');
  holder.append(clean);
  return holder.innerHTML;
}

export const renderProse = (text: string) => renderMarkdown(text, 'prose');
export const renderThinking = (text: string) => renderMarkdown(text, 'thinking');
export const renderDocument = (text: string) => renderMarkdown(text, 'document');

/**
 * Makes the copy buttons of rendered Markdown inside `container` work; returns the
 * function that stops it. Usable as a Svelte action.
 */
export function copyCode(container: HTMLElement): { destroy(): void } {
  const onClick = (e: MouseEvent) => {
    const button = (e.target as Element | null)?.closest?.('.copy-code-btn');
    if (!button || !container.contains(button)) return;
    const code = button.closest('.code-block')?.querySelector('code')?.textContent ?? '';
    e.preventDefault();
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(code))
      .then(() => {
        button.classList.add('copied');
        setTimeout(() => button.classList.remove('copied'), 1500);
      })
      .catch(() => {});
  };
  container.addEventListener('click', onClick);
  return { destroy: () => container.removeEventListener('click', onClick) };
}
