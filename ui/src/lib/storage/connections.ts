// `providers.json`: the model connections. API keys never enter this file: a
// connection's key is the vault entry ("provider-keys", connection id), and the record
// only says whether one is stored.

import { invoke } from '../native';
import { readJson, updateJson } from './files';
import { newId, nowMs } from './names';

export const PROVIDERS_FILE = 'providers.json';
export const PROVIDER_KEYS = 'provider-keys';

export type ProviderKind = 'openai_compat' | 'anthropic' | 'ollama' | 'llama_cpp';

export interface Provider {
  id: string;
  name: string;
  kind: ProviderKind;
  base_url: string;
  default_model: string | null;
  requires_key: number;
  system_prompt: string | null;
  created_at: number;
  model_path: string | null;
}

/**
 * A connection as the chat clients, model lists and turn engine read it: the record's id
 * and kind, and whichever other fields the caller has.
 */
export type Connection = Pick<Provider, 'id' | 'kind'> & Partial<Omit<Provider, 'id' | 'kind'>>;

export interface NewProvider {
  name: string;
  kind: ProviderKind;
  baseUrl?: string;
  apiKey?: string | null;
  defaultModel?: string | null;
  systemPrompt?: string | null;
  modelPath?: string | null;
}

export interface ProviderChanges {
  name?: string;
  baseUrl?: string;
  /** "" deletes the stored key, a non-empty text replaces it, absent keeps it. */
  apiKey?: string;
  defaultModel?: string | null;
  systemPrompt?: string | null;
  modelPath?: string | null;
}

function isProvider(p: unknown): p is Provider {
  return !!p && typeof p === 'object' && typeof (p as Provider).id === 'string' && typeof (p as Provider).kind === 'string';
}

function sorted(list: unknown): Provider[] {
  return (Array.isArray(list) ? list.filter(isProvider) : []).sort((a, b) => (a.created_at ?? 0) - (b.created_at ?? 0));
}

export async function readProviders(): Promise<Provider[]> {
  return sorted(await readJson<unknown>(PROVIDERS_FILE, []));
}

export function getProviderKey(id: string): Promise<string | null> {
  return invoke<string | null>('secrets_get', { store: PROVIDER_KEYS, id });
}

function setKey(id: string, value: string): Promise<unknown> {
  return invoke('secrets_set', { store: PROVIDER_KEYS, id, value });
}

function deleteKey(id: string): Promise<unknown> {
  return invoke('secrets_delete', { store: PROVIDER_KEYS, id });
}

/** A linked Google account's token set lives in the vault only ("gmail-tokens", account id). */
export const GMAIL_TOKENS = 'gmail-tokens';

export async function setGmailTokens(accountId: string, tokensJson: string): Promise<void> {
  await invoke('secrets_set', { store: GMAIL_TOKENS, id: accountId, value: tokensJson });
}

export async function deleteGmailTokens(accountId: string): Promise<void> {
  await invoke('secrets_delete', { store: GMAIL_TOKENS, id: accountId });
}

/** Makes the built-in local connection when none of kind `llama_cpp` exists (checked inside the file's queue). */
export async function ensureLocalProvider(): Promise<void> {
  const current = await readProviders();
  if (current.some((p) => p.kind === 'llama_cpp')) return;
  const modelsRoot = await invoke<string>('hf_models_root').catch(() => null);
  await updateJson<unknown[]>(PROVIDERS_FILE, [], (list) => {
    const all = Array.isArray(list) ? list : [];
    if (all.some((p) => isProvider(p) && p.kind === 'llama_cpp')) return all;
    const local: Provider = {
      id: newId(),
      name: 'Local',
      kind: 'llama_cpp',
      base_url: '',
      default_model: null,
      requires_key: 0,
      system_prompt: null,
      created_at: nowMs(),
      model_path: typeof modelsRoot === 'string' ? modelsRoot : null,
    };
    return [...all, local];
  });
}

/**
 * Stores a new connection. The key goes to the vault before the record is written, so a
 * vault failure leaves no record that claims a key it does not have.
 */
export async function addProviderRecord(input: NewProvider): Promise<Provider> {
  const id = newId();
  const key = input.apiKey ?? '';
  if (key !== '') await setKey(id, key);
  const record: Provider = {
    id,
    name: input.name,
    kind: input.kind,
    base_url: input.kind === 'llama_cpp' ? '' : (input.baseUrl ?? ''),
    default_model: input.defaultModel ?? null,
    requires_key: key !== '' ? 1 : 0,
    system_prompt: input.systemPrompt ?? null,
    created_at: nowMs(),
    model_path: input.modelPath ?? null,
  };
  await updateJson<unknown[]>(PROVIDERS_FILE, [], (list) => [...(Array.isArray(list) ? list : []), record]);
  return record;
}

export async function updateProviderRecord(id: string, changes: ProviderChanges): Promise<Provider | null> {
  const existing = (await readProviders()).find((p) => p.id === id);
  if (!existing) return null;
  let requires_key: number | undefined;
  if (changes.apiKey === '') {
    await deleteKey(id);
    requires_key = 0;
  } else if (typeof changes.apiKey === 'string') {
    await setKey(id, changes.apiKey);
    requires_key = 1;
  }
  let updated: Provider | null = null;
  await updateJson<unknown[]>(PROVIDERS_FILE, [], (list) => {
    const all = Array.isArray(list) ? list : [];
    const p = all.find((x): x is Provider => isProvider(x) && x.id === id);
    if (!p) return all;
    if (changes.name !== undefined) p.name = changes.name;
    if (changes.baseUrl !== undefined) p.base_url = changes.baseUrl;
    if (changes.defaultModel !== undefined) p.default_model = changes.defaultModel;
    if ('systemPrompt' in changes) p.system_prompt = changes.systemPrompt ?? null;
    if ('modelPath' in changes) p.model_path = changes.modelPath ?? null;
    if (requires_key !== undefined) p.requires_key = requires_key;
    updated = { ...p };
    return all;
  });
  return updated;
}

/** Deletes the record, then its key and (for a models folder no other connection uses) the folder grant. */
export async function removeProviderRecord(id: string): Promise<void> {
  let removed: Provider | undefined;
  let rest: Provider[] = [];
  await updateJson<unknown[]>(PROVIDERS_FILE, [], (list) => {
    const all = Array.isArray(list) ? list : [];
    removed = all.find((p): p is Provider => isProvider(p) && p.id === id);
    const kept = all.filter((p) => !(isProvider(p) && p.id === id));
    rest = kept.filter(isProvider);
    return kept;
  });
  const gone = removed as Provider | undefined;
  if (!gone) return;
  if (gone.requires_key) await deleteKey(id).catch(() => {});
  if (gone.kind === 'llama_cpp' && gone.model_path && !rest.some((p) => p.kind === 'llama_cpp' && p.model_path === gone.model_path))
    await invoke('forget_models_folder', { path: gone.model_path }).catch(() => {});
}

/** Whether a base URL points at this computer. */
export function isLocalHost(host: string): boolean {
  const h = host.toLowerCase().replace(/^\[|\]$/g, '');
  return h === 'localhost' || h.endsWith('.localhost') || h === '::1' || h === '0.0.0.0' || h.startsWith('127.');
}

/** The host a connection sends chats to, when that is not this computer; null otherwise. */
export function remoteHost(p: Pick<Provider, 'kind' | 'base_url'>): string | null {
  if (p.kind === 'llama_cpp') return null;
  try {
    const host = new URL(p.base_url).hostname;
    return isLocalHost(host) ? null : host;
  } catch {
    return "the provider's servers";
  }
}

export const KIND_LABELS: Record<ProviderKind, string> = {
  openai_compat: 'OpenAI-compatible',
  ollama: 'Ollama',
  anthropic: 'Anthropic',
  llama_cpp: 'Llama.cpp',
};

export interface ProviderPreset {
  key: string;
  name: string;
  kind: ProviderKind;
  baseUrl: string;
  needsKey: boolean;
  description: string;
}

export const PROVIDER_PRESETS: ProviderPreset[] = [
  { key: 'korvelithd', name: 'Korvelith', kind: 'openai_compat', baseUrl: 'http://localhost:8192/v1', needsKey: false, description: 'Your own Korvelith daemon, with model downloads' },
  { key: 'ollama', name: 'Ollama', kind: 'ollama', baseUrl: 'http://localhost:11434', needsKey: false, description: 'Local Ollama server' },
  { key: 'lmstudio', name: 'LM Studio', kind: 'openai_compat', baseUrl: 'http://localhost:1234/v1', needsKey: false, description: 'Run open models locally on your machine' },
  { key: 'vllm', name: 'vLLM', kind: 'openai_compat', baseUrl: 'http://localhost:8000/v1', needsKey: false, description: 'A vLLM server, on this machine or a GPU box' },
  { key: 'openai', name: 'OpenAI', kind: 'openai_compat', baseUrl: 'https://api.openai.com/v1', needsKey: true, description: 'GPT models for fast, capable general AI tasks' },
  { key: 'openrouter', name: 'OpenRouter', kind: 'openai_compat', baseUrl: 'https://openrouter.ai/api/v1', needsKey: true, description: 'Unified gateway to many model providers' },
  { key: 'groq', name: 'Groq', kind: 'openai_compat', baseUrl: 'https://api.groq.com/openai/v1', needsKey: true, description: 'Ultra-fast inference of open-weight models' },
];
