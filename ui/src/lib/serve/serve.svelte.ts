// Serving this computer's daemon to the owner's other devices: the two switches (kept in the
// preferences), the status the core reports for its daemon, the addresses a phone can reach
// and this computer as a sync hub.

import { invoke, listen } from '../native';

export type AddressKind = 'lan' | 'tailscale' | 'loopback';

export interface ServeAddress {
  ip: string;
  kind: AddressKind;
  name: string | null;
  url: string;
  ip_url: string | null;
  tls: boolean;
}

export interface ServeStatus {
  state: 'off' | 'starting' | 'on' | 'error';
  error: string | null;
  port: number | null;
  addresses: ServeAddress[];
  api_key: string | null;
  daemon_id: string | null;
  name: string | null;
  /** The assistant is open here, so phones get it too. */
  assistant: boolean;
  sync_error: string | null;
  push: boolean;
  tls_pin: string | null;
}

/** A daemon that keeps the owner's chats in step (Settings → Sync chooses one). */
export interface SyncHub {
  id: string;
  name: string;
  baseUrl: string;
  apiKey: string | null;
  daemonId: string | null;
}

export const THIS_COMPUTER_HUB = 'this-mac';
export const THIS_COMPUTER = 'This computer';

export function offStatus(): ServeStatus {
  return {
    state: 'off',
    error: null,
    port: null,
    addresses: [],
    api_key: null,
    daemon_id: null,
    name: null,
    assistant: false,
    sync_error: null,
    push: false,
    tls_pin: null,
  };
}

/** The addresses a phone can use: the local network's first, then Tailscale's; never loopback. */
export function phoneAddresses(status: Pick<ServeStatus, 'addresses'>): ServeAddress[] {
  const of = (kind: AddressKind) => status.addresses.filter((a) => a.kind === kind);
  return [...of('lan'), ...of('tailscale')];
}

/** The distinct addresses of `phoneAddresses` as URLs: every named URL first, then the numeric ones. */
export function phoneUrls(status: Pick<ServeStatus, 'addresses'>): string[] {
  const out: string[] = [];
  const add = (u: string | null | undefined) => u && !out.includes(u) && out.push(u);
  const list = phoneAddresses(status);
  for (const a of list) add(a.url);
  for (const a of list) add(a.ip_url);
  return out;
}

/** This computer as a hub: only while its daemon serves on a port without a sync error. */
export function thisComputerHub(status: ServeStatus): SyncHub | null {
  if (status.state !== 'on' || status.port === null || status.sync_error) return null;
  return {
    id: THIS_COMPUTER_HUB,
    name: THIS_COMPUTER,
    baseUrl: `http://127.0.0.1:${status.port}/v1`,
    apiKey: status.api_key,
    daemonId: status.daemon_id,
  };
}

/** The preferences the store reads and writes: the settings store's. */
export interface ServeSwitches {
  readonly serveDevices: boolean;
  readonly serveLan: boolean;
  setServeDevices(on: boolean): Promise<unknown>;
  setServeLan(on: boolean): Promise<unknown>;
}

export class ServeStore {
  status = $state<ServeStatus>(offStatus());
  readonly phoneAddresses: ServeAddress[] = $derived(phoneAddresses(this.status));
  readonly phoneUrls: string[] = $derived(phoneUrls(this.status));
  readonly syncHost: SyncHub | null = $derived(thisComputerHub(this.status));

  #switches: ServeSwitches;
  #booted: Promise<void> | null = null;
  #applying = 0;

  constructor(switches: ServeSwitches) {
    this.#switches = switches;
  }

  get enabled(): boolean {
    return this.#switches.serveDevices;
  }

  get lan(): boolean {
    return this.#switches.serveLan;
  }

  /** Once per page, after the settings are loaded: follows the core's statuses and applies the switches. */
  boot(): Promise<void> {
    this.#booted ??= (async () => {
      await listen<ServeStatus>('serve:status', (e) => {
        this.status = { ...offStatus(), ...e.payload };
      });
      await this.apply();
    })();
    return this.#booted;
  }

  async setEnabled(on: boolean): Promise<void> {
    await this.#switches.setServeDevices(on);
    await this.apply();
  }

  async setLan(on: boolean): Promise<void> {
    await this.#switches.setServeLan(on);
    await this.apply();
  }

  /** Asks the core to serve as the switches say; its answer, or its failure, becomes the status. */
  async apply(): Promise<void> {
    const mine = ++this.#applying;
    try {
      const status = await invoke<ServeStatus>('serve_configure', { enabled: this.enabled, lan: this.lan });
      if (mine === this.#applying) this.status = { ...offStatus(), ...status };
    } catch (e) {
      if (mine === this.#applying) this.status = { ...offStatus(), state: 'error', error: e instanceof Error ? e.message : String(e) };
    }
  }

  reset(): void {
    this.status = offStatus();
  }
}

/** The description's status line of "Serve to my devices"; `lan` is the "Also on the local network" switch. */
export function serveStatusLine(enabled: boolean, status: ServeStatus, lan = false): string {
  if (!enabled) return 'Off. Phones can still use a separate Korvelith daemon.';
  switch (status.state) {
    case 'starting':
      return 'Starting…';
    case 'error':
      return status.error || 'Could not start.';
    case 'on': {
      const list = phoneAddresses(status);
      const parts = [
        list.length
          ? `Reachable at ${list.map((a) => `${a.url} (${a.kind === 'tailscale' ? 'Tailscale' : 'local network'})`).join(', ')}.`
          : lan
            ? 'Only this computer can reach it: connect it to Tailscale or to a local network.'
            : 'Only this computer can reach it: connect to Tailscale, or allow the local network below.',
      ];
      // Every address served is named, those only this computer can use too.
      const own = status.addresses.filter((a) => a.kind === 'loopback').map((a) => a.url);
      if (own.length) parts.push(`On this computer: ${own.join(', ')}.`);
      if (!status.assistant) parts.push('The assistant is not open here, so phones get chat and sync only.');
      if (status.sync_error) parts.push(`Sync is off: ${status.sync_error}.`);
      return parts.join(' ');
    }
    default:
      return '';
  }
}
