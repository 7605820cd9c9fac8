// `integrations.json`: the linked Google accounts (`gmail`), kept by the account linking,
// and the disconnected addresses the assistant may still hold a sign-in for
// (`assistant_forget`, lower case), kept until the assistant has let them go.

import { readJson, updateJson } from './files';

export const INTEGRATIONS_FILE = 'integrations.json';

export interface GoogleAccount {
  id: string;
  email: string;
  /** Unix seconds, unlike the other times of the UI files. */
  connected_at: number;
  scopes: string[];
}

type Integrations = { gmail: GoogleAccount[]; [key: string]: unknown };

function accountsOf(value: unknown): GoogleAccount[] {
  const list = value && typeof value === 'object' ? (value as Integrations).gmail : undefined;
  return Array.isArray(list) ? list.filter((a) => a && typeof a.id === 'string') : [];
}

const ASSISTANT_FORGET = 'assistant_forget';

function forgetsOf(value: unknown): string[] {
  const list = value && typeof value === 'object' ? (value as Integrations)[ASSISTANT_FORGET] : undefined;
  return Array.isArray(list) ? list.filter((e): e is string => typeof e === 'string' && e !== '') : [];
}

function shaped(value: unknown): Integrations {
  return value && typeof value === 'object' && !Array.isArray(value)
    ? { ...(value as Integrations), gmail: accountsOf(value) }
    : { gmail: [] };
}

export async function readGoogleAccounts(): Promise<GoogleAccount[]> {
  return accountsOf(await readJson<unknown>(INTEGRATIONS_FILE, { gmail: [] })).sort((a, b) => a.connected_at - b.connected_at);
}

/** Replaces the account with the same id or e-mail address, else adds it. */
export async function saveGoogleAccount(account: GoogleAccount): Promise<void> {
  await updateJson<unknown>(INTEGRATIONS_FILE, { gmail: [] }, (value) => {
    const data = shaped(value);
    const at = data.gmail.findIndex((a) => a.id === account.id || a.email === account.email);
    if (at >= 0) data.gmail[at] = account;
    else data.gmail.push(account);
    return data;
  });
}

export async function removeGoogleAccount(id: string): Promise<void> {
  await updateJson<unknown>(INTEGRATIONS_FILE, { gmail: [] }, (value) => {
    const data = shaped(value);
    data.gmail = data.gmail.filter((a) => a.id !== id);
    return data;
  });
}

/** The disconnected addresses the assistant has not yet been made to forget. */
export async function readAssistantForgets(): Promise<string[]> {
  return forgetsOf(await readJson<unknown>(INTEGRATIONS_FILE, { gmail: [] }));
}

/** Records (`owed`) or settles the assistant's forgetting of an address. */
export async function oweAssistantForget(email: string, owed: boolean): Promise<void> {
  const key = email.toLowerCase();
  await updateJson<unknown>(INTEGRATIONS_FILE, { gmail: [] }, (value) => {
    const data = shaped(value);
    const rest = forgetsOf(value).filter((e) => e !== key);
    if (owed) data[ASSISTANT_FORGET] = [...rest, key];
    else if (rest.length > 0) data[ASSISTANT_FORGET] = rest;
    else delete data[ASSISTANT_FORGET];
    return data;
  });
}
