// `sync-state.json`: this installation's sync identity and where it stands with its hub.

import { readJsonFile, writeJson } from '../storage/files';

export const STATE_FILE = 'sync-state.json';

export interface SyncState {
  device_id: string;
  /** The hub's daemon id, or `row:<hub id>` when it reported none. */
  hub: string | null;
  epoch: string | null;
  cursor: number;
  /** Chat id → its header fingerprint as of the last successful cycle. */
  fingerprints: Record<string, string>;
}

export function newDeviceId(): string {
  const uuid = globalThis.crypto?.randomUUID?.();
  return uuid ?? `dev-${Date.now().toString(36)}${Math.random().toString(36).slice(2)}`;
}

export function freshState(): SyncState {
  return { device_id: newDeviceId(), hub: null, epoch: null, cursor: 0, fingerprints: {} };
}

/**
 * The stored state; one without a device id is replaced by a fresh one, saved at once. An
 * unreadable file is set aside first (the owner is told); one that can be neither read nor
 * set aside fails the load and stays as it is.
 */
export async function loadState(): Promise<SyncState> {
  const read = await readJsonFile(STATE_FILE);
  if (read.kind === 'set-aside') console.warn(`[sync] ${STATE_FILE} could not be read; kept as ${read.keptAs}, sync starts afresh with its hub`);
  const stored = read.kind === 'value' ? read.value : null;
  const s = stored && typeof stored === 'object' && !Array.isArray(stored) ? (stored as Record<string, unknown>) : null;
  if (!s || typeof s.device_id !== 'string' || s.device_id === '') {
    const fresh = freshState();
    await saveState(fresh);
    return fresh;
  }
  const fresh = freshState();
  return {
    device_id: s.device_id,
    hub: typeof s.hub === 'string' ? s.hub : fresh.hub,
    epoch: typeof s.epoch === 'string' ? s.epoch : fresh.epoch,
    cursor: typeof s.cursor === 'number' && Number.isFinite(s.cursor) ? s.cursor : fresh.cursor,
    fingerprints:
      s.fingerprints && typeof s.fingerprints === 'object' && !Array.isArray(s.fingerprints)
        ? Object.fromEntries(Object.entries(s.fingerprints).filter(([, v]) => typeof v === 'string')) as Record<string, string>
        : fresh.fingerprints,
  };
}

export function saveState(state: SyncState): Promise<void> {
  return writeJson(STATE_FILE, state);
}

/** The key a state belongs to: the hub's daemon id, else its row. */
export function hubKey(hub: { id: string; daemonId: string | null }): string {
  return hub.daemonId ?? `row:${hub.id}`;
}
