// Which of the owner's connections are the program's own daemons, what each offers, and the
// remote link the core keeps to each. Connections are probed when they appear or their
// address or key changes; the address at which one last proved a daemon is remembered in
// `daemon-hints.json`, so its mark shows before this page's probe answers.

import { daemons as registry } from '../chat/daemons';
import { invoke, listen } from '../native';
import { readJson, updateJson } from '../storage/files';
import type { Provider } from '../storage/connections';
import type { DownloadTarget } from '../downloads/downloads.svelte';
import { forgetProbe, probeDaemon, type ProbeAnswer, type SpeechEngines } from './probe';
import { THIS_COMPUTER_HUB, type SyncHub } from './serve.svelte';

export const HINTS_FILE = 'daemon-hints.json';

export interface DaemonLink {
  baseUrl: string;
  /** The core's forwarding address on this computer. */
  localBase: string;
  active: string | null;
  activeKind: string | null;
}

/** What a pasted pairing link adds to the connection's first link. */
export interface Pairing {
  daemonId: string | null;
  alts: string[];
  pin: string | null;
}

export interface SpeechHost {
  id: string;
  name: string;
  baseUrl: string;
  apiKey: string | null;
  speech: SpeechEngines;
}

type Probed = Pick<Provider, 'id' | 'name' | 'kind' | 'base_url' | 'requires_key'>;

interface OpenAnswer {
  kind: string;
  local_base?: string;
  active?: string | null;
  active_kind?: string | null;
}

export interface DaemonStoreDeps {
  /** This computer as a hub, while it can be one. */
  thisComputer(): SyncHub | null;
  key(connection: Probed): Promise<string | null>;
  register(target: DownloadTarget): unknown;
  unregister(id: string): void;
  target(id: string, label: string, baseUrl: string, apiKey: string | null): DownloadTarget;
  probe?(baseUrl: string, apiKey: string | null): Promise<ProbeAnswer>;
}

/**
 * Whether `baseUrl` is plain HTTP to a tailnet address (100.64/10, also carrier-grade NAT, or
 * a MagicDNS name). The core trusts such an address only while the tailnet's tunnel carries
 * it, and then links it; so without a link the page sends it nothing, least of all the key.
 */
export function plainTailnet(baseUrl: string): boolean {
  let url: URL;
  try {
    url = new URL(baseUrl.trim());
  } catch {
    return false;
  }
  if (url.protocol !== 'http:') return false;
  const host = url.hostname.toLowerCase().replace(/\.$/, '');
  const v4 = /^(\d+)\.(\d+)\.(\d+)\.(\d+)$/.exec(host);
  if (v4) return Number(v4[1]) === 100 && Number(v4[2]) >= 64 && Number(v4[2]) <= 127;
  return host.endsWith('.ts.net');
}

const identityOf = (c: Probed) => `${c.base_url}\n${c.requires_key ? 1 : 0}`;
const without = <T>(map: Record<string, T>, id: string): Record<string, T> => {
  if (!(id in map)) return map;
  const { [id]: _, ...rest } = map;
  return rest;
};

export class DaemonStore {
  known = $state<Record<string, boolean>>({});
  pullable = $state<Record<string, boolean>>({});
  memory = $state<Record<string, { ram: number; vram: number }>>({});
  syncable = $state<Record<string, SyncHub>>({});
  ids = $state<Record<string, string>>({});
  names = $state<Record<string, string>>({});
  speech = $state<Record<string, SpeechHost>>({});
  links = $state<Record<string, DaemonLink>>({});
  hints = $state<Record<string, string>>({});

  #deps: DaemonStoreDeps;
  #identity = new Map<string, string>();
  #generation = new Map<string, number>();
  #probedAt = new Map<string, string>();
  #pairings = new Map<string, Pairing>();
  /** Connections the core may hold a link record for. */
  #asked = new Set<string>();
  #hintsLoaded: Promise<void> | null = null;
  #listening: Promise<unknown> | null = null;

  constructor(deps: DaemonStoreDeps) {
    this.#deps = deps;
  }

  isDaemon = (id: string): boolean => this.known[id] === true;
  /** Every request to a daemon connection goes here: the link's local base for that same base URL. */
  reach = (id: string, baseUrl: string): string => {
    const link = this.links[id];
    return link && link.baseUrl === baseUrl ? link.localBase : baseUrl;
  };
  linkOf = (id: string): DaemonLink | null => this.links[id] ?? null;
  showsMark = (c: Pick<Provider, 'id' | 'base_url'>): boolean =>
    this.known[c.id] === true || (this.known[c.id] === undefined && this.hints[c.id] === c.base_url);
  managesModels = (c: Pick<Provider, 'id' | 'kind'>): boolean => c.kind === 'llama_cpp' || this.isDaemon(c.id);
  canPull = (id: string): boolean => this.pullable[id] === true;
  hasSync = (id: string): boolean => id in this.syncable;
  syncHost = (id: string): SyncHub | null => (id === THIS_COMPUTER_HUB ? this.#deps.thisComputer() : (this.syncable[id] ?? null));
  daemonIdOf = (id: string): string | null => this.ids[id] ?? null;
  speechHost = (id: string): SpeechHost | null => this.speech[id] ?? null;
  nameOf = (id: string): string | null => this.names[id] ?? null;
  memoryOf = (id: string): { ram: number; vram: number } => this.memory[id] ?? { ram: 0, vram: 0 };

  get syncHosts(): SyncHub[] {
    const mine = this.#deps.thisComputer();
    return [...(mine ? [mine] : []), ...Object.values(this.syncable)];
  }

  get speechHosts(): SpeechHost[] {
    return Object.values(this.speech);
  }

  /** Probes a new connection with the data of the pairing link it was made from. */
  pair(connection: Probed, pairing: Pairing): Promise<void> {
    this.#pairings.set(connection.id, pairing);
    this.#identity.delete(connection.id);
    return this.probe(connection);
  }

  /** Brings the store in line with the connection list (called when its identities change); resolves once its probes end. */
  async sync(connections: Probed[]): Promise<void> {
    await this.#loadHints();
    this.#listening ??= listen<{ provider_id: string; active: string | null; active_kind: string | null }>('remote-link:changed', (e) => {
      const link = this.links[e.payload.provider_id];
      if (link) this.links = { ...this.links, [e.payload.provider_id]: { ...link, active: e.payload.active, activeKind: e.payload.active_kind } };
    }).catch((e) => console.warn('[daemons] could not follow the remote links:', e));
    const present = new Set(connections.map((c) => c.id));
    for (const id of [...this.#asked]) {
      if (present.has(id)) continue;
      this.reset(id);
      this.#asked.delete(id);
      this.#pairings.delete(id);
      void invoke('remote_link_forget', { providerId: id }).catch(() => {});
    }
    for (const id of Object.keys(this.hints)) if (!present.has(id)) this.#setHint(id, null);
    const probing: Promise<void>[] = [];
    for (const c of connections) {
      if (c.kind !== 'openai_compat' || this.#identity.get(c.id) === identityOf(c)) continue;
      if (this.#identity.has(c.id) || c.id in this.known) this.reset(c.id);
      probing.push(this.probe(c));
    }
    await Promise.all(probing);
  }

  /** Probes the connection unless it was already probed as it is now. */
  async probe(c: Probed): Promise<void> {
    if (c.kind !== 'openai_compat') return;
    const identity = identityOf(c);
    if (this.#identity.get(c.id) === identity) return;
    this.#identity.set(c.id, identity);
    const generation = (this.#generation.get(c.id) ?? 0) + 1;
    this.#generation.set(c.id, generation);
    const pairing = this.#pairings.get(c.id) ?? null;
    this.#pairings.delete(c.id);
    this.#asked.add(c.id);
    const current = () => this.#generation.get(c.id) === generation && this.#identity.get(c.id) === identity;

    const key = c.requires_key ? await this.#deps.key(c).catch(() => null) : null;
    let link: DaemonLink | null = null;
    try {
      const opened = await invoke<OpenAnswer>('remote_link_open', {
        providerId: c.id,
        baseUrl: c.base_url,
        apiKey: key,
        pairing: pairing ? { daemon_id: pairing.daemonId, alts: pairing.alts, pin: pairing.pin } : null,
      });
      if (opened.kind === 'daemon' && opened.local_base)
        link = { baseUrl: c.base_url, localBase: opened.local_base, active: opened.active ?? null, activeKind: opened.active_kind ?? null };
    } catch {
      // Without a link the connection is probed at its own address.
    }
    if (!current()) return;
    if (!link && plainTailnet(c.base_url)) {
      // As unreachable: the next sync asks the core again, which links it once the tunnel is up.
      this.#identity.delete(c.id);
      return;
    }
    const at = link ? link.localBase : c.base_url;
    this.#probedAt.set(c.id, at);
    const answer = await (this.#deps.probe ?? probeDaemon)(at, key);
    if (!current()) return;

    if (answer === 'unreachable') {
      this.#identity.delete(c.id);
      return;
    }
    if (!answer) {
      this.known = { ...this.known, [c.id]: false };
      registry.setDaemon(c.id, false);
      this.#setHint(c.id, null);
      return;
    }
    if (link) {
      this.links = { ...this.links, [c.id]: link };
      registry.setForward(c.id, c.base_url, link.localBase);
    }
    void this.#deps.register(this.#deps.target(c.id, c.name, at, key));
    this.pullable = { ...this.pullable, [c.id]: answer.pullEnabled };
    this.memory = { ...this.memory, [c.id]: { ram: answer.totalRamBytes ?? 0, vram: answer.totalVramBytes ?? 0 } };
    if (answer.daemonId) this.ids = { ...this.ids, [c.id]: answer.daemonId };
    if (answer.name) this.names = { ...this.names, [c.id]: answer.name };
    if (answer.speech) this.speech = { ...this.speech, [c.id]: { id: c.id, name: answer.name ?? c.name, baseUrl: at, apiKey: key, speech: answer.speech } };
    if (answer.syncEnabled && answer.isApp)
      this.syncable = { ...this.syncable, [c.id]: { id: c.id, name: c.name, baseUrl: at, apiKey: key, daemonId: answer.daemonId } };
    this.known = { ...this.known, [c.id]: true };
    registry.setDaemon(c.id, true);
    this.#setHint(c.id, c.base_url);
  }

  /** Forgets what is known of the connection, and its probe's answer, so it is probed afresh. */
  reset(id: string): void {
    this.known = without(this.known, id);
    this.pullable = without(this.pullable, id);
    this.memory = without(this.memory, id);
    this.syncable = without(this.syncable, id);
    this.ids = without(this.ids, id);
    this.names = without(this.names, id);
    this.speech = without(this.speech, id);
    this.links = without(this.links, id);
    this.#identity.delete(id);
    this.#generation.set(id, (this.#generation.get(id) ?? 0) + 1);
    const at = this.#probedAt.get(id);
    if (at !== undefined) forgetProbe(at);
    this.#probedAt.delete(id);
    registry.setDaemon(id, false);
    registry.setForward(id, '', null);
    this.#deps.unregister(id);
  }

  #loadHints(): Promise<void> {
    this.#hintsLoaded ??= readJson<unknown>(HINTS_FILE, {})
      .then((stored) => {
        if (!stored || typeof stored !== 'object' || Array.isArray(stored)) return;
        const hints: Record<string, string> = {};
        for (const [id, base] of Object.entries(stored)) if (typeof base === 'string') hints[id] = base;
        this.hints = { ...hints, ...this.hints };
      })
      .catch((e) => console.warn('[daemons] could not read the daemon hints:', e));
    return this.#hintsLoaded;
  }

  #setHint(id: string, base: string | null): void {
    if ((this.hints[id] ?? null) === base) return;
    this.hints = base === null ? without(this.hints, id) : { ...this.hints, [id]: base };
    void updateJson<Record<string, unknown>>(HINTS_FILE, {}, (current) => {
      const next = { ...(current && typeof current === 'object' && !Array.isArray(current) ? current : {}) };
      if (base === null) delete next[id];
      else next[id] = base;
      return next;
    }).catch(() => {});
  }
}
