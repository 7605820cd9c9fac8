// The picker dialog's visibility and the tab it opens on, shared by the pill, the shortcut,
// the menu and the read-aloud failure toast. It imports nothing, so the stores may use it.

export const picker = $state<{ open: boolean; tab: string | null }>({ open: false, tab: null });

/** Every way the picker closes goes through here, so the next opening starts on its default tab. */
export function closePicker(): void {
  picker.open = false;
  picker.tab = null;
}

/** Opens the picker on one of its tabs. */
export function openPickerOn(tab: string): void {
  picker.tab = tab;
  picker.open = true;
}
