// The pages' HTTP client: every request to a model server, the daemon or a provider goes
// through the core's HTTP plugin (the page's own `fetch` may reach only its own origin).
// `httpFetch` takes the arguments of `fetch` and returns a standard `Response` whose body
// streams as the core receives it, so a chat reads server-sent events as they arrive.
// An abort signal cancels the request at any point; the request then fails, or its body
// errors, with an AbortError "Request cancelled".

import { Channel, invoke } from './ipc';

export interface HttpFetchInit extends RequestInit {
  /** Milliseconds allowed for the connection to open. */
  connectTimeout?: number;
}

const NULL_BODY_STATUS = new Set([101, 103, 204, 205, 304]);
const REDIRECT_STATUS = new Set([301, 302, 303, 307, 308]);
const MAX_REDIRECTS = 20;
// Headers that carry a secret for one origin; a redirect to another origin must not take them along.
const CREDENTIAL_HEADERS = ['authorization', 'cookie', 'proxy-authorization', 'x-api-key', 'api-key'];

export const CANCELLED = 'Request cancelled';

function cancelled(): DOMException {
  return new DOMException(CANCELLED, 'AbortError');
}

export function toBase64(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

export function fromBase64(text: string): Uint8Array {
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

interface Head {
  status: number;
  statusText: string;
  url: string;
  headers: Array<[string, string]>;
  rid: number;
}

type BodyMessage = { data: string } | { done: true } | { error: string };

/** Rejects once `signal` aborts (never, without a signal). */
function whenAborted(signal: AbortSignal | undefined | null): Promise<never> {
  return new Promise((_, reject) => {
    if (!signal) return;
    if (signal.aborted) reject(cancelled());
    else signal.addEventListener('abort', () => reject(cancelled()), { once: true });
  });
}

async function sendOnce(
  url: string,
  method: string,
  headers: Headers,
  body: Uint8Array | string | undefined,
  init: HttpFetchInit,
  signal: AbortSignal | undefined | null,
): Promise<Response> {
  if (signal?.aborted) throw cancelled();
  const clientConfig: Record<string, unknown> = { method, url, headers: [...headers.entries()] };
  if (typeof body === 'string') clientConfig.body = body;
  else if (body && body.length > 0) clientConfig.bodyBase64 = toBase64(body);
  if (init.connectTimeout) clientConfig.connectTimeout = init.connectTimeout;

  const rid = await invoke<number>('plugin:http|fetch', { clientConfig }).catch((e: unknown) => {
    throw new TypeError(typeof e === 'string' ? e : String(e));
  });
  const cancelRequest = () => void invoke('plugin:http|fetch_cancel', { rid }).catch(() => {});
  signal?.addEventListener('abort', cancelRequest, { once: true });
  let head: Head;
  try {
    head = await Promise.race([invoke<Head>('plugin:http|fetch_send', { rid }), whenAborted(signal)]);
  } catch (e) {
    if (signal?.aborted) throw cancelled();
    if (e === CANCELLED) throw cancelled();
    throw new TypeError(typeof e === 'string' ? e : String(e));
  } finally {
    signal?.removeEventListener('abort', cancelRequest);
  }

  const cancelBody = () => void invoke('plugin:http|fetch_cancel_body', { rid: head.rid }).catch(() => {});
  let channel: Channel<BodyMessage> | undefined;
  let onAbort: (() => void) | undefined;
  const finish = () => {
    channel?.close();
    if (onAbort) signal?.removeEventListener('abort', onAbort);
  };
  const stream = new ReadableStream<Uint8Array>({
    start(controller) {
      channel = new Channel<BodyMessage>((m) => {
        if ('data' in m) {
          controller.enqueue(fromBase64(m.data));
        } else if ('done' in m) {
          finish();
          controller.close();
        } else {
          finish();
          controller.error(m.error === CANCELLED ? cancelled() : new TypeError(m.error));
        }
      });
      onAbort = () => {
        finish();
        cancelBody();
        try {
          controller.error(cancelled());
        } catch {
          // already closed
        }
      };
      signal?.addEventListener('abort', onAbort, { once: true });
      // The reply carries nothing the channel has not said; its failure is in the channel too.
      invoke('plugin:http|fetch_read_body', { rid: head.rid, streamChannel: channel }).catch(() => {});
    },
    cancel() {
      finish();
      cancelBody();
    },
  });

  const nullBody = NULL_BODY_STATUS.has(head.status) || method === 'HEAD';
  if (nullBody) void stream.cancel();
  const response = new Response(nullBody ? null : stream, {
    status: head.status,
    statusText: head.statusText,
    headers: head.headers,
  });
  Object.defineProperty(response, 'url', { value: head.url });
  return response;
}

/** `fetch` through the core's HTTP plugin. */
export async function httpFetch(input: string | URL | Request, init: HttpFetchInit = {}): Promise<Response> {
  const request = input instanceof Request ? input : undefined;
  let url = request ? request.url : String(input);
  let method = (init.method ?? request?.method ?? 'GET').toUpperCase();
  const headers = new Headers(init.headers ?? request?.headers);
  const signal = init.signal ?? request?.signal;
  let body: Uint8Array | string | undefined;
  const raw = init.body ?? null;
  if (typeof raw === 'string') body = raw;
  else if (raw !== null) {
    const wrapped = new Request('http://localhost/', { method: 'POST', body: raw, headers });
    if (!headers.has('content-type') && wrapped.headers.has('content-type'))
      headers.set('content-type', wrapped.headers.get('content-type')!);
    body = new Uint8Array(await wrapped.arrayBuffer());
  } else if (request && request.body) {
    body = new Uint8Array(await request.arrayBuffer());
  }
  if (typeof body === 'string' && !headers.has('content-type')) headers.set('content-type', 'text/plain;charset=UTF-8');

  // Redirects are followed here, so the core checks every hop against its scope.
  for (let hop = 0; ; hop++) {
    const response = await sendOnce(url, method, headers, body, init, signal);
    const location = response.headers.get('location');
    if (init.redirect === 'manual' || !REDIRECT_STATUS.has(response.status) || !location) return response;
    void response.body?.cancel();
    if (init.redirect === 'error' || hop >= MAX_REDIRECTS) throw new TypeError(`too many redirects for ${url}`);
    const next = new URL(location, url);
    const from = new URL(url);
    const carriesCredentials = CREDENTIAL_HEADERS.some((h) => headers.has(h));
    if (from.protocol === 'https:' && next.protocol === 'http:' && carriesCredentials)
      throw new TypeError(`refused a redirect from https to plain http carrying credentials: ${next.href}`);
    if (next.origin !== from.origin) for (const h of CREDENTIAL_HEADERS) headers.delete(h);
    url = next.href;
    if (response.status === 303 || ((response.status === 301 || response.status === 302) && method === 'POST')) {
      if (method !== 'HEAD') method = 'GET';
      body = undefined;
      headers.delete('content-type');
      headers.delete('content-length');
    }
  }
}

/** A failed response's text for the owner: its JSON error's message, else its body, else "HTTP <status>". */
export async function failureText(res: Response): Promise<string> {
  const body = await res.text().catch(() => '');
  try {
    const message = (JSON.parse(body) as { error?: { message?: unknown } } | null)?.error?.message;
    if (typeof message === 'string' && message) return message;
  } catch {
    // not JSON: the text says what went wrong
  }
  return body.trim() || `HTTP ${res.status}`;
}
