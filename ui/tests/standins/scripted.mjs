// A loopback HTTP server that answers each request from a script: per "METHOD /path" a
// queue of replies (the last one repeats), each a status, headers and body pieces sent one
// by one. A reply may `hold` the connection open after its pieces, to play a stalled
// stream, or `drop` it without ending the body, as a server that was killed does. A `gated`
// reply waits for `release()` before it answers. Every request is recorded with its parsed
// JSON body, and the requests being answered are counted (`inFlight`, `maxInFlight`).

import { createServer } from 'node:http';

/**
 * @typedef {{ status?: number, headers?: Record<string,string>, pieces?: Array<string|Uint8Array>,
 *             json?: unknown, hold?: boolean, drop?: boolean }} Reply
 */

export async function startScripted() {
  /** @type {Map<string, Reply[]>} */
  const routes = new Map();
  const requests = [];
  const open = new Set();
  let gates = [];
  const counts = { inFlight: 0, maxInFlight: 0 };
  const server = createServer((req, res) => {
    counts.inFlight++;
    counts.maxInFlight = Math.max(counts.maxInFlight, counts.inFlight);
    res.on('close', () => counts.inFlight--);
    let raw = '';
    req.setEncoding('utf8');
    req.on('data', (d) => (raw += d));
    req.on('end', async () => {
      const url = new URL(req.url ?? '/', 'http://x');
      let body;
      try {
        body = raw ? JSON.parse(raw) : undefined;
      } catch {
        body = raw;
      }
      requests.push({ method: req.method, path: url.pathname, query: url.search, headers: req.headers, body });
      const key = `${req.method} ${url.pathname}`;
      const queue = routes.get(key);
      const reply = queue && (queue.length > 1 ? queue.shift() : queue[0]);
      if (!reply) {
        res.writeHead(404, { 'content-type': 'text/plain' }).end(`no script for ${key}`);
        return;
      }
      if (reply.gated) await new Promise((resolve) => gates.push(resolve));
      if (reply.json !== undefined) {
        res.writeHead(reply.status ?? 200, { 'content-type': 'application/json', ...reply.headers });
        res.end(JSON.stringify(reply.json));
        return;
      }
      res.writeHead(reply.status ?? 200, { 'content-type': 'text/event-stream', ...reply.headers });
      res.flushHeaders();
      for (const p of reply.pieces ?? []) {
        res.write(p);
        // Separate writes, so the client sees the body arrive in pieces.
        await new Promise((r) => setImmediate(r));
      }
      if (reply.drop) res.socket?.destroy();
      else if (reply.hold) {
        open.add(res);
        res.on('close', () => open.delete(res));
      } else res.end();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    /** Sets the replies for "METHOD /path" (replacing earlier ones). */
    script(route, ...replies) {
      routes.set(route, replies);
    },
    get inFlight() {
      return counts.inFlight;
    },
    get maxInFlight() {
      return counts.maxInFlight;
    },
    /** Gated replies waiting for `release()`. */
    get waiting() {
      return gates.length;
    },
    /** Lets every gated reply waiting now answer. */
    release() {
      const waiting = gates;
      gates = [];
      for (const go of waiting) go();
    },
    /** Requests made to one "METHOD /path". */
    made(route) {
      return requests.filter((r) => `${r.method} ${r.path}` === route);
    },
    async close() {
      for (const go of gates) go();
      for (const res of open) res.destroy();
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

/** Server-sent events: one `data:` line per payload (objects are written as JSON). */
export function sse(...payloads) {
  return payloads.map((p) => `data: ${typeof p === 'string' ? p : JSON.stringify(p)}\n\n`);
}

/** Newline-delimited JSON, one object per piece. */
export function ndjson(...objects) {
  return objects.map((o) => (typeof o === 'string' ? o : JSON.stringify(o)) + '\n');
}

/** An OpenAI-style streamed answer of `text`, ending with `usage`. */
export function chatText(text, usage = { prompt_tokens: 5, completion_tokens: 2 }) {
  return {
    pieces: sse({ choices: [{ delta: { content: text } }] }, { choices: [{ delta: {}, finish_reason: 'stop' }], usage }, '[DONE]'),
  };
}

/** An OpenAI-style streamed answer asking for tools: `[id, name, arguments]` per call. */
export function chatToolCalls(list, usage = { prompt_tokens: 40, completion_tokens: 10 }) {
  return {
    pieces: sse(
      ...list.map(([id, name, args], index) => ({
        choices: [{ delta: { tool_calls: [{ index, id, function: { name, arguments: JSON.stringify(args) } }] } }],
      })),
      { choices: [{ delta: {}, finish_reason: 'tool_calls' }], usage },
      '[DONE]',
    ),
  };
}
