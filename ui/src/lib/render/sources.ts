// The source chips under answers: the pages a turn searched for or fetched, narrowed to
// the ones the answer cites when it cites any.

export interface SourceChip {
  url: string;
  host: string;
  title: string;
}

interface SourceHit {
  key: string;
  url: string;
  title: string;
}

export interface SourceMessage {
  id: string;
  role: string;
  content: string;
  tool_calls?: Array<{ id: string; name: string }>;
  tool_call_id?: string;
  is_error?: boolean;
}

const TRACKING = new Set([
  'fbclid', 'gclid', 'dclid', 'msclkid', 'mc_cid', 'mc_eid', 'ref', 'ref_src', 'igshid', 'yclid', '_hsenc', '_hsmi',
]);

/** The address as a URL when it is a web page's (http or https), else null. */
export function parseHttp(url: string): URL | null {
  try {
    const u = new URL(url);
    return u.protocol === 'http:' || u.protocol === 'https:' ? u : null;
  } catch {
    return null;
  }
}

function bareHost(u: URL): string {
  return u.hostname.toLowerCase().replace(/^www\./, '');
}

/** The form two addresses of the same page share: no tracking parameters, no trailing slash. */
export function sourceKey(url: string): string | null {
  const u = parseHttp(url);
  if (!u) return null;
  const params = [...u.searchParams.entries()]
    .filter(([name]) => !name.startsWith('utm_') && !TRACKING.has(name))
    .map(([name, value]) => `${name}=${value}`)
    .sort();
  const port = u.port ? `:${u.port}` : '';
  return `${bareHost(u)}${port}${u.pathname.replace(/\/+$/, '')}?${params.join('&')}`;
}

function parseJson(text: string): Record<string, unknown> | null {
  try {
    const v = JSON.parse(text);
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
  } catch {
    return null;
  }
}

function searchHits(content: string): SourceHit[] {
  const results = parseJson(content)?.results;
  const hits: SourceHit[] = [];
  for (const r of Array.isArray(results) ? results : []) {
    const url = typeof r?.url === 'string' ? r.url : '';
    const key = sourceKey(url);
    if (key) hits.push({ key, url, title: typeof r.title === 'string' ? r.title : '' });
  }
  return hits;
}

function fetchHit(content: string): SourceHit | null {
  const json = parseJson(content);
  let url = '';
  let title = '';
  if (json) {
    url = String(json.final_url || json.url || '');
    title = typeof json.title === 'string' ? json.title : '';
  } else {
    // Not JSON: pick the addresses out of the text.
    const pick = (name: string) => new RegExp(`"?${name}"?\\s*[:=]\\s*"?(https?://[^\\s"',}]+)`).exec(content)?.[1] ?? '';
    url = pick('final_url') || pick('url');
  }
  const key = sourceKey(url);
  return key ? { key, url, title } : null;
}

const hitCache = new Map<string, SourceHit[]>();

function toolHits(name: string, content: string): SourceHit[] {
  const cacheKey = `${name}\u0000${content}`;
  let hits = hitCache.get(cacheKey);
  if (!hits) {
    hits = name === 'web_search' ? searchHits(content) : [fetchHit(content)].filter((h): h is SourceHit => !!h);
    if (hitCache.size > 500) hitCache.clear();
    hitCache.set(cacheKey, hits);
  }
  return hits;
}

function citedKeys(text: string): Set<string> {
  const keys = new Set<string>();
  for (const m of text.matchAll(/https?:\/\/[^\s<>()"'\]]+/g)) {
    const key = sourceKey(m[0].replace(/[.,;:!?*_]+$/, ''));
    if (key) keys.add(key);
  }
  return keys;
}

function chipsFor(answer: string, fetched: SourceHit[], searched: SourceHit[]): SourceChip[] {
  const cited = citedKeys(answer);
  let candidates = [...fetched, ...searched.filter((h) => cited.has(h.key))];
  let limit = 8;
  if (candidates.length === 0) {
    candidates = searched;
    limit = 5;
  }
  const seen = new Set<string>();
  const chips: SourceChip[] = [];
  for (const hit of candidates) {
    if (chips.length >= limit) break;
    if (seen.has(hit.key)) continue;
    seen.add(hit.key);
    const host = bareHost(parseHttp(hit.url)!);
    const title = searched.find((s) => s.key === hit.key)?.title || hit.title || host;
    chips.push({ url: hit.url, host, title });
  }
  return chips;
}

export function sourcesByMessage(messages: SourceMessage[]): Map<string, SourceChip[]> {
  const out = new Map<string, SourceChip[]>();
  const callNames = new Map<string, string>();
  let searched: SourceHit[] = [];
  let fetched: SourceHit[] = [];
  for (const m of messages) {
    if (m.role === 'user') {
      searched = [];
      fetched = [];
    } else if (m.role === 'assistant') {
      for (const c of m.tool_calls ?? []) callNames.set(c.id, c.name);
      if (m.content.trim() && (searched.length || fetched.length)) {
        const chips = chipsFor(m.content, fetched, searched);
        if (chips.length) out.set(m.id, chips);
      }
    } else if (m.role === 'tool' && !m.is_error && m.tool_call_id) {
      const name = callNames.get(m.tool_call_id);
      if (name === 'web_search') searched = [...searched, ...toolHits(name, m.content)];
      else if (name === 'web_fetch') {
        for (const hit of toolHits(name, m.content)) {
          const title = hit.title || searched.find((s) => s.key === hit.key)?.title || '';
          fetched = [...fetched, { ...hit, title }];
        }
      }
    }
  }
  return out;
}
