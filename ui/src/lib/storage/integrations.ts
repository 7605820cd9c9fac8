// `integrations.json`: the linked Google accounts (`gmail`), kept by the account linking.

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
