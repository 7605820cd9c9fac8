// The hub access token as the page knows it: where the core finds one (saved in the vault
// or from the environment), the account a save signed in as, and the last failure. The
// token itself only passes through `save` on its way to the core; it is never kept here
// nor written to the page's log.

import { invoke } from '../native';

export type TokenSource = 'host' | 'environment' | null;

const messageOf = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));

export class HfToken {
  /** undefined until the core was first asked. */
  source = $state<TokenSource | undefined>(undefined);
  account = $state<string | null>(null);
  busy = $state(false);
  error = $state<string | null>(null);

  get known(): boolean {
    return this.source !== undefined;
  }

  get present(): boolean {
    return this.source === 'host' || this.source === 'environment';
  }

  async refresh(): Promise<void> {
    try {
      const status = await invoke<{ source?: string | null }>('hf_token_status');
      const s = status?.source;
      this.source = s === 'host' || s === 'environment' ? s : null;
    } catch (e) {
      this.error = messageOf(e);
    }
  }

  /** Checks the token with the hub and keeps it in the vault; false when refused or not tried. */
  async save(token: string): Promise<boolean> {
    if (this.busy || !token.trim()) return false;
    this.busy = true;
    this.error = null;
    try {
      this.account = await invoke<string>('hf_token_set', { token });
      await this.refresh();
      return true;
    } catch (e) {
      this.error = messageOf(e);
      return false;
    } finally {
      this.busy = false;
    }
  }

  async remove(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    this.error = null;
    try {
      await invoke('hf_token_clear');
      this.account = null;
      await this.refresh();
    } catch (e) {
      this.error = messageOf(e);
    } finally {
      this.busy = false;
    }
  }

  clearError(): void {
    this.error = null;
  }
}

export const hfToken = new HfToken();

export const TOKEN_SETTINGS_URL = 'https://huggingface.co/settings/tokens';

/** The badge of a token source; null without a token. */
export function tokenBadge(source: TokenSource | undefined): string | null {
  return source === 'host' ? 'Saved' : source === 'environment' ? 'From HF_TOKEN' : null;
}

/**
 * What a present token means, or null without one (each view words that case itself).
 * The options dialog adds how to replace a saved token.
 */
export function tokenHint(source: TokenSource | undefined, account: string | null, dialog: boolean): string | null {
  if (source === 'host')
    return (
      (account ? `Signed in as ${account}. ` : '') +
      'Gated and private repos you have access to can be downloaded.' +
      (dialog ? ' Paste a new one to replace it.' : '')
    );
  if (source === 'environment') return "Using the token in the app's environment. Save one here to use it instead.";
  return null;
}
