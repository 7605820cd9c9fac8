// What the tour reads of the stores that own each feature. Features this build does not
// have yet read as off, so their lines show their off forms.

import { LOCAL_TARGET, downloads, type DownloadEntry } from '../downloads/downloads.svelte';
import { isLoadableModel } from '../models/builds';
import { displayLabel } from '../models/displayName';
import { displayAccelerator } from '../shell/shortcuts';
import type { Connection } from '../storage/connections';
import { activeModel, modelLists, settings, sttStore, ttsPlayer, workspaceStore } from '../stores';
import { NO_FACTS, type TourFacts } from './steps';

const runningLocalModel = (): DownloadEntry | undefined =>
  downloads.findActive((e) => e.targetId === LOCAL_TARGET && e.status === 'downloading' && /\.gguf$/i.test(e.file));

export const standingFacts: TourFacts = {
  ...NO_FACTS,
  get chatModel() {
    const model = activeModel.model;
    return activeModel.provider && model ? displayLabel(model) : null;
  },
  get localDownload() {
    const running = runningLocalModel();
    return running ? displayLabel(running.file) : null;
  },
  get localDownloadShare() {
    const running = runningLocalModel();
    return running?.total ? Math.min(1, running.downloaded / running.total) : null;
  },
  get workspaces() {
    return workspaceStore.workspaces.filter((w) => !w.archived).map((w) => w.name);
  },
  get voice() {
    return sttStore.enabled;
  },
  get dictationKeys() {
    return displayAccelerator(sttStore.dictationHotkey);
  },
  get webSearch() {
    return settings.isGroupEnabled('search');
  },
  get readAloud() {
    return ttsPlayer.enabled;
  },
};

/**
 * A chat model downloaded into a local models folder while the tour shows becomes the chat
 * model when none is chosen yet: the owner fetched it to chat with, and the tour counts it.
 */
export async function chooseDownloadedModel(targetId: string, dest: string): Promise<void> {
  if (targetId !== LOCAL_TARGET || (activeModel.provider && activeModel.model)) return;
  if (!isLoadableModel(dest)) return;
  for (const c of settings.providers) {
    if (c.kind !== 'llama_cpp' || !c.model_path) continue;
    const root = c.model_path.endsWith('/') ? c.model_path : `${c.model_path}/`;
    if (dest.startsWith(root)) return activeModel.setActive(c.id, dest.slice(root.length));
  }
}

/**
 * Likewise a connection saved in the tour: when no chat model is chosen yet, its default
 * model (else the first it lists) becomes the chat model. A connection that lists nothing
 * leaves the choice to the picker.
 */
export async function chooseConnectionModel(connection: Connection): Promise<void> {
  const chosen = () => !!(activeModel.provider && activeModel.model);
  if (chosen()) return;
  await modelLists.refresh();
  if (chosen()) return;
  const model = modelLists.pickDefaultModel(connection.id);
  if (model) await activeModel.setActive(connection.id, model);
}
