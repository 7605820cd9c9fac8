import { unwrapReply, type ChannelSink, type EventSink, type Transport } from './transport';

// The desktop windows' transport. The core registers the message handler `korvelith`
// (with reply) and injects, before any page script, a `__korvelithDeliver(name, payload)`
// function that queues events until the page subscribes; it calls that function with the
// event name and the payload's JSON text as arguments. Channel messages come through
// `__korvelithChannel(id, message)`, which the page defines when it subscribes.

interface ReplyHandler {
  postMessage(message: string): Promise<unknown>;
}

interface WebKitWindow {
  webkit?: { messageHandlers?: { korvelith?: ReplyHandler } };
  __korvelithDeliver?: (name: string, payloadJson: string) => void;
  __korvelithQueue?: Array<[string, string]>;
  __korvelithChannel?: (id: string, messageJson: string) => void;
}

export function webkitHandler(w: unknown): ReplyHandler | undefined {
  return (w as WebKitWindow | undefined)?.webkit?.messageHandlers?.korvelith;
}

export function webkitTransport(w: Window & typeof globalThis & WebKitWindow, handler: ReplyHandler): Transport {
  const post = async (message: object) => {
    const raw = await handler.postMessage(JSON.stringify(message));
    return unwrapReply(typeof raw === 'string' ? JSON.parse(raw) : raw);
  };
  return {
    kind: 'webkit',
    invoke: (cmd, args) => post({ kind: 'invoke', cmd, args }),
    emit: async (event, payload) => {
      await post({ kind: 'emit', event, payload: payload ?? null });
    },
    subscribe(sink: EventSink, channels: ChannelSink) {
      const parsed = (what: string, json: string, to: (value: unknown) => void) => {
        let value: unknown = null;
        try {
          value = JSON.parse(json);
        } catch {
          console.error(`[native] ${what} carried malformed JSON`);
          return;
        }
        to(value);
      };
      const deliver = (name: string, payloadJson: string) => parsed(`event ${name}`, payloadJson, (p) => sink(name, p));
      w.__korvelithChannel = (id: string, messageJson: string) =>
        parsed('a channel message', messageJson, (m) => channels(id, m));
      const queued = w.__korvelithQueue ?? [];
      w.__korvelithQueue = [];
      w.__korvelithDeliver = deliver;
      for (const [name, payload] of queued) deliver(name, payload);
    },
  };
}
