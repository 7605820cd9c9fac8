// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import { describe, expect, it, vi } from 'vitest';
import MemoryEditor from './MemoryEditor.svelte';

const settle = async () => {
  for (let i = 0; i < 4; i++) await Promise.resolve();
  flushSync();
};

function editor(files: Record<string, string>, write: (file: string, text: string) => Promise<void> = async () => {}) {
  const read = vi.fn(async (file: string) => {
    if (!(file in files)) throw new Error('no such file');
    return files[file];
  });
  const writes = vi.fn(write);
  const target = document.createElement('div');
  document.body.append(target);
  const app = mount(MemoryEditor, { target, props: { open: true, stateDir: '/state', read, write: writes } });
  flushSync();
  const text = () => target.querySelector('[data-testid=memory-text]') as HTMLTextAreaElement;
  const button = (name: string) => [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === name) as HTMLButtonElement;
  const type = (value: string) => {
    text().value = value;
    text().dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
  };
  const click = async (name: string) => {
    button(name).click();
    await settle();
  };
  return { target, read, writes, text, button, type, click, done: () => (unmount(app), target.remove()) };
}

describe('the memory editor', () => {
  it('saves only a changed file, under its own name, and shows where it lives', async () => {
    const e = editor({ 'persona.md': 'You are helpful.', 'USER.md': 'Name: Ana' });
    await settle();
    expect(e.text().value).toBe('You are helpful.');
    expect(e.text().getAttribute('aria-label')).toBe('Persona contents');
    expect(e.button('Save').disabled).toBe(true);
    await e.click('About you');
    expect([e.text().value, e.target.textContent?.includes('/state/USER.md')]).toEqual(['Name: Ana', true]);
    e.type('Name: Ana\nLikes tea');
    expect(e.button('Save').disabled).toBe(false);
    await e.click('Save');
    expect(e.writes).toHaveBeenCalledWith('USER.md', 'Name: Ana\nLikes tea');
    expect(e.button('Save').disabled).toBe(true);
    e.done();
  });

  it('asks before an edit is dropped, stays when declined, and goes on when confirmed', async () => {
    const e = editor({ 'persona.md': 'P', 'MEMORY.md': 'M' });
    await settle();
    e.type('P, edited');
    await e.click('Memory');
    expect(document.querySelector('[role=dialog]')?.getAttribute('aria-label')).toBe('Discard unsaved changes?');
    await e.click('Cancel');
    expect([document.querySelector('[role=dialog]'), e.text().value, e.text().getAttribute('aria-label')]).toEqual([null, 'P, edited', 'Persona contents']);
    await e.click('Memory');
    await e.click('Discard');
    expect([e.text().value, e.text().getAttribute('aria-label')]).toEqual(['M', 'Memory contents']);
    e.done();
  });

  it('writes nothing over a file it could not read, and asks before Reload drops an edit', async () => {
    const files: Record<string, string> = {};
    const e = editor(files);
    await settle();
    expect(e.target.querySelector('[role=alert]')?.textContent).toBe("Couldn't load persona.md: no such file");
    expect([e.text().disabled, e.button('Save').disabled]).toEqual([true, true]);
    files['persona.md'] = 'P';
    await e.click('Reload');
    expect([e.text().value, e.text().disabled, e.target.querySelector('[role=alert]')]).toEqual(['P', false, null]);
    e.type('P, edited');
    files['persona.md'] = 'P from the assistant';
    await e.click('Reload');
    expect(document.querySelector('[role=dialog]')?.getAttribute('aria-label')).toBe('Discard unsaved changes?');
    await e.click('Cancel');
    expect(e.text().value).toBe('P, edited');
    await e.click('Reload');
    await e.click('Discard');
    expect(e.text().value).toBe('P from the assistant');
    expect(e.writes).not.toHaveBeenCalled();
    e.done();
  });

  it('shows a failed load and a failed save above the text, keeping the edit', async () => {
    const e = editor({ 'persona.md': 'P' }, async () => {
      throw new Error('disk full');
    });
    await settle();
    e.type('P2');
    await e.click('Save');
    expect(e.target.querySelector('[role=alert]')?.textContent).toBe("Couldn't save persona.md: disk full");
    expect([e.text().value, e.button('Save').disabled]).toEqual(['P2', false]);
    await e.click('About you');
    await e.click('Discard');
    expect(e.target.querySelector('[role=alert]')?.textContent).toBe("Couldn't load USER.md: no such file");
    e.done();
  });
});
