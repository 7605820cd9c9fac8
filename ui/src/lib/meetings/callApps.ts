// The known call applications, read from the same document the core builds into itself,
// so that the meeting watcher and the microphone users name an application by one id.
import callAppsDocument from '../../../../native/data/call-apps.json';

export interface CallApp {
  /** The id the microphone users carry as `bundle_id` (also the Flatpak id). */
  id: string;
  name: string;
  desktop_ids: string[];
  x11_classes: string[];
  executables: string[];
}

export const BUILT_IN_CALL_APPS: readonly CallApp[] = callAppsDocument;
