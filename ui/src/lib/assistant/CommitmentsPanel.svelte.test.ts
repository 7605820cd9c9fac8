// @vitest-environment jsdom
import { flushSync, mount, tick, unmount } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../native';
import { fakeTransport, type FakeTransport } from '../native/fake';
import type { Json } from './client';
import CommitmentsPanel from './CommitmentsPanel.svelte';
import { AssistantStore } from './store.svelte';

const settle = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
  await tick();
  flushSync();
};

function serve(items: Json[], providers: Json = {}): FakeTransport {
  const core = fakeTransport({
    assistant_inbox_list: () => ({ items, providers }),
    assistant_tracking_key: () => ({ configured: true }),
  });
  setTransport(core);
  return core;
}

function show(store: AssistantStore, props: Record<string, unknown> = {}) {
  const target = document.createElement('div');
  document.body.append(target);
  const app = mount(CommitmentsPanel, { target, props: { store, onPrompt: () => {}, onDraftReply: () => {}, onReviewSend: () => {}, ...props } });
  return { target, done: () => (unmount(app), target.remove()) };
}

const titles = (target: HTMLElement) => [...target.querySelectorAll('[data-testid=inbox-item] .title')].map((t) => t.textContent);
const button = (target: HTMLElement, text: string) => [...target.querySelectorAll('button')].find((b) => b.textContent?.trim() === text) as HTMLButtonElement;

describe('Commitments & alerts', () => {
  afterEach(() => vi.useRealTimers());

  it('moves a snoozed item back to Open by its own clock, without reading the list again', async () => {
    vi.useFakeTimers();
    vi.setSystemTime(Date.parse('2026-05-01T12:00:00Z'));
    const core = serve([
      { id: 'i1', title: 'Call the bank', created_at: '2026-04-01T00:00:00Z', watch: { kind: 'commitment' }, snoozed_until: '2026-05-01T12:00:20Z' },
    ]);
    const store = new AssistantStore({ phase: () => 'open', toast: () => {} });
    const { target, done } = show(store);
    await settle();
    expect(target.querySelector('[data-testid=inbox-list]')?.textContent?.trim()).toBe('No open items.');
    button(target, 'Snoozed').click();
    flushSync();
    expect(titles(target)).toEqual(['Call the bank']);
    button(target, 'Open').click();
    flushSync();
    const reads = core.calls.filter((c) => c.cmd === 'assistant_inbox_list').length;
    vi.advanceTimersByTime(15_000);
    flushSync();
    expect(titles(target)).toEqual([]);
    vi.advanceTimersByTime(15_000);
    flushSync();
    expect(titles(target)).toEqual(['Call the bank']);
    expect(core.calls.filter((c) => c.cmd === 'assistant_inbox_list')).toHaveLength(reads);
    done();
  });

  it('applies a seed once, keeps a package unsaved without a key, and clears the key field on every attempt', async () => {
    const core = serve([]);
    const store = new AssistantStore({ phase: () => 'open', toast: () => {} });
    const seed = { title: 'Send the slides', notes: 'Send the slides by Friday', source: 'Conversation main, message a1' };
    const { target, done } = show(store, { seed });
    await settle();
    const title = () => (target.querySelector('[data-testid=inbox-form] input') as HTMLInputElement | null)?.value;
    expect(target.querySelector('[data-testid=inbox-form] h3')?.textContent).toBe('Save a commitment');
    expect(title()).toBe('Send the slides');
    button(target, 'Cancel').click();
    flushSync();
    expect(target.querySelector('[data-testid=inbox-form]')).toBeNull();

    button(target, 'Watch a package').click();
    flushSync();
    expect(title()).toBe('');
    expect(target.textContent).toContain('Connect AfterShip below before saving.');
    expect(button(target, 'Save item').disabled).toBe(true);

    const key = target.querySelector('[data-testid=tracking-key]') as HTMLInputElement;
    (target.querySelector('select') as HTMLSelectElement).value = 'aftership';
    target.querySelector('select')!.dispatchEvent(new Event('change'));
    key.value = 'sk-123';
    key.dispatchEvent(new Event('input'));
    flushSync();
    expect(key.type).toBe('password');
    expect(key.autocomplete).toBe('new-password');
    button(target, 'Save key').click();
    flushSync();
    expect(key.value).toBe('');
    await settle();
    button(target, 'Disconnect selected provider').click();
    await settle();
    expect(core.calls.filter((c) => c.cmd === 'assistant_tracking_key').map((c) => c.args)).toEqual([
      { provider: 'aftership', input: { key: 'sk-123' } },
      { provider: 'aftership', input: { key: '' } },
    ]);
    done();
  });
  it('counts a saved item or key as saved when the list read after it fails', async () => {
    const core = serve([]);
    const store = new AssistantStore({ phase: () => 'open', toast: () => {} });
    const { target, done } = show(store);
    await settle();
    core.handle('assistant_inbox_create', ({ input }) => ({ id: 'n1', ...(input as Json) }));
    core.handle('assistant_inbox_list', () => {
      throw 'inbox unreadable';
    });
    button(target, 'Add commitment').click();
    flushSync();
    const title = target.querySelector('[data-testid=inbox-form] input') as HTMLInputElement;
    title.value = 'Call the bank';
    title.dispatchEvent(new Event('input'));
    flushSync();
    button(target, 'Save item').click();
    await settle();
    // Saving again would keep the item twice.
    expect(target.querySelector('[data-testid=inbox-form]')).toBeNull();
    expect(target.querySelector('[data-testid=commitments-error]')?.textContent).toBe('inbox unreadable');

    (target.querySelector('select') as HTMLSelectElement).value = 'aftership';
    target.querySelector('select')!.dispatchEvent(new Event('change'));
    const key = target.querySelector('[data-testid=tracking-key]') as HTMLInputElement;
    key.value = 'sk-123';
    key.dispatchEvent(new Event('input'));
    flushSync();
    button(target, 'Save key').click();
    await settle();
    expect(target.querySelector('[data-testid=tracking-state]')?.textContent).toBe('FlightAware: Not connected · AfterShip: Key saved');
    expect(core.calls.filter((c) => c.cmd === 'assistant_inbox_create' || c.cmd === 'assistant_tracking_key')).toHaveLength(2);
    done();
  });

  it('drops a list answered after a newer one, or after availability changed', async () => {
    let phase = $state<'open' | 'held'>('open');
    const pending: Array<() => void> = [];
    const core = serve([]);
    const stale = { items: [{ id: 'p1', title: 'Old', proposed: true, watch: { kind: 'commitment' } }], providers: {} };
    const late = () => new Promise<Json>((r) => pending.push(() => r(stale)));
    core.handle('assistant_inbox_list', late);
    const store = new AssistantStore({ phase: () => phase, toast: () => {} });
    const { done } = show(store);
    await settle();
    // The dismissal's answer comes first; the list asked before it must not bring p1 back.
    core.handle('assistant_inbox_action', () => ({ items: [], providers: {} }));
    await store.actOnItem('p1', { action: 'dismiss' });
    pending.shift()!();
    await settle();
    expect(store.inboxItems).toEqual([]);

    void store.loadProposals();
    await settle();
    phase = 'held';
    await settle();
    pending.shift()!();
    await settle();
    expect(store.inboxItems).toEqual([]);
    done();
  });

  it('a dismissal answered after a list asked meanwhile (read before it) still takes the item away', async () => {
    const core = serve([]);
    const store = new AssistantStore({ phase: () => 'open', toast: () => {} });
    await store.loadProposals();
    const before = { items: [{ id: 'p1', title: 'Old', proposed: true, watch: { kind: 'commitment' } }], providers: {} };
    let answerAction!: () => void;
    core.handle('assistant_inbox_action', () => new Promise<Json>((r) => (answerAction = () => r({ items: [], providers: {} }))));
    const dismissing = store.actOnItem('p1', { action: 'dismiss' });
    core.handle('assistant_inbox_list', () => before);
    await store.loadProposals();
    expect(store.inboxItems.map((i) => i.id)).toEqual(['p1']);
    answerAction();
    await dismissing;
    expect(store.inboxItems).toEqual([]);
  });
});
