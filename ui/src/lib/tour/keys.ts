// The tour's keys. They must never take a key from the control that has the focus: Enter
// on a button presses that button, and the arrows move the cursor in a text field. The
// bracket chords with the platform's primary modifier work from anywhere.

import type { Platform } from '../shell/shortcuts';

export type TourMove = 'next' | 'back';

export interface TourKeyEvent {
  key: string;
  code?: string;
  ctrlKey?: boolean;
  metaKey?: boolean;
  altKey?: boolean;
  shiftKey?: boolean;
  isComposing?: boolean;
  target: EventTarget | null;
}

// Inputs that take no typing, and so no arrows or Enter of their own that matter here.
const PRESSABLE_INPUTS = new Set(['button', 'submit', 'reset', 'image']);
const UNTYPED_INPUTS = new Set([...PRESSABLE_INPUTS, 'checkbox']);

interface ElementLike {
  tagName?: string;
  type?: string;
  isContentEditable?: boolean;
  getAttribute?(name: string): string | null;
  closest?(selector: string): unknown;
}

const asElement = (t: EventTarget | null) => (t && typeof (t as ElementLike).tagName === 'string' ? (t as ElementLike) : null);

/** A control that takes typed keys: a text field, text area, select or editable element. */
export function takesTyping(target: EventTarget | null): boolean {
  const el = asElement(target);
  if (!el) return false;
  const tag = el.tagName!.toUpperCase();
  if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
  if (tag === 'INPUT') return !UNTYPED_INPUTS.has((el.type ?? 'text').toLowerCase());
  return el.isContentEditable === true || el.getAttribute?.('contenteditable') === 'true';
}

/** A control that Enter presses: a button, a link, or what says it is a button. */
export function pressable(target: EventTarget | null): boolean {
  const el = asElement(target);
  if (!el) return false;
  const tag = el.tagName!.toUpperCase();
  if (tag === 'INPUT') return PRESSABLE_INPUTS.has((el.type ?? '').toLowerCase());
  return !!el.closest?.('button, a[href], [role="button"]');
}

/** The move a key asks of the tour, or null when the key belongs to someone else. */
export function tourMove(e: TourKeyEvent, dialogOpen: boolean, platform: Platform): TourMove | null {
  if (dialogOpen || e.isComposing) return null;
  // On Linux a held Super key counts as the primary modifier, as in the shell's shortcuts.
  const command = platform === 'mac' ? !!e.metaKey && !e.ctrlKey : !!e.ctrlKey || !!e.metaKey;
  if (command && !e.altKey) {
    if (e.key === '[' || e.code === 'BracketLeft') return 'back';
    if (e.key === ']' || e.code === 'BracketRight') return 'next';
    return null;
  }
  if (e.ctrlKey || e.metaKey || e.altKey) return null;
  if (e.key === 'Enter') return takesTyping(e.target) || pressable(e.target) ? null : 'next';
  if (e.shiftKey || takesTyping(e.target)) return null;
  if (e.key === 'ArrowLeft') return 'back';
  if (e.key === 'ArrowRight') return 'next';
  return null;
}
