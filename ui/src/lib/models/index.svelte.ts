// The main window's model stores (built in the page's composition root) and the picker's
// visibility.

export { activeModel, llamaLoad, modelLists } from '../stores';
export { closePicker, openPickerOn, picker } from './pickerState.svelte';
