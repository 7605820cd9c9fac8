import { expect, it } from 'vitest';
import { outsideAddress } from './links';

const page = 'korvelith://localhost/';

it.each([
  ['https://example.com/a?b=1', 'https://example.com/a?b=1'],
  ['http://example.com', 'http://example.com/'],
  ['mailto:me@example.com', 'mailto:me@example.com'],
  ['tel:+123', 'tel:+123'],
  ['javascript:alert(1)', null],
  ['file:///etc/passwd', null],
  ['/settings', null],
  ['#top', null],
  ['', null],
])('%j → %j', (href, want) => {
  expect(outsideAddress(href, page)).toBe(want);
});

it('a link to the page’s own origin is followed in the page', () => {
  expect(outsideAddress('/x', 'http://127.0.0.1:5000/')).toBeNull();
  expect(outsideAddress('http://127.0.0.1:5000/y', 'http://127.0.0.1:5000/')).toBeNull();
  expect(outsideAddress('http://127.0.0.1:5001/y', 'http://127.0.0.1:5000/')).toBe('http://127.0.0.1:5001/y');
});
