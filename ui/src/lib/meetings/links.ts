// The video-call link of a calendar event: what a meeting prompt records for and what
// "Join" opens.
import type { CalendarEvent } from '../mirrors/calendar';

// A link runs up to white space, an angle bracket or a double quote, as it does in notes
// written as HTML or pasted from mail.
const TAIL = '[^\\s<>"]+';
const ANY_HOST = '[^\\s<>"]*';

/** The link kinds in the order they are tried; the first kind found anywhere wins. */
export const MEETING_LINKS: ReadonlyArray<{ kind: string; pattern: RegExp }> = [
  { kind: 'zoom', pattern: new RegExp(`https?://${ANY_HOST}zoom\\.us/${TAIL}`, 'i') },
  { kind: 'teams', pattern: new RegExp(`https?://${ANY_HOST}teams\\.microsoft\\.com/${TAIL}`, 'i') },
  // The host must follow the scheme: "https://evil.meet.google.com.example/" is no Meet link.
  { kind: 'meet', pattern: new RegExp(`https?://meet\\.google\\.com/${TAIL}`, 'i') },
  { kind: 'webex', pattern: new RegExp(`https?://${ANY_HOST}webex\\.com/${TAIL}`, 'i') },
  { kind: 'whereby', pattern: new RegExp(`https?://${ANY_HOST}whereby\\.com/${TAIL}`, 'i') },
];

const ENTITIES: Record<string, string> = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: ' ' };

/** Notes often arrive as HTML: their addresses carry `&amp;` and friends. */
function decodeEntities(text: string): string {
  return text.replace(/&(#x[0-9a-f]+|#[0-9]+|[a-z]+);/gi, (whole, name: string) => {
    if (name[0] !== '#') return ENTITIES[name.toLowerCase()] ?? whole;
    const code = name[1] === 'x' || name[1] === 'X' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
    return code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : whole;
  });
}

/** The address as a link may carry it, or null when it is not a web address (a `javascript:` one, say). */
function webAddress(text: string): string | null {
  try {
    const url = new URL(text);
    return url.protocol === 'https:' || url.protocol === 'http:' ? url.href : null;
  } catch {
    return null;
  }
}

/** A sentence's punctuation right after a link is not part of it. */
function withoutTrailingPunctuation(link: string): string {
  let out = link;
  for (;;) {
    const last = out.at(-1);
    if (last && '.,;:!?'.includes(last)) out = out.slice(0, -1);
    else if (last === ')' && !out.includes('(')) out = out.slice(0, -1);
    else return out;
  }
}

/** The event's video link: its Meet link, else the first meeting link of its address, location and notes. */
export function videoLinkOf(e: CalendarEvent): string | null {
  if (typeof e.hangout_link === 'string' && e.hangout_link.trim() !== '') {
    const link = webAddress(e.hangout_link.trim());
    if (link) return link;
  }
  const text = decodeEntities([e.url, e.location, e.description].map((v) => (typeof v === 'string' ? v : '')).join('\n'));
  for (const { pattern } of MEETING_LINKS) {
    const found = pattern.exec(text);
    if (found) return webAddress(withoutTrailingPunctuation(found[0]));
  }
  return null;
}
