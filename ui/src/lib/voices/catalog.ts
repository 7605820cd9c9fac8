// The built-in voices of every text-to-speech engine, read from the same document the core
// builds into itself, so the picker and the sidecars can never disagree on an index.
import catalogDocument from '../../../../libs/korvelith-speech/voices/catalog.json';

export type TtsEngineId = 'kokoro' | 'chatterbox' | 'voxtral' | 'fish' | 'breeze' | 'step_audio';

export interface Voice {
  id: number;
  key: string;
  name: string;
  gender?: string;
  group?: string;
  file?: string | null;
}

export interface Edit {
  id: string;
  name: string;
}

interface EngineEntry {
  default: number;
  groups?: { label: string; voices: Voice[] }[];
  voices?: Voice[];
  edits?: Edit[];
}

export interface EngineVoices {
  voices: Voice[];
  edits: Edit[];
  defaultId: number;
}

const entries = catalogDocument as unknown as Record<TtsEngineId, EngineEntry>;

/** The engine's voices as the core lists them: ungrouped ones first, then each group's,
 * every grouped voice carrying its group's label. */
export function engineVoices(engine: TtsEngineId): EngineVoices {
  const entry = entries[engine];
  const voices: Voice[] = (entry.voices ?? []).map((v) => ({ ...v }));
  for (const group of entry.groups ?? []) {
    for (const v of group.voices) voices.push({ ...v, group: group.label });
  }
  return { voices, edits: [...(entry.edits ?? [])], defaultId: entry.default };
}
