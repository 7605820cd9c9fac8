// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { copyCode, renderMarkdown } from './markdown';

function dom(html: string): HTMLElement {
  const div = document.createElement('div');
  div.innerHTML = html;
  return div;
}

/** Every attribute name and tag in the output, to check nothing active slipped through. */
function activeParts(root: HTMLElement): string[] {
  const found: string[] = [];
  for (const el of Array.from(root.querySelectorAll('*'))) {
    const tag = el.tagName.toLowerCase();
    if (['script', 'iframe', 'object', 'embed', 'style', 'form', 'input', 'svg', 'math', 'link', 'meta'].includes(tag)) {
      // Our own copy button's icons and the typesetter's MathML are made by us.
      if (!el.closest('.code-block, .katex')) found.push(tag);
    }
    for (const a of Array.from(el.attributes)) {
      if (a.name.startsWith('on')) found.push(`${tag}[${a.name}]`);
      if (/^\s*(javascript|vbscript|data:text)/i.test(a.value) && (a.name === 'href' || a.name === 'src')) {
        found.push(`${tag}[${a.name}=${a.value}]`);
      }
      if (a.name === 'style' && !el.closest('.katex')) found.push(`${tag}[style]`);
    }
  }
  return found;
}

describe('hostile model output is made harmless', () => {
  const cases: Array<[string, string]> = [
    ['script tag', 'Hi <script>alert(1)</script> there'],
    ['event handler on an image', '<img src="x" onerror="alert(1)">'],
    ['event handler on raw html', '<div onclick="alert(1)" onmouseover="x()">click</div>'],
    ['javascript link in markdown', '[click](javascript:alert(1))'],
    ['javascript link in raw html', '<a href="javascript:alert(1)">x</a>'],
    ['entity-obfuscated javascript link', '<a href="jav&#x09;ascript:alert(1)">x</a>'],
    ['iframe and object', '<iframe src="https://evil.example"></iframe><object data="x"></object>'],
    ['style and form', '<style>body{display:none}</style><form action="https://e"><input name="p"></form>'],
    ['svg with script', '<svg><script>alert(1)</script><a xlink:href="javascript:alert(1)">x</a></svg>'],
    ['inline style and data attribute', '<span style="position:fixed" data-x="1" aria-label="x">s</span>'],
    ['forged fragment placeholder', '<div data-md-fragment="00000000-0000-0000-0000-000000000000"><img src=x onerror=alert(1)></div>'],
    ['script inside a math block', '$$\n\\href{javascript:alert(1)}{x}\n$$'],
    ['html inside code', '```html\n<script>alert(1)</script>\n```'],
  ];
  it.each(cases)('%s', (_name, input) => {
    const out = dom(renderMarkdown(input));
    expect(activeParts(out)).toEqual([]);
    expect(out.querySelectorAll('script').length).toBe(0);
  });

  it('keeps the text of removed markup readable', () => {
    expect(dom(renderMarkdown('<div onclick="x()">click me</div>')).textContent).toContain('click me');
    // Nothing left after sanitising: the text itself is shown, escaped.
    const only = renderMarkdown('<script>alert(1)</script>');
    expect(only).toBe('&lt;script&gt;alert(1)&lt;/script&gt;');
  });

  it('keeps ordinary links and images', () => {
    const out = dom(renderMarkdown('[site](https://example.com "T") ![pic](https://example.com/a.png)'));
    expect(out.querySelector('a')?.getAttribute('href')).toBe('https://example.com');
    expect(out.querySelector('a')?.getAttribute('title')).toBe('T');
    expect(out.querySelector('img')?.getAttribute('src')).toBe('https://example.com/a.png');
  });
});

describe('code blocks', () => {
  const cases: Array<[string, string, string, boolean]> = [
    // fence info, code, expected language class, highlighted
    ['python', 'def f():\n    return 1', 'language-python', true],
    ['js title="x.js"', 'let a = 1', 'language-js', true],
    ['c++', 'int main() {}', 'language-', false],
    ['nosuchlang', 'a < b && "c"', 'language-nosuchlang', false],
    ['', 'plain', 'language-', false],
  ];
  it.each(cases)('fence %j', (info, code, cls, highlighted) => {
    const out = dom(renderMarkdown('```' + info + '\n' + code + '\n```'));
    const block = out.querySelector('.code-block')!;
    expect(block).not.toBeNull();
    const button = block.firstElementChild as HTMLButtonElement;
    expect(button.className).toBe('copy-code-btn');
    expect(button.getAttribute('type')).toBe('button');
    expect(button.getAttribute('aria-label')).toBe('Copy code');
    const codeEl = block.querySelector('pre > code')!;
    expect(codeEl.classList.contains(cls) || codeEl.className.split(' ').includes(cls)).toBe(true);
    expect(codeEl.textContent).toBe(code);
    expect(codeEl.querySelector('span') !== null).toBe(highlighted);
  });

  it('are not code in thinking mode', () => {
    const out = dom(renderMarkdown('```python\nx = 1\n```\n\n    indented', 'thinking'));
    expect(out.querySelector('.code-block')).toBeNull();
    expect(out.querySelector('pre')).toBeNull();
    expect(out.textContent).toContain('indented');
  });

  it('copy button copies the code and marks itself', async () => {
    const out = dom(renderMarkdown('```\nsecret()\n```'));
    document.body.append(out);
    let copied = '';
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (t: string) => void (copied = t) }, configurable: true });
    const handle = copyCode(out);
    const button = out.querySelector<HTMLButtonElement>('.copy-code-btn')!;
    button.querySelector('svg')!.dispatchEvent(new MouseEvent('click', { bubbles: true }));
    await new Promise((r) => setTimeout(r, 0));
    expect(copied).toBe('secret()');
    expect(button.classList.contains('copied')).toBe(true);
    handle.destroy();
    out.remove();
  });
});

describe('math', () => {
  it.each([
    ['inline', 'Area $a^2$ here', 1, false],
    ['display inline', 'So $$x+y$$ ok', 1, true],
    ['block', 'Sum:\n\n$$\n\\sum_i x_i\n$$\n', 1, true],
    ['two prices stay text', 'It costs $5 and $10 today.', 0, false],
    ['dollar glued to a word stays text', 'a$x$ b', 0, false],
  ])('%s', (_n, input, count, display) => {
    const out = dom(renderMarkdown(input as string));
    expect(out.querySelectorAll('.katex').length).toBe(count);
    if (count) expect(out.querySelector('.katex-display') !== null).toBe(display);
    if (!count) expect(out.textContent).toContain('$');
  });

  it('shows errors in place', () => {
    const err = dom(renderMarkdown('x $\\frac{1}$ y'));
    expect(err.querySelector('.katex-error')?.textContent).toBe('\\frac{1}');
    expect(err.textContent?.trim()).toMatch(/^x .* y$/);
  });
});

describe('modes', () => {
  it('single line breaks become <br> except in documents', () => {
    expect(dom(renderMarkdown('a\nb')).querySelector('br')).not.toBeNull();
    expect(dom(renderMarkdown('a\nb', 'thinking')).querySelector('br')).not.toBeNull();
    expect(dom(renderMarkdown('a\nb', 'document')).querySelector('br')).toBeNull();
  });

  it('renders GitHub-flavoured tables and strike-through', () => {
    const out = dom(renderMarkdown('| a | b |\n|---|--:|\n| 1 | 2 |\n\n~~gone~~'));
    expect(out.querySelector('table td')?.textContent).toBe('1');
    expect(out.querySelector('del')?.textContent).toBe('gone');
  });
});
