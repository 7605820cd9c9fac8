import { unwrapReply, windowLabelForPath, type ChannelSink, type EventSink, type Transport } from './transport';

// The loopback bridge's transport, used when the pages are served over
// http://127.0.0.1:<port> to a browser in tests. The token arrives in the address's
// fragment (never sent to the server), is kept in the session storage for later
// navigations and goes with every request as a bearer token.
//
// A browser gives the core no sign that a page is loading, so the page first says it
// starts (POST /__page) and makes no call before the core has ended what the window's
// page before it held. Channel messages arrive on the event stream as the type
// "korvelith.channel", which no event can have.

const CHANNEL_FRAME = 'korvelith.channel';

const TOKEN_KEY = 'korvelith.bridge-token';
const FRAGMENT_KEY = 'korvelith-bridge=';

export function bridgeToken(w: Window & typeof globalThis): string | undefined {
  const hash = w.location.hash.replace(/^#/, '');
  if (hash.startsWith(FRAGMENT_KEY)) {
    const token = decodeURIComponent(hash.slice(FRAGMENT_KEY.length));
    try {
      w.sessionStorage.setItem(TOKEN_KEY, token);
    } catch {
      // no session storage: the token lives as long as this document
    }
    w.history.replaceState(null, '', w.location.pathname + w.location.search);
    return token;
  }
  try {
    return w.sessionStorage.getItem(TOKEN_KEY) ?? undefined;
  } catch {
    return undefined;
  }
}

/** Splits a server-sent event stream into events; returns what is left unparsed. */
export function parseSse(buffer: string, onEvent: (event: string, data: string) => void): string {
  const blocks = buffer.split(/\r?\n\r?\n/);
  const rest = blocks.pop() ?? '';
  for (const block of blocks) {
    let event = 'message';
    const data: string[] = [];
    for (const line of block.split(/\r?\n/)) {
      if (line.startsWith(':')) continue;
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? '' : line.slice(colon + 1);
      if (value.startsWith(' ')) value = value.slice(1);
      if (field === 'event') event = value;
      else if (field === 'data') data.push(value);
    }
    if (data.length > 0) onEvent(event, data.join('\n'));
  }
  return rest;
}

export function bridgeTransport(w: Window & typeof globalThis, token: string): Transport {
  const label = windowLabelForPath(w.location.pathname);
  const headers = { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' };
  const send = async (route: string, message: object) => {
    const res = await w.fetch(route, {
      method: 'POST',
      headers,
      body: JSON.stringify({ ...message, window: label }),
    });
    if (!res.ok) throw `bridge refused the call (HTTP ${res.status})`;
    return unwrapReply(await res.json());
  };
  let started: Promise<unknown> | undefined;
  const post = async (message: object) => {
    started ??= send('/__page', {}).catch((e) => console.error('[native] the page start was refused:', e));
    await started;
    return send('/__ipc', message);
  };
  return {
    kind: 'bridge',
    invoke: (cmd, args) => post({ kind: 'invoke', cmd, args }),
    emit: async (event, payload) => {
      await post({ kind: 'emit', event, payload: payload ?? null });
    },
    subscribe(sink: EventSink, channels: ChannelSink) {
      // fetch rather than EventSource, so the token travels in a header, not the address.
      const connect = async () => {
        const res = await w.fetch(`/__events?window=${encodeURIComponent(label)}`, { headers });
        if (!res.ok || !res.body) throw new Error(`HTTP ${res.status}`);
        const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
        let buffer = '';
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          buffer = parseSse(buffer + value, (event, data) => {
            let parsed: unknown;
            try {
              parsed = JSON.parse(data);
            } catch {
              console.error(`[native] event ${event} carried malformed JSON`);
              return;
            }
            if (event !== CHANNEL_FRAME) {
              sink(event, parsed);
              return;
            }
            const frame = parsed as { id?: unknown; message?: unknown };
            if (typeof frame?.id === 'string') channels(frame.id, frame.message ?? null);
          });
        }
      };
      const loop = () => {
        connect()
          .catch((e) => console.error('[native] event stream ended:', e))
          .finally(() => w.setTimeout(loop, 1000));
      };
      loop();
    },
  };
}
