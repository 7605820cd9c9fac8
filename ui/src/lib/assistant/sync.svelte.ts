// What keeps the core's assistant current with the page: its preferences and the owner's
// workspaces, pushed whenever they change, and the activity feed, restarted whenever the
// assistant opens, closes or is taken by another copy of the app.

import { untrack } from 'svelte';
import { invoke } from '../native';
import type { Workspace } from '../storage/chatFiles';
import type { GoogleAccount } from '../storage/integrations';
import type { LocalAssistant } from './localAssistant.svelte';
import type { AssistantStore } from './store.svelte';

export type SnapshotContext = { kind: 'folder'; path: string } | { kind: 'mac_calendar' } | { kind: 'gmail' | 'calendar'; email: string };

/** The workspaces as the assistant sees them; mail and calendars of unlinked accounts are left out. */
export function workspaceSnapshot(
  workspaces: readonly Pick<Workspace, 'id' | 'contexts'>[],
  accounts: readonly Pick<GoogleAccount, 'id' | 'email'>[],
): Array<{ id: string; contexts: SnapshotContext[] }> {
  return workspaces.map((w) => ({
    id: w.id,
    contexts: (w.contexts ?? []).flatMap((c): SnapshotContext[] => {
      const ctx = c as { kind?: unknown; path?: unknown; account_id?: unknown };
      if (ctx.kind === 'folder' && typeof ctx.path === 'string') return [{ kind: 'folder', path: ctx.path }];
      if (ctx.kind === 'calendar' && ctx.account_id === 'macos') return [{ kind: 'mac_calendar' }];
      if (ctx.kind === 'gmail' || ctx.kind === 'calendar') {
        const email = accounts.find((a) => a.id === ctx.account_id)?.email;
        return email ? [{ kind: ctx.kind, email }] : [];
      }
      return [];
    }),
  }));
}

export interface SyncInputs {
  workspaces(): { loaded: boolean; workspaces: readonly Pick<Workspace, 'id' | 'contexts'>[] };
  /** The linked Google accounts, or null until they are read. */
  googleAccounts(): readonly Pick<GoogleAccount, 'id' | 'email'>[] | null;
}

/** Starts both pushes; the returned function stops them. */
export function startAssistantSync(local: LocalAssistant, inputs: SyncInputs): () => void {
  let lastSent: string | null = null;
  return $effect.root(() => {
    $effect(() => {
      // Building them reads every setting, connection and context they come from.
      void JSON.stringify(local.prefs);
      untrack(() => void local.pushQuietly());
    });
    $effect(() => {
      const ws = inputs.workspaces();
      const accounts = inputs.googleAccounts();
      if (!ws.loaded || accounts === null) return;
      const workspaces = workspaceSnapshot(ws.workspaces, accounts);
      const text = JSON.stringify(workspaces);
      if (text === lastSent) return;
      lastSent = text;
      untrack(() =>
        invoke('assistant_set_workspaces', { workspaces }).catch((e) => {
          // Forgotten, so the next change sends again.
          if (lastSent === text) lastSent = null;
          console.warn('[assistant] workspace snapshot:', e);
        }),
      );
    });
  });
}

/** On every change of the assistant's phase: Google sharing again, and a fresh activity loop. */
export function watchAssistantActivity(local: LocalAssistant, store: AssistantStore): () => void {
  return $effect.root(() => {
    $effect(() => {
      void local.phase;
      const stop = untrack(() => {
        void store.loadGoogle();
        return store.watchActivity();
      });
      return stop;
    });
  });
}
