import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { updatePrefs } from './prefs';
import { diskCore, type DiskCore } from './testing/diskCore';
import { WorkspaceStore } from './workspaces.svelte';

let d: DiskCore;
beforeEach(() => (d = diskCore()));
afterEach(() => d.cleanup());

describe('workspace store', () => {
  it('chooses the active workspace from prefs and keeps it there beside other keys', async () => {
    const s = new WorkspaceStore();
    const a = await s.createWith({ name: 'Alpha' });
    const b = await s.createWith({ name: 'Beta' });
    expect(a.color).toMatch(/^#[0-9a-f]{6}$/);

    const fresh = new WorkspaceStore();
    await fresh.load();
    expect(fresh.activeId).toBe(a.id); // no key: the first

    await updatePrefs({ theme: 'dark' });
    await Promise.all([fresh.setActive(b.id), updatePrefs({ verbose_mode: true })]);
    expect(await d.json('prefs.json')).toMatchObject({ activeWorkspaceId: b.id, theme: 'dark', verbose_mode: true });

    await fresh.setActive(null);
    const inbox = new WorkspaceStore();
    await inbox.load();
    expect(inbox.activeId).toBeNull();
    expect(inbox.inInbox).toBe(true);

    await fresh.setActive(b.id);
    await fresh.archive(b.id);
    expect(fresh.activeId).toBe(a.id);
    expect((await d.json('prefs.json')) as object).toMatchObject({ activeWorkspaceId: a.id });
    expect(fresh.workspaces.map((w) => w.id)).toEqual([a.id]);
  });

  it('ensures chat folders by trimmed, case-blind name and makes workspaces from a picked folder', async () => {
    const s = new WorkspaceStore();
    const w = await s.createWith({ name: 'W' });
    const f = await s.ensureFolder(w.id, ' Research ');
    expect(f?.name).toBe('Research');
    expect((await s.ensureFolder(w.id, 'research'))?.id).toBe(f?.id);
    expect(await s.ensureFolder(w.id, '  ')).toBeNull();

    d.core.handle('pick_workspace_folder', () => `${d.home}/code/site/`);
    const picked = await s.create();
    expect(picked).toMatchObject({ name: 'site', contexts: [{ kind: 'folder', path: `${d.home}/code/site/` }] });
    d.core.handle('pick_workspace_folder', () => null);
    expect(await s.create()).toBeNull();
    expect(s.workspaces).toHaveLength(2);
  });
});
