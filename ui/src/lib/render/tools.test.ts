// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { renderMarkdown } from './markdown';
import { toolCallMarkdown, toolCallSummary, toolResultMarkdown } from './tools';

describe('tool calls', () => {
  it.each([
    ['read_file', {}, '_(no arguments)_'],
    ['web_search', { query: 'cats', max_results: 5, safe: true, extra: null, opts: { a: 1 } },
      '**Query:** `cats`  \n**Max Results:** 5  \n**Safe:** true  \n**Extra:** _null_  \n**Opts:** `{"a":1}`'],
    ['read_files', { root: '/w', paths: ['a.txt', 3] }, '### Root\n\n`/w`\n\n### Paths\n\n- `a.txt`\n- `3`'],
    ['list_emails', { label_id: 'INBOX', query: '  ', max: 10 }, '### Label\n\n`INBOX`\n\n### Max\n\n10'],
  ])('%s %j', (name, input, want) => {
    expect(toolCallMarkdown(name, input)).toBe(want);
  });

  it.each([
    [{ name: 'list_folder', input: {} }, '(roots)'],
    [{ name: 'list_folder', input: { root: '/r', path: 'sub' } }, 'sub'],
    [{ name: 'read_files', input: { paths: ['a', 'b'] } }, '2 files'],
    [{ name: 'search_emails', input: { query: 'invoice' } }, '"invoice"'],
    [{ name: 'list_emails', input: { query: 'x' } }, '"x"'],
    [{ name: 'list_emails', input: {} }, '(all)'],
    [{ name: 'list_email_labels', input: {} }, '(all accounts)'],
    [{ name: 'bash_exec', input: { command: 'ls' } }, ''],
  ])('summary of %j', (call, want) => {
    expect(toolCallSummary(call)).toBe(want);
  });
});

describe('tool results', () => {
  it('escapes search titles and keeps only web links', () => {
    const md = toolResultMarkdown(
      'web_search',
      JSON.stringify({
        answers: ['42'],
        results: [
          { title: 'A *bold* _claim_', url: 'https://e.com/a_(b)', snippet: 'see <x>', published: '2024' },
          { title: 'Bad', url: 'javascript:alert(1)' },
        ],
        unavailable: ['brave: 429'],
      }),
      false,
    );
    expect(md).toBe(
      '> 42\n\n1. [A \\*bold\\* \\_claim\\_](https://e.com/a_%28b%29) _(2024)_\n   see \\<x\\>\n2. Bad\n\n_Unavailable: brave: 429_',
    );
    const div = document.createElement('div');
    div.innerHTML = renderMarkdown(md);
    expect(div.querySelector('a')?.textContent).toBe('A *bold* _claim_');
    expect(div.querySelectorAll('a')).toHaveLength(1);
  });

  it('fences file contents so their Markdown stays text, even with backtick fences inside', () => {
    const md = toolResultMarkdown('read_file', 'x\n```\n<script>alert(1)</script>\n```\n# not a heading', false);
    const div = document.createElement('div');
    div.innerHTML = renderMarkdown(md);
    expect(div.querySelectorAll('pre').length).toBe(1);
    expect(div.querySelector('h1')).toBeNull();
    expect(div.querySelector('code')?.textContent).toContain('# not a heading');
  });

  it.each([
    ['an error is its text', 'list_folder', 'Error: no such folder', true, 'Error: no such folder'],
    ['plain text stays as it is', 'bash_exec', 'hello', false, 'hello'],
    ['other JSON is pretty-printed', 'bash_exec', '{"a":[1]}', false, '```json\n{\n  "a": [\n    1\n  ]\n}\n```'],
    ['an empty folder', 'list_folder', '{"root":"/r","path":"","entries":[]}', false,
      '### Folder Contents\n\n- **Root:** `/r`  \n- **Path:** ``  \n\n#### Entries\n\n_(empty)_'],
    ['extracted page text', 'web_fetch', '{"url":"https://e.com","content":"Hi","extracted":true,"truncated":true}', false,
      '<https://e.com> (truncated)\n\nHi'],
  ])('%s', (_n, name, content, isError, want) => {
    expect(toolResultMarkdown(name, content, isError)).toBe(want);
  });
});
