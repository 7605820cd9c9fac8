// What the Context settings tab says of a library entry and what its switches do: names,
// whether the assistant may use it, the texts of refusals and of removal, and the
// "all workspaces" switch.

import type { ContextRefusal } from '../storage/workspaces.svelte';
import type { LibraryEntry } from './library.svelte';
import { shortPath } from './removal';

export const MAC_CALENDARS = 'Calendars on this computer';
export const NO_ASSISTANT = 'No assistant is running on this computer.';
export const NO_GOOGLE_CREDENTIALS = 'This build has no Google credentials.';
export const ACCOUNT_GONE = 'That Google account is no longer connected.';
export const MAC_ACCESS_NEEDED = 'Korvelith needs permission to read Calendar.app.';

const isGoogle = (e: Pick<LibraryEntry, 'spec'>) =>
  e.spec.kind === 'gmail' || (e.spec.kind === 'calendar' && e.spec.account_id !== 'macos');

/** What the tab knows of the stores around the library. */
export interface EntryFacts {
  serverName(id: string): string | null;
  /** The linked account's e-mail, or null when the account is gone. */
  accountEmail(accountId: string): string | null;
  assistantAvailable: boolean;
  /** False when the assistant reports no Google configuration; null while unknown. */
  googleConfigured: boolean | null;
  /** E-mails of the Google accounts shared with the assistant. */
  sharedEmails: readonly string[];
}

export function entryName(e: LibraryEntry, facts: Pick<EntryFacts, 'serverName' | 'accountEmail'>): string {
  switch (e.spec.kind) {
    case 'folder':
      return shortPath(e.spec.path);
    case 'mcp':
      return facts.serverName(e.spec.server_id) ?? e.spec.server_id;
    default:
      if (e.spec.kind === 'calendar' && e.spec.account_id === 'macos') return MAC_CALENDARS;
      return facts.accountEmail(e.spec.account_id) ?? 'Disconnected account';
  }
}

/** Why the assistant cannot use the entry, or null when it can. */
export function assistantBlock(e: LibraryEntry, facts: EntryFacts): string | null {
  if (e.spec.kind === 'folder') return null;
  if (!facts.assistantAvailable) return NO_ASSISTANT;
  if (!isGoogle(e)) return null;
  if (facts.googleConfigured === false) return NO_GOOGLE_CREDENTIALS;
  if (facts.accountEmail((e.spec as { account_id: string }).account_id) === null) return ACCOUNT_GONE;
  return null;
}

export function assistantUses(e: LibraryEntry, facts: Pick<EntryFacts, 'accountEmail' | 'sharedEmails'>): boolean {
  if (!isGoogle(e)) return e.item?.assistant === true;
  const email = facts.accountEmail((e.spec as { account_id: string }).account_id);
  return email !== null && facts.sharedEmails.includes(email);
}

export function assistantPillTitle(e: LibraryEntry, on: boolean, block: string | null): string {
  if (block) return block;
  if (on) return 'Stop sharing with the assistant';
  if (e.spec.kind === 'mcp') return 'Let the assistant call this server; every call asks first';
  if (e.spec.kind === 'folder') return 'Let the assistant read this folder';
  if (e.spec.kind === 'calendar' && e.spec.account_id === 'macos') return "Let the assistant read this computer's calendars";
  return 'Share this Google account (mail and calendar) with the assistant';
}

export function problemText(reason: ContextRefusal | string, workspace: string | null, macAccessText: string | null = null): string {
  const ws = workspace ?? 'That workspace';
  switch (reason) {
    case 'overlap':
      return `${ws} already has a folder that contains or sits inside this one.`;
    case 'needs-calendar-scope':
      return 'This account needs Calendar permission — enable it under Settings → Google.';
    case 'needs-mac-access':
      return macAccessText ?? MAC_ACCESS_NEEDED;
    case 'no-account':
      return ACCOUNT_GONE;
    case 'duplicate':
      return `${ws} already has it.`;
    default:
      return `${ws} is gone.`;
  }
}

/** The removal confirmation; `holders` are the names of the workspaces that hold the entry. */
export function removalConfirmation(e: LibraryEntry, name: string, holders: readonly string[]): { title: string; message: string } {
  const out = holders.length ? ` It will be taken out of ${holders.join(', ')}.` : '';
  let message: string;
  if (e.spec.kind === 'folder') message = `${name} will no longer be available to any workspace or the assistant.${out} The files on disk are not affected.`;
  else if (e.spec.kind === 'mcp') message = `${name} will stop running and its approval will be withdrawn.${out} Adding it again asks for approval again.`;
  else if (e.spec.kind === 'calendar' && e.spec.account_id === 'macos')
    message = `${MAC_CALENDARS} will no longer be available to any workspace or the assistant.${out} Calendar.app is not affected.`;
  else message = `${name} will no longer be used as ${e.spec.kind === 'gmail' ? 'mail' : 'calendar'} context.${out} The account itself stays connected.`;
  return { title: 'Remove context?', message };
}

/** Whether the row offers removal: always, except a Google entry nobody uses whose account is linked. */
export function removable(e: LibraryEntry, uses: boolean, facts: Pick<EntryFacts, 'accountEmail'>): boolean {
  if (!isGoogle(e)) return true;
  return e.workspaceIds.length > 0 || uses || facts.accountEmail((e.spec as { account_id: string }).account_id) === null;
}

/** The "all workspaces" switch: on when every workspace holds the entry and the assistant uses it or may not. */
export function grantAllOn(e: LibraryEntry, workspaceIds: readonly string[], uses: boolean, blocked: boolean): boolean {
  return workspaceIds.length > 0 && workspaceIds.every((id) => e.workspaceIds.includes(id)) && (uses || blocked);
}

/**
 * What turning the switch to `on` changes: every workspace to `on`, and the assistant's
 * use to `on` when it differs and the switch turns off or the assistant may use the entry
 * (null: the assistant's use stays).
 */
export function grantAllChanges(
  e: LibraryEntry,
  on: boolean,
  workspaceIds: readonly string[],
  uses: boolean,
  blocked: boolean,
): { workspaces: Array<{ id: string; on: boolean }>; assistant: boolean | null } {
  const workspaces = workspaceIds.filter((id) => e.workspaceIds.includes(id) !== on).map((id) => ({ id, on }));
  const assistant = uses !== on && (!on || !blocked) ? on : null;
  return { workspaces, assistant };
}
