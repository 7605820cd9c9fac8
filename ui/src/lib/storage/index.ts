// The UI's stored data: the storage layer, the chat store, the workspace store, the
// settings store (preferences and connections) and the linked accounts.

export * from './files';
export * from './names';
export { onStorageNotice, type StorageNotice } from './notices';
export { setChangeJournal, type ChangeJournal, type JournalEntry, type JournalEntity } from './journal';
export * from './chatFiles';
export * from './prefs';
export * from './connections';
export * from './integrations';
export { WorkspaceStore, workspaceStore } from './workspaces.svelte';
export { SettingsStore, type ActivePair, type ToolPrefs } from './settings.svelte';
