import { describe, expect, it } from 'vitest';
import {
  ShortcutStore,
  canonicalAccelerator,
  displayAccelerator,
  keyFromCode,
  matchesAccelerator,
  parseAccelerator,
  type KeyLike,
} from './shortcuts';

const ctrl = (code: string, extra: KeyLike = {}): KeyLike => ({ code, ctrlKey: true, ...extra });

describe('matching key events', () => {
  it.each([
    // accelerator, event, matches
    ['CommandOrControl+L', ctrl('KeyL'), true],
    ['CommandOrControl+L', { code: 'KeyL', metaKey: true }, true],
    ['CommandOrControl+L', { code: 'KeyL', metaKey: true, ctrlKey: true }, true],
    ['CommandOrControl+L', ctrl('KeyL', { shiftKey: true }), false],
    ['CommandOrControl+L', { code: 'KeyL' }, false],
    ['CommandOrControl+L', ctrl('KeyL', { altKey: true }), false],
    ['cmdorctrl + l', ctrl('KeyL'), true],
    ['Shift+CommandOrControl+L', ctrl('KeyL', { shiftKey: true }), true],
    ['CommandOrControl+Shift+L', ctrl('KeyL', { shiftKey: true }), true],
    ['Ctrl+K', ctrl('KeyK'), true],
    ['Ctrl+K', { code: 'KeyK', ctrlKey: true, metaKey: true }, false],
    ['Ctrl+K', { code: 'KeyK', metaKey: true }, false],
    ['F5', { code: 'F5' }, true],
    ['F5', ctrl('F5'), false],
    ['Alt+Shift+Up', { code: 'ArrowUp', altKey: true, shiftKey: true }, true],
    ['CommandOrControl+Comma', ctrl('Comma'), true],
    ['CommandOrControl+Backslash', ctrl('Backslash'), true],
    ['Control+LeftBracket', ctrl('BracketLeft'), true],
    ['Enter', { code: 'NumpadEnter' }, true],
    ['Num1', { code: 'Numpad1' }, true],
    ['CommandOrControl+Shift', ctrl('ShiftLeft', { shiftKey: true }), false],
    ['', { code: 'KeyA' }, false],
  ])('%j with %j → %s', (acc, event, want) => {
    expect(matchesAccelerator(acc, event)).toBe(want);
  });

  it.each([
    ['KeyA', 'A'], ['Digit7', '7'], ['Numpad7', 'Num7'], ['NumpadAdd', 'NumAdd'], ['NumpadEnter', 'Enter'],
    ['F12', 'F12'], ['ArrowLeft', 'Left'], ['BracketRight', 'RightBracket'], ['Backquote', 'Backquote'],
    ['ShiftLeft', null], ['MetaRight', null], ['IntlBackslash', null], ['', null],
  ])('key of code %s is %s', (code, key) => {
    expect(keyFromCode(code)).toBe(key);
  });
});

describe('writing accelerators', () => {
  it.each([
    ['CommandOrControl+Shift+L', 'Shift+CommandOrControl+L', '⇧⌘L', 'Ctrl+Shift+L'],
    ['Cmd+Alt+Ctrl+Shift+F1', 'Control+Alt+Shift+CommandOrControl+F1', '⌃⌥⇧⌘F1', 'Ctrl+Alt+Shift+F1'],
    [' Shift + Shift + Space ', 'Shift+Space', '⇧␣', 'Shift+␣'],
    ['CommandOrControl+Comma', 'CommandOrControl+Comma', '⌘,', 'Ctrl+,'],
    ['Option+PageDown', 'Alt+PageDown', '⌥⇟', 'Alt+⇟'],
  ])('%j', (input, canonical, mac, linux) => {
    expect(canonicalAccelerator(parseAccelerator(input))).toBe(canonical);
    expect(displayAccelerator(input, 'mac')).toBe(mac);
    expect(displayAccelerator(input, 'linux')).toBe(linux);
  });
});

describe('shortcut store', () => {
  function prefs(initial: Record<string, unknown>, failWrites = false) {
    const state = { file: { ...initial } };
    return {
      state,
      read: async () => ({ ...state.file }),
      update: async (p: Record<string, unknown>) => {
        if (failWrites) throw new Error('disk full');
        state.file = { ...state.file, ...p };
      },
    };
  }

  it('merges saved bindings over the defaults and dispatches in order', async () => {
    const store = new ShortcutStore();
    await store.load(prefs({ app_shortcuts: { open_model_picker: 'Alt+M', bogus: 'Ctrl+B', new_conversation: 7 } }));
    expect(store.get('open_model_picker')).toBe('Alt+M');
    expect(store.get('new_conversation')).toBe('CommandOrControl+N');
    expect(store.get('toggle_voice_mode')).toBe('CommandOrControl+Shift+L');
    // With defaults, Ctrl+Shift+Comma is the workspace settings, not Settings.
    expect(store.actionFor(ctrl('Comma', { shiftKey: true }))).toBe('open_workspace_settings');
    expect(store.actionFor(ctrl('Comma'))).toBe('open_settings');
    expect(store.actionFor(ctrl('KeyL', { shiftKey: true }))).toBe('toggle_voice_mode');
    expect(store.actionFor({ code: 'KeyM', altKey: true })).toBe('open_model_picker');
    expect(store.actionFor(ctrl('KeyL'))).toBeNull();
  });

  it('saves the whole map; an empty accelerator restores the default', async () => {
    const p = prefs({});
    const store = new ShortcutStore();
    await store.load(p);
    await store.set('open_model_picker', '  Control+Alt+P ');
    expect((p.state.file.app_shortcuts as Record<string, string>).open_model_picker).toBe('Control+Alt+P');
    expect(Object.keys(p.state.file.app_shortcuts as object)).toHaveLength(6);
    await store.set('open_model_picker', '   ');
    expect(store.get('open_model_picker')).toBe('CommandOrControl+L');
  });

  it('a failed save keeps the new binding in the page and reports the failure', async () => {
    const store = new ShortcutStore();
    await store.load(prefs({}, true));
    await expect(store.set('new_conversation', 'Alt+N')).rejects.toThrow('disk full');
    expect(store.lastError).toBe('disk full');
    expect(store.actionFor({ code: 'KeyN', altKey: true })).toBe('new_conversation');
  });
});
