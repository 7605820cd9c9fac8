import * as native from '../lib/native';

export type DictationPhase = 'idle' | 'recording' | 'transcribing' | 'pasting';
export type IndicatorShown = DictationPhase | 'meeting';

const PHASES = new Set<string>(['recording', 'transcribing', 'pasting']);

/** Any phase the indicator does not draw is idle. */
export const dictationPhase = (phase: unknown): DictationPhase =>
  typeof phase === 'string' && PHASES.has(phase) ? (phase as DictationPhase) : 'idle';

/** How long a failed dictation's reason is drawn; the core hides the window after as long. */
export const FAILURE_SHOWN_MS = 4000;

/** The reason a dictation failed or was refused, as the owner reads it in the indicator. */
export function failureText(message: unknown): string {
  const m = typeof message === 'string' ? message.trim() : '';
  if (!m) return 'Dictation failed';
  if (m === 'no model' || m === 'no speech-to-text model selected') return 'No speech-to-text model';
  if (m === 'meeting recording in progress') return 'A meeting is being recorded';
  if (m === 'voice mode is on') return 'Voice mode has the microphone';
  return m;
}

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
export async function followIndicator(on: {
  phase(p: DictationPhase): void;
  meeting(m: boolean): void;
  failure(text: string | null): void;
}): Promise<void> {
  await Promise.all([
    native.listen<{ phase?: unknown; message?: unknown } | null>('dictation:state', (e) => {
      on.failure(e.payload?.phase === 'error' ? failureText(e.payload.message) : null);
      on.phase(dictationPhase(e.payload?.phase));
    }),
    native.listen('recording:started', () => on.meeting(true)),
    native.listen('recording:stopped', () => on.meeting(false)),
  ]);
  await native.emit('indicator:ready');
}
