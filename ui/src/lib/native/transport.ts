// How a page reaches the core. One transport is chosen at boot: the WebKit message
// handler inside the desktop windows, the loopback bridge when the pages are served to a
// browser for tests, or an in-memory fake in unit tests.

/** Receives every event the core sends to this page. */
export type EventSink = (event: string, payload: unknown) => void;
/** Receives every message the core sends on a channel this page opened. */
export type ChannelSink = (id: string, message: unknown) => void;

export interface Transport {
  readonly kind: 'webkit' | 'bridge' | 'fake' | 'none';
  /** Runs an IPC command; resolves with its JSON result, rejects with its error text. */
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** Sends an event from this page to the core (and through it to every window). */
  emit(event: string, payload: unknown): Promise<void>;
  /**
   * Starts delivering the core's events to `sink` and its channel messages, which travel
   * apart from the events, to `channels`. Called once.
   */
  subscribe(sink: EventSink, channels: ChannelSink): void;
}

/** The reply envelope shared by the message handler and the bridge. */
export type Reply = { ok: unknown } | { err: string };

export function unwrapReply(reply: unknown): unknown {
  if (reply && typeof reply === 'object') {
    if ('err' in reply) throw String((reply as { err: unknown }).err);
    if ('ok' in reply) return (reply as { ok: unknown }).ok;
  }
  throw 'malformed reply from the core';
}

/** The label of the window a page runs in, from its route. */
export function windowLabelForPath(pathname: string): string {
  if (pathname.startsWith('/indicator')) return 'dictation-indicator';
  if (pathname.startsWith('/meeting-prompt')) return 'meeting-prompt';
  return 'main';
}

export function noTransport(): Transport {
  return {
    kind: 'none',
    invoke: (cmd) => Promise.reject(`no connection to the core for ${cmd}`),
    emit: () => Promise.resolve(),
    subscribe: () => {},
  };
}
