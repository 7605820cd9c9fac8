// A stand-in core for unit tests of the stores: the fs and path plugins work on a real
// temporary home folder, the Trash is a folder in it, and the vault is a map. Each call
// is recorded by the fake transport.

import { createHash } from 'node:crypto';
import { existsSync, lstatSync, mkdtempSync, rmSync } from 'node:fs';
import * as fs from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { setTransport } from '../../native';
import { fakeTransport, type FakeTransport } from '../../native/fake';
import { resetChatFilesForTests } from '../chatFiles';
import { resetStorageForTests } from '../files';

export interface DiskCore {
  home: string;
  config: string;
  trash: string;
  vault: Map<string, string>;
  core: FakeTransport;
  /** The configuration-relative file, parsed. */
  json(rel: string): Promise<unknown>;
  text(rel: string): Promise<string>;
  write(rel: string, text: string): Promise<void>;
  names(rel: string): Promise<string[]>;
  /** How many entries went to the Trash. */
  trashed(): Promise<number>;
  /**
   * Runs `hook` with the absolute path ahead of each file write ("plugin:fs|write_text_file");
   * a hook that throws fails that write, and a function it answers runs once the write ended.
   * Null takes it away.
   */
  beforeWrite(hook: ((path: string) => void | (() => void)) | null): void;
  cleanup(): void;
}

export function diskCore(): DiskCore {
  const home = mkdtempSync(join(tmpdir(), 'korvelith-ui-'));
  const config = join(home, '.config', 'korvelith');
  const trash = join(home, 'trash');
  const vault = new Map<string, string>();
  // As the core: a path out of the home folder is refused, and so is a link to nothing (the
  // core judges a link by its target, which it cannot find).
  const inside = (p: unknown) => {
    const s = String(p);
    if (!s.startsWith(`${home}/`)) throw `forbidden path: ${s}`;
    if (lstatSync(s, { throwIfNoEntry: false })?.isSymbolicLink() && !existsSync(s)) throw `forbidden path: ${s}`;
    return s;
  };
  const trashOne = async (p: string) => {
    await fs.mkdir(trash, { recursive: true });
    await fs.rename(p, join(trash, `${Date.now()}-${Math.random()}-${basename(p)}`));
  };
  const io = (e: unknown) => (e instanceof Error ? e.message : String(e));
  let writeHook: ((path: string) => void | (() => void)) | null = null;
  const core = fakeTransport({
    'plugin:path|resolve_directory': ({ directory }) => {
      if (directory !== 21) throw 'unknown path';
      return home;
    },
    'plugin:path|join': ({ paths }) => join(...(paths as string[])),
    'plugin:fs|exists': async ({ path }) =>
      fs.lstat(inside(path)).then(
        () => true,
        () => false,
      ),
    'plugin:fs|mkdir': async ({ path, options }) => {
      await fs.mkdir(inside(path), { recursive: !!(options as { recursive?: boolean })?.recursive }).catch((e) => {
        throw io(e);
      });
      return null;
    },
    'plugin:fs|read_dir': async ({ path }) => {
      const entries = await fs.readdir(inside(path), { withFileTypes: true }).catch((e) => {
        throw io(e);
      });
      return entries.map((e) => ({ name: e.name, isDirectory: e.isDirectory(), isFile: e.isFile(), isSymlink: e.isSymbolicLink() }));
    },
    'plugin:fs|read_text_file': async ({ path }) => {
      const bytes = await fs.readFile(inside(path)).catch((e) => {
        throw io(e);
      });
      try {
        return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
      } catch {
        throw `failed to read file at path: ${path} with error: stream did not contain valid UTF-8`;
      }
    },
    // With "createNew", as the core: nothing is written where anything is at the path, a
    // folder included, and the answer is then always "File exists".
    'plugin:fs|write_text_file': async ({ path, data, options }) => {
      const createNew = !!(options as { createNew?: boolean } | undefined)?.createNew;
      const after = writeHook?.(inside(path));
      try {
        const target = inside(path);
        if (createNew)
          await fs.writeFile(target, String(data), { flag: 'wx' }).catch((e) => {
            throw (e as NodeJS.ErrnoException)?.code === 'EEXIST' ? `failed to open file at path: ${path} with error: File exists (os error 17)` : io(e);
          });
        else {
          // As the core: through a temporary sibling and a rename, so a failed write leaves the file as it was.
          const tmp = `${target}.${Math.random().toString(36).slice(2, 10).padEnd(8, '0')}.tmp`;
          try {
            await fs.writeFile(tmp, String(data));
            await fs.rename(tmp, target);
          } catch (e) {
            await fs.rm(tmp, { force: true });
            throw io(e);
          }
        }
      } finally {
        after?.();
      }
      return null;
    },
    'plugin:fs|rename': async ({ oldPath, newPath }) => {
      await fs.rename(inside(oldPath), inside(newPath)).catch((e) => {
        throw io(e);
      });
      return null;
    },
    'plugin:fs|remove': async ({ path }) => {
      await fs.rm(inside(path), { recursive: true, force: true });
      return null;
    },
    'plugin:fs|watch': () => 1,
    'plugin:fs|unwatch': () => null,
    move_to_trash: async ({ path }) => {
      await trashOne(inside(path));
      return null;
    },
    move_to_trash_many: async ({ paths }) => {
      for (const p of paths as string[]) {
        const checked = inside(p);
        if (await fs.lstat(checked).then(() => true, () => false)) await trashOne(checked);
      }
      return null;
    },
    // The core's picture store: one file per content hash and media type in the folder.
    save_image_asset: async ({ destDir, dataBase64 }) => {
      const bytes = Buffer.from(String(dataBase64), 'base64');
      const media_type = bytes.subarray(0, 4).toString('hex') === '89504e47' ? 'image/png' : 'image/jpeg';
      const file_name = `${createHash('sha256').update(bytes).digest('hex')}.${media_type === 'image/png' ? 'png' : 'jpg'}`;
      await fs.mkdir(inside(destDir), { recursive: true });
      await fs.writeFile(join(String(destDir), file_name), bytes);
      return { file_name, media_type, size: bytes.length };
    },
    read_file_base64: async ({ path }) => {
      const bytes = await fs.readFile(inside(path)).catch((e) => {
        throw io(e);
      });
      return { media_type: String(path).endsWith('.png') ? 'image/png' : 'image/jpeg', data_base64: bytes.toString('base64'), size: bytes.length };
    },
    secrets_get: ({ store, id }) => vault.get(`${store}/${id}`) ?? null,
    secrets_set: ({ store, id, value }) => {
      vault.set(`${store}/${id}`, String(value));
      return null;
    },
    secrets_delete: ({ store, id }) => {
      vault.delete(`${store}/${id}`);
      return null;
    },
    hf_models_root: () => join(config, 'models'),
    set_sidecar_yield_to_foreground: () => null,
    set_pause_inference_on_battery_lid_closed: () => null,
    forget_models_folder: () => null,
  });
  resetStorageForTests();
  resetChatFilesForTests();
  setTransport(core);
  return {
    home,
    config,
    trash,
    vault,
    core,
    json: async (rel) => JSON.parse(await fs.readFile(join(config, rel), 'utf8')),
    text: (rel) => fs.readFile(join(config, rel), 'utf8'),
    write: async (rel, text) => {
      await fs.mkdir(join(config, rel, '..'), { recursive: true });
      await fs.writeFile(join(config, rel), text);
    },
    names: async (rel) => (await fs.readdir(join(config, rel)).catch(() => [] as string[])).sort(),
    beforeWrite: (hook) => {
      writeHook = hook;
    },
    trashed: async () => (await fs.readdir(trash).catch(() => [] as string[])).length,
    cleanup: () => rmSync(home, { recursive: true, force: true }),
  };
}
