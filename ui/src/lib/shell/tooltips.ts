// Tooltips the page draws itself from `title` attributes. The web engine's own tooltip is a
// separate window placed by the toolkit, which lets it run past the window's right edge;
// this one is kept inside the window: below the element, or above it when there is no room,
// and moved left as far as the edge needs. The shell turns the engine's tooltips off.

const DELAY_MS = 500;
const GAP = 6;
const MARGIN = 4;

/** Shows the hovered element's title as a tooltip inside the window; returns the uninstaller. */
export function installTooltips(doc: Document): () => void {
  const win = doc.defaultView;
  if (!win) return () => {};
  let tip: HTMLDivElement | null = null;
  let target: Element | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;

  const hide = () => {
    clearTimeout(timer);
    target = null;
    tip?.remove();
    tip = null;
  };

  const show = () => {
    const text = target?.isConnected ? target.getAttribute('title')?.trim() : '';
    if (!target || !text) return hide();
    tip ??= doc.createElement('div');
    tip.className = 'page-tooltip';
    tip.setAttribute('role', 'tooltip');
    tip.textContent = text;
    tip.style.maxWidth = `${Math.max(0, Math.min(360, win.innerWidth - 2 * MARGIN))}px`;
    tip.style.left = '0px';
    tip.style.top = '0px';
    doc.body.append(tip);
    const at = target.getBoundingClientRect();
    const box = tip.getBoundingClientRect();
    const left = Math.min(Math.max(MARGIN, at.left + at.width / 2 - box.width / 2), win.innerWidth - MARGIN - box.width);
    let top = at.bottom + GAP;
    if (top + box.height > win.innerHeight - MARGIN) top = Math.max(MARGIN, at.top - GAP - box.height);
    tip.style.left = `${Math.max(MARGIN, left)}px`;
    tip.style.top = `${top}px`;
  };

  const over = (e: Event) => {
    const el = e.target instanceof Element ? e.target.closest('[title]') : null;
    if (el === target) return;
    hide();
    if (!el) return;
    target = el;
    timer = setTimeout(show, DELAY_MS);
  };
  const out = (e: Event) => {
    // Leaving the window (no element next) or the titled element for one outside it.
    const next = (e as MouseEvent).relatedTarget;
    if (!target || !(next instanceof Node) || !target.contains(next)) hide();
  };

  const listeners: Array<[EventTarget, string, (e: Event) => void, boolean]> = [
    [doc, 'pointerover', over, true],
    [doc, 'pointerout', out, true],
    [doc, 'pointerdown', hide, true],
    [doc, 'keydown', hide, true],
    [doc, 'scroll', hide, true],
    [win, 'blur', hide, false],
  ];
  for (const [on, type, fn, capture] of listeners) on.addEventListener(type, fn, capture);
  return () => {
    hide();
    for (const [on, type, fn, capture] of listeners) on.removeEventListener(type, fn, capture);
  };
}
