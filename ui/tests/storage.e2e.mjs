// The UI's stores on the real core: a real `korvelith --no-windows --ipc-bridge` in a
// temporary home folder, the real pages in Debian's Chromium, and the files the stores
// leave on disk checked from outside.
//
//   node tests/storage.e2e.mjs <korvelith executable>

import { readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { assertNoFileHolds, checks, eventually, launchBrowser, sleep, startApp, stopApp, tempHome } from './support/app.mjs';

const [appPath] = process.argv.slice(2);
if (!appPath) {
  console.error('usage: storage.e2e.mjs <korvelith executable>');
  process.exit(2);
}

const { home, config } = tempHome('storage');
const json = (rel) => JSON.parse(readFileSync(join(config, rel), 'utf8'));
const text = (rel) => readFileSync(join(config, rel), 'utf8');
const sortedKeys = (o) => Object.keys(o).sort();

let app;
let browser;
const t = checks();
const check = t.check;

try {
  app = await startApp(appPath, home, { env: { KORVELITH_VAULT_KEY_STORE: 'file' } });
  const { info } = app;

  browser = await launchBrowser();
  const page = await browser.newPage();
  const consoleErrors = [];
  // Only the stores' own complaints: the rest of the page has tests of its own.
  page.on('console', (m) => m.type() === 'error' && /^\[(storage|workspaces|settings|sync)\]/.test(m.text()) && consoleErrors.push(m.text()));
  await page.goto(info.url);
  await page.waitForFunction(() => globalThis.__korvelithStores !== undefined, null, { timeout: 30_000 });

  let ids;
  await check('a workspace and a chat: create, append, rename both, fork, archive', async () => {
    ids = await page.evaluate(async () => {
      const { chatFiles, workspaceStore } = globalThis.__korvelithStores;
      await workspaceStore.load();
      const w = await workspaceStore.createWith({ name: 'Project Alpha' });
      await workspaceStore.setActive(w.id);
      const chat = await chatFiles.createChat({ workspaceId: w.id, title: 'First chat', providerId: 'p1', model: 'tiny' });
      const user = await chatFiles.appendMessage({ conversationId: chat.id, role: 'user', content: 'Hello there' });
      const answer = await chatFiles.appendMessage({
        conversationId: chat.id,
        role: 'assistant',
        content: 'Hi',
        inputTokens: 4,
        outputTokens: 1,
      });
      await chatFiles.updateMessage(chat.id, answer.id, { content: 'Hi! How can I help?' });
      const renamed = await chatFiles.updateChat(chat.id, { title: 'Greetings' });
      const fork = await chatFiles.forkChat({ sourceId: chat.id, title: 'Greetings fork', throughCreatedAt: user.created_at });
      const rows = await chatFiles.listChats(w.id);
      return { w: w.id, chat: chat.id, user: user.id, answer: answer.id, fork: fork.id, renamed: renamed.file_name, rows: rows.length };
    });
    assert.equal(ids.renamed, 'greetings');
    assert.equal(ids.rows, 2);

    const workspaces = json('workspaces.json');
    assert.equal(workspaces.length, 1);
    assert.deepEqual(sortedKeys(workspaces[0]), ['color', 'contexts', 'created_at', 'folder_name', 'folders', 'id', 'name', 'sort_order', 'sync_clock']);
    assert.equal(workspaces[0].folder_name, 'project-alpha');
    assert.match(workspaces[0].color, /^#[0-9a-f]{6}$/);
    assert.deepEqual(readdirSync(join(config, 'workspaces', 'project-alpha')).sort(), ['greetings-fork.json', 'greetings.json']);
    assert.ok(text('workspaces.json').startsWith('[\n  {\n    "'), 'two-space indentation');
    assert.ok(!text('workspaces.json').endsWith('\n'), 'no trailing newline');

    const chat = json('workspaces/project-alpha/greetings.json');
    assert.deepEqual(sortedKeys(chat), ['created_at', 'folder_id', 'id', 'messages', 'model', 'provider_id', 'sync_clock', 'title', 'updated_at']);
    assert.equal(chat.title, 'Greetings');
    assert.deepEqual(chat.messages.map((m) => [m.role, m.content]), [['user', 'Hello there'], ['assistant', 'Hi! How can I help?']]);
    assert.deepEqual(sortedKeys(chat.messages[0]), ['attachments_json', 'content', 'conversation_id', 'created_at', 'id', 'role']);
    assert.deepEqual([chat.messages[1].input_tokens, chat.messages[1].output_tokens], [4, 1]);
    assert.ok(chat.messages[1].created_at > chat.messages[0].created_at);
    assert.ok(chat.sync_clock.title >= chat.created_at);

    const fork = json('workspaces/project-alpha/greetings-fork.json');
    assert.equal(fork.messages.length, 1);
    assert.equal(fork.messages[0].conversation_id, ids.fork);
    assert.notEqual(fork.messages[0].id, ids.user);
    assert.equal(json('prefs.json').activeWorkspaceId, ids.w);

    // Renaming the workspace moves its folder with the chats; they are still found.
    const after = await page.evaluate(async (ids) => {
      const { chatFiles, workspaceStore } = globalThis.__korvelithStores;
      await workspaceStore.rename(ids.w, 'Project Beta');
      await chatFiles.appendMessage({ conversationId: ids.chat, role: 'user', content: 'Still here?' });
      return (await chatFiles.listChats(ids.w)).length;
    }, ids);
    assert.equal(after, 2);
    assert.deepEqual(readdirSync(join(config, 'workspaces')), ['project-beta']);
    const renamed = json('workspaces.json')[0];
    assert.equal(renamed.name, 'Project Beta');
    assert.equal(renamed.folder_name, 'project-beta');
    assert.equal(json('workspaces/project-beta/greetings.json').messages.length, 3);

    await page.evaluate((id) => globalThis.__korvelithStores.workspaceStore.archive(id), ids.w);
    assert.deepEqual(readdirSync(join(config, 'workspaces')), []);
    assert.deepEqual(readdirSync(join(config, 'archive', 'project-beta')).sort(), ['greetings-fork.json', 'greetings.json']);
    const archived = json('workspaces.json')[0];
    assert.equal(archived.archived, true);
    assert.equal(archived.archive_folder_name, 'project-beta');
    assert.equal(json('prefs.json').activeWorkspaceId, null);
    // No temporary sibling is left behind anywhere (one of a write still in flight, the
    // journal's say, goes with its rename).
    const leftovers = () => readdirSync(config, { recursive: true }).filter((n) => String(n).endsWith('.tmp'));
    await eventually(() => leftovers().length === 0, 'no temporary sibling', 50).catch(() => {});
    assert.deepEqual(leftovers(), []);
  });

  await check('overlapping changes of one file through the real core all land', async () => {
    await page.evaluate(async () => {
      const { updatePrefs } = globalThis.__korvelithStores;
      await Promise.all(Array.from({ length: 25 }, (_, i) => updatePrefs({ [`probe_${i}`]: i })));
    });
    const prefs = json('prefs.json');
    for (let i = 0; i < 25; i++) assert.equal(prefs[`probe_${i}`], i);
  });

  await check("a connection's key goes to the vault, not into providers.json", async () => {
    const secret = 'sk-test-4f9a1c0e7b2d';
    const r = await page.evaluate(async (secret) => {
      const { settings, activeModel, getProviderKey } = globalThis.__korvelithStores;
      await settings.load();
      const before = activeModel.providerId;
      const p = await settings.addProvider({ name: 'Remote', kind: 'openai_compat', baseUrl: 'https://api.example.com/v1', apiKey: secret, defaultModel: 'm' });
      return { id: p.id, key: await getProviderKey(p.id), before, active: activeModel.providerId };
    }, secret);
    assert.equal(r.key, secret);
    // Adding a connection leaves the chosen one chosen.
    assert.equal(r.active, r.before);
    const providers = json('providers.json');
    assert.deepEqual(providers.map((p) => [p.name, p.kind, p.requires_key]), [['Local', 'llama_cpp', 0], ['Remote', 'openai_compat', 1]]);
    assert.deepEqual(sortedKeys(providers[1]), ['base_url', 'created_at', 'default_model', 'id', 'kind', 'model_path', 'name', 'requires_key', 'system_prompt']);
    assert.ok(!text('providers.json').includes(secret));
    // Nowhere on disk in the clear.
    assertNoFileHolds(home, [secret], 'the key');
    await page.evaluate((id) => globalThis.__korvelithStores.settings.updateProvider(id, { apiKey: '' }), r.id);
    assert.equal(await page.evaluate((id) => globalThis.__korvelithStores.getProviderKey(id), r.id), null);
    assert.equal(json('providers.json')[1].requires_key, 0);
  });

  await check('an unreadable file is set aside with a notice, and nothing is wiped', async () => {
    const broken = text('providers.json').slice(0, 40);
    writeFileSync(join(config, 'providers.json'), broken);
    const names = await page.evaluate(async () => {
      const { settings } = globalThis.__korvelithStores;
      await settings.load();
      return settings.providers.map((p) => p.name);
    });
    assert.deepEqual(names, ['Local']);
    const kept = readdirSync(config).filter((n) => n.startsWith('providers.json.unreadable-'));
    assert.equal(kept.length, 1);
    assert.equal(text(kept[0]), broken);
    const notice = await page.waitForSelector('[data-testid=storage-notices]', { timeout: 30_000 });
    assert.match(await notice.textContent(), /providers\.json could not be read, so it was set aside as providers\.json\.unreadable-/);
  });

  await check('a chat changed outside the app is seen through the folder watch', async () => {
    await page.evaluate(async () => {
      const { chatFiles, watchChatFolders } = globalThis.__korvelithStores;
      globalThis.__changes = 0;
      await chatFiles.createChat({ workspaceId: null, title: 'Inbox chat' });
      await watchChatFolders(() => globalThis.__changes++);
    });
    const file = join(config, 'workspaces', '_inbox', 'inbox-chat.json');
    // The watch may still be settling: touch the file until a change is reported.
    await eventually(async () => {
      const chat = JSON.parse(readFileSync(file, 'utf8'));
      chat.title = 'Edited elsewhere';
      writeFileSync(file, JSON.stringify(chat));
      await sleep(400);
      return page.evaluate(() => globalThis.__changes > 0);
    }, 'a watch event', 100);
    const rows = await page.evaluate(() => globalThis.__korvelithStores.chatFiles.listChats(null));
    assert.equal(rows[0].title, 'Edited elsewhere');
  });

  await check('no storage errors on the console', async () => assert.deepEqual(consoleErrors, []));

  await browser.close();
  browser = undefined;
  await stopApp(app, 30_000);
  app = undefined;
} catch (e) {
  t.fail('storage session', e);
} finally {
  await browser?.close().catch(() => {});
  app?.proc.kill('SIGKILL');
  rmSync(home, { recursive: true, force: true });
}

process.exit(t.exitCode());
