// @vitest-environment jsdom
import { expect, it } from 'vitest';
import { fakeTransport } from '../native/fake';
import { setTransport } from '../native';
import { installOutsideLinks, outsideAddress, UNTRUSTED_LINKS } from './links';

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

it('a click on a page link inside rendered text is cancelled; outside it, the page follows it', () => {
  const core = fakeTransport({ 'plugin:opener|open_url': () => null });
  setTransport(core);
  document.body.innerHTML = `<div ${UNTRUSTED_LINKS}><a id="home" href="/">x</a><a id="out" href="https://example.com/">y</a></div>
    <nav><a id="app" href="/settings">s</a></nav>`;
  const uninstall = installOutsideLinks(document);
  const click = (id: string) => {
    const e = new MouseEvent('click', { bubbles: true, cancelable: true });
    document.getElementById(id)!.dispatchEvent(e);
    return e.defaultPrevented;
  };
  expect(click('home')).toBe(true);
  expect(click('app')).toBe(false);
  expect(click('out')).toBe(true);
  expect(core.calls.map((c) => c.args.url)).toEqual(['https://example.com/']);
  uninstall();
});
