// @vitest-environment jsdom
import { flushSync, mount, tick, unmount } from 'svelte';
import { afterEach, describe, expect, it } from 'vitest';
import { setTransport } from '../lib/native';
import { fakeTransport, type FakeTransport } from '../lib/native/fake';
import Indicator from './Indicator.svelte';
import MeetingPrompt from './MeetingPrompt.svelte';
import type { PromptView } from './promptView';

let shown: ReturnType<typeof mount> | null = null;
afterEach(() => {
  if (shown) unmount(shown);
  shown = null;
  document.body.innerHTML = '';
});

/** Mounts a page on a fake core and waits until it has reported ready. */
async function open(page: typeof Indicator | typeof MeetingPrompt, core: FakeTransport, ready: string) {
  setTransport(core);
  shown = mount(page, { target: document.body });
  for (let i = 0; i < 20 && !core.emitted.some((e) => e.event === ready); i++) await tick();
  expect(core.emitted.map((e) => e.event)).toEqual([ready]);
}
const fire = async (core: FakeTransport, event: string, payload?: unknown) => {
  core.fire(event, payload);
  flushSync();
  await tick();
};

describe('the dictation indicator', () => {
  it('draws dictation over a meeting, then the meeting again', async () => {
    const core = fakeTransport();
    await open(Indicator, core, 'indicator:ready');
    const seen = () => [document.querySelector('[data-testid="indicator"]')!.getAttribute('data-shown'), document.body.textContent!.trim()];
    const steps: Array<[string, unknown, [string, string]]> = [
      ['recording:started', undefined, ['meeting', 'REC']],
      ['dictation:state', { phase: 'recording' }, ['recording', '']],
      ['dictation:state', { phase: 'transcribing' }, ['transcribing', '']],
      ['dictation:state', { phase: 'pasting' }, ['pasting', '']],
      ['dictation:state', { phase: 'done' }, ['meeting', 'REC']],
      ['recording:stopped', undefined, ['idle', '']],
    ];
    for (const [event, payload, expected] of steps) {
      await fire(core, event, payload);
      expect(seen(), `${event} ${JSON.stringify(payload)}`).toEqual(expected);
    }
  });

  it('says why a dictation failed, over a meeting too, until the next take', async () => {
    const core = fakeTransport();
    await open(Indicator, core, 'indicator:ready');
    const seen = () => [document.querySelector('[data-testid="indicator"]')!.getAttribute('data-shown'), document.body.textContent!.trim()];
    const steps: Array<[string, unknown, [string, string]]> = [
      ['dictation:state', { phase: 'error', message: 'No microphone found' }, ['failure', 'No microphone found']],
      ['dictation:state', { phase: 'recording' }, ['recording', '']],
      ['dictation:state', { phase: 'error', message: 'no model' }, ['failure', 'No speech-to-text model']],
      ['recording:started', undefined, ['failure', 'No speech-to-text model']],
      ['dictation:state', { phase: 'error', message: 'meeting recording in progress' }, ['failure', 'A meeting is being recorded']],
      ['dictation:state', { phase: 'error', message: 'whisper-server 400: bad audio' }, ['failure', 'whisper-server 400: bad audio']],
      ['dictation:state', { phase: 'done' }, ['meeting', 'REC']],
    ];
    for (const [event, payload, expected] of steps) {
      await fire(core, event, payload);
      expect(seen(), `${event} ${JSON.stringify(payload)}`).toEqual(expected);
    }
  });

  it('moves its window from a press of the primary button only', async () => {
    const core = fakeTransport({ 'plugin:window|start_dragging': () => null });
    await open(Indicator, core, 'indicator:ready');
    const root = document.querySelector('[data-testid="indicator"]')!;
    const drags = () => core.calls.filter((c) => c.cmd === 'plugin:window|start_dragging').length;
    for (const [button, expected] of [[2, 0], [1, 0], [0, 1]] as const) {
      root.dispatchEvent(new MouseEvent('pointerdown', { button, bubbles: true, cancelable: true }));
      expect(drags(), `button ${button}`).toBe(expected);
    }
    await fire(core, 'recording:started');
    document.querySelector('.pill')!.dispatchEvent(new MouseEvent('pointerdown', { button: 0, bubbles: true }));
    expect(drags(), 'the REC pill is a handle too').toBe(2);
  });
});

describe('the meeting prompt', () => {
  const view = (over: Partial<PromptView> = {}): PromptView => ({
    key: 'k1',
    head: 'Zoom call',
    title: 'Weekly sync',
    neverLabel: 'Never for Zoom',
    starting: false,
    error: null,
    timeoutMs: 15000,
    ...over,
  });
  const card = () => document.querySelector('[role="dialog"][aria-label="Record meeting"]');
  const button = (text: string) => [...document.querySelectorAll('button')].find((b) => b.textContent === text) as HTMLButtonElement | undefined;
  const bar = () => document.querySelector('[data-testid="countdown"]');

  it('shows the view the core already had when the page loaded', async () => {
    const core = fakeTransport({ meeting_prompt_current: () => view({ error: 'The microphone is busy.' }) });
    await open(MeetingPrompt, core, 'meeting-prompt:ready');
    expect(card()?.textContent).toContain('Weekly sync');
    expect(document.querySelector('[role="alert"]')?.textContent).toBe('The microphone is busy.');
  });

  it('restarts the countdown for the same key with a fresh timeout', async () => {
    const core = fakeTransport({ meeting_prompt_current: () => null });
    await open(MeetingPrompt, core, 'meeting-prompt:ready');
    expect(card()).toBeNull();
    await fire(core, 'meeting-prompt:view', view());
    const first = bar();
    expect(first?.getAttribute('style')).toContain('animation-duration: 15000ms');
    await fire(core, 'meeting-prompt:view', view({ timeoutMs: 9000 }));
    expect(bar()).not.toBe(first);
    expect(bar()?.getAttribute('style')).toContain('animation-duration: 9000ms');
  });

  it('a starting view shows "Starting…" disabled and no countdown', async () => {
    const core = fakeTransport({ meeting_prompt_current: () => view({ starting: true }) });
    await open(MeetingPrompt, core, 'meeting-prompt:ready');
    expect(button('Starting…')?.disabled).toBe(true);
    expect(button('Record')).toBeUndefined();
    expect(bar()).toBeNull();
  });

  it('emits each choice with the shown key', async () => {
    const core = fakeTransport({ meeting_prompt_current: () => view({ key: 'call-7' }) });
    await open(MeetingPrompt, core, 'meeting-prompt:ready');
    for (const name of ['Record', 'Skip', 'Never for Zoom']) button(name)!.click();
    (document.querySelector('button[aria-label="Dismiss"]') as HTMLButtonElement).click();
    expect(core.emitted.slice(1)).toEqual(
      ['record', 'skip', 'never', 'skip'].map((action) => ({ event: 'meeting-prompt:action', payload: { key: 'call-7', action } })),
    );
    await fire(core, 'meeting-prompt:view', null);
    expect(card()).toBeNull();
  });
});
