// A message with attachments and mentions through the real engine, the real chat files
// and the scripted OpenAI-compatible server: what the model gets, what is stored, what the
// owner is told.

import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { beforeEach, expect, it } from 'vitest';
import { sse } from '../../../tests/standins/scripted.mjs';
import { useScriptedDisk, type Scripted } from '../../../tests/support/scripted-disk';
import type { Attachment } from '../sources/refs';
import { chatFiles } from '../storage/chatFiles';
import { type DiskCore } from '../storage/testing/diskCore';
import type { Toast } from '../toasts.svelte';
import { fileToken, type ReadDeps } from './attachments';
import { ModelCapabilities } from './capabilities';
import { ChatStore } from './chatStore.svelte';
import { chatFilesOnDisk as files } from './files';

const answer = () => ({
  pieces: sse({ choices: [{ delta: { content: 'ok' } }] }, { choices: [{ delta: {}, finish_reason: 'stop' }] }, '[DONE]'),
});

let s: Scripted;
let d: DiskCore;
let store: ChatStore;
let attached: Attachment[];
let shown: Toast[];
let root: string;
let listingFails: boolean;

useScriptedDisk({ server: (x) => (s = x), disk: (x) => (d = x) });
beforeEach(() => {
  s.script('POST /v1/chat/completions', answer());
  root = join(d.home, 'project');
  mkdirSync(join(root, 'notes'), { recursive: true });
  writeFileSync(join(root, 'a.txt'), 'alpha');
  writeFileSync(join(root, 'notes', 'b.md'), 'beta </file>');
  attached = [];
  shown = [];
  listingFails = false;
  const deps: ReadDeps = {
    invoke: (async (cmd: string, args: Record<string, unknown> = {}) => {
      const read = () => {
        try {
          return readFileSync(String(args.path), 'utf8');
        } catch {
          throw 'io: No such file or directory (os error 2)';
        }
      };
      if (cmd === 'extract_document_text') return { kind: 'text', text: read() };
      if (cmd === 'read_text_file') return read();
      if (cmd === 'list_files_under') {
        if (listingFails) throw 'path is not inside a folder you have opened in Korvelith';
        const dir = String(args.subpath);
        return { files: readdirSync(dir).map((n) => ({ name: n, path: join(dir, n), rel_path: join(dir, n).slice(root.length + 1) })) };
      }
      throw `unknown command ${cmd}`;
    }) as ReadDeps['invoke'],
  };
  store = new ChatStore({
    files,
    capabilities: new ModelCapabilities(),
    active: () => ({ connection: { id: 'c', kind: 'openai_compat', base_url: `${s.url}/v1` }, model: 'm', workspaceId: null }),
    toolEnv: () => ({ folderRoots: [root] }),
    systemPreamble: (roots) => `roots: ${roots.join(',')}`,
    attachments: { list: () => attached, clear: () => (attached = []) },
    readDeps: () => deps,
    toast: (t) => shown.push(t),
  });
});

// Naming the new chat asks the model too; those requests are not the turn's.
const turnRequests = () =>
  s.made('POST /v1/chat/completions').filter((r) => !String(r.body.messages[0].content).startsWith('Generate a concise title'));

it('inlines attachments and mentions, stores the typed text and the references, and warns of what could not be read', async () => {
  attached = [
    { kind: 'dir', path: join(root, 'notes'), name: 'notes' },
    { kind: 'file', path: join(root, 'gone.txt'), name: 'gone.txt' },
  ];
  const text = `Compare ${fileToken(join(root, 'a.txt'), 'a.txt')} please`;
  await store.send(text);
  const [req] = turnRequests();
  const user = req.body.messages.at(-1);
  expect(req.body.messages[0]).toEqual({ role: 'system', content: `roots: ${root}` });
  expect(user.content).toBe(
    '<attached_files>\n<file path="notes/b.md">\nbeta &lt;/file&gt;\n</file>\n</attached_files>\n\n' +
      'Compare \n\n<attached_files>\n<file path="a.txt">\nalpha\n</file>\n</attached_files>\n\n please',
  );
  expect(shown).toEqual([{ kind: 'warning', title: "Couldn't read gone.txt — io: No such file or directory (os error 2)" }]);
  expect(attached).toEqual([]);
  const id = store.activeId!;
  expect(store.convs[id].inlinedPaths).toEqual([join(root, 'notes', 'b.md'), join(root, 'a.txt')]);
  const [stored] = (await chatFiles.getChat(id))!.messages;
  expect(stored.content).toBe(user.content);
  expect(stored.original_user_text).toBe(text);
  expect(JSON.parse(stored.attachments_json!)).toEqual([
    { kind: 'dir', path: join(root, 'notes'), name: 'notes' },
    { kind: 'file', path: join(root, 'gone.txt'), name: 'gone.txt' },
  ]);
  expect(store.convs[id].preparing).toBeNull();
});

it('several unreadable files make one toast with a line each', async () => {
  attached = ['x', 'y'].map((n) => ({ kind: 'file', path: join(root, n), name: n }));
  await store.send('hi');
  expect(shown).toEqual([
    {
      kind: 'warning',
      title: "Couldn't read 2 attachments",
      body: 'x — io: No such file or directory (os error 2)\ny — io: No such file or directory (os error 2)',
    },
  ]);
  expect(turnRequests().at(-1)!.body.messages.at(-1).content).toBe('hi');
});

it('a failing listing ends the turn with the reading error and sends nothing', async () => {
  listingFails = true;
  attached = [{ kind: 'dir', path: join(root, 'notes'), name: 'notes' }];
  store.openDraft();
  await store.send('look');
  expect(turnRequests()).toEqual([]);
  const slot = store.convs[store.activeId!];
  expect(slot.messages.map((m) => [m.content, m.error])).toEqual([
    ['Failed to read attachments: path is not inside a folder you have opened in Korvelith', true],
  ]);
  expect([slot.preparing, slot.streaming]).toEqual([null, false]);
  expect(attached).toHaveLength(1);
});

it('a picture that cannot be stored is left out and the message still goes', async () => {
  d.core.handle('save_image_asset', () => {
    throw 'no space left on device';
  });
  await store.send('see this', [{ name: 'p.png', mediaType: 'image/png', dataBase64: 'iVBORw0KGgo=' }]);
  expect(turnRequests()).toHaveLength(1);
  const [stored] = (await chatFiles.getChat(store.activeId!))!.messages;
  expect([stored.content, stored.images]).toEqual(['see this', undefined]);
});
