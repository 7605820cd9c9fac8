// Reordering a list by dragging one row onto another, as the context lists do.

/**
 * The ids after `moved` was dropped on the row `target`: before it when the pointer was
 * above the row's middle, after it otherwise. Null when nothing moves.
 */
export function dropOrder(ids: readonly string[], moved: string, target: string, below: boolean): string[] | null {
  if (moved === target || !ids.includes(moved) || !ids.includes(target)) return null;
  const rest = ids.filter((x) => x !== moved);
  rest.splice(rest.indexOf(target) + (below ? 1 : 0), 0, moved);
  return rest.every((x, i) => x === ids[i]) ? null : rest;
}

/** The pointer is below the middle of the row the event is over. */
export function belowMiddle(ev: DragEvent): boolean {
  const box = (ev.currentTarget as HTMLElement).getBoundingClientRect();
  return ev.clientY > box.top + box.height / 2;
}

