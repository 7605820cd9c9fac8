// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import Composer from '../chatview/Composer.svelte';
import VoiceBar from './VoiceBar.svelte';
import type { ShownPhase, VoiceMode } from './voiceMode.svelte';

/** The part of voice mode the bar reads, with its stops and mute presses counted. */
function fakeMode(surface: 'chat' | 'assistant' | null = 'chat') {
  const state = $state({ phase: 'listening' as ShownPhase, level: 0, muted: false, surface, stops: 0, mutes: 0 });
  const mode = {
    get phase() {
      return state.phase;
    },
    get level() {
      return state.level;
    },
    get muted() {
      return state.muted;
    },
    get surface() {
      return state.surface;
    },
    stop: async () => {
      state.stops++;
      state.surface = null;
    },
    toggleMute: async () => {
      state.mutes++;
    },
  };
  return { state, mode: mode as unknown as VoiceMode };
}

const player = { outputLevel: () => 0 };
let shown: ReturnType<typeof mount> | null = null;
const show = (component: typeof VoiceBar | typeof Composer, props: Record<string, unknown>) => {
  shown = mount(component as typeof VoiceBar, { target: document.body, props: props as never });
  flushSync();
};
const escape = (at: EventTarget = document.body) => {
  const e = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
  at.dispatchEvent(e);
  return e;
};
const button = (name: string) => [...document.querySelectorAll('button')].find((b) => b.textContent === name || b.getAttribute('aria-label') === name)!;

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  if (shown) unmount(shown);
  shown = null;
  document.body.innerHTML = '';
  vi.useRealTimers();
});

describe('the voice bar', () => {
  it('names each phase and shows the mute state', () => {
    const { state, mode } = fakeMode();
    show(VoiceBar, { mode, player, kind: 'chat' });
    const label = () => document.querySelector('.label')!.textContent;
    const table: Array<[ShownPhase, string]> = [
      ['starting', 'Starting…'],
      ['listening', 'Listening'],
      ['hearing', 'Listening'],
      ['transcribing', 'Transcribing…'],
      ['thinking', 'Thinking…'],
      ['speaking', 'Speaking'],
      ['muted', 'Muted'],
    ];
    for (const [phase, text] of table) {
      state.phase = phase;
      flushSync();
      expect(label(), phase).toBe(text);
      expect(document.querySelector('[data-testid="voice-bar"]')!.getAttribute('data-phase')).toBe(phase);
    }
    const mute = () => document.querySelector<HTMLButtonElement>('button.mute')!;
    expect([mute().getAttribute('aria-pressed'), mute().title]).toEqual(['false', 'Mute the microphone']);
    state.muted = true;
    flushSync();
    expect([mute().getAttribute('aria-pressed'), mute().title]).toEqual(['true', 'Unmute the microphone']);
    mute().click();
    expect(state.mutes).toBe(1);
    expect(button('End').title).toBe('End voice mode (Esc)');
    button('End').click();
    expect(state.stops).toBe(1);
  });

  it.each([
    { name: 'a free Escape ends voice mode', arrange: () => {}, stops: 1 },
    {
      // A window handler added after the bar (a list shown again later) still counts.
      name: 'an Escape another handler took does not',
      arrange: () => window.addEventListener('keydown', (e) => e.preventDefault(), { once: true }),
      stops: 0,
    },
    {
      name: 'an Escape while a dialog is open does not',
      arrange: () => document.body.insertAdjacentHTML('beforeend', '<div role="dialog"></div>'),
      stops: 0,
    },
  ])('$name', async ({ arrange, stops }) => {
    const { state, mode } = fakeMode();
    show(VoiceBar, { mode, player, kind: 'chat' });
    arrange();
    escape();
    await vi.advanceTimersByTimeAsync(0);
    expect(state.stops).toBe(stops);
  });

  it.each([
    { name: 'its own surface', surface: 'chat' as const, stops: 1 },
    { name: 'another surface', surface: 'assistant' as const, stops: 0 },
  ])('taken away while voice mode talks to $name', ({ surface, stops }) => {
    const { state, mode } = fakeMode(surface);
    show(VoiceBar, { mode, player, kind: 'chat' });
    unmount(shown!);
    shown = null;
    expect(state.stops).toBe(stops);
  });
});

describe('Escape in the composer during voice mode', () => {
  it.each([
    { name: 'cancels an edit and keeps voice mode', editing: true, cancels: 1, stops: 0 },
    { name: 'with nothing to cancel ends voice mode', editing: false, cancels: 0, stops: 1 },
  ])('$name', async ({ editing, cancels, stops }) => {
    const { state, mode } = fakeMode();
    let cancelled = 0;
    show(Composer, {
      onSend: () => {},
      onCancel: () => {},
      onCancelEdit: () => cancelled++,
      editing: editing ? { conversationId: 'c1', messageId: 'm1', text: 'old words', images: [] } : null,
      voice: { kind: 'chat', mode, ptt: { listening: false, transcribing: false }, player },
    });
    expect(document.querySelector('[data-testid="voice-bar"]')).not.toBeNull();
    escape(document.querySelector('[data-testid="composer-editor"]')!);
    await vi.advanceTimersByTimeAsync(0);
    expect([cancelled, state.stops]).toEqual([cancels, stops]);
  });
});
