// The Settings window's tabs, in navigation order.

export interface SettingsTab {
  id: string;
  label: string;
  group: '' | 'Models' | 'Integrations';
}

export const SETTINGS_TABS: SettingsTab[] = [
  { id: 'general', label: 'General', group: '' },
  { id: 'shortcuts', label: 'Shortcuts', group: '' },
  { id: 'tools', label: 'Tools', group: '' },
  { id: 'workflows', label: 'Workflows', group: '' },
  { id: 'context', label: 'Context', group: '' },
  { id: 'assistant', label: 'Assistant', group: '' },
  { id: 'providers', label: 'Connections', group: 'Models' },
  { id: 'models', label: 'Chat models', group: 'Models' },
  { id: 'embedding-models', label: 'Embedding models', group: 'Models' },
  { id: 'decision-models', label: 'Decision models', group: 'Models' },
  { id: 'speech-to-text', label: 'Speech-to-Text', group: 'Models' },
  { id: 'text-to-speech', label: 'Text-to-Speech', group: 'Models' },
  { id: 'integrations', label: 'Google', group: 'Integrations' },
];

const KNOWN = new Set(SETTINGS_TABS.map((t) => t.id));

/** The tab Settings opens at: the requested one, else the last used known tab, else Connections. */
export function initialTab(requested: string | null | undefined, lastUsed: unknown): string {
  if (requested && KNOWN.has(requested)) return requested;
  if (typeof lastUsed === 'string' && KNOWN.has(lastUsed)) return lastUsed;
  return 'providers';
}

/** The theme row's sub-text. */
export function themeSubText(preference: 'system' | 'light' | 'dark', resolved: 'light' | 'dark'): string {
  const word = resolved === 'dark' ? 'Dark' : 'Light';
  if (preference === 'system') return `Follows the system (currently ${word}).`;
  return `${word}.`;
}
