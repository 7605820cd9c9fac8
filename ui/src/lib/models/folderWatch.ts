// The local model lists follow the models folders: a file added, replaced or removed there
// while the app runs refreshes them. One watch per folder, kept in step with the local
// connections.

import { FolderWatches } from '../native/folderWatches';

export class ModelFolderWatches extends FolderWatches {
  constructor(onChange: () => void) {
    super({
      command: 'watch_models_folder',
      delayMs: 500,
      onChange,
      // A folder that does not exist yet is listed as empty; the lists still refresh when
      // the picker opens.
      onError: (folder, message) => console.warn(`[models] cannot watch ${folder}: ${message}`),
    });
  }
}
