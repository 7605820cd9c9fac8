// The text-to-speech engines the page offers, and the pure rules its pane and picker share:
// which engines a group lists, the state of each row, the notes of a speech host's card,
// the picker's query, and the stored values that read back as something else.

import { engineVoices, type TtsEngineId } from '../voices/catalog';

export interface TtsEngineInfo {
  id: TtsEngineId;
  name: string;
  model: string;
  bytes: number;
  /** Runs on the machine-learning framework the core may lack. */
  framework: boolean;
  blurb: string;
}

export const TTS_ENGINES: TtsEngineInfo[] = [
  {
    id: 'kokoro',
    name: 'Kokoro',
    model: 'kokoro-multi-lang-v1_0',
    bytes: 319_815_680,
    framework: false,
    blurb: 'Fast, multilingual — 53 voices across 9 languages. Cross-platform.',
  },
  {
    id: 'chatterbox',
    name: 'Chatterbox',
    model: 'chatterbox-fp16',
    bytes: 1_073_741_824,
    framework: true,
    blurb: 'Expressive English with an emotion control and voice cloning.',
  },
  {
    id: 'voxtral',
    name: 'Voxtral',
    model: 'voxtral-4b-tts-bf16',
    bytes: 8_000_000_000,
    framework: true,
    blurb: 'Multilingual with five fixed English preset voices.',
  },
  {
    id: 'fish',
    name: 'Fish S2 Pro',
    model: 'fish-audio-s2-pro-8bit',
    bytes: 6_700_000_000,
    framework: true,
    blurb: 'High-quality multilingual with inline emotion tags. Non-commercial research license.',
  },
  {
    id: 'breeze',
    name: 'Breeze TTS 2',
    model: 'breeze-tts-2-8bit',
    bytes: 4_600_000_000,
    framework: true,
    blurb: 'Natural English and Chinese with inline vocal events like (laugh). Non-commercial research license.',
  },
  {
    id: 'step_audio',
    name: 'Step-Audio-EditX',
    model: 'step-audio-editx-8bit',
    bytes: 4_400_000_000,
    framework: true,
    blurb: 'Expressive cloning with an emotion and speaking-style edit. Apache-2.0.',
  },
];

export const TTS_ENGINE_IDS: TtsEngineId[] = TTS_ENGINES.map((e) => e.id);
export const DEFAULT_ENGINE: TtsEngineId = 'kokoro';
export const TTS_REPO = 'tts';
export const FIRST_IMPORTED_ID = 1000;
export const AUDIO_EXTENSIONS = ['wav', 'mp3', 'flac', 'm4a', 'ogg'];

export const engineInfo = (id: TtsEngineId): TtsEngineInfo => TTS_ENGINES.find((e) => e.id === id)!;
export const isEngine = (v: unknown): v is TtsEngineId => typeof v === 'string' && (TTS_ENGINE_IDS as string[]).includes(v);
export const jobIdOf = (engine: TtsEngineId) => `tts:${engine}`;
export const tagOf = (e: TtsEngineInfo) => (e.framework ? 'MLX' : 'ONNX');

/** The preference key holding each engine's voice id. */
export const VOICE_KEYS: Record<TtsEngineId, string> = {
  kokoro: 'tts_voice',
  chatterbox: 'tts_chatterbox_voice',
  voxtral: 'tts_voxtral_voice',
  fish: 'tts_fish_voice',
  breeze: 'tts_breeze_voice',
  step_audio: 'tts_step_audio_voice',
};

export interface ImportedVoice {
  id: number;
  name: string;
  file: string;
}

/** A stored delivery that is no edit the engine knows reads as Natural (empty). */
export function deliveryOf(stored: unknown): string {
  if (typeof stored !== 'string' || !stored) return '';
  return engineVoices('step_audio').edits.some((e) => e.id === stored) ? stored : '';
}

/** The id an imported voice takes: one past the largest of 999 and those already there. */
export function nextImportedId(voices: ImportedVoice[]): number {
  return Math.max(FIRST_IMPORTED_ID - 1, ...voices.map((v) => v.id)) + 1;
}

/** The imported voice's name: the source file's name without folder and extension. */
export function importedName(path: string): string {
  const base = path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
  const dot = base.lastIndexOf('.');
  const stem = dot > 0 ? base.slice(0, dot) : base;
  return stem || 'Voice';
}

/** Imported voices as stored, keeping only well-formed ones. */
export function importedVoicesOf(stored: unknown): ImportedVoice[] {
  if (!Array.isArray(stored)) return [];
  return stored.filter(
    (v): v is ImportedVoice =>
      !!v && typeof v === 'object' && Number.isInteger(v.id) && typeof v.name === 'string' && typeof v.file === 'string',
  );
}

/** The engines this computer offers. */
export const localEngines = (frameworkSupported: boolean): TtsEngineInfo[] =>
  TTS_ENGINES.filter((e) => !e.framework || frameworkSupported);

/** A speech host's text-to-speech entry, as its `/audio/models` lists it. */
export interface HostTtsEntry {
  engine: string;
  installed: boolean;
  size_bytes?: number | null;
}

export interface HostListing {
  tts: HostTtsEntry[];
  stt: unknown[];
  loading: boolean;
  error: string | null;
}

export interface HostGroupInput {
  name: string;
  canPull: boolean;
  /** Engine ids the host advertises. */
  advertised: string[];
  listing: HostListing | null;
}

export interface HostRow {
  engine: TtsEngineInfo;
  installed: boolean;
  bytes: number;
}

/** A speech host's rows: what it advertises, in the table's order, when it can fetch it or has it. */
export function hostRows(host: HostGroupInput): HostRow[] {
  if (host.listing?.error) return [];
  const listed = new Map((host.listing?.tts ?? []).map((t) => [t.engine, t]));
  return TTS_ENGINES.filter((e) => host.advertised.includes(e.id))
    .map((e) => {
      const entry = listed.get(e.id);
      return { engine: e, installed: entry?.installed === true, bytes: entry?.size_bytes || e.bytes };
    })
    .filter((r) => host.canPull || r.installed);
}

/** The note under a speech host's card, or null. */
export function hostNote(host: HostGroupInput, rows: number): string | null {
  if (host.listing?.error) return host.listing.error;
  if (host.listing?.loading && rows === 0) return 'Loading…';
  if (!host.canPull) return `${host.name} was started without --enable-pull, so only what it already has is listed.`;
  if (rows === 0) return 'No text-to-speech engines on it yet';
  return null;
}

export type RowState =
  | { kind: 'downloading'; text: string }
  | { kind: 'failed'; text: string }
  | { kind: 'installed'; title: 'Active' | 'Installed' }
  | { kind: 'available' };

export interface RowFacts {
  installed: boolean;
  active: boolean;
  progress: { downloaded: number; total: number | null } | null;
  failure: string | null;
}

/** What a catalogue row shows beside its name. */
export function rowState(f: RowFacts): RowState {
  if (f.progress) {
    const { downloaded, total } = f.progress;
    const text = total ? `${Math.min(100, Math.floor((downloaded / total) * 100))}%` : 'Downloading…';
    return { kind: 'downloading', text };
  }
  if (f.installed) return { kind: 'installed', title: f.active ? 'Active' : 'Installed' };
  if (f.failure) return { kind: 'failed', text: `Download failed: ${f.failure}` };
  return { kind: 'available' };
}

/** Whether an engine's row matches the picker's query (name, tags, blurb or key). */
export function rowMatches(e: TtsEngineInfo, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  return [e.name, tagOf(e), e.blurb, e.id].some((s) => s.toLowerCase().includes(q));
}

/** What choosing a row does: nothing while it downloads, select when installed, else fetch. */
export function chooseAction(installed: boolean, downloading: boolean): 'none' | 'select' | 'fetch' {
  if (downloading) return 'none';
  return installed ? 'select' : 'fetch';
}

/** A Kokoro voice's label: its name and the gender's letter. */
export const kokoroLabel = (v: { name: string; gender?: string }) => `${v.name} (${v.gender === 'male' ? 'M' : 'F'})`;
