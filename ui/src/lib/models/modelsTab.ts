// How the Models tabs arrange a connection's models: loose models first by name, then one
// group per owner and repository.

import type { Connection } from '../storage/connections';
import { modelPathFor } from './activeModel.svelte';
import { catalogName } from './catalogs';

export interface ModelGroup {
  owner: string;
  repo: string;
  /** "{owner} / {catalog or display name of the repository}". */
  heading: string;
  /** "{owner}/{repo}". */
  title: string;
  models: string[];
}

export interface OrderedModels {
  loose: string[];
  groups: ModelGroup[];
}

const HUB_TAGGED = /^hf\.co\/[^/]+\/[^/]+:[^/]+$/i;

/** The owner and repository a model id sits under, or null for a loose id. */
function placeOf(id: string): { owner: string; repo: string } | null {
  const parts = id.split('/');
  if (parts.length < 3 && !HUB_TAGGED.test(id)) return null;
  // A hub reference "hf.co/{owner}/{name}:{tag}" names its repository after the host.
  const [owner, repo] = HUB_TAGGED.test(id) ? [parts[1], parts[2].split(':')[0]] : [parts[0], parts[1]];
  return { owner, repo };
}

const byName = (a: string, b: string) => catalogName(a).localeCompare(catalogName(b)) || a.localeCompare(b);

export function orderModels(ids: string[]): OrderedModels {
  const loose: string[] = [];
  const groups = new Map<string, ModelGroup>();
  for (const id of ids) {
    const place = placeOf(id);
    if (!place) {
      loose.push(id);
      continue;
    }
    const title = `${place.owner}/${place.repo}`;
    let g = groups.get(title);
    if (!g) {
      // A repository outside the catalogs is named like a model, from its own name.
      g = { ...place, heading: `${place.owner} / ${catalogName(title)}`, title, models: [] };
      groups.set(title, g);
    }
    g.models.push(id);
  }
  loose.sort(byName);
  const sorted = [...groups.values()].sort((a, b) => a.heading.localeCompare(b.heading) || a.title.localeCompare(b.title));
  for (const g of sorted) g.models.sort(byName);
  return { loose, groups: sorted };
}

/** The kinds of connection whose models the owner manages here: a local models folder. */
export function managesModels(c: Connection): boolean {
  return c.kind === 'llama_cpp';
}

/** A stored embedding choice: the connection and the model (its file, for a local one). */
export interface EmbeddingRef {
  provider_id: string;
  model: string;
}

/** The choice naming `model` of `c`, or null when that model cannot be embedded through. */
export function embeddingRef(c: Connection, model: string): EmbeddingRef | null {
  if (c.kind === 'llama_cpp') {
    const path = modelPathFor(c, model);
    return path ? { provider_id: c.id, model: path } : null;
  }
  if (c.kind === 'openai_compat' || c.kind === 'ollama') return { provider_id: c.id, model };
  return null;
}

/** Whether a stored choice names `model` of `c` (by file or by id). */
export function refersTo(ref: unknown, c: Connection, model: string): boolean {
  const r = ref as Partial<EmbeddingRef> | null;
  if (!r || r.provider_id !== c.id || typeof r.model !== 'string') return false;
  return r.model === model || r.model === modelPathFor(c, model);
}
