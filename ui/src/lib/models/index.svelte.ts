// The main window's model stores (built in the page's composition root) and the picker's
// visibility.

export { activeModel, llamaLoad, modelLists } from '../stores';

/** The picker dialog's visibility and the tab it opens on, shared by the pill, the shortcut and the menu. */
export const picker = $state<{ open: boolean; tab: string | null }>({ open: false, tab: null });

/** Every way the picker closes goes through here, so the next opening starts on its default tab. */
export function closePicker(): void {
  picker.open = false;
  picker.tab = null;
}
