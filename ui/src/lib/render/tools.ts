// Tool calls and tool results written as Markdown for the chat's chips.

import { parseHttp } from './sources';

type Json = Record<string, unknown>;

const NO_ARGUMENTS = '_(no arguments)_';

function isObject(v: unknown): v is Json {
  return !!v && typeof v === 'object' && !Array.isArray(v);
}

function code(text: string): string {
  return `\`${text}\``;
}

function fieldLabel(name: string): string {
  return name
    .split('_')
    .filter((p) => p)
    .map((p) => p.charAt(0).toUpperCase() + p.slice(1))
    .join(' ');
}

function fieldValue(v: unknown): string {
  if (typeof v === 'string') return code(v);
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  if (v === null || v === undefined) return '_null_';
  return code(JSON.stringify(v));
}

export function toolCallMarkdown(name: string, input: unknown): string {
  const args = isObject(input) ? input : {};
  if (name === 'read_files') {
    const parts: string[] = [];
    if (typeof args.root === 'string') parts.push('### Root', '', code(args.root), '');
    if (Array.isArray(args.paths)) {
      parts.push('### Paths', '');
      for (const p of args.paths) parts.push(`- ${code(typeof p === 'string' ? p : JSON.stringify(p))}`);
    }
    return parts.length ? parts.join('\n').trimEnd() : NO_ARGUMENTS;
  }
  if (name === 'list_emails') {
    const parts: string[] = [];
    const add = (heading: string, value: string) => parts.push(`### ${heading}`, '', value, '');
    if (typeof args.account_id === 'string') add('Account', code(args.account_id));
    if (typeof args.label_id === 'string') add('Label', code(args.label_id));
    if (typeof args.query === 'string' && args.query.trim()) add('Query', code(args.query));
    if (args.max !== undefined && args.max !== null) add('Max', String(args.max));
    return parts.length ? parts.join('\n').trimEnd() : NO_ARGUMENTS;
  }
  const keys = Object.keys(args);
  if (!keys.length) return NO_ARGUMENTS;
  return keys.map((k) => `**${fieldLabel(k)}:** ${fieldValue(args[k])}`).join('  \n');
}

/** The badge of a tool chip. */
export function toolCallSummary(call: { name: string; input?: unknown }): string {
  const a = isObject(call.input) ? call.input : {};
  const str = (v: unknown) => (typeof v === 'string' && v ? v : null);
  const quoted = (v: unknown) => (str(v) ? `"${v}"` : null);
  switch (call.name) {
    case 'list_folder':
      return str(a.path) ?? str(a.root) ?? '(roots)';
    case 'read_file':
      return str(a.path) ?? '';
    case 'read_files':
      return `${Array.isArray(a.paths) ? a.paths.length : 0} files`;
    case 'search_files':
    case 'search_emails':
      return quoted(a.query) ?? '';
    case 'list_email_labels':
      return str(a.account_id) ?? '(all accounts)';
    case 'list_emails':
      return str(a.label_id) ?? quoted(a.query) ?? '(all)';
    case 'read_email_thread':
      return str(a.thread_id) ?? '';
    default:
      return '';
  }
}

const FENCED_TOOLS = new Set(['read_file', 'read_files', 'read_email_thread', 'list_emails', 'search_emails']);

function fence(text: string, lang = ''): string {
  // A fence longer than any backtick run inside keeps the block closed.
  const longest = Math.max(2, ...Array.from(text.matchAll(/`+/g), (m) => m[0].length));
  const ticks = '`'.repeat(longest + 1);
  return `${ticks}${lang}\n${text}\n${ticks}`;
}

/** Escapes text put into a Markdown line of search results. */
export function escapeInline(text: string): string {
  return text.replace(/[\\`*_[\]<>#|]/g, (c) => `\\${c}`);
}

function httpUrl(v: unknown): string | null {
  return typeof v === 'string' && parseHttp(v) ? v : null;
}

function webSearch(r: Json): string {
  const lines: string[] = [];
  for (const a of Array.isArray(r.answers) ? r.answers : []) {
    lines.push(`> ${escapeInline(String(a))}`, '');
  }
  const results = Array.isArray(r.results) ? r.results : [];
  if (!results.length) lines.push('_No results._');
  results.forEach((item, i) => {
    const res = isObject(item) ? item : {};
    const url = httpUrl(res.url);
    const title = escapeInline(String(res.title || res.url || 'untitled'));
    let line = `${i + 1}. ${url ? `[${title}](${url.replace(/\(/g, '%28').replace(/\)/g, '%29')})` : title}`;
    if (typeof res.published === 'string' && res.published) line += ` _(${escapeInline(res.published)})_`;
    lines.push(line);
    if (typeof res.snippet === 'string' && res.snippet) lines.push(`   ${escapeInline(res.snippet)}`);
  });
  const unavailable = Array.isArray(r.unavailable) ? r.unavailable : [];
  if (unavailable.length) lines.push('', `_Unavailable: ${unavailable.map((u) => escapeInline(String(u))).join('; ')}_`);
  return lines.join('\n');
}

function listFolder(r: Json): string {
  const lines: string[] = [];
  if (Array.isArray(r.roots)) {
    lines.push('### Workspace Folders', '');
    for (const root of r.roots) {
      const x = isObject(root) ? root : {};
      lines.push(`- ${x.name ?? ''}  `, `  ↳ ${code(String(x.path ?? ''))}`);
    }
    return lines.join('\n');
  }
  lines.push('### Folder Contents', '');
  if (r.root !== undefined) lines.push(`- **Root:** ${code(String(r.root))}  `);
  if (r.path !== undefined) lines.push(`- **Path:** ${code(String(r.path))}  `);
  lines.push('', '#### Entries', '');
  const entries = Array.isArray(r.entries) ? r.entries : [];
  if (!entries.length) lines.push('_(empty)_');
  for (const e of entries) {
    const x = isObject(e) ? e : {};
    const kind = x.is_dir || x.kind === 'dir' || x.type === 'dir' ? 'dir' : 'file';
    lines.push(`- ${x.name ?? ''} _(${kind})_  `, `  ↳ ${code(String(x.path ?? ''))}`);
  }
  return lines.join('\n');
}

function searchFiles(r: Json): string {
  const lines = [
    '### Search Results',
    '',
    `- **Query:** ${code(String(r.query ?? ''))}  `,
    `- **Count:** ${r.count ?? 0}  `,
    `- **Truncated:** ${r.truncated ?? false}  `,
    '',
    '### Files',
  ];
  const results = Array.isArray(r.results) ? r.results : [];
  if (!results.length) lines.push('_(no matches)_');
  for (const f of results) {
    const x = isObject(f) ? f : {};
    lines.push(`- ${x.name ?? ''}  `, `  ↳ ${code(String(x.rel_path ?? ''))}`);
  }
  return lines.join('\n');
}

function labelLines(labels: unknown): string[] {
  const list = Array.isArray(labels) ? labels : [];
  if (!list.length) return ['_(no labels cached)_'];
  return list.map((l) => {
    const x = isObject(l) ? l : {};
    return `- ${code(String(x.label_id ?? x.id ?? ''))} _(${x.type ?? ''})_`;
  });
}

function emailLabels(r: Json): string {
  const lines = ['### Email Labels', ''];
  if (Array.isArray(r.accounts)) {
    for (const a of r.accounts) {
      const x = isObject(a) ? a : {};
      lines.push(`#### ${x.account_id ?? ''}`, '', ...labelLines(x.labels), '');
    }
    return lines.join('\n').trimEnd();
  }
  if (typeof r.account_id === 'string') lines.push(`**Account:** ${code(r.account_id)}`, '');
  lines.push(...labelLines(r.labels));
  return lines.join('\n');
}

function webFetch(r: Json): string {
  if (typeof r.content !== 'string') return JSON.stringify(r, null, 2);
  const lines: string[] = [];
  const address = (typeof r.final_url === 'string' && r.final_url) || (typeof r.url === 'string' && r.url) || '';
  if (address) lines.push(`<${address}>${r.truncated ? ' (truncated)' : ''}`, '');
  lines.push(r.extracted === true ? r.content : fence(r.content));
  return lines.join('\n');
}

export function toolResultMarkdown(name: string, content: string, isError: boolean): string {
  if (isError) return content;
  if (FENCED_TOOLS.has(name)) return fence(content);
  let parsed: unknown;
  try {
    parsed = JSON.parse(content);
  } catch {
    return content;
  }
  if (isObject(parsed)) {
    if (name === 'list_folder') return listFolder(parsed);
    if (name === 'search_files') return searchFiles(parsed);
    if (name === 'list_email_labels') return emailLabels(parsed);
    if (name === 'web_search') return webSearch(parsed);
    if (name === 'web_fetch') return webFetch(parsed);
  }
  return fence(JSON.stringify(parsed, null, 2), 'json');
}
