import * as native from '../lib/native';
import type { PromptView } from '../lib/meetings/view';

export type { PromptView };

/**
 * Follows the view the core sends, then takes the one already shown (a view that arrived
 * meanwhile is newer and wins), then tells the core the page is ready.
 */
export async function followPromptView(show: (view: PromptView | null) => void): Promise<void> {
  let heard = false;
  await native.listen<PromptView | null>('meeting-prompt:view', (e) => {
    heard = true;
    show(e.payload);
  });
  try {
    const current = await native.invoke<PromptView | null>('meeting_prompt_current');
    if (!heard) show(current);
  } catch (e) {
    console.error('[meeting-prompt] current view:', e);
  }
  await native.emit('meeting-prompt:ready');
}
