import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { ToastList } from './toasts.svelte';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

it('a keyed toast replaces the shown one in place; errors stay 9 s, others 6 s, 0 until dismissed', () => {
  const t = new ToastList();
  const warn = t.push({ kind: 'warning', title: 'one', key: 'k' });
  const err = t.push({ kind: 'error', title: 'bad' });
  const sticky = t.push({ kind: 'info', title: 'stays' }, 0);
  expect(t.push({ kind: 'warning', title: 'two', key: 'k' })).toBe(warn);
  expect(t.items.map((x) => [x.id, x.title])).toEqual([
    [warn, 'two'],
    [err, 'bad'],
    [sticky, 'stays'],
  ]);
  vi.advanceTimersByTime(6000);
  expect(t.items.map((x) => x.id)).toEqual([err, sticky]);
  vi.advanceTimersByTime(3000);
  expect(t.items.map((x) => x.id)).toEqual([sticky]);
});

it('closing remembers the key until it is forgotten', () => {
  const t = new ToastList();
  const id = t.push({ kind: 'warning', title: 'x', key: 'reauth' });
  t.push({ kind: 'info', title: 'y', key: 'other' });
  t.close(id);
  expect([t.wasClosed('reauth'), t.keys]).toEqual([true, ['other', 'reauth']]);
  t.forgetClosed('reauth');
  t.dismissKey('other');
  expect([t.wasClosed('reauth'), t.keys, t.byKey('other')]).toEqual([false, [], undefined]);
});

it("a toast's action closes it first, then runs", () => {
  const t = new ToastList();
  let seen: string[] | null = null;
  const id = t.push({ kind: 'error', title: 'x', key: 'k', action: { label: 'Go', run: () => (seen = t.items.map((x) => x.title)) } });
  t.push({ kind: 'info', title: 'other' });
  t.act(id);
  expect([seen, t.items.map((x) => x.title)]).toEqual([['other'], ['other']]);
});
