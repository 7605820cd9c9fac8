// Links to other sites open in the system's browser (or mail, or phone application);
// the window itself only ever shows the application's own pages.

import { invoke } from '../native';

const OUTSIDE_SCHEMES = new Set(['http:', 'https:', 'mailto:', 'tel:']);

/** The address to hand to the system for a click on `href`, or null to follow it here. */
export function outsideAddress(href: string, pageUrl: string): string | null {
  let url: URL;
  try {
    url = new URL(href, pageUrl);
  } catch {
    return null;
  }
  if (!OUTSIDE_SCHEMES.has(url.protocol)) return null;
  const page = new URL(pageUrl);
  if ((url.protocol === 'http:' || url.protocol === 'https:') && url.origin === page.origin) return null;
  return url.href;
}

/** Marks an element whose links come from model or user text, never from the application. */
export const UNTRUSTED_LINKS = 'data-untrusted-links';

export function installOutsideLinks(doc: Document): () => void {
  const onClick = (e: MouseEvent) => {
    if (e.defaultPrevented) return;
    const link = (e.target as Element | null)?.closest?.('a[href]');
    if (!link) return;
    const address = outsideAddress(link.getAttribute('href') ?? '', doc.location.href);
    if (!address) {
      // An answer holding "[x](/)" must not navigate the window (and end a streaming turn).
      if (link.closest(`[${UNTRUSTED_LINKS}]`)) e.preventDefault();
      return;
    }
    e.preventDefault();
    void invoke('plugin:opener|open_url', { url: address }).catch((err) =>
      console.warn('[shell] opening a link failed:', err),
    );
  };
  doc.addEventListener('click', onClick, true);
  return () => doc.removeEventListener('click', onClick, true);
}

/** Ctrl/Cmd+A outside text fields selects only the message (select block) it starts in. */
export function selectAllWithinBlock(e: KeyboardEvent, doc: Document): boolean {
  if (!(e.ctrlKey || e.metaKey) || e.code !== 'KeyA' || e.shiftKey || e.altKey) return false;
  const active = doc.activeElement as HTMLElement | null;
  if (active && (active.tagName === 'INPUT' || active.tagName === 'TEXTAREA' || active.isContentEditable)) return false;
  e.preventDefault();
  const selection = doc.getSelection();
  const anchor = selection?.rangeCount ? selection.getRangeAt(0).startContainer : null;
  const start = anchor instanceof Element ? anchor : anchor?.parentElement;
  const block = start?.closest('.select-block');
  if (selection && block) {
    const range = doc.createRange();
    range.selectNodeContents(block);
    selection.removeAllRanges();
    selection.addRange(range);
  }
  return true;
}
