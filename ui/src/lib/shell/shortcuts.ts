// Keyboard shortcuts of the main window. Accelerators are written as `+`-joined parts
// ("CommandOrControl+Shift+L"); "command" is the platform's primary modifier, which on
// Linux is Ctrl (a held Super/Meta key counts as well).

import { SvelteMap } from 'svelte/reactivity';

export type Modifier = 'control' | 'option' | 'shift' | 'command';

export interface Accelerator {
  modifiers: Set<Modifier>;
  key: string | null;
}

export type ActionId =
  | 'new_conversation'
  | 'open_settings'
  | 'open_workspace_settings'
  | 'toggle_file_browser'
  | 'open_model_picker'
  | 'toggle_voice_mode';

export const SHORTCUT_DEFAULTS: Record<ActionId, string> = {
  new_conversation: 'CommandOrControl+N',
  open_settings: 'CommandOrControl+Comma',
  open_workspace_settings: 'CommandOrControl+Shift+Comma',
  toggle_file_browser: 'CommandOrControl+Backslash',
  open_model_picker: 'CommandOrControl+L',
  toggle_voice_mode: 'CommandOrControl+Shift+L',
};

export const SHORTCUT_LABELS: Record<ActionId, string> = {
  new_conversation: 'New conversation',
  open_settings: 'Open settings',
  open_workspace_settings: 'Open workspace settings',
  toggle_file_browser: 'Toggle file browser',
  open_model_picker: 'Select a model',
  toggle_voice_mode: 'Start or end voice mode',
};

/** The order of the Settings list. */
export const SHORTCUT_LIST: ActionId[] = [
  'new_conversation',
  'open_settings',
  'open_workspace_settings',
  'toggle_file_browser',
  'open_model_picker',
  'toggle_voice_mode',
];

/** The order in which the window's key handler tries the bindings. */
export const DISPATCH_ORDER: ActionId[] = [
  'new_conversation',
  'open_settings',
  'open_workspace_settings',
  'open_model_picker',
  'toggle_voice_mode',
  'toggle_file_browser',
];

const MODIFIER_NAMES: Record<string, Modifier> = {
  commandorcontrol: 'command',
  cmdorctrl: 'command',
  command: 'command',
  cmd: 'command',
  meta: 'command',
  super: 'command',
  control: 'control',
  ctrl: 'control',
  option: 'option',
  alt: 'option',
  altgr: 'option',
  shift: 'shift',
};

const CANONICAL_ORDER: Modifier[] = ['control', 'option', 'shift', 'command'];
const CANONICAL_NAMES: Record<Modifier, string> = {
  control: 'Control',
  option: 'Alt',
  shift: 'Shift',
  command: 'CommandOrControl',
};

const NAMED_KEYS = [
  'Space', 'Enter', 'Tab', 'Escape', 'Backspace', 'Delete', 'Home', 'End', 'PageUp', 'PageDown', 'Minus',
  'Equal', 'Backslash', 'Semicolon', 'Quote', 'Comma', 'Period', 'Slash', 'Backquote',
];
const CODE_KEYS: Record<string, string> = {
  ArrowUp: 'Up',
  ArrowDown: 'Down',
  ArrowLeft: 'Left',
  ArrowRight: 'Right',
  BracketLeft: 'LeftBracket',
  BracketRight: 'RightBracket',
  NumpadEnter: 'Enter',
  ...Object.fromEntries(NAMED_KEYS.map((k) => [k, k])),
};

export function parseAccelerator(text: string | null | undefined): Accelerator {
  const modifiers = new Set<Modifier>();
  let key: string | null = null;
  for (const raw of (text ?? '').split('+')) {
    const part = raw.trim();
    if (!part) continue;
    const modifier = MODIFIER_NAMES[part.toLowerCase()];
    if (modifier) modifiers.add(modifier);
    else key = part;
  }
  return { modifiers, key };
}

export function canonicalAccelerator(acc: Accelerator): string {
  const parts = CANONICAL_ORDER.filter((m) => acc.modifiers.has(m)).map((m) => CANONICAL_NAMES[m]);
  if (acc.key) parts.push(acc.key);
  return parts.join('+');
}

/** The key name of a physical key code, or null for modifiers and unknown keys. */
export function keyFromCode(code: string | undefined): string | null {
  if (!code) return null;
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1];
  if (code in CODE_KEYS) return CODE_KEYS[code];
  m = /^Numpad(.+)$/.exec(code);
  if (m) return `Num${m[1]}`;
  if (/^F\d{1,2}$/.test(code)) return code;
  return null;
}

export interface KeyLike {
  code?: string;
  shiftKey?: boolean;
  altKey?: boolean;
  ctrlKey?: boolean;
  metaKey?: boolean;
}

export function matchesAccelerator(accelerator: string | Accelerator, event: KeyLike): boolean {
  const acc = typeof accelerator === 'string' ? parseAccelerator(accelerator) : accelerator;
  if (!acc.key) return false;
  const key = keyFromCode(event.code);
  if (!key || key.toLowerCase() !== acc.key.toLowerCase()) return false;
  if (!!event.shiftKey !== acc.modifiers.has('shift')) return false;
  if (!!event.altKey !== acc.modifiers.has('option')) return false;
  const ctrl = !!event.ctrlKey;
  const meta = !!event.metaKey;
  if (acc.modifiers.has('command')) return ctrl || meta;
  if (acc.modifiers.has('control')) return ctrl && !meta;
  return !ctrl && !meta;
}

const KEY_GLYPHS: Record<string, string> = {
  Space: '␣', Enter: '⏎', Tab: '⇥', Escape: '⎋', Backspace: '⌫', Delete: '⌦', Up: '↑', Down: '↓',
  Left: '←', Right: '→', Home: '↖', End: '↘', PageUp: '⇞', PageDown: '⇟', Comma: ',', Period: '.',
  Slash: '/', Backslash: '\\', Minus: '-', Equal: '=', LeftBracket: '[', RightBracket: ']',
  Semicolon: ';', Quote: "'", Backquote: '`',
};
const MAC_MODIFIER_GLYPHS: Record<Modifier, string> = { command: '⌘', control: '⌃', option: '⌥', shift: '⇧' };
// On Linux the primary modifier is Ctrl, so both "command" and "control" read "Ctrl".
const LINUX_MODIFIER_NAMES: Record<Modifier, string> = { command: 'Ctrl', control: 'Ctrl', option: 'Alt', shift: 'Shift' };

export type Platform = 'mac' | 'linux';

/** The platform this build is for. */
export function currentPlatform(): Platform {
  return __KORVELITH_PLATFORM__;
}

export function keyGlyph(key: string): string {
  return KEY_GLYPHS[key] ?? key;
}

/** "⇧⌘L" on a Mac, "Ctrl+Shift+L" elsewhere. */
export function displayAccelerator(accelerator: string, platform: Platform = currentPlatform()): string {
  const acc = parseAccelerator(accelerator);
  const key = acc.key ? keyGlyph(acc.key) : '';
  if (platform === 'mac') {
    return CANONICAL_ORDER.filter((m) => acc.modifiers.has(m)).map((m) => MAC_MODIFIER_GLYPHS[m]).join('') + key;
  }
  const names: string[] = [];
  for (const m of ['command', 'control', 'option', 'shift'] as Modifier[]) {
    const name = LINUX_MODIFIER_NAMES[m];
    if (acc.modifiers.has(m) && !names.includes(name)) names.push(name);
  }
  if (key) names.push(key);
  return names.join('+');
}

// Keys that type a character: a binding on one of them without Ctrl, Alt or the command key
// would fire on every such character typed into the composer. Keypad keys type too.
const TYPING_KEYS = new Set([
  'Space', 'Minus', 'Equal', 'LeftBracket', 'RightBracket', 'Backslash', 'Semicolon', 'Quote', 'Comma', 'Period',
  'Slash', 'Backquote',
]);

export const BARE_KEY_REASON =
  'A shortcut on a letter, digit, punctuation key or Space needs Ctrl or Alt as well; on its own it would fire while you type.';

/** True for a binding that a person typing text would set off (Shift alone does not guard it). */
export function firesWhileTyping(accelerator: string | Accelerator): boolean {
  const acc = typeof accelerator === 'string' ? parseAccelerator(accelerator) : accelerator;
  if (!acc.key) return false;
  if (acc.modifiers.has('control') || acc.modifiers.has('option') || acc.modifiers.has('command')) return false;
  const key = acc.key;
  if (/^[A-Za-z0-9]$/.test(key) || TYPING_KEYS.has(key)) return true;
  return /^Num/.test(key) && key !== 'NumLock';
}

/** The held modifiers of a key event, in the accelerator's terms (Ctrl and Super are "command"). */
function heldModifiers(e: KeyLike): Set<Modifier> {
  const held = new Set<Modifier>();
  if (e.ctrlKey || e.metaKey) held.add('command');
  if (e.altKey) held.add('option');
  if (e.shiftKey) held.add('shift');
  return held;
}

const MODIFIER_CODES = new Set([
  'ControlLeft', 'ControlRight', 'MetaLeft', 'MetaRight', 'OSLeft', 'OSRight', 'AltLeft', 'AltRight', 'AltGraph',
  'ShiftLeft', 'ShiftRight',
]);

/**
 * What the shortcut recorder has caught so far. Until a key is caught the stage follows the
 * modifiers as they are pressed and released; once a key goes down, the chord is that key
 * with the modifiers held at that moment, and releasing keys (in any order) keeps it.
 */
export const UNNAMED_KEY_REASON = 'That key cannot be part of a shortcut; press another.';

export class ShortcutRecording {
  modifiers: Set<Modifier>;
  key: string | null;
  /** The last key pressed has no name a shortcut can hold. */
  refused = false;

  constructor(start: string | null | undefined = '') {
    const acc = parseAccelerator(start);
    this.modifiers = acc.modifiers;
    this.key = acc.key;
  }

  /**
   * Takes a key-down; answers 'cancel' for Escape on its own, which closes the recorder
   * (recorded, it would leave the dialog no key to close with).
   */
  keyDown(e: KeyLike): 'cancel' | void {
    if (e.code && MODIFIER_CODES.has(e.code)) {
      if (this.key === null) this.modifiers = heldModifiers(e);
      return;
    }
    const key = keyFromCode(e.code);
    const held = heldModifiers(e);
    if (key === 'Escape' && held.size === 0) return 'cancel';
    if (!key) {
      this.refused = true;
      return;
    }
    this.refused = false;
    this.key = key;
    this.modifiers = held;
  }

  keyUp(e: KeyLike): void {
    if (this.key === null && e.code && MODIFIER_CODES.has(e.code)) this.modifiers = heldModifiers(e);
  }

  clear(): void {
    this.modifiers = new Set();
    this.key = null;
    this.refused = false;
  }

  get accelerator(): string {
    return canonicalAccelerator({ modifiers: this.modifiers, key: this.key });
  }

  /** Why the recorded chord cannot be saved, or null when it can. */
  get problem(): string | null {
    if (this.refused) return UNNAMED_KEY_REASON;
    return firesWhileTyping(this.accelerator) ? BARE_KEY_REASON : null;
  }

  /** A key is caught and nothing refuses the chord: modifiers held on their own are no shortcut yet. */
  get canSave(): boolean {
    return this.key !== null && this.problem === null;
  }
}

/** What the shortcut store reads and writes of the preferences. */
export interface ShortcutPrefs {
  read(): Promise<Record<string, unknown>>;
  update(partial: Record<string, unknown>): Promise<void>;
}

export class ShortcutStore {
  // Reactive, so every hint and title that shows a binding follows a rebinding.
  readonly #bindings = new SvelteMap<ActionId, string>(Object.entries(SHORTCUT_DEFAULTS) as Array<[ActionId, string]>);
  lastError: string | null = null;
  /** Saved bindings that were set aside at load, each with a sentence for the owner. */
  readonly ignored = new SvelteMap<ActionId, string>();
  #prefs: ShortcutPrefs | null = null;

  get bindings(): Record<ActionId, string> {
    return Object.fromEntries(this.#bindings) as Record<ActionId, string>;
  }

  async load(prefs: ShortcutPrefs): Promise<void> {
    this.#prefs = prefs;
    const stored: Record<string, unknown> = await prefs.read().catch(() => ({}));
    const saved = stored?.app_shortcuts;
    const next = { ...SHORTCUT_DEFAULTS };
    const ignored: Array<[ActionId, string]> = [];
    if (saved && typeof saved === 'object') {
      for (const id of SHORTCUT_LIST) {
        const value = (saved as Record<string, unknown>)[id];
        if (typeof value !== 'string' || !value.trim()) continue;
        // An earlier recorder could save a bare letter, which then fired on every one typed.
        if (firesWhileTyping(value)) {
          ignored.push([
            id,
            `The saved shortcut "${value.trim()}" for ${SHORTCUT_LABELS[id]} is not used: it has no Ctrl or Alt. ` +
              `${displayAccelerator(SHORTCUT_DEFAULTS[id])} applies until you record a new one.`,
          ]);
          continue;
        }
        next[id] = value;
      }
    }
    for (const [, message] of ignored) console.warn(`[shortcuts] ${message}`);
    this.ignored.clear();
    for (const [action, message] of ignored) this.ignored.set(action, message);
    for (const id of SHORTCUT_LIST) this.#bindings.set(id, next[id]);
  }

  get(action: ActionId): string {
    return this.#bindings.get(action) ?? SHORTCUT_DEFAULTS[action];
  }

  /** Binds the action at once; a failed save keeps the binding for this page and reports. */
  async set(action: ActionId, accelerator: string): Promise<void> {
    const trimmed = accelerator.trim();
    if (firesWhileTyping(trimmed)) {
      this.lastError = BARE_KEY_REASON;
      throw new Error(BARE_KEY_REASON);
    }
    this.ignored.delete(action);
    this.#bindings.set(action, trimmed || SHORTCUT_DEFAULTS[action]);
    try {
      await this.#prefs?.update({ app_shortcuts: { ...this.bindings } });
      this.lastError = null;
    } catch (e) {
      this.lastError = e instanceof Error ? e.message : String(e);
      throw e;
    }
  }

  matches(action: ActionId, event: KeyLike): boolean {
    return matchesAccelerator(this.get(action), event);
  }

  /** The first action whose binding the key event matches, in the key handler's order. */
  actionFor(event: KeyLike): ActionId | null {
    return DISPATCH_ORDER.find((a) => this.matches(a, event)) ?? null;
  }
}
