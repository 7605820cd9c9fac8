// The shared list of toasts the app shell draws. A toast with a key replaces the one shown
// with that key in place, so a repeated warning never stacks.

export type ToastKind = 'info' | 'success' | 'warning' | 'error';

export interface Toast {
  kind: ToastKind;
  title: string;
  /** Further lines under the title. */
  body?: string;
  key?: string;
  /** A button on the toast; pressing it closes the toast, then runs `run`. */
  action?: { label: string; run: () => void };
}

export interface ShownToast extends Toast {
  id: number;
}

export class ToastList {
  items = $state<ShownToast[]>([]);
  #next = 1;
  #closed = new Set<string>();
  #timers = new Map<number, ReturnType<typeof setTimeout>>();

  /** Shows a toast and returns its id; `timeoutMs` 0 keeps it until dismissed. */
  push(toast: Toast, timeoutMs?: number): number {
    if (toast.key !== undefined) {
      const at = this.items.findIndex((t) => t.key === toast.key);
      if (at >= 0) {
        const id = this.items[at].id;
        this.items[at] = { ...toast, id };
        return id;
      }
    }
    const id = this.#next++;
    this.items.push({ ...toast, id });
    const ms = timeoutMs ?? (toast.kind === 'error' ? 9000 : 6000);
    if (ms > 0)
      this.#timers.set(
        id,
        setTimeout(() => this.dismiss(id), ms),
      );
    return id;
  }

  byKey(key: string): ShownToast | undefined {
    return this.items.find((t) => t.key === key);
  }

  dismiss(id: number): void {
    clearTimeout(this.#timers.get(id));
    this.#timers.delete(id);
    this.items = this.items.filter((t) => t.id !== id);
  }

  dismissKey(key: string): void {
    const t = this.byKey(key);
    if (t) this.dismiss(t.id);
  }

  /** The owner closed it: its key is remembered as closed. */
  close(id: number): void {
    const t = this.items.find((x) => x.id === id);
    if (t?.key !== undefined) this.#closed.add(t.key);
    this.dismiss(id);
  }

  /**
   * The toast's action button: the owner closed the toast (its key is remembered, so a
   * warning acted on is not raised again while the action runs), then its action runs.
   */
  act(id: number): void {
    const t = this.items.find((x) => x.id === id);
    this.close(id);
    t?.action?.run();
  }

  wasClosed(key: string): boolean {
    return this.#closed.has(key);
  }

  forgetClosed(key: string): void {
    this.#closed.delete(key);
  }

  /** The keys of the toasts shown and of those the owner closed. */
  get keys(): string[] {
    return [...new Set([...this.items.flatMap((t) => (t.key === undefined ? [] : [t.key])), ...this.#closed])];
  }

  clear(): void {
    for (const t of this.#timers.values()) clearTimeout(t);
    this.#timers.clear();
    this.items = [];
  }
}

export const toasts = new ToastList();
