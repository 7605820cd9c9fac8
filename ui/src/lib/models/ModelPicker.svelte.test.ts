// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import ModelPicker from './ModelPicker.svelte';
import { activeModel, modelLists, picker } from './index.svelte';
import type { Connection } from './modelLists.svelte';

/** The picker open on its Chat tab over one connection with three ready models. */
function open() {
  vi.spyOn(modelLists, 'refresh').mockResolvedValue();
  const setActive = vi.spyOn(activeModel, 'setActive').mockResolvedValue(undefined as never);
  modelLists.entries = [
    {
      provider: { id: 'p', name: 'Provider', kind: 'openai_compatible' } as unknown as Connection,
      models: ['alpha', 'beta', 'gamma'],
      embeddingModels: [],
      details: {},
      loading: false,
      error: null,
      offline: false,
      software: null,
    },
  ];
  picker.tab = 'Chat';
  const onClose = vi.fn();
  const target = document.createElement('div');
  document.body.append(target);
  const app = mount(ModelPicker, { target, props: { onClose } });
  flushSync();
  const field = target.querySelector('input[aria-label="Filter models"]') as HTMLInputElement;
  const press = (key: string, on: Element = field) => {
    on.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
    flushSync();
  };
  const row = (model: string) => target.querySelector(`[data-testid=model-row][data-model=${model}]`) as HTMLButtonElement;
  const picked = () => setActive.mock.calls.map((c) => c[1]);
  return {
    target,
    press,
    row,
    picked,
    onClose,
    done: () => {
      unmount(app);
      target.remove();
      picker.tab = null;
      modelLists.entries = [];
      vi.restoreAllMocks();
    },
  };
}

let p: ReturnType<typeof open> | null = null;
afterEach(() => {
  p?.done();
  p = null;
});

describe("the picker's Chat keys", () => {
  it('pick the highlighted model on Enter in the filter field', () => {
    p = open();
    p.press('ArrowDown');
    p.press('ArrowDown');
    p.press('Enter');
    expect(p.picked()).toEqual(['beta']);
    expect(p.onClose).toHaveBeenCalledOnce();
  });

  it.each([
    ['the Close button', (t: HTMLElement) => t.querySelector('button[aria-label=Close]')!],
    ['another model row', (t: HTMLElement) => t.querySelector('[data-testid=model-row][data-model=gamma]')!],
    ['a tab', (t: HTMLElement) => t.querySelector('button[role=tab]')!],
  ])('leave Enter and the arrows on %s to the button', (_, focused) => {
    p = open();
    p.press('ArrowDown');
    const button = focused(p.target);
    p.press('Enter', button);
    p.press('ArrowDown', button);
    expect(p.picked()).toEqual([]);
    expect(p.onClose).not.toHaveBeenCalled();
    expect(p.row('alpha').classList.contains('highlighted')).toBe(true);
  });
});
