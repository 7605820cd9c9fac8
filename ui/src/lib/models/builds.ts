// Which downloadable builds a hub repository's files make, which one to recommend, which
// projector goes with them, and whether a build fits the memory of the machine it lands on.

import type { ListKind } from './catalogs';
import { catalogEntry } from './catalogs';
import { displayName } from './displayName';

export interface RepoFile {
  path: string;
  size_bytes: number;
}

export interface Build {
  key: string;
  label: string;
  /** Paths, in order. */
  files: string[];
  size: number;
  parts: number;
}

const GiB = 1024 ** 3;

const baseName = (path: string) => path.slice(path.lastIndexOf('/') + 1);
const nameTokens = (path: string) => baseName(path).toLowerCase().split(/[-_.]/);

export const isProjector = (path: string) => baseName(path).toLowerCase().includes('mmproj');

/** Files no build is made of: projectors, draft models, importance matrices, fork-only types. */
function leftOut(path: string): boolean {
  if (isProjector(path)) return true;
  return forkOnly(path) || nameTokens(path).some((t) => ['mtp', 'dflash', 'imatrix'].includes(t));
}

/** Files of quantisation types only a fork of llama.cpp runs. */
export function forkOnly(path: string): boolean {
  const name = baseName(path).toLowerCase();
  // Split at "_" these names are two tokens, so they are matched between separators.
  return /(^|[-_.])(pq2_0|ptq1_0)([-_.]|$)/.test(name);
}

const SHARD = /^(.*)-(\d{4,5})-of-(\d{4,5})\.gguf$/i;

/** `{prefix}-of-{n}.gguf` for a shard, else null. */
export function shardKey(path: string): string | null {
  const m = SHARD.exec(path);
  return m ? `${m[1]}-of-${m[3]}.gguf` : null;
}

/**
 * A GGUF file llama.cpp loads as a model: no projector, and of a split model the first
 * part only (the loader finds the others beside it).
 */
export function isLoadableModel(path: string): boolean {
  if (!/\.gguf$/i.test(path) || isProjector(path)) return false;
  const shard = SHARD.exec(path);
  return !shard || Number(shard[2]) === 1;
}

/** The bit count of a build's label; 99 for one without a quantisation number. */
export function bitCount(label: string): number {
  const m = /(?:^|[^a-z])[it]?q(\d+)/i.exec(label);
  return m ? Number(m[1]) : 99;
}

/** The quantisation of a build, upper-cased, or null. */
export function buildQuant(label: string): string | null {
  return displayName(label).quant?.toUpperCase() ?? null;
}

function groupBuilds(files: RepoFile[]): Build[] {
  const builds = new Map<string, Build & { sizes: RepoFile[] }>();
  for (const f of files) {
    const shard = SHARD.exec(f.path);
    const key = shard ? `${shard[1]}-of-${shard[3]}.gguf` : f.path;
    const label = shard ? `${shard[1]}.gguf` : f.path;
    let b = builds.get(key);
    if (!b) builds.set(key, (b = { key, label, files: [], size: 0, parts: 0, sizes: [] }));
    b.sizes.push(f);
  }
  return [...builds.values()].map(({ sizes, ...b }) => {
    const ordered = [...sizes].sort((x, y) => (x.path < y.path ? -1 : x.path > y.path ? 1 : 0));
    return {
      ...b,
      files: ordered.map((f) => f.path),
      size: ordered.reduce((sum, f) => sum + (f.size_bytes || 0), 0),
      parts: ordered.length,
    };
  });
}

/**
 * The builds of a repository: GGUF files other than projectors, drafts, matrices and
 * fork-only types, shard sets as one, and nothing below 4 bits while anything else
 * remains (a catalog's native quantisation always stays).
 */
export function buildsOf(files: RepoFile[], repo: string): Build[] {
  const usable = files.filter((f) => /\.gguf$/i.test(f.path) && !leftOut(f.path));
  const all = groupBuilds(usable).sort((a, b) => (a.label < b.label ? -1 : a.label > b.label ? 1 : 0));
  const native = catalogEntry(repo)?.nativeQuant?.toUpperCase();
  const kept = all.filter((b) => bitCount(b.label) >= 4 || (native !== undefined && buildQuant(b.label) === native));
  return kept.length ? kept : all;
}

const EMBEDDING_PREFERENCE = ['Q8_0', 'F16', 'BF16'];
const DEFAULT_PREFERENCE = ['UD-Q4_K_XL', 'Q4_K_M', 'UD-Q4_K_M', 'Q4_K_S', 'IQ4_NL', 'IQ4_XS', 'Q4_0', 'MXFP4_MOE'];

/** The key of the best-ranked build, or null when none is on the preference list. */
export function recommendedBuild(builds: Build[], repo: string, kind: ListKind): string | null {
  const native = catalogEntry(repo)?.nativeQuant;
  const preference = kind === 'embedding' ? EMBEDDING_PREFERENCE : native ? [native.toUpperCase()] : DEFAULT_PREFERENCE;
  for (const want of preference) {
    const hit = builds.find((b) => buildQuant(b.label) === want);
    if (hit) return hit.key;
  }
  return null;
}

function projectorRank(path: string): number {
  const name = baseName(path).toLowerCase();
  if (name.includes('f16') && !name.includes('bf16')) return 0;
  if (name.includes('bf16')) return 1;
  if (name.includes('f32')) return 2;
  return 3;
}

/** The repository's projector to fetch with a build: f16 first, then bf16, f32, any other. */
export function pickProjector(files: RepoFile[]): RepoFile | null {
  const projectors = files.filter((f) => isProjector(f.path));
  projectors.sort((a, b) => projectorRank(a.path) - projectorRank(b.path) || (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
  return projectors[0] ?? null;
}

export interface MachineMemory {
  /** Separate GPU memory, in bytes; none for this computer. */
  vramBytes?: number | null;
  systemBytes?: number | null;
}

/** Whether a build fits the target's memory budget; null when there is nothing to judge by. */
export function fits(size: number, projectorBytes: number, memory: MachineMemory): boolean | null {
  if (!size || size <= 0) return null;
  const need = size * 1.1 + 1.5 * GiB + (projectorBytes || 0);
  const vram = memory.vramBytes ?? 0;
  const system = memory.systemBytes ?? 0;
  let budget: number;
  if (vram > 0) budget = vram * 0.9;
  else if (system > 0) budget = system * (system >= 64 * GiB ? 0.75 : 0.66);
  else return null;
  return need <= budget;
}
