import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { chatFiles } from './chatFiles';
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

  it("removing an account's contexts tries every workspace, keeps the rest and reloads past a failure", async () => {
    const s = new WorkspaceStore();
    s.contextInputs = { googleAccount: () => ({ calendarScope: true }), macCalendarGranted: () => true };
    const [one, two] = [await s.createWith({ name: 'One' }), await s.createWith({ name: 'Two' })];
    for (const w of [one, two]) {
      for (const account of ['gone', 'kept']) {
        expect((await s.addGmailContext(w.id, account)).ok).toBe(true);
        expect((await s.addCalendarContext(w.id, account)).ok).toBe(true);
      }
      expect((await s.addCalendarContext(w.id, 'macos')).ok).toBe(true);
      expect((await s.addMcpContext(w.id, 'gone')).ok).toBe(true);
    }
    const left = (id: string) =>
      s.workspaces.find((w) => w.id === id)!.contexts!.map((c) => `${c.kind}:${c.account_id ?? c.server_id}`);
    const others = ['gmail:kept', 'calendar:kept', 'calendar:macos', 'mcp:gone'];

    const real = chatFiles.updateWorkspace;
    const spy = vi.spyOn(chatFiles, 'updateWorkspace').mockImplementation((id, ...rest) =>
      id === one.id ? Promise.reject(new Error('disk full')) : real(id, ...rest),
    );
    const reload = vi.spyOn(s, 'reload');
    try {
      await expect(s.removeContextsByAccount('gone')).rejects.toThrow('disk full');
    } finally {
      spy.mockRestore();
    }
    expect(reload).toHaveBeenCalled();
    expect(left(two.id)).toEqual(others);
    expect(left(one.id)).toHaveLength(others.length + 2);

    await s.removeContextsByAccount('gone');
    expect([left(one.id), left(two.id)]).toEqual([others, others]);
  });
});
