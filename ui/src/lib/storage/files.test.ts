import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { onStorageNotice, type StorageNotice } from './notices';
import { listNames, movePath, queuedPaths, readJson, trashPath, updateJson, writeJson } from './files';
import { diskCore, type DiskCore } from './testing/diskCore';

let d: DiskCore;
beforeEach(() => (d = diskCore()));
afterEach(() => d.cleanup());

describe('reading', () => {
  it('gives the fallback for a missing, blank or unreadable file', async () => {
    expect(await readJson('nothing.json', { a: 1 })).toEqual({ a: 1 });
    await d.write('blank.json', '  \n\n ');
    expect(await readJson('blank.json', [])).toEqual([]);
    expect(await d.names('')).toContain('blank.json');
    expect(await readJson('../escape.json', 'fb')).toBe('fb');
  });

  it('sets an unparsable file aside and tells the owner, never writing over it', async () => {
    const notices: StorageNotice[] = [];
    const stop = onStorageNotice((n) => notices.push(n));
    await d.write('providers.json', '[{"id": "a", oops');
    expect(await readJson('providers.json', [])).toEqual([]);
    const kept = (await d.names('')).filter((n) => n.startsWith('providers.json.unreadable-'));
    expect(kept).toHaveLength(1);
    expect(await d.text(kept[0])).toBe('[{"id": "a", oops');
    expect(notices).toHaveLength(1);
    expect(notices[0].path).toBe('providers.json');
    expect(notices[0].message).toContain(kept[0]);

    // The next change starts from the fallback; the kept copy stays.
    await d.write('prefs.json', '{"theme": "dark",');
    await updateJson('prefs.json', { theme: null }, (p) => ({ ...p, verbose_mode: true }));
    expect(await d.json('prefs.json')).toEqual({ theme: null, verbose_mode: true });
    expect((await d.names('')).filter((n) => n.startsWith('prefs.json.unreadable-'))).toHaveLength(1);
    expect(notices).toHaveLength(2);
    stop();
  });

  it('keeps a notice raised before anyone listens', async () => {
    await d.write('workspaces.json', '\u0000not json');
    await readJson('workspaces.json', []);
    const got: StorageNotice[] = [];
    onStorageNotice((n) => got.push(n))();
    expect(got.map((n) => n.path)).toContain('workspaces.json');
  });

  it('sets aside a file that is not UTF-8', async () => {
    const { writeFile } = await import('node:fs/promises');
    await d.write('x.json', '');
    await writeFile(`${d.config}/x.json`, Buffer.from([0x7b, 0xff, 0x7d]));
    expect(await readJson('x.json', 7)).toBe(7);
    expect((await d.names('')).some((n) => n.startsWith('x.json.unreadable-'))).toBe(true);
  });
});

describe('writing', () => {
  it('writes two-space JSON without a trailing newline, creating missing folders, leaving no temporary file', async () => {
    await writeJson('a/b/c.json', { x: [1, 2] });
    expect(await d.text('a/b/c.json')).toBe('{\n  "x": [\n    1,\n    2\n  ]\n}');
    expect(await d.names('a/b')).toEqual(['c.json']);
  });

  it('serialises the value when called', async () => {
    const value = { n: 1 };
    const done = writeJson('v.json', value);
    value.n = 2;
    await done;
    expect(await d.json('v.json')).toEqual({ n: 1 });
  });

  it('loses no change when updates of one file overlap, and applies them in call order', async () => {
    const adds = Array.from({ length: 20 }, (_, i) =>
      updateJson<number[]>('list.json', [], async (list) => {
        await new Promise((r) => setTimeout(r, (20 - i) % 3));
        return [...list, i];
      }),
    );
    const write = writeJson('list.json', [100]);
    const after = updateJson<number[]>('list.json', [], (list) => [...list, 101]);
    await Promise.all([...adds, write, after]);
    expect(await d.json('list.json')).toEqual([100, 101]);
    expect(queuedPaths()).toBe(0);

    await Promise.all(
      Array.from({ length: 10 }, (_, i) => updateJson<Record<string, number>>('m.json', {}, (m) => ({ ...m, [`k${i}`]: i }))),
    );
    expect(Object.keys((await d.json('m.json')) as object)).toHaveLength(10);
  });

  it('a failed step does not block the next one on the same file', async () => {
    const failing = updateJson('f.json', {}, () => {
      throw 'boom';
    });
    const next = updateJson<{ ok?: boolean }>('f.json', {}, (v) => ({ ...v, ok: true }));
    await expect(failing).rejects.toBe('boom');
    await next;
    expect(await d.json('f.json')).toEqual({ ok: true });
  });

  it('a failing write rejects and keeps the old content', async () => {
    await writeJson('keep.json', { old: true });
    d.core.handle('plugin:fs|write_text_file', () => {
      throw 'write refused';
    });
    await expect(writeJson('keep.json', { old: false })).rejects.toBe('write refused');
    expect(await d.json('keep.json')).toEqual({ old: true });
    expect(await d.names('')).toEqual(['keep.json']);
  });
});

describe('start-up', () => {
  it('removes temporary siblings left by an interrupted write, and nothing else', async () => {
    await d.write('prefs.json.a1b2c3d4.tmp', '{"half": ');
    await d.write('prefs.json', '{}');
    await d.write('notes.tmp', 'mine');
    await d.write('prefs.json.unreadable-20260101T000000-ab12', 'kept');
    expect(await readJson('prefs.json', null)).toEqual({});
    expect(await d.names('')).toEqual(['notes.tmp', 'prefs.json', 'prefs.json.unreadable-20260101T000000-ab12']);
  });
});

describe('moving and deleting', () => {
  it('moves into a new folder, trashes only what exists, lists names of a missing folder as empty', async () => {
    await writeJson('one/x.json', 1);
    await movePath('one', 'deep/two');
    expect(await listNames('deep/two')).toEqual(['x.json']);
    expect(await listNames('missing')).toEqual([]);

    const before = d.core.calls.length;
    await trashPath('not-there');
    expect(d.core.calls.slice(before).map((c) => c.cmd)).not.toContain('move_to_trash');
    await trashPath('deep');
    expect(await d.names('')).toEqual([]);
  });
});
