// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import { describe, expect, it, vi } from 'vitest';
import JobsPanel from './JobsPanel.svelte';
import { PAST_REMINDER } from './jobs';
import type { AssistantStore } from './store.svelte';

function panel() {
  const createJob = vi.fn(async () => {});
  const store = { available: true, jobs: [], error: null, loadJobs: vi.fn(async () => {}), createJob } as unknown as AssistantStore;
  const target = document.createElement('div');
  document.body.append(target);
  const app = mount(JobsPanel, { target, props: { store } });
  flushSync();
  const button = (name: string) => [...target.querySelectorAll('button')].find((b) => b.textContent?.trim().startsWith(name) || b.getAttribute('aria-label') === name)!;
  const field = (sel: string) => target.querySelector(sel) as HTMLInputElement;
  const set = (el: HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement, value: string) => {
    el.value = value;
    el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
    flushSync();
  };
  const click = (name: string) => {
    button(name).click();
    flushSync();
  };
  return { target, createJob, button, field, set, click, done: () => (unmount(app), target.remove()) };
}

describe('the Reminders & routines form', () => {
  it('takes each kind’s default, keeps a template’s own value, and refuses a past reminder before any call', async () => {
    const p = panel();
    p.click('New job…');
    expect([p.field('select').value, p.field('input[aria-label=When]').value]).toEqual(['daily', '09:00']);
    p.set(p.field('select'), 'every');
    expect(p.field('input[aria-label=When]').value).toBe('1h');
    expect(p.field('input[aria-label=When]').placeholder).toBe('30m, 2h, 1d');
    p.click('Cancel');
    p.click('Meeting prep');
    expect([p.field('select').value, p.field('input[aria-label=When]').value, p.field('input[required]').value]).toEqual(['every', '30m', 'Meeting prep']);
    p.click('Cancel');

    p.click('New reminder…');
    expect(p.button('Add reminder').disabled).toBe(true);
    p.set(p.field('input[required]'), 'Shirt');
    p.set(p.field('textarea') as unknown as HTMLInputElement, 'Pick up the shirt.');
    p.set(p.field('input[type=datetime-local]'), '2020-01-01T09:00');
    p.click('Add reminder');
    await Promise.resolve();
    flushSync();
    expect(p.target.textContent).toContain(PAST_REMINDER);
    expect(p.createJob).not.toHaveBeenCalled();
    p.done();
  });
});
