// The catalogue groups the Speech-to-Text pane and the picker's tab both show: this
// computer's Whisper files and Granite, then each speech host offering speech-to-text,
// every row with its state from the downloads list.

import { LOCAL_TARGET, type Downloads } from '../downloads/downloads.svelte';
import type { DaemonStore } from '../serve/daemons.svelte';
import { rowState, type RowState } from '../tts/engines';
import type { SpeechListings } from '../tts/speechListings.svelte';
import {
  GRANITE,
  GRANITE_GGUF,
  GRANITE_JOB,
  WHISPER_MODELS,
  WHISPER_REPO,
  hostSttNote,
  hostSttRows,
  sttRowMatches,
  whisperTags,
  type SttRowInfo,
  type WhisperInfo,
} from './models';
import type { SttStore } from './store.svelte';

export type SttAction =
  | { kind: 'whisper'; model: WhisperInfo }
  | { kind: 'granite' }
  | { kind: 'remote'; host: string; model: string }
  | { kind: 'host-whisper'; host: string; model: WhisperInfo }
  | { kind: 'host-granite'; host: string };

export interface SttRow extends SttRowInfo {
  installed: boolean;
  active: boolean;
  removable: boolean;
  host: string | null;
  action: SttAction;
  state: RowState;
}

export interface SttGroup {
  id: string;
  name: string;
  baseUrl: string | null;
  note: string | null;
  failed: boolean;
  rows: SttRow[];
}

export interface SttSources {
  stt: Pick<SttStore, 'models' | 'granite' | 'mlxSupported' | 'target' | 'remoteModel' | 'effectiveEngine' | 'activeModel'>;
  listings: Pick<SpeechListings, 'listing'>;
  daemons: Pick<DaemonStore, 'speechHosts' | 'canPull'>;
  downloads: Pick<Downloads, 'findActive' | 'failureFor'>;
}

type Mine = (jobId: string, repo: string, file: string) => boolean;

function stateOf(s: SttSources, targetId: string, mine: Mine, installed: boolean, active: boolean): RowState {
  const running = s.downloads.findActive((d) => d.targetId === targetId && !d.finished && mine(d.jobId, d.repo, d.file));
  const failure = s.downloads.failureFor((f) => f.targetId === targetId && mine(f.jobId, f.repo, f.file));
  const progress = running ? { downloaded: running.downloaded, total: running.total } : null;
  return rowState({ installed, active, progress, failure });
}

/** Every group, rows filtered by `query` (name, tags, blurb or key). */
export function sttGroups(s: SttSources, query = ''): SttGroup[] {
  const { stt } = s;
  const local: SttRow[] = WHISPER_MODELS.map((m) => {
    const installed = stt.models.some((f) => f.name === m.file);
    const active = !stt.target && stt.effectiveEngine === 'whisper' && stt.activeModel === m.file;
    return {
      key: m.file,
      name: m.label,
      tags: whisperTags(m.english),
      blurb: m.blurb,
      bytes: m.bytes,
      installed,
      active,
      removable: true,
      host: null,
      action: { kind: 'whisper', model: m } as SttAction,
      state: stateOf(s, LOCAL_TARGET, (_j, repo, file) => repo === WHISPER_REPO && file === m.file, installed, active),
    };
  });
  if (stt.mlxSupported) {
    const installed = stt.granite?.downloaded === true;
    const active = !stt.target && stt.effectiveEngine === 'granite';
    local.push({
      key: 'granite',
      name: GRANITE.label,
      tags: GRANITE.tags,
      blurb: GRANITE.blurb,
      bytes: GRANITE.bytes,
      installed,
      active,
      removable: true,
      host: null,
      action: { kind: 'granite' },
      state: stateOf(s, LOCAL_TARGET, (jobId) => jobId === GRANITE_JOB, installed, active),
    });
  }
  const groups: SttGroup[] = [
    { id: LOCAL_TARGET, name: 'This computer', baseUrl: null, note: null, failed: false, rows: local.filter((r) => sttRowMatches(r, query)) },
  ];
  for (const h of s.daemons.speechHosts) {
    if (!h.speech.stt.length) continue;
    const input = { name: h.name, canPull: s.daemons.canPull(h.id), advertised: h.speech.stt, listing: s.listings.listing(h.id) };
    const all = hostSttRows(input);
    const rows = all.filter((r) => sttRowMatches(r, query)).map((r): SttRow => {
      const active = r.kind === 'model' && stt.target === h.id && stt.remoteModel === r.key;
      let action: SttAction;
      let mine: Mine;
      if (r.kind === 'model') {
        action = { kind: 'remote', host: h.id, model: r.key };
        mine = () => false;
      } else if (r.kind === 'whisper-download') {
        const model = WHISPER_MODELS.find((m) => m.file === r.file)!;
        action = { kind: 'host-whisper', host: h.id, model };
        mine = (_j, repo, file) => repo === WHISPER_REPO && file === r.file;
      } else {
        action = { kind: 'host-granite', host: h.id };
        mine = (_j, repo) => repo === GRANITE_GGUF.repo;
      }
      const { kind: _kind, ...info } = r;
      return { ...info, active, removable: false, host: h.id, action, state: stateOf(s, h.id, mine, r.installed, active) };
    });
    groups.push({ id: h.id, name: h.name, baseUrl: h.baseUrl, note: hostSttNote(input, all.length), failed: !!input.listing?.error, rows });
  }
  return groups;
}

/** What choosing a row does: nothing while it downloads, select when installed, else fetch. */
export function chooseSttRow(stt: SttStore, row: SttRow): Promise<void> | void {
  if (row.state.kind === 'downloading') return;
  const a = row.action;
  if (row.installed) {
    if (row.active) return;
    if (a.kind === 'whisper') return stt.setActiveModel(a.model.file);
    if (a.kind === 'granite') return stt.setEngine('granite');
    if (a.kind === 'remote') return stt.setRemoteModel(a.host, a.model);
    return;
  }
  if (a.kind === 'whisper') return stt.downloadWhisper(a.model);
  if (a.kind === 'granite') return stt.downloadGranite();
  if (a.kind === 'host-whisper') return stt.downloadOnHost(a.host, WHISPER_REPO, [a.model.file], a.model.bytes);
  if (a.kind === 'host-granite') return stt.downloadOnHost(a.host, GRANITE_GGUF.repo, GRANITE_GGUF.files, GRANITE_GGUF.bytes);
}

/** Moves a local row's model to the Trash. */
export function removeSttRow(stt: SttStore, row: SttRow): Promise<void> | void {
  if (row.action.kind === 'whisper') return stt.deleteWhisper(row.action.model);
  if (row.action.kind === 'granite') return stt.deleteGranite();
}
