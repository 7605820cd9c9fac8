// The main page's one update store, on the real core and the settings store.

import { Channel, invoke } from '../native';
import { readPrefs } from '../storage/prefs';
import { settings } from '../stores';
import { UpdateStore } from './updates.svelte';

export const updates = new UpdateStore({
  invoke: (cmd, args) => invoke(cmd, args),
  channel: (onmessage) => new Channel(onmessage),
  readPrefs,
  saveRemindAfter: (ms) => settings.setUpdateRemindAfter(ms),
  saveSkipVersion: (v) => settings.setUpdateSkipVersion(v),
  now: () => Date.now(),
});
