import * as native from '../lib/native';

export type DictationPhase = 'idle' | 'recording' | 'transcribing' | 'pasting';
export type IndicatorShown = DictationPhase | 'meeting';

const PHASES = new Set<string>(['recording', 'transcribing', 'pasting']);

/** Any phase the indicator does not draw is idle. */
export const dictationPhase = (phase: unknown): DictationPhase =>
  typeof phase === 'string' && PHASES.has(phase) ? (phase as DictationPhase) : 'idle';

/** Dictation draws over a running meeting recording; the meeting shows again once it is idle. */
export const indicatorShown = (phase: DictationPhase, meeting: boolean): IndicatorShown =>
  phase === 'idle' && meeting ? 'meeting' : phase;

/** Moves the window with the pointer from a press of the primary button. */
export function startDragging(e: PointerEvent): void {
  if (e.button !== 0) return;
  e.preventDefault();
  native.invoke('plugin:window|start_dragging').catch((err) => console.warn(`[indicator] the window cannot be moved: ${err}`));
}

/** Follows dictation and meeting recordings, then tells the core the page is ready. */
export async function followIndicator(on: { phase(p: DictationPhase): void; meeting(m: boolean): void }): Promise<void> {
  await Promise.all([
    native.listen<{ phase?: unknown } | null>('dictation:state', (e) => on.phase(dictationPhase(e.payload?.phase))),
    native.listen('recording:started', () => on.meeting(true)),
    native.listen('recording:stopped', () => on.meeting(false)),
  ]);
  await native.emit('indicator:ready');
}
