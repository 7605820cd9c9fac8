// The page's one way to the core: `invoke` for commands, `listen`/`emit` for events and
// `Channel` for a command's stream of messages. The transport is picked once, at boot.

import { bridgeToken, bridgeTransport } from './bridge';
import { noTransport, type Transport } from './transport';
import { webkitHandler, webkitTransport } from './webkit';

export type { Transport } from './transport';

export interface Event<T> {
  event: string;
  payload: T;
}
export type UnlistenFn = () => void;

type Listener = (event: Event<unknown>) => void;

const listeners = new Map<string, Set<Listener>>();
let transport: Transport | undefined;

function deliver(event: string, payload: unknown) {
  for (const listener of [...(listeners.get(event) ?? [])]) {
    try {
      listener({ event, payload });
    } catch (e) {
      console.error(`[native] listener of ${event} failed:`, e);
    }
  }
}

/** The transport for this page: the WebKit handler, else the bridge, else none. */
export function detectTransport(w: Window & typeof globalThis): Transport {
  const handler = webkitHandler(w);
  if (handler) return webkitTransport(w, handler);
  if (w.location.protocol === 'http:') {
    const token = bridgeToken(w);
    if (token) return bridgeTransport(w, token);
  }
  return noTransport();
}

/** Installs a transport (tests install the fake); drops every listener and channel. */
export function setTransport(t: Transport): void {
  listeners.clear();
  channels.clear();
  transport = t;
  t.subscribe(deliver, deliverChannel);
}

function current(): Transport {
  if (!transport) setTransport(typeof window === 'undefined' ? noTransport() : detectTransport(window));
  return transport!;
}

export function transportKind(): Transport['kind'] {
  return current().kind;
}

/**
 * Hands `hooks` (this page's module, its stores) to the scripts that drive the page in
 * tests, as globals: only over the loopback test bridge, or in a desktop window whose
 * shell says tests drive it. Otherwise a script that got into the page finds nothing.
 */
export function exposeForTests(hooks: Record<string, unknown>): void {
  const driven =
    transportKind() === 'bridge' || (globalThis as { __korvelithTestHooks?: unknown }).__korvelithTestHooks === true;
  if (driven) Object.assign(globalThis, hooks);
}

/** Runs an IPC command; rejects with the command's error text (a string). */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return current().invoke(cmd, args) as Promise<T>;
}

export async function listen<T = unknown>(event: string, handler: (e: Event<T>) => void): Promise<UnlistenFn> {
  current();
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  const listener = handler as Listener;
  set.add(listener);
  return () => {
    set.delete(listener);
  };
}

export function emit(event: string, payload?: unknown): Promise<void> {
  return current().emit(event, payload ?? null);
}

const channels = new Map<string, (message: unknown) => void>();

function deliverChannel(id: string, message: unknown) {
  const onmessage = channels.get(id);
  if (!onmessage) return;
  try {
    onmessage(message);
  } catch (e) {
    console.error('[native] a channel listener failed:', e);
  }
}

/** 128 random bits as 32 lowercase hex digits: an id no other page can guess. */
function randomChannelId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

/**
 * A stream of messages from one command back to this page. Passed as a command argument
 * it travels as `{"__channel": id}`; the core sends its messages to this page alone, on
 * a path of their own (never as events), until the page is reloaded or closed.
 */
export class Channel<T = unknown> {
  readonly id: string;
  onmessage: (message: T) => void = () => {};

  constructor(onmessage?: (message: T) => void) {
    current();
    this.id = randomChannelId();
    if (onmessage) this.onmessage = onmessage;
    channels.set(this.id, (m) => this.onmessage(m as T));
  }

  close(): void {
    channels.delete(this.id);
  }

  toJSON(): { __channel: string } {
    return { __channel: this.id };
  }
}
