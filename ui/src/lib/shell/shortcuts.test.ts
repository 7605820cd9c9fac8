import { describe, expect, it } from 'vitest';
import {
  BARE_KEY_REASON,
  ShortcutRecording,
  UNNAMED_KEY_REASON,
  ShortcutStore,
  firesWhileTyping,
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

describe('recording a shortcut', () => {
  // A script of key events as a person makes them: "+X" presses, "-X" releases. The flags
  // are the ones the browser sets on each event.
  function play(script: string, start = '') {
    const rec = new ShortcutRecording(start);
    const held = { ctrlKey: false, altKey: false, shiftKey: false, metaKey: false };
    const flag: Record<string, keyof typeof held> = {
      ControlLeft: 'ctrlKey', ControlRight: 'ctrlKey', AltLeft: 'altKey', ShiftLeft: 'shiftKey', ShiftRight: 'shiftKey', MetaLeft: 'metaKey',
    };
    const seen: string[] = [];
    for (const step of script.split(' ')) {
      const code = step.slice(1);
      const down = step[0] === '+';
      if (flag[code]) held[flag[code]] = down;
      if (down) rec.keyDown({ code, ...held });
      else rec.keyUp({ code, ...held });
      seen.push(rec.accelerator);
    }
    return { rec, seen };
  }

  it.each([
    // the usual way: modifier first, released last
    ['+ControlLeft +KeyJ -KeyJ -ControlLeft', 'CommandOrControl+J'],
    ['+ShiftLeft +F5 -F5 -ShiftLeft', 'Shift+F5'],
    // the modifier let go before the key
    ['+ControlLeft +KeyJ -ControlLeft -KeyJ', 'CommandOrControl+J'],
    ['+ControlLeft +ShiftLeft +KeyK -ShiftLeft -KeyK -ControlLeft', 'Shift+CommandOrControl+K'],
    // a second chord replaces the first
    ['+ControlLeft +KeyJ -KeyJ -ControlLeft +AltLeft +KeyM -KeyM -AltLeft', 'Alt+M'],
    // a modifier pressed and let go alone leaves nothing
    ['+ControlLeft -ControlLeft', ''],
    ['+F7 -F7', 'F7'],
  ])('%s records %j', (script, want) => {
    expect(play(script).rec.accelerator).toBe(want);
  });

  it('shows held modifiers until a key goes down, then keeps the chord', () => {
    expect(play('+ControlLeft +ShiftLeft +KeyL -ControlLeft -ShiftLeft -KeyL').seen).toEqual([
      'CommandOrControl',
      'Shift+CommandOrControl',
      'Shift+CommandOrControl+L',
      'Shift+CommandOrControl+L',
      'Shift+CommandOrControl+L',
      'Shift+CommandOrControl+L',
    ]);
    // Starting from the binding being edited, a lone modifier does not disturb it.
    expect(play('+ControlLeft -ControlLeft', 'CommandOrControl+N').rec.accelerator).toBe('CommandOrControl+N');
  });

  it('refuses a bare typing key and a key without a name, but lets function keys stand alone', () => {
    expect(play('+KeyJ -KeyJ').rec.problem).toBe(BARE_KEY_REASON);
    expect(play('+ShiftLeft +KeyJ -KeyJ -ShiftLeft').rec.problem).toBe(BARE_KEY_REASON);
    expect(play('+ControlLeft +KeyJ -KeyJ -ControlLeft').rec.problem).toBeNull();
    expect(play('+F7 -F7').rec.problem).toBeNull();
    // A key with no name refuses the chord until another key is pressed.
    const odd = play('+ControlLeft +KeyJ -KeyJ +IntlRo -IntlRo -ControlLeft').rec;
    expect([odd.accelerator, odd.problem]).toEqual(['CommandOrControl+J', UNNAMED_KEY_REASON]);
    expect(play('+IntlRo -IntlRo +ControlLeft +KeyK -KeyK -ControlLeft').rec.problem).toBeNull();
  });

  it.each([
    ['+ControlLeft +KeyJ -KeyJ -ControlLeft', true],
    ['+F7 -F7', true],
    // Modifiers held on their own are no shortcut yet; a refused key keeps Save off too.
    ['+ControlLeft +ShiftLeft', false],
    ['+ControlLeft +KeyJ -KeyJ +IntlRo', false],
    ['+KeyJ -KeyJ', false],
    ['', false],
  ])('%s can be saved: %s', (script, want) => {
    expect(play(script).rec.canSave).toBe(want);
  });

  it('closes on Escape alone, which stays a key for a chord with a modifier', () => {
    const rec = new ShortcutRecording('CommandOrControl+N');
    expect(rec.keyDown({ code: 'Escape' })).toBe('cancel');
    expect(rec.accelerator).toBe('CommandOrControl+N');
    expect(rec.keyDown(ctrl('Escape'))).toBeUndefined();
    expect(rec.accelerator).toBe('CommandOrControl+Escape');
  });

  it.each([
    ['J', true], ['Shift+7', true], ['Space', true], ['Shift+Comma', true], ['Backquote', true], ['Num5', true],
    ['Alt+J', false], ['Control+Space', false], ['CommandOrControl+Period', false],
    ['F5', false], ['Shift+F5', false], ['Escape', false], ['Enter', false], ['Up', false], ['PageDown', false], ['Shift', false],
  ])('%j fires while typing: %s', (acc, want) => {
    expect(firesWhileTyping(acc)).toBe(want);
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

  it('sets aside saved bindings that would fire while typing, and refuses to save one', async () => {
    const p = prefs({ app_shortcuts: { new_conversation: 'J', open_model_picker: 'Shift+F5' } });
    const store = new ShortcutStore();
    await store.load(p);
    expect(store.get('new_conversation')).toBe('CommandOrControl+N');
    expect(store.get('open_model_picker')).toBe('Shift+F5');
    expect(store.actionFor({ code: 'KeyJ' })).toBeNull();
    expect([...store.ignored.keys()]).toEqual(['new_conversation']);
    expect(store.ignored.get('new_conversation')).toMatch(/"J" for New conversation is not used/);

    await expect(store.set('new_conversation', 'Shift+J')).rejects.toThrow(BARE_KEY_REASON);
    expect(store.get('new_conversation')).toBe('CommandOrControl+N');
    expect((p.state.file.app_shortcuts as Record<string, string>).new_conversation).toBe('J');
    // Recording a proper one clears the notice.
    await store.set('new_conversation', 'Alt+J');
    expect(store.ignored.size).toBe(0);
  });

  it('a failed save keeps the new binding in the page and reports the failure', async () => {
    const store = new ShortcutStore();
    await store.load(prefs({}, true));
    await expect(store.set('new_conversation', 'Alt+N')).rejects.toThrow('disk full');
    expect(store.lastError).toBe('disk full');
    expect(store.actionFor({ code: 'KeyN', altKey: true })).toBe('new_conversation');
  });
});
