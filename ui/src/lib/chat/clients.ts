// The chat client of a connection.

import { invoke } from '../native';
import { createAnthropicClient } from './anthropic';
import { daemons } from './daemons';
import { createOllamaClient } from './ollama';
import { createLlamaCppClient, createOpenAiClient } from './openai';
import type { Connection } from '../storage/connections';
import type { ChatClient, ProviderConfig } from './types';


export function createChatClient(config: ProviderConfig): ChatClient {
  switch (config.kind) {
    case 'openai_compat':
      return createOpenAiClient(config.baseUrl ? { ...config, baseUrl: daemons.reach(config.id, config.baseUrl) } : config);
    case 'ollama':
      return createOllamaClient(config);
    case 'anthropic':
      return createAnthropicClient(config);
    case 'llama_cpp':
      return createLlamaCppClient(config);
    default:
      throw new Error(`unknown provider kind: ${(config as { kind: string }).kind}`);
  }
}

/** Reads the connection's key from the vault when it needs one; null otherwise. */
export async function connectionKey(record: Connection): Promise<string | null> {
  if (!record.requires_key) return null;
  return (await invoke<string | null>('secrets_get', { store: 'provider-keys', id: record.id })) ?? null;
}

export async function clientForConnection(record: Connection): Promise<ChatClient> {
  return createChatClient({
    id: record.id,
    kind: record.kind,
    baseUrl: record.base_url ?? '',
    apiKey: await connectionKey(record),
    modelPath: record.model_path ?? null,
    isKorvelithDaemon: daemons.isDaemon(record.id),
  });
}

export type * from './types';
export { HttpError } from './stream';
