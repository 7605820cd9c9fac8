// Attaching a folder of 1,000 files through the loopback bridge of a real app: the calls
// the page makes to read a folder attachment (one listing, then one read per file), timed.
// Prints files per second.
//
//   node bench/attach_folder.mjs <korvelith executable>

import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, stopApp, tempHome, writePickerAnswers } from '../ui/tests/support/app.mjs';

const [appPath] = process.argv.slice(2);
if (!appPath) {
  console.error('usage: attach_folder.mjs <korvelith executable>');
  process.exit(2);
}
const FILES = 1000;
const { home } = tempHome('bench-attach');
const folder = join(home, 'project');
mkdirSync(join(folder, 'notes'), { recursive: true });
for (let i = 0; i < FILES; i++) writeFileSync(join(folder, 'notes', `note-${i}.md`), `# Note ${i}\n\n${'Some text of the note. '.repeat(40)}\n`);
const answers = join(home, 'answers.txt');
writePickerAnswers(answers, [folder]);

const app = await startApp(appPath, home, { env: { KORVELITH_DIALOG_ANSWERS: answers } });
try {
  const { origin, token } = app.info;
  const post = async (route, body) => {
    const res = await fetch(new URL(route, origin), {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ ...body, window: 'main' }),
    });
    const reply = await res.json();
    if (!res.ok || reply.err !== undefined) throw new Error(`${body.cmd ?? route}: ${JSON.stringify(reply)}`);
    return reply.ok;
  };
  const invoke = (cmd, args) => post('/__ipc', { kind: 'invoke', cmd, args });
  await post('/__page', {});
  await invoke('pick_workspace_folder', {});
  const started = performance.now();
  const listing = await invoke('list_files_under', { root: folder, subpath: join(folder, 'notes'), maxEntries: 5000 });
  let chars = 0;
  for (const f of listing.files) chars += (await invoke('read_text_file', { root: folder, path: f.path, maxBytes: 262144 })).length;
  const seconds = (performance.now() - started) / 1000;
  console.log(
    `attach_folder: ${listing.files.length} files (${(chars / 1e6).toFixed(1)} M characters) in ${seconds.toFixed(2)} s: ${Math.round(listing.files.length / seconds)} files/s`,
  );
} finally {
  await stopApp(app);
  rmSync(home, { recursive: true, force: true });
}
