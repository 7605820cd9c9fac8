// The Google accounts' texts that more than one screen shows: sign-in stages, the kind of
// credential trouble an error text means, and the download count.

export const STAGE_LABELS: Record<string, string> = {
  opening_browser: 'Opening browser…',
  waiting_for_callback: 'Finish sign-in in your browser…',
  exchanging_code: 'Exchanging authorization code…',
  fetching_account: 'Fetching account info…',
};

export const stageLabel = (stage: string | null | undefined): string => (stage && STAGE_LABELS[stage]) || 'Connecting…';

/** This computer's calendars, when their folder is not there to read. */
export const LOCAL_CALENDAR_OFF = 'Calendar access is off: no calendar folder is set up on this computer.';

export type CredentialProblem = 'storage' | 'reauth' | null;

export const KEYCHAIN_MISSING = 'Gmail sign-in not found in local keychain. Click Reconnect to sign in again.';

/** What an account's sync error says about its sign-in: the vault is broken, or Google wants a new sign-in. */
export function credentialProblem(error: string | null | undefined): CredentialProblem {
  if (!error) return null;
  if (error.startsWith('Secure credential storage:')) return 'storage';
  if (error.includes(KEYCHAIN_MISSING) || error.includes('invalid_grant')) return 'reauth';
  return null;
}

/** "1,234 of 5,678" in the locale's grouping; "…" for a total not known yet. */
export function downloadText(held: number, total: number | null | undefined, locale?: string): string {
  const n = new Intl.NumberFormat(locale);
  return `${n.format(held)} of ${typeof total === 'number' && Number.isFinite(total) ? n.format(total) : '…'}`;
}

export const plural = (n: number, one: string, many: string) => `${n.toLocaleString()} ${n === 1 ? one : many}`;

/** The downloads of all accounts as one count: the total is known only when every account knows its own. */
export function downloadTotals(list: ReadonlyArray<{ held: number; total: number | null }>): { held: number; total: number | null; fraction: number } {
  const held = list.reduce((n, d) => n + d.held, 0);
  const total = list.every((d) => typeof d.total === 'number') ? list.reduce((n, d) => n + (d.total ?? 0), 0) : null;
  return { held, total, fraction: total ? Math.min(1, held / total) : 0 };
}
