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

export function currentPlatform(): Platform {
  const nav = globalThis.navigator as Navigator | undefined;
  return nav && /Mac/i.test(nav.platform || nav.userAgent || '') ? 'mac' : 'linux';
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

/** What the shortcut store reads and writes of the preferences. */
export interface ShortcutPrefs {
  read(): Promise<Record<string, unknown>>;
  update(partial: Record<string, unknown>): Promise<void>;
}

export class ShortcutStore {
  // Reactive, so every hint and title that shows a binding follows a rebinding.
  readonly #bindings = new SvelteMap<ActionId, string>(Object.entries(SHORTCUT_DEFAULTS) as Array<[ActionId, string]>);
  lastError: string | null = null;
  #prefs: ShortcutPrefs | null = null;

  get bindings(): Record<ActionId, string> {
    return Object.fromEntries(this.#bindings) as Record<ActionId, string>;
  }

  async load(prefs: ShortcutPrefs): Promise<void> {
    this.#prefs = prefs;
    const stored: Record<string, unknown> = await prefs.read().catch(() => ({}));
    const saved = stored?.app_shortcuts;
    const next = { ...SHORTCUT_DEFAULTS };
    if (saved && typeof saved === 'object') {
      for (const id of SHORTCUT_LIST) {
        const value = (saved as Record<string, unknown>)[id];
        if (typeof value === 'string' && value.trim()) next[id] = value;
      }
    }
    for (const id of SHORTCUT_LIST) this.#bindings.set(id, next[id]);
  }

  get(action: ActionId): string {
    return this.#bindings.get(action) ?? SHORTCUT_DEFAULTS[action];
  }

  /** Binds the action at once; a failed save keeps the binding for this page and reports. */
  async set(action: ActionId, accelerator: string): Promise<void> {
    const trimmed = accelerator.trim();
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
