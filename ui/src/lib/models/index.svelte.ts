// The main window's model stores. The shell gives them their settings and clients at boot.

import { ActiveModel, type ActiveSettings } from './activeModel.svelte';
import { llamaLoad } from './llamaLoad.svelte';
import { ModelLists } from './modelLists.svelte';

const unset: ActiveSettings = {
  activeProviderId: null,
  activeModel: null,
  providers: [],
  persistActive: () => {},
  lastUsed: () => ({}),
  saveLastUsed: () => {},
};

export { llamaLoad };
export const modelLists = new ModelLists({ connections: () => [], client: () => Promise.reject('not configured') });
export const activeModel = new ActiveModel({ settings: unset, llama: llamaLoad });

/** The picker dialog's visibility, shared by the pill, the shortcut and the menu. */
export const picker = $state({ open: false });
