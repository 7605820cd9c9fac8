// Whether a base URL is one of the program's own daemons, and what it offers, read from its
// `/healthz`. Answers are kept per base URL; concurrent asks of one address share a request.

import { httpFetch } from '../native/http';
import { normalizeAddress } from '../connections/form';

export interface SpeechEngines {
  tts: string[];
  stt: string[];
}

export interface DaemonProbe {
  pullEnabled: boolean;
  totalRamBytes: number | null;
  totalVramBytes: number | null;
  syncEnabled: boolean;
  daemonId: string | null;
  name: string | null;
  /** The daemon runs inside an app (and so hosts that app's chats). */
  isApp: boolean;
  speech: SpeechEngines | null;
}

/** A daemon's offer, null for a server that is no daemon, or `unreachable`. */
export type ProbeAnswer = DaemonProbe | null | 'unreachable';

const CONNECT_TIMEOUT_MS = 5_000;
const WHOLE_TIMEOUT_MS = 15_000;

const answers = new Map<string, Promise<ProbeAnswer>>();

const positive = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : null);
const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);
const names = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

/** The health report's fields; null when the body is not a daemon's. */
export function readHealth(body: unknown): DaemonProbe | null {
  if (!body || typeof body !== 'object' || Array.isArray(body)) return null;
  const h = body as Record<string, unknown>;
  if (typeof h.models_dir !== 'string') return null;
  const s = h.speech && typeof h.speech === 'object' ? (h.speech as Record<string, unknown>) : {};
  const tts = names(s.tts);
  const stt = names(s.stt);
  return {
    pullEnabled: h.pull_enabled === true,
    totalRamBytes: positive(h.total_ram_bytes),
    totalVramBytes: positive(h.total_vram_bytes),
    syncEnabled: h.sync_enabled === true,
    daemonId: text(h.daemon_id),
    name: text(h.name),
    isApp: h.host === 'app',
    speech: tts.length || stt.length ? { tts, stt } : null,
  };
}

async function ask(base: string, apiKey: string | null): Promise<ProbeAnswer> {
  let res: Response;
  try {
    res = await httpFetch(`${base}/healthz`, {
      headers: apiKey ? { Authorization: `Bearer ${apiKey}` } : {},
      connectTimeout: CONNECT_TIMEOUT_MS,
      signal: AbortSignal.timeout(WHOLE_TIMEOUT_MS),
    });
  } catch {
    return 'unreachable';
  }
  if (res.status >= 500) return 'unreachable';
  if (!res.ok) return null;
  // A body that could not be read in full (cut off, over the client's limit, timed out)
  // says nothing of what answered; only one read in full that is not a daemon's is null.
  let body: string;
  try {
    body = await res.text();
  } catch {
    return 'unreachable';
  }
  try {
    return readHealth(JSON.parse(body));
  } catch {
    return null;
  }
}

/** Probes `baseUrl` (its `/v1` and trailing slashes removed) with the connection's key. */
export function probeDaemon(baseUrl: string, apiKey: string | null): Promise<ProbeAnswer> {
  const base = normalizeAddress(baseUrl);
  const known = answers.get(base);
  if (known) return known;
  const asking = ask(base, apiKey).then((answer) => {
    // An unreachable daemon may be back at the next ask.
    if (answer === 'unreachable' && answers.get(base) === asking) answers.delete(base);
    return answer;
  });
  answers.set(base, asking);
  return asking;
}

/** Drops the answer kept for `baseUrl`, or every answer. */
export function forgetProbe(baseUrl?: string): void {
  if (baseUrl === undefined) answers.clear();
  else answers.delete(normalizeAddress(baseUrl));
}
