import type { ChannelSink, EventSink, Transport } from './transport';

// An in-memory core for unit tests: commands answer from a table of handlers, events
// can be fired at the page, and everything the page sent is recorded.

export type FakeHandler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export interface FakeTransport extends Transport {
  readonly calls: Array<{ cmd: string; args: Record<string, unknown> }>;
  readonly emitted: Array<{ event: string; payload: unknown }>;
  /** Sends an event from the "core" to the page. */
  fire(event: string, payload?: unknown): void;
  /** Sends a message on the page's channel named by a command argument `{"__channel": id}`. */
  send(channel: unknown, message: unknown): void;
  /** Adds or replaces a command handler. */
  handle(cmd: string, handler: FakeHandler): void;
}

export function fakeTransport(handlers: Record<string, FakeHandler> = {}): FakeTransport {
  const table = new Map(Object.entries(handlers));
  let sink: EventSink | undefined;
  let channelSink: ChannelSink | undefined;
  const calls: FakeTransport['calls'] = [];
  const emitted: FakeTransport['emitted'] = [];
  // Values cross the fake as JSON, as they do the real transports.
  const roundTrip = (v: unknown) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
  return {
    kind: 'fake',
    calls,
    emitted,
    async invoke(cmd, args) {
      calls.push({ cmd, args: roundTrip(args) });
      const handler = table.get(cmd);
      if (!handler) throw `unknown command: ${cmd}`;
      try {
        return roundTrip(await handler(roundTrip(args)));
      } catch (e) {
        throw typeof e === 'string' ? e : String(e instanceof Error ? e.message : e);
      }
    },
    async emit(event, payload) {
      emitted.push({ event, payload: roundTrip(payload) });
      sink?.(event, roundTrip(payload));
    },
    subscribe(s, c) {
      sink = s;
      channelSink = c;
    },
    fire(event, payload) {
      sink?.(event, roundTrip(payload));
    },
    send(channel, message) {
      const id = (roundTrip(channel) as { __channel?: unknown } | null)?.__channel;
      if (typeof id !== 'string') throw new Error(`not a channel: ${JSON.stringify(channel)}`);
      channelSink?.(id, roundTrip(message));
    },
    handle(cmd, handler) {
      table.set(cmd, handler);
    },
  };
}
