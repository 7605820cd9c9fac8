// The transcription models the page offers, and the pure rules the Speech-to-Text pane and
// the picker's tab share: this computer's Whisper and Granite rows, how a speech host's
// listing is named, and the download rows a host can take.

import type { HostListing } from '../tts/engines';
import type { SttEntry } from '../tts/speechListings.svelte';

/** The Hugging Face folder the Whisper files come from; the core keeps them under it. */
export const WHISPER_REPO = 'ggerganov/whisper.cpp';
export const DEFAULT_WHISPER = 'ggml-base.en.bin';
export const DEFAULT_DICTATION_HOTKEY = 'CommandOrControl+E';
export const DEFAULT_PTT_HOTKEY = 'F8';
export const DEFAULT_LANGUAGE = 'en';

export interface WhisperInfo {
  file: string;
  label: string;
  bytes: number;
  blurb: string;
  english: boolean;
}

const w = (file: string, label: string, bytes: number, blurb: string): WhisperInfo => ({
  file,
  label,
  bytes,
  blurb,
  english: file.endsWith('.en.bin'),
});

export const WHISPER_MODELS: WhisperInfo[] = [
  w('ggml-tiny.en.bin', 'Tiny', 78_643_200, 'Fastest. Good for short dictation; misses uncommon words.'),
  w('ggml-base.en.bin', 'Base', 148_897_792, 'Recommended default. Balanced speed and accuracy.'),
  w('ggml-small.en.bin', 'Small', 488_636_416, 'Higher accuracy at a noticeable speed cost.'),
  w('ggml-medium.en.bin', 'Medium', 1_572_864_000, 'Highest English-only accuracy. Slow on CPU.'),
  w('ggml-tiny.bin', 'Tiny', 78_643_200, 'Fastest multilingual. ~99 languages, lowest accuracy.'),
  w('ggml-base.bin', 'Base', 148_897_792, 'Good multilingual default.'),
  w('ggml-small.bin', 'Small', 488_636_416, 'Better multilingual accuracy.'),
  w('ggml-medium.bin', 'Medium', 1_572_864_000, 'Strong multilingual accuracy. Slow on CPU.'),
  w('ggml-large-v3.bin', 'Large v3', 3_250_585_600, 'Best accuracy. Requires Metal or a fast CPU.'),
  w('ggml-large-v3-turbo.bin', 'Large v3 Turbo', 1_698_693_120, 'Fine-tuned large-v3 — near-large quality at ~2× speed.'),
];

export const whisperTags = (english: boolean) => [english ? 'English' : 'Multilingual', 'Whisper'];

export const GRANITE_JOB = 'stt:granite';
export const GRANITE = {
  repo: 'ibm-granite/granite-speech-5.0-2b',
  model: 'granite-speech-5.0-2b',
  label: 'Granite Speech 5.0 2B',
  bytes: 5_048_000_000,
  tags: ['MLX', 'Multilingual'],
  blurb:
    'IBM, Apache-2.0. Detects English, French, German, Spanish, Portuguese and Japanese on its own. No word-level timestamps. Apple Silicon only.',
};
export const GRANITE_GGUF = {
  repo: 'ibm-granite/granite-speech-5.0-2b-GGUF',
  files: ['granite-speech-5.0-2b-Q8_0.gguf', 'mmproj-model-f16.gguf'],
  bytes: 3_116_000_000,
  tags: ['GGUF', 'Multilingual'],
  blurb:
    'IBM, Apache-2.0, run by llama.cpp on the server. Detects English, French, German, Spanish, Portuguese and Japanese on its own. No word-level timestamps.',
};
const EARLIER_GRANITE_BLURB = 'An earlier Granite Speech release, run by llama.cpp on the server. No word-level timestamps.';
const HOST_WHISPER_BLURB = 'whisper.cpp, on the server.';

export const LANGUAGES: { code: string; name: string }[] = [
  { code: 'en', name: 'English' },
  { code: 'es', name: 'Spanish' },
  { code: 'fr', name: 'French' },
  { code: 'de', name: 'German' },
  { code: 'it', name: 'Italian' },
  { code: 'pt', name: 'Portuguese' },
  { code: 'nl', name: 'Dutch' },
  { code: 'ja', name: 'Japanese' },
  { code: 'zh', name: 'Chinese' },
  { code: 'auto', name: 'Auto-detect' },
];

const baseName = (path: string) => path.slice(path.lastIndexOf('/') + 1);
const GRANITE_NAME = /^granite-speech-(\d+(?:\.\d+)*)-(\d+(?:\.\d+)?)b(?:[-_.](.+))?$/i;

/** A Granite file's label and quantisation, or null when the name is not Granite's. */
export function graniteName(file: string): { label: string; quant: string | null } | null {
  const stem = baseName(file).replace(/\.gguf$/i, '');
  const m = GRANITE_NAME.exec(stem);
  if (!m) return null;
  return { label: `Granite Speech ${m[1]} ${m[2]}B`, quant: m[3] ? m[3].toUpperCase() : null };
}

/** A Whisper file's short name on a host's card: without "ggml-" and ".bin". */
export const whisperShortName = (file: string) => baseName(file).replace(/^ggml-/, '').replace(/\.bin$/, '');

export interface SttRowInfo {
  /** The model id on the host, the Whisper file here, or "granite". */
  key: string;
  name: string;
  tags: string[];
  blurb: string;
  bytes: number;
}

/** How one entry of a host's listing is shown. */
export function hostEntryRow(e: SttEntry): SttRowInfo & { quant: string | null } {
  const bytes = typeof e.size_bytes === 'number' ? e.size_bytes : 0;
  if (e.engine === 'whisper')
    return { key: e.id, name: whisperShortName(e.name), tags: whisperTags(!e.multilingual), blurb: HOST_WHISPER_BLURB, bytes, quant: null };
  if (!e.canonical_id) return { key: e.id, name: GRANITE.label, tags: GRANITE.tags, blurb: GRANITE.blurb, bytes, quant: null };
  const named = graniteName(e.name);
  const blurb = e.canonical_id.startsWith(`${GRANITE_GGUF.repo}/`) ? GRANITE_GGUF.blurb : EARLIER_GRANITE_BLURB;
  return {
    key: e.id,
    name: named?.label ?? baseName(e.name).replace(/\.gguf$/i, ''),
    tags: ['GGUF'],
    blurb,
    bytes,
    quant: named?.quant ?? null,
  };
}

export interface HostSttInput {
  name: string;
  canPull: boolean;
  /** Engine ids the host advertises for speech-to-text. */
  advertised: string[];
  listing: HostListing | null;
}

export type HostSttRow =
  | (SttRowInfo & { kind: 'model'; installed: true })
  | (SttRowInfo & { kind: 'whisper-download'; file: string; installed: false })
  | (SttRowInfo & { kind: 'granite-download'; installed: false });

/** A host's rows: its models, then what it could download when it can. */
export function hostSttRows(host: HostSttInput): HostSttRow[] {
  if (host.listing?.error) return [];
  const entries = (host.listing?.stt ?? []) as SttEntry[];
  const named = entries.map(hostEntryRow);
  const counts = new Map<string, number>();
  for (const r of named) counts.set(r.name, (counts.get(r.name) ?? 0) + 1);
  const rows: HostSttRow[] = named.map(({ quant, ...r }) => ({
    ...r,
    name: (counts.get(r.name) ?? 0) > 1 && quant ? `${r.name} ${quant}` : r.name,
    kind: 'model',
    installed: true,
  }));
  if (!host.canPull || !host.listing) return rows;
  if (host.advertised.includes('whisper')) {
    const have = new Set(entries.filter((e) => e.engine === 'whisper').map((e) => baseName(e.name)));
    for (const m of WHISPER_MODELS)
      if (!have.has(m.file))
        rows.push({ kind: 'whisper-download', key: m.file, file: m.file, name: whisperShortName(m.file), tags: whisperTags(m.english), blurb: m.blurb, bytes: m.bytes, installed: false });
  }
  if (host.advertised.includes('granite')) {
    const current = entries.some(
      (e) => e.engine !== 'whisper' && (!e.canonical_id || e.canonical_id.startsWith(`${GRANITE_GGUF.repo}/`)),
    );
    if (!current)
      rows.push({ kind: 'granite-download', key: 'granite-gguf', name: GRANITE.label, tags: GRANITE_GGUF.tags, blurb: GRANITE_GGUF.blurb, bytes: GRANITE_GGUF.bytes, installed: false });
  }
  return rows;
}

/** The note under a host's card, or null. */
export function hostSttNote(host: HostSttInput, rows: number): string | null {
  if (host.listing?.error) return host.listing.error;
  if (host.listing?.loading && rows === 0) return 'Loading…';
  if (!host.canPull) return `${host.name} was started without --enable-pull, so only what it already has is listed.`;
  if (rows === 0) return 'No transcription models on it yet';
  return null;
}

/** Whether a row matches the picker's query (name, tags, blurb or key). */
export function sttRowMatches(r: SttRowInfo, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  return [r.name, ...r.tags, r.blurb, r.key].some((s) => s.toLowerCase().includes(q));
}
