// A badge's hover panel: open while the pointer is on the badge or its panel, closed a
// moment after it leaves, so the pointer can cross the gap between the two.

export const CLOSE_AFTER_MS = 180;

export class HoverPanel {
  open = $state(false);
  #timer: ReturnType<typeof setTimeout> | undefined;

  enter = (): void => {
    clearTimeout(this.#timer);
    this.open = true;
  };

  leave = (): void => {
    clearTimeout(this.#timer);
    this.#timer = setTimeout(() => (this.open = false), CLOSE_AFTER_MS);
  };

  stop(): void {
    clearTimeout(this.#timer);
  }
}
