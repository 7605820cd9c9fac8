// Connects the chat engine to the page's stores: the active connection and model of the
// settings, the active workspace, the chat files, the owner's reasoning defaults and the
// per-model overrides (which the settings keep in the preferences file).

import { settings } from '../storage/settings.svelte';
import { updatePrefs } from '../storage/prefs';
import { workspaceStore } from '../storage/workspaces.svelte';
import { capabilities, type LlamaOverrides } from './capabilities';
import { chatStore } from './chatStore.svelte';
import { chatFilesOnDisk } from './files';

export function bootChat(): void {
  // The settings hold the overrides as read from the preferences, so they are current
  // whenever a turn or a load asks.
  capabilities.overrides = {
    read: () => settings.llamaModelOverrides as Record<string, LlamaOverrides>,
    write(all) {
      settings.llamaModelOverrides = (all ?? {}) as Record<string, Record<string, unknown>>;
      void updatePrefs({ llama_model_overrides: all });
    },
  };
  chatStore.configure({
    files: chatFilesOnDisk,
    capabilities,
    active: () => ({
      connection: settings.activeProvider,
      model: settings.activeModel,
      workspaceId: workspaceStore.activeId,
    }),
    reasoningDefaults: () => ({
      thinkingDefault: settings.thinkingDefault,
      reasoningEffortDefault: settings.reasoningEffortDefault,
    }),
    setReasoningDefault(change) {
      if (change.thinkingDefault !== undefined) void settings.setThinkingDefault(change.thinkingDefault);
      if (change.reasoningEffortDefault !== undefined) void settings.setReasoningEffortDefault(change.reasoningEffortDefault);
    },
    maxToolIterations: () => settings.toolPrefs.max_tool_iterations ?? 8,
  });
}
