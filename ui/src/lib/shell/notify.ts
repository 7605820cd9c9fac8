// The page's system notifications. Permission is asked for once per page; an undecided
// answer ("prompt") shows nothing, and a notification that fails is dropped without a word.

import { invoke } from '../native';

let asked: Promise<boolean> | null = null;

async function permitted(): Promise<boolean> {
  if ((await invoke<boolean | null>('plugin:notification|is_permission_granted')) === true) return true;
  asked ??= invoke<string>('plugin:notification|request_permission').then(
    (state) => state === 'granted',
    () => false,
  );
  return asked;
}

export async function notify(title: string, body: string): Promise<void> {
  try {
    if (await permitted()) await invoke('plugin:notification|notify', { options: { title, body } });
  } catch {
    // A missing notification is no failure of what it reports.
  }
}

export function resetNotifyForTests(): void {
  asked = null;
}
