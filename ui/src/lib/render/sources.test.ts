import { describe, expect, it } from 'vitest';
import { sourceKey, sourcesByMessage, type SourceMessage } from './sources';

const search = (id: string, results: Array<{ url: string; title?: string }>): SourceMessage[] => [
  { id: `a-${id}`, role: 'assistant', content: '', tool_calls: [{ id, name: 'web_search' }] },
  { id: `t-${id}`, role: 'tool', content: JSON.stringify({ results }), tool_call_id: id },
];

describe('source keys', () => {
  it.each([
    ['https://www.Example.com/a/?utm_source=x&b=2&a=1&fbclid=z', 'example.com/a?a=1&b=2'],
    ['http://example.com:8080/', 'example.com:8080?'],
    ['ftp://example.com/x', null],
    ['not a url', null],
  ])('%s → %s', (url, key) => {
    expect(sourceKey(url)).toBe(key);
  });
});

describe('source chips', () => {
  it('an answer citing a page with tracking parameters gets that search result', () => {
    const messages: SourceMessage[] = [
      { id: 'u', role: 'user', content: 'cats?' },
      ...search('c1', [
        { url: 'https://www.cats.example/facts', title: 'Cat facts' },
        { url: 'https://dogs.example/', title: 'Dogs' },
      ]),
      { id: 'answer', role: 'assistant', content: 'See https://cats.example/facts/?utm_medium=chat.' },
    ];
    expect(sourcesByMessage(messages).get('answer')).toEqual([
      { url: 'https://www.cats.example/facts', host: 'cats.example', title: 'Cat facts' },
    ]);
  });

  it('falls back to at most five search results, and a new question starts afresh', () => {
    const results = Array.from({ length: 7 }, (_, i) => ({ url: `https://s${i}.example/`, title: '' }));
    const messages: SourceMessage[] = [
      { id: 'u1', role: 'user', content: 'q' },
      ...search('c1', results),
      { id: 'first', role: 'assistant', content: 'No links here.' },
      { id: 'u2', role: 'user', content: 'again' },
      { id: 'second', role: 'assistant', content: 'Plain answer.' },
    ];
    const chips = sourcesByMessage(messages);
    expect(chips.get('first')?.map((c) => c.title)).toEqual(['s0.example', 's1.example', 's2.example', 's3.example', 's4.example']);
    expect(chips.has('second')).toBe(false);
  });

  it('fetched pages come first, titled from the search, and failed tools add nothing', () => {
    const messages: SourceMessage[] = [
      { id: 'u', role: 'user', content: 'q' },
      ...search('c1', [{ url: 'https://a.example/x', title: 'A from search' }]),
      { id: 'a2', role: 'assistant', content: '', tool_calls: [{ id: 'f1', name: 'web_fetch' }, { id: 'f2', name: 'web_fetch' }] },
      { id: 't2', role: 'tool', content: JSON.stringify({ url: 'https://a.example/x', content: 'page' }), tool_call_id: 'f1' },
      { id: 't3', role: 'tool', content: 'Error: timed out', tool_call_id: 'f2', is_error: true },
      { id: 'answer', role: 'assistant', content: 'Done.' },
    ];
    expect(sourcesByMessage(messages).get('answer')).toEqual([
      { url: 'https://a.example/x', host: 'a.example', title: 'A from search' },
    ]);
  });
});
