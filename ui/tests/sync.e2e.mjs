// Two real app cores on two temporary homes keep their chats in step: A serves and syncs
// with "This computer"; B adds A's daemon from its pairing link and chooses it as its hub;
// a chat with a picture that A has appears in B with the same picture file, a chat deleted
// in B goes to A's Trash, B catches up by itself after A was away, and a new sync store in
// A gets everything B holds again, pictures too.
//
//   node tests/sync.e2e.mjs <korvelith executable>

import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { chatFilesIn, checks, eventually, invokeBridge, invokeCore, launchBrowser, openPage, seedWorkspace, startApp, stopApp, tempHome } from './support/app.mjs';

const [appPath] = process.argv.slice(2);
if (!appPath) {
  console.error('usage: sync.e2e.mjs <korvelith executable>');
  process.exit(2);
}

const T = 60_000;
const a = tempHome('sync-a');
const b = tempHome('sync-b');
for (const home of [a, b]) {
  mkdirSync(home.config, { recursive: true });
  writeFileSync(join(home.config, 'prefs.json'), JSON.stringify({ serve_lan: false }));
}

seedWorkspace(a.config, { id: 'ws-shared', name: 'Shared', folderName: 'shared' });
const workspaceName = (config) => JSON.parse(readFileSync(join(config, 'workspaces.json'), 'utf8')).find((w) => w.id === 'ws-shared')?.name;

// A chat in A's inbox with one picture, stored as the page stores them: named by its hash.
const png = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==',
  'base64',
);
const sha = createHash('sha256').update(png).digest('hex');
const inbox = join(a.config, 'workspaces', '_inbox');
mkdirSync(join(inbox, 'holiday-assets'), { recursive: true });
writeFileSync(join(inbox, 'holiday-assets', `${sha}.png`), png);
const now = Date.now();
writeFileSync(
  join(inbox, 'holiday.json'),
  JSON.stringify({
    id: 'chat-holiday',
    title: 'Holiday',
    provider_id: null,
    model: null,
    created_at: now,
    updated_at: now,
    folder_id: null,
    sync_clock: { title: now, folder_id: now },
    messages: [
      {
        id: 'msg-1',
        conversation_id: 'chat-holiday',
        role: 'user',
        content: 'Look at this',
        attachments_json: null,
        created_at: now,
        images: [{ asset_path: `holiday-assets/${sha}.png`, media_type: 'image/png', name: 'beach.png' }],
      },
    ],
  }),
);

// B has a chat of its own from before it chose a hub, with a picture of its own; its first
// sync sends it to A.
const notePng = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC', 'base64');
const noteSha = createHash('sha256').update(notePng).digest('hex');
const notesMessages = ['First note', 'Second note'].map((content, i) => ({
  id: `note-${i}`,
  conversation_id: 'chat-notes',
  role: 'user',
  content,
  attachments_json: null,
  created_at: now + i,
  ...(i === 0 ? { images: [{ asset_path: `notes-assets/${noteSha}.png`, media_type: 'image/png', name: 'sketch.png' }] } : {}),
}));
mkdirSync(join(b.config, 'workspaces', '_inbox', 'notes-assets'), { recursive: true });
writeFileSync(join(b.config, 'workspaces', '_inbox', 'notes-assets', `${noteSha}.png`), notePng);
writeFileSync(
  join(b.config, 'workspaces', '_inbox', 'notes.json'),
  JSON.stringify({ id: 'chat-notes', title: 'Notes', provider_id: null, model: null, created_at: now, updated_at: now + 1, folder_id: null, sync_clock: { title: now, folder_id: now }, messages: notesMessages }),
);

/** Every picture file under a home's chat folders, by name. */
function picturesIn(config) {
  const out = [];
  const walk = (dir) => {
    if (!existsSync(dir)) return;
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      if (e.isDirectory()) walk(join(dir, e.name));
      else if (/\.png$/.test(e.name)) out.push(join(dir, e.name));
    }
  };
  walk(join(config, 'workspaces'));
  return out;
}

const t = checks();
let appA;
let appB;
let browser;
try {
  // Each home has its own Trash, reached without a desktop session's file services.
  const envOf = (home) => ({ KORVELITH_VAULT_KEY_STORE: 'file', XDG_DATA_HOME: join(home.home, '.local', 'share'), DBUS_SESSION_BUS_ADDRESS: 'disabled:' });
  appA = await startApp(appPath, a.home, { serve: true, env: envOf(a) });
  appB = await startApp(appPath, b.home, { env: envOf(b) });
  browser = await launchBrowser();
  let { page: pageA, errors: errorsA } = await openPage(browser, appA.info);
  const errorsBefore = [];
  const { page: pageB, errors: errorsB } = await openPage(browser, appB.info);
  const syncLine = (page) => page.getByTestId('sync-sub');

  await t.check('A syncs with "This computer" while it serves', async () => {
    await pageA.keyboard.press('Control+Comma');
    await pageA.locator('[data-tab="general"]').click();
    await eventually(async () => /^In sync with This computer \(/.test(await syncLine(pageA).innerText()), 'A to sync', 600);
    assert.equal(await pageA.getByRole('combobox', { name: 'Sync hub' }).inputValue(), 'this-mac');
  });

  await t.check('B chooses A as its hub, and A\u2019s chat arrives in B with the same picture file', async () => {
    const status = await invokeCore(pageA, 'serve_status');
    const link = `korvelith://pair?${new URLSearchParams({ v: '1', url: `http://127.0.0.1:${status.port}`, key: status.api_key, id: status.daemon_id, name: 'Computer A' })}`;
    await pageB.keyboard.press('Control+Comma');
    await pageB.locator('[data-tab="providers"]').click();
    await pageB.getByRole('button', { name: '+ Add custom provider' }).click();
    const dialog = pageB.getByRole('dialog', { name: 'Connection' });
    await dialog.getByRole('textbox', { name: 'Base URL' }).fill(link);
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'detached' });
    await pageB.locator('[data-connection]', { hasText: 'Computer A' }).getByTestId('daemon-mark').waitFor({ timeout: T });

    await pageB.locator('[data-tab="general"]').click();
    assert.match(await syncLine(pageB).innerText(), /This computer is the hub, but it isn't serving/);
    const select = pageB.getByRole('combobox', { name: 'Sync hub' });
    const id = await pageB.locator('[data-connection]', { hasText: 'Computer A' }).count().then(() =>
      select.locator('option', { hasText: 'Computer A' }).getAttribute('value'),
    );
    await select.selectOption(id);
    const confirm = pageB.getByRole('dialog', { name: 'Switch sync hub?' });
    assert.match(await confirm.innerText(), /This computer's conversations will be uploaded to the new hub; conversations already copied here from the old hub are kept\./);
    // Until the switch is confirmed the old choice stays.
    assert.equal(await select.inputValue(), 'this-mac');
    await confirm.getByRole('button', { name: 'Switch' }).click();
    await eventually(async () => /^In sync with Computer A \(/.test(await syncLine(pageB).innerText()), 'B to sync', 600);
    const chat = await eventually(() => chatFilesIn(b.config).find((c) => c.id === 'chat-holiday'), 'the chat in B', 300);
    assert.equal(chat.title, 'Holiday');
    assert.deepEqual(chat.messages.map((m) => m.content), ['Look at this']);
    const hashOf = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');
    assert.deepEqual(picturesIn(b.config).map(hashOf).sort(), [sha, noteSha].sort());
    assert.equal(chat.messages[0].images[0].name, 'beach.png');
    // A chat arrives before its messages when they come in a later page or cycle.
    const notes = await eventually(() => chatFilesIn(a.config).find((c) => c.id === 'chat-notes' && c.messages.length === 2), 'B\u2019s own chat in A', 300);
    assert.deepEqual(notes.messages.map((m) => m.content), ['First note', 'Second note']);
    await eventually(() => picturesIn(a.config).some((f) => hashOf(f) === noteSha), 'B\u2019s picture in A', 300);
  });

  await t.check('a workspace renamed in both ends with the later name in both', async () => {
    await eventually(() => workspaceName(b.config) === 'Shared', 'the workspace in B');
    const rename = (page, name) => page.evaluate((name) => globalThis.__korvelithStores.workspaceStore.rename('ws-shared', name), name);
    await rename(pageA, 'Named in A');
    await new Promise((r) => setTimeout(r, 20));
    await rename(pageB, 'Named in B');
    await eventually(() => workspaceName(a.config) === 'Named in B' && workspaceName(b.config) === 'Named in B', 'the later name in both', 600);
  });

  await t.check('a chat deleted in B is trashed in A', async () => {
    assert.ok(chatFilesIn(a.config).some((c) => c.id === 'chat-holiday'));
    await pageB.evaluate(() => globalThis.__korvelithStores.chatFiles.deleteChat('chat-holiday'));
    const trash = join(a.home, '.local', 'share', 'Trash');
    await eventually(() => existsSync(join(trash, 'files', 'holiday.json')), 'the chat in A\u2019s Trash', 600);
    assert.equal(JSON.parse(readFileSync(join(trash, 'files', 'holiday.json'), 'utf8')).id, 'chat-holiday');
    assert.ok(existsSync(join(trash, 'info', 'holiday.json.trashinfo')));
    // Its picture folder goes with it.
    assert.ok(existsSync(join(trash, 'files', 'holiday-assets', `${sha}.png`)));
    assert.ok(!chatFilesIn(a.config).some((c) => c.id === 'chat-holiday'));
  });

  // A's page goes first, so it does not log its core's absence; each start writes a new bridge file.
  let runs = 0;
  async function stopA() {
    await pageA.close();
    errorsBefore.push(...errorsA);
    await stopApp(appA);
  }
  async function startA({ page = true } = {}) {
    appA = await startApp(appPath, a.home, { serve: true, env: envOf(a), infoFile: join(a.home, `bridge-${++runs}.json`) });
    if (page) ({ page: pageA, errors: errorsA } = await openPage(browser, appA.info));
  }
  await t.check("with A stopped B keeps its edits and says A is unreachable; they arrive when A is back", async () => {
    await stopA();
    await pageB.evaluate(() => globalThis.__korvelithStores.workspaceStore.rename('ws-shared', 'Renamed offline'));
    await eventually(
      async () => (await syncLine(pageB).innerText()) === "Computer A is unreachable; changes are kept and sent when it's back.",
      'B to say A is unreachable',
      600,
    );
    await startA();
    // Nobody touches B: its back-off or its event stream finding A again brings the cycle.
    await eventually(() => workspaceName(a.config) === 'Renamed offline', 'the offline edit in A', 1800);
    await eventually(async () => /^In sync with Computer A \(/.test(await syncLine(pageB).innerText()), 'B in sync again', 300);
  });

  await t.check("a new sync store in A (removed while A was stopped) makes B upload everything again", async () => {
    await stopA();
    rmSync(join(a.config, 'assistant', 'sync'), { recursive: true, force: true });
    // A's page stays closed, so whatever A's hub holds next came from B.
    await startA({ page: false });
    await invokeBridge(appA.info, 'serve_configure', { enabled: true, lan: false });
    const status = await eventually(async () => {
      const st = await invokeBridge(appA.info, 'serve_status');
      return st.state === 'on' && st;
    }, 'A to serve', 600);
    const hubFetch = (path) => fetch(`http://127.0.0.1:${status.port}/v1/sync/${path}`, { headers: { Authorization: `Bearer ${status.api_key}` } });
    const hub = (path) => hubFetch(path).then((r) => r.json());
    const { epoch: fresh } = await hub('state');
    await eventually(() => JSON.parse(readFileSync(join(b.config, 'sync-state.json'), 'utf8')).epoch === fresh, 'B to take the new epoch', 900);
    const device = JSON.parse(readFileSync(join(b.config, 'sync-state.json'), 'utf8')).device_id;
    const expected = ['workspace ws-shared', 'conversation chat-notes', ...notesMessages.map((m) => `message ${m.id}`)];
    const held = async () => {
      const { changes } = await hub(`changes?${new URLSearchParams({ since: '0', epoch: fresh, limit: '500' })}`);
      return changes.filter((c) => c.origin === device && !c.deleted_at).map((c) => `${c.kind} ${c.id}`);
    };
    await eventually(async () => {
      const records = await held();
      return expected.every((k) => records.includes(k));
    }, 'B\u2019s records in the new store', 600);
    const { changes } = await hub(`changes?${new URLSearchParams({ since: '0', epoch: fresh, limit: '500' })}`);
    assert.equal(changes.find((c) => c.kind === 'workspace' && c.id === 'ws-shared').data.name, 'Renamed offline');
    await eventually(() => JSON.parse(readFileSync(join(b.config, 'sync-journal.json'), 'utf8')).length === 0, 'B to empty its journal', 300);
    // B's picture went up again with its message.
    const asset = await hubFetch(`assets/${noteSha}`);
    assert.equal(asset.status, 200);
    assert.equal(createHash('sha256').update(Buffer.from(await asset.arrayBuffer())).digest('hex'), noteSha);
    ({ page: pageA, errors: errorsA } = await openPage(browser, appA.info));
  });

  await t.check('neither page logged an error', async () => {
    assert.deepEqual([...errorsBefore, ...errorsA, ...errorsB], []);
  });
} catch (e) {
  t.fail('the run', e);
} finally {
  await browser?.close();
  for (const app of [appA, appB]) if (app) await stopApp(app);
}
process.exit(t.exitCode());
