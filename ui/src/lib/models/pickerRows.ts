// The rows of the model picker's Chat tab: a connection's chat models, filtered and
// ordered by last use.

import { BRAND_LABELS, displayLabel, modelFamilyBrand } from './displayName';
import type { ModelListEntry } from './modelLists.svelte';

export interface PickerRow {
  connectionId: string;
  model: string;
  /** Complete, and its file can be opened: it may be chosen. */
  ready: boolean;
  /** Why its file cannot be opened, or null. */
  openError: string | null;
}

export function pickerRows(
  entry: ModelListEntry,
  filter: string,
  lastUsedAt: (id: string, model: string) => number | undefined,
): PickerRow[] {
  const needle = filter.trim().toLowerCase();
  const id = entry.provider.id;
  const rows = entry.models.filter((model) => {
    if (!needle) return true;
    const facts = entry.details[model]?.facts;
    const haystack = [model, displayLabel(model), entry.provider.name, facts?.arch, facts?.organization, facts?.sizeLabel];
    return haystack.some((h) => typeof h === 'string' && h.toLowerCase().includes(needle));
  });
  rows.sort((a, b) => {
    const ta = lastUsedAt(id, a) ?? 0;
    const tb = lastUsedAt(id, b) ?? 0;
    if (ta !== tb) return tb - ta;
    return a.localeCompare(b);
  });
  return rows.map((model) => {
    const openError = entry.details[model]?.openError ?? null;
    return { connectionId: id, model, ready: entry.details[model]?.ready !== false && openError === null, openError };
  });
}

/** The publisher shown on a row: the organisation, else the family brand's label. */
export function publisherOf(entry: ModelListEntry, model: string): string | null {
  const org = entry.details[model]?.facts?.organization;
  if (org) return org;
  const brand = modelFamilyBrand(model);
  return brand ? BRAND_LABELS[brand] : null;
}

/** The note under a connection without rows. */
export function emptyNote(entry: ModelListEntry, filter: string, offlineText: string): string {
  if (entry.loading) return 'Loading models…';
  if (entry.offline) return offlineText;
  if (entry.error) return entry.error;
  if (filter.trim()) return 'No matches';
  return 'No models available';
}
