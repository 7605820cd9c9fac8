// What the tour reads of the stores that own each feature. Features this build does not
// have yet read as off, so their lines show their off forms.

import { LOCAL_TARGET, downloads } from '../downloads/downloads.svelte';
import { displayLabel } from '../models/displayName';
import { activeModel, settings, workspaceStore } from '../stores';
import { NO_FACTS, type TourFacts } from './steps';

export const standingFacts: TourFacts = {
  ...NO_FACTS,
  get chatModel() {
    const model = activeModel.model;
    return activeModel.provider && model ? displayLabel(model) : null;
  },
  get localDownload() {
    const running = downloads.findActive(
      (e) => e.targetId === LOCAL_TARGET && e.status === 'downloading' && /\.gguf$/i.test(e.file),
    );
    return running ? displayLabel(running.file) : null;
  },
  get workspaces() {
    return workspaceStore.workspaces.filter((w) => !w.archived).map((w) => w.name);
  },
  get webSearch() {
    return settings.isGroupEnabled('search');
  },
};
