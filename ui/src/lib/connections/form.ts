// What the Connections settings show and how the add/edit dialog turns into a stored
// connection: labels, the data-leaving notes, the presets, pairing links, saving rules
// and the connection test.

import { createChatClient } from '../chat/clients';
import type { ProviderKind as ClientKind } from '../chat/types';
import { KIND_LABELS, PROVIDER_PRESETS, remoteHost, type Provider, type ProviderKind, type ProviderPreset } from '../storage/connections';

export interface ConnectionForm {
  name: string;
  kind: ProviderKind;
  baseUrl: string;
  apiKey: string;
  modelPath: string;
  systemPrompt: string;
}

export function emptyForm(): ConnectionForm {
  return { name: '', kind: 'openai_compat', baseUrl: '', apiKey: '', modelPath: '', systemPrompt: '' };
}

/** The dialog's fields for editing `p`; the key field starts empty (the stored key stays unless changed). */
export function formOf(p: Provider): ConnectionForm {
  return {
    name: p.name,
    kind: p.kind,
    baseUrl: p.base_url,
    apiKey: '',
    modelPath: p.model_path ?? '',
    systemPrompt: p.system_prompt ?? '',
  };
}

export const kindLabel = (kind: string): string => KIND_LABELS[kind as ProviderKind] ?? kind;

/** The card's description line: the models folder for local models, else the base URL. */
export function describeConnection(p: Pick<Provider, 'kind' | 'base_url' | 'model_path'>): string {
  if (p.kind === 'llama_cpp') return p.model_path || '(no folder set)';
  return p.base_url;
}

/** The list's note for a connection whose chats go to another machine; null for local ones. */
export function leavesNote(p: Pick<Provider, 'kind' | 'base_url'>): string | null {
  const host = remoteHost(p);
  return host ? `Leaves this computer: chats, attachments and tool results go to ${host}.` : null;
}

/** The dialog's warning paragraph, or null while the form points at this computer. */
export function leavesWarning(form: Pick<ConnectionForm, 'kind' | 'baseUrl'>): { title: string; body: string } | null {
  if (form.kind === 'llama_cpp' || form.baseUrl.trim() === '') return null;
  const host = remoteHost({ kind: form.kind, base_url: form.baseUrl.trim() });
  if (!host) return null;
  return {
    title: 'Your data leaves this computer.',
    body: `Your messages, attached files and tool results are sent to ${host} each time you chat through this connection.`,
  };
}

export const BASE_URL_REFUSAL = 'The base URL must be a web address starting with http:// or https://.';

/** Why the typed base URL can reach no server, or null (blank is only not done yet). */
export const PAIRING_LINK_INCOMPLETE = 'This pairing link is incomplete. Copy it again with "Copy pairing link" and paste or type all of it.';

export function baseUrlProblem(form: Pick<ConnectionForm, 'kind' | 'baseUrl'>): string | null {
  const text = form.baseUrl.trim();
  if (form.kind === 'llama_cpp' || text === '') return null;
  // A pairing link is taken whole when the field is left or the form saved.
  if (PAIRING_PREFIX.test(text)) return parsePairingLink(text) ? null : PAIRING_LINK_INCOMPLETE;
  try {
    const url = new URL(text);
    return url.protocol === 'http:' || url.protocol === 'https:' ? null : BASE_URL_REFUSAL;
  } catch {
    return BASE_URL_REFUSAL;
  }
}

export function canSave(form: ConnectionForm): boolean {
  if (form.name.trim() === '') return false;
  return form.kind === 'llama_cpp' ? form.modelPath.trim() !== '' : form.baseUrl.trim() !== '' && baseUrlProblem(form) === null;
}

export function presetConnected(preset: ProviderPreset, providers: Provider[]): boolean {
  const norm = (u: string) => u.trim().replace(/\/+$/, '');
  return providers.some((p) => p.kind === preset.kind && norm(p.base_url) === norm(preset.baseUrl));
}

export { PROVIDER_PRESETS };

export interface PairingLink {
  url: string;
  alt: string[];
  pin: string | null;
  key: string | null;
  id: string | null;
  name: string | null;
}

/** An address as links and labels compare it: trimmed, without trailing slashes and `/v1`. */
export function normalizeAddress(a: string): string {
  return a.trim().replace(/\/+$/, '').replace(/\/v1$/, '');
}

/** What a pairing link carries; `url` and `alts` are taken as given and normalised here. */
export interface PairingLinkParts {
  url: string;
  alts?: string[];
  pin?: string | null;
  key?: string | null;
  id?: string | null;
  name?: string | null;
}

/** The link a phone scans, or another computer pastes, to pair with a daemon. */
export function buildPairingLink(parts: PairingLinkParts): string {
  const url = normalizeAddress(parts.url);
  const q = new URLSearchParams({ v: '1', url });
  const seen = new Set([url]);
  for (const a of (parts.alts ?? []).map(normalizeAddress)) {
    if (a === '' || seen.has(a)) continue;
    seen.add(a);
    q.append('alt', a);
  }
  for (const k of ['pin', 'key', 'id', 'name'] as const) {
    const v = parts[k]?.trim();
    if (v) q.append(k, v);
  }
  return `korvelith://pair?${q.toString()}`;
}

const OVER: Record<string, string> = { lan: 'the local network', tailscale: 'Tailscale', loopback: 'this computer' };

/** The connections list's line for a linked daemon: the way the link goes, and its address when another. */
export function connectedOverLabel(baseUrl: string, active: string | null, activeKind: string | null): string {
  const over = OVER[activeKind ?? ''] ?? 'the internet';
  const shown = active && normalizeAddress(active) !== normalizeAddress(baseUrl) ? ` (${active})` : '';
  return `Connected over ${over}${shown}`;
}

/** A daemon's pairing link ("korvelith://pair?v=1&url=…"), or null when the text is not one. */
const PAIRING_PREFIX = /^korvelith:\/\/pair\?/i;

export function parsePairingLink(text: string): PairingLink | null {
  const t = text.trim();
  if (!PAIRING_PREFIX.test(t)) return null;
  const q = new URLSearchParams(t.slice(t.indexOf('?') + 1));
  const opt = (k: string) => {
    const v = q.get(k)?.trim();
    return v ? v : null;
  };
  const url = normalizeAddress(q.get('url') ?? '');
  if (q.get('v')?.trim() !== '1' || url === '') return null;
  const alt: string[] = [];
  for (const a of q.getAll('alt').map(normalizeAddress)) if (a && a !== url && !alt.includes(a)) alt.push(a);
  return { url, alt, pin: opt('pin'), key: opt('key'), id: opt('id'), name: opt('name') };
}

/** The form after a pairing link was pasted as its base URL. */
export function applyPairingLink(form: ConnectionForm, link: PairingLink): ConnectionForm {
  return {
    ...form,
    kind: 'openai_compat',
    baseUrl: `${link.url.replace(/\/+$/, '')}/v1`,
    apiKey: link.key ?? form.apiKey,
    name: form.name.trim() === '' && link.name ? link.name : form.name,
  };
}

/**
 * Lists the models the form's connection offers; rejects with the owner-facing failure.
 * `storedKey` is used when the form leaves the key field empty while editing.
 */
export async function testConnection(form: ConnectionForm, storedKey: string | null = null): Promise<string[]> {
  const client = createChatClient({
    id: 'connection-test',
    kind: form.kind as ClientKind,
    baseUrl: form.kind === 'llama_cpp' ? '' : form.baseUrl.trim(),
    apiKey: form.apiKey !== '' ? form.apiKey : storedKey,
    modelPath: form.kind === 'llama_cpp' ? form.modelPath.trim() : null,
    isKorvelithDaemon: false,
  });
  const models = await client.listModels();
  if (form.kind === 'llama_cpp' && models.length === 0) throw `No .gguf files found in ${form.modelPath.trim()}`;
  return models;
}
