// The tool-server store: the approved configurations the core keeps, each server's state,
// and the reconciliation that runs exactly the servers something may use. Servers start
// only here (reconciliation, restart); the core stops them all when the app exits.
// Failures are logged with the `[mcp]` prefix and show in the server's `last_error`; only
// the server dialog raises them to the owner. No log line carries a server's environment.

import { errorText } from '../chat/turnSupport';
import { invoke, listen, type UnlistenFn } from '../native';
import type { McpServerTool } from '../tools/schemas';
import { reconcilePlan, serverIdFrom, validServerId, type McpServerConfig, type McpServerStatus } from './servers';

export type ServerDraft = Pick<McpServerConfig, 'name' | 'command' | 'args' | 'env'>;

function statusOf(raw: unknown, id: string): McpServerStatus {
  const s = (raw ?? {}) as Partial<McpServerStatus>;
  return {
    id: typeof s.id === 'string' ? s.id : id,
    running: s.running === true,
    last_error: typeof s.last_error === 'string' ? s.last_error : null,
    tools: Array.isArray(s.tools) ? s.tools : [],
  };
}

export class McpStore {
  servers = $state<McpServerConfig[]>([]);
  status = $state<Record<string, McpServerStatus>>({});
  /** Servers with a start in flight, shown as starting. */
  starting = $state<string[]>([]);
  loaded = $state(false);
  // The servers the last reconciliation wanted running.
  #wanted = $state<ReadonlySet<string>>(new Set());
  // Reconciliations and restarts run one after another, so requests for one server never cross.
  #chain: Promise<void> = Promise.resolve();
  #unlisten: Promise<UnlistenFn> | null = null;

  async load(): Promise<void> {
    this.servers = (await invoke<McpServerConfig[]>('mcp_list_servers')) ?? [];
    if (!this.#unlisten) {
      const subscribing = listen<{ id: string; message: string | null }>('mcp:server_exited', (e) => this.#exited(e.payload));
      this.#unlisten = subscribing;
      // A subscription that failed is tried again by the next load.
      subscribing.catch(() => {
        if (this.#unlisten === subscribing) this.#unlisten = null;
      });
    }
    await this.#unlisten;
    await this.refreshStatus();
    this.loaded = true;
  }

  #exited(payload: { id?: unknown; message?: unknown } | null): void {
    const id = payload?.id;
    if (typeof id !== 'string') return;
    const message = typeof payload?.message === 'string' ? payload.message : null;
    const prev = this.status[id] ?? { id, running: false, last_error: null, tools: [] };
    this.status = { ...this.status, [id]: { ...prev, running: false, last_error: message } };
    // A server that simply ended sends no message; the core's status says how it ended.
    if (message === null) void this.refreshStatus().catch((e) => console.warn('[mcp] status failed:', errorText(e)));
  }

  async refreshStatus(): Promise<void> {
    const list = (await invoke<unknown[]>('mcp_status_all')) ?? [];
    const next: Record<string, McpServerStatus> = {};
    for (const raw of list) {
      const s = statusOf(raw, '');
      if (s.id) next[s.id] = s;
    }
    this.status = next;
  }

  /** Every tool of every running server, with its server's id. */
  runningTools(): McpServerTool[] {
    return Object.values(this.status).flatMap((s) =>
      s.running
        ? s.tools.map((t) => ({
            serverId: s.id,
            name: t.name,
            description: t.description ?? null,
            inputSchema: t.input_schema ?? { type: 'object', properties: {} },
          }))
        : [],
    );
  }

  #queue(step: () => Promise<void>): Promise<void> {
    const run = this.#chain.then(step);
    this.#chain = run.catch(() => {});
    return run;
  }

  /** Resolves once every step queued before it has run. */
  settled(): Promise<void> {
    return this.#queue(async () => {});
  }

  /** Whether something uses the server, as of the last reconciliation. */
  wants(id: string): boolean {
    return this.#wanted.has(id);
  }

  /** Starts what is newly wanted and not running, stops what runs and is not wanted. */
  reconcile(wantedIds: readonly string[]): Promise<void> {
    const wanted = [...wantedIds];
    return this.#queue(async () => {
      const plan = reconcilePlan(wanted, this.#wanted, this.status);
      this.#wanted = new Set(wanted);
      if (plan.start.length === 0 && plan.stop.length === 0) return;
      await Promise.all([
        ...plan.start.map((id) => this.startServer(id).catch((e) => console.warn(`[mcp] start ${id} failed:`, errorText(e)))),
        ...plan.stop.map((id) => invoke('mcp_stop', { id }).catch((e) => console.warn(`[mcp] stop ${id} failed:`, errorText(e)))),
      ]);
      await this.refreshStatus().catch((e) => console.warn('[mcp] status failed:', errorText(e)));
    });
  }

  /** Starts the server and records its state; a failure is recorded and passed on. */
  async startServer(id: string): Promise<McpServerStatus> {
    this.starting = [...this.starting, id];
    try {
      const s = statusOf(await invoke('mcp_start', { id }), id);
      this.status = { ...this.status, [id]: s };
      return s;
    } catch (e) {
      this.status = { ...this.status, [id]: { id, running: false, last_error: errorText(e), tools: [] } };
      throw e;
    } finally {
      this.starting = this.starting.filter((x) => x !== id);
    }
  }

  async #restartNow(id: string): Promise<void> {
    try {
      await invoke('mcp_stop', { id });
      await this.startServer(id);
    } catch (e) {
      console.warn(`[mcp] restart ${id} failed:`, errorText(e));
    }
    await this.refreshStatus().catch((e) => console.warn('[mcp] status failed:', errorText(e)));
  }

  /** Stops and starts a server something uses; one nothing uses stays down. */
  restart(id: string): Promise<void> {
    return this.#queue(async () => {
      if (this.#wanted.has(id)) await this.#restartNow(id);
    });
  }

  /** Adds a server once the owner approved it in the core's confirmation; it starts when something uses it. */
  async addServer(draft: ServerDraft): Promise<McpServerConfig> {
    const id = serverIdFrom(draft.name);
    if (!validServerId(id)) throw new Error('Name must contain at least one letter or digit.');
    if (this.servers.some((s) => s.id === id)) throw new Error(`A server with id "${id}" already exists.`);
    const config: McpServerConfig = { id, name: draft.name.trim(), command: draft.command.trim(), args: [...draft.args], env: { ...draft.env } };
    const approved = await invoke<boolean>('mcp_approve_server', { config });
    if (!approved) throw new Error('Approval was declined, so the server was not added.');
    this.servers = [...this.servers, config];
    return config;
  }

  /** Approves the changed configuration again; false when declined, which changes nothing. */
  async updateServer(id: string, changes: Partial<ServerDraft>): Promise<boolean> {
    const current = this.servers.find((s) => s.id === id);
    if (!current) throw new Error(`No server with id "${id}".`);
    const config: McpServerConfig = { ...current, ...changes, id };
    config.command = config.command.trim();
    const approved = await invoke<boolean>('mcp_approve_server', { config });
    if (!approved) return false;
    this.servers = this.servers.map((s) => (s.id === id ? config : s));
    // A running server picks up its new configuration only by starting again. Whether it
    // runs is asked when the step's turn comes, so a start still in flight is restarted too.
    await this.#queue(async () => {
      if (this.status[id]?.running && this.#wanted.has(id)) await this.#restartNow(id);
    });
    return true;
  }

  /** Stops the server and withdraws its approval, after the steps already queued, so none of them starts it again. */
  removeServer(id: string): Promise<void> {
    return this.#queue(async () => {
      await invoke('mcp_forget_server', { id }).catch((e) => console.warn(`[mcp] forget ${id} failed:`, errorText(e)));
      this.servers = this.servers.filter((s) => s.id !== id);
      const { [id]: _gone, ...rest } = this.status;
      this.status = rest;
    });
  }

  async refreshTools(id: string): Promise<void> {
    if (!this.status[id]?.running) return;
    try {
      const tools = await invoke<McpServerStatus['tools']>('mcp_refresh_tools', { id });
      const s = this.status[id];
      if (s) this.status = { ...this.status, [id]: { ...s, tools: Array.isArray(tools) ? tools : [] } };
    } catch (e) {
      console.warn(`[mcp] refreshTools ${id} failed:`, errorText(e));
    }
  }
}

export const mcpStore = new McpStore();
