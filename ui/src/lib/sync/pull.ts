// Pulling the hub's change log after the stored cursor, page by page. Each page's changes
// from other devices are applied (workspaces first) before its cursor is saved, so a crash
// between pages repeats at most one page.

import type { PullRun } from '../storage/syncApply';
import type { SyncState } from './state';
import type { Change, HubTransport } from './transport';
import { pageToApply } from './wire';

export const PULL_LIMIT = 500;

export interface PullDeps {
  hub: Pick<HubTransport, 'changes'>;
  state: SyncState;
  epoch: string;
  /**
   * Applies a page's parents, then its changes; runs on the chat store's queue. `run` is one
   * record for all the pages of this pull, for the apply to note in what it did.
   */
  apply(parents: Change[], changes: Change[], run: PullRun): Promise<void>;
  saveState(state: SyncState): Promise<void>;
  /** Told the count of each page's changes. */
  progress(count: number): void;
  log?(line: string): void;
}

/** Pulls until the hub has no more; answers whether anything was applied. */
export async function pull(deps: PullDeps): Promise<boolean> {
  let applied = false;
  const run: PullRun = { everyChatRead: false };
  for (;;) {
    const page = await deps.hub.changes(deps.state.cursor, deps.epoch, PULL_LIMIT);
    const changes = pageToApply(page.changes, deps.state.device_id);
    const parents = pageToApply(page.parents, deps.state.device_id);
    if (changes.length > 0 || parents.length > 0) {
      await deps.apply(parents, changes, run);
      applied = true;
    }
    deps.progress(page.changes.length);
    // A page that says there is more but does not move the cursor on would be asked for
    // again and again; the next cycle asks afresh.
    const stuck = page.next <= deps.state.cursor;
    if (!stuck) deps.state.cursor = page.next;
    await deps.saveState(deps.state);
    if (!page.has_more) return applied;
    if (stuck) {
      (deps.log ?? console.warn)(`[sync] the hub said more changes follow ${deps.state.cursor} but gave no later position; the pull stops here`);
      return applied;
    }
  }
}
