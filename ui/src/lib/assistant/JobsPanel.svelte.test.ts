// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import { describe, expect, it, vi } from 'vitest';
import { setTransport } from '../native';
import { fakeTransport } from '../native/fake';
import type { Json } from './client';
import JobsPanel from './JobsPanel.svelte';
import { PAST_REMINDER } from './jobs';
import type { Phase } from './localAssistant.svelte';
import { AssistantStore } from './store.svelte';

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

describe('the Reminders & routines list', () => {
  it('shows each failed action’s own failure, none of the thread’s, and reads the list only when availability changes', async () => {
    let phase = $state<Phase>('open');
    let jobs: Json[] = [{ id: 'j1', name: 'Standup', enabled: true, schedule: { kind: 'every', every: '1h' } }];
    let failing = true;
    const core = fakeTransport({
      assistant_jobs_list: () => ({ jobs }),
      assistant_jobs_patch: () => {
        if (failing) throw 'io: disk full';
        jobs = [{ ...jobs[0], enabled: false }];
        return null;
      },
    });
    setTransport(core);
    const store = new AssistantStore({ phase: () => phase, toast: () => {} });
    const target = document.createElement('div');
    document.body.append(target);
    const app = mount(JobsPanel, { target, props: { store } });
    const lists = () => core.calls.filter((c) => c.cmd === 'assistant_jobs_list').length;
    const alert = () => target.querySelector('[role=alert]')?.textContent ?? null;
    // Each action reads the list again, whether it worked or not.
    const pause = async () => {
      const read = lists();
      [...target.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Pause')!.click();
      await vi.waitFor(() => expect(lists()).toBe(read + 1));
      await new Promise((r) => setTimeout(r, 0));
      flushSync();
    };
    await vi.waitFor(() => expect(target.querySelectorAll('[data-testid=job-row]')).toHaveLength(1));

    for (const attempt of [1, 2]) {
      await pause();
      expect([attempt, alert()]).toEqual([attempt, 'io: disk full']);
    }
    expect(lists()).toBe(3);
    // A failure of the thread's meanwhile is not the action's.
    failing = false;
    core.handle('assistant_jobs_patch', async () => {
      store.error = 'model_failed: gone';
      jobs = [{ ...jobs[0], enabled: false }];
      return null;
    });
    await pause();
    expect(alert()).toBeNull();
    await vi.waitFor(() => expect(target.textContent).toContain('Resume'));

    // Phases that keep the assistant available read nothing again.
    const before = lists();
    for (const p of ['closed', 'opening', 'open'] as Phase[]) {
      phase = p;
      flushSync();
    }
    expect(lists()).toBe(before);
    phase = 'held';
    flushSync();
    phase = 'open';
    flushSync();
    expect(lists()).toBe(before + 1);
    unmount(app);
    target.remove();
  });
});
