// The catalogue groups the Text-to-Speech pane and the picker's tab both show: this
// computer's engines, then each speech host offering text-to-speech, every row with its
// state from the downloads list.

import { LOCAL_TARGET, type Downloads } from '../downloads/downloads.svelte';
import type { DaemonStore } from '../serve/daemons.svelte';
import { chooseAction, hostNote, hostRows, jobIdOf, localEngines, rowMatches, rowState, TTS_REPO, type RowState, type TtsEngineInfo } from './engines';
import type { TtsPlayer } from './player.svelte';
import type { SpeechListings } from './speechListings.svelte';

export interface CatalogueRow {
  engine: TtsEngineInfo;
  bytes: number;
  installed: boolean;
  active: boolean;
  removable: boolean;
  /** The speech host's id; null on this computer. */
  host: string | null;
  state: RowState;
}

export interface CatalogueGroup {
  id: string;
  name: string;
  baseUrl: string | null;
  note: string | null;
  failed: boolean;
  rows: CatalogueRow[];
}

export interface CatalogueSources {
  player: Pick<TtsPlayer, 'mlxSupported' | 'statuses' | 'target' | 'selectedEngine'>;
  listings: Pick<SpeechListings, 'listing'>;
  daemons: Pick<DaemonStore, 'speechHosts' | 'canPull'>;
  downloads: Pick<Downloads, 'findActive' | 'failureFor'>;
}

function withState(s: CatalogueSources, targetId: string, r: Omit<CatalogueRow, 'state'>): CatalogueRow {
  const mine = (jobId: string, repo: string, file: string) =>
    jobId === jobIdOf(r.engine.id) || (repo === TTS_REPO && file === r.engine.model);
  const running = s.downloads.findActive((d) => d.targetId === targetId && mine(d.jobId, d.repo, d.file));
  const failure = s.downloads.failureFor((f) => f.targetId === targetId && mine(f.jobId, f.repo, f.file));
  const progress = running ? { downloaded: running.downloaded, total: running.total } : null;
  return { ...r, state: rowState({ installed: r.installed, active: r.active, progress, failure }) };
}

/** Every group, rows filtered by `query` (name, tags, blurb or key). */
export function catalogueGroups(s: CatalogueSources, query = ''): CatalogueGroup[] {
  const local: CatalogueGroup = {
    id: LOCAL_TARGET,
    name: 'This computer',
    baseUrl: null,
    note: null,
    failed: false,
    rows: localEngines(s.player.mlxSupported)
      .filter((e) => rowMatches(e, query))
      .map((e) => {
        // Spoken with voices installed with the system: nothing was downloaded, nothing to remove.
        const system = s.player.statuses[e.id]?.system_voices === true;
        return withState(s, LOCAL_TARGET, {
          engine: e,
          bytes: system ? 0 : e.bytes,
          installed: s.player.statuses[e.id]?.downloaded === true,
          active: !s.player.target && s.player.selectedEngine === e.id,
          removable: !system,
          host: null,
        });
      }),
  };
  const hosts = s.daemons.speechHosts
    .filter((h) => h.speech.tts.length > 0)
    .map((h): CatalogueGroup => {
      const input = { name: h.name, canPull: s.daemons.canPull(h.id), advertised: h.speech.tts, listing: s.listings.listing(h.id) };
      const all = hostRows(input);
      return {
        id: h.id,
        name: h.name,
        baseUrl: h.baseUrl,
        note: hostNote(input, all.length),
        failed: !!input.listing?.error,
        rows: all
          .filter((r) => rowMatches(r.engine, query))
          .map((r) =>
            withState(s, h.id, {
              engine: r.engine,
              bytes: r.bytes,
              installed: r.installed,
              active: s.player.target === h.id && s.player.selectedEngine === r.engine.id,
              removable: false,
              host: h.id,
            }),
          ),
      };
    });
  return [local, ...hosts];
}

/**
 * What a click or Enter on a row does: an installed row becomes the engine (on its host), a
 * missing one downloads there; a row already downloading or active is left as it is. The
 * answer says which it was ('select' also for the row already active).
 */
export function chooseTtsRow(player: Pick<TtsPlayer, 'setTarget' | 'downloadModel'>, row: CatalogueRow): ReturnType<typeof chooseAction> {
  const action = chooseAction(row.installed, row.state.kind === 'downloading');
  if (action === 'select' && !row.active) void player.setTarget(row.host, row.engine.id);
  else if (action === 'fetch') void player.downloadModel(row.engine.id, row.host);
  return action;
}
