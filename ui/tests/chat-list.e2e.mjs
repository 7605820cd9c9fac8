// The session panel in Debian's Chromium through the loopback bridge of a real `korvelith
// --no-windows --ipc-bridge`, on a home with 45 chat files and the real llama-server
// serving the tiny model: paging with "Load more", a chat dragged into a folder, a fork at
// a user message, an edited first message, a regenerated answer after an error (a scripted
// server that fails its first answer), a workspace made in the New workspace dialog, and
// the active workspace deleted into the Trash.
//
//   node tests/chat-list.e2e.mjs <korvelith executable> <tiny-gguf generator>

import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { chatText, startScripted } from './standins/scripted.mjs';
import {
  chatFilesIn,
  checks,
  eventually,
  launchBrowser,
  openPage,
  prefsIn,
  scriptedConnection,
  seedWorkspaces,
  startApp,
  stopApp,
  tempHome,
  writePickerAnswers,
} from './support/app.mjs';

const [appPath, tinyGguf] = process.argv.slice(2);
if (!appPath || !tinyGguf) {
  console.error('usage: chat-list.e2e.mjs <korvelith executable> <tiny-gguf generator>');
  process.exit(2);
}

const { home, config } = tempHome('chatlist');
const dataHome = join(home, '.local', 'share');
mkdirSync(join(config, 'models'), { recursive: true });
execFileSync(tinyGguf, [join(config, 'models', 'tiny.gguf'), '--context', '2048']);

const alpha = { id: '3c0f5e1a-8b2d-4c6e-9f10-2a3b4c5d6e7f', name: 'Alpha', folderName: 'alpha', folders: [{ id: 'f-one', name: 'Folder One' }] };
const beta = { id: '7d1e2f3a-4b5c-4d6e-8f90-1a2b3c4d5e6f', name: 'Beta', folderName: 'beta' };
seedWorkspaces(config, [alpha, beta]);
// 45 ungrouped chats, one minute apart, the newest first in the list.
const start = Date.now() - 45 * 60_000;
for (let i = 1; i <= 45; i++) {
  const at = start + i * 60_000;
  const id = `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`;
  const chat = {
    id,
    title: `Seeded ${i}`,
    provider_id: null,
    model: null,
    created_at: at,
    updated_at: at,
    folder_id: null,
    messages: [],
    sync_clock: { title: at, folder_id: at },
  };
  writeFileSync(join(config, 'workspaces', alpha.folderName, `seeded-${i}.json`), JSON.stringify(chat));
}
const project = join(home, 'project');
mkdirSync(project);
const answers = join(home, 'picker-answers.txt');
writePickerAnswers(answers, [project]);

const chatFile = (id) => chatFilesIn(config).find((c) => c.id === id);
const T = 60_000;
const t = checks();
const check = t.check;
let app;
let browser;
let server;

try {
  server = await startScripted();
  server.script('GET /v1/models', { json: { object: 'list', data: [{ id: 'scripted-model', object: 'model' }] } });
  writeFileSync(join(config, 'providers.json'), JSON.stringify([scriptedConnection(`${server.url}/v1`)]));
  app = await startApp(appPath, home, {
    env: { KORVELITH_DIALOG_ANSWERS: answers, XDG_DATA_HOME: dataHome, DBUS_SESSION_BUS_ADDRESS: 'disabled:' },
  });
  browser = await launchBrowser();
  const { page, errors } = await openPage(browser, app.info, { viewport: { width: 1400, height: 900 } });
  const list = page.getByTestId('session-list');
  const ungroupedRows = list.locator('[data-testid=ungrouped] [data-chat-id]');
  const turnOver = () => page.waitForSelector('button[aria-label=Send]', { timeout: 240_000 });
  const activeId = () => page.evaluate(() => globalThis.__korvelithChat.chatStore.activeId);
  const send = async (text) => {
    await page.fill('[aria-label=Message]', text);
    await page.waitForSelector('button[aria-label=Send]:not([disabled])', { timeout: T });
    await page.locator('[aria-label=Message]').press('Enter');
  };

  await page.evaluate(async () => {
    const { capabilities } = globalThis.__korvelithChat;
    const { settings, activeModel } = globalThis.__korvelithStores;
    const local = settings.providers.find((p) => p.kind === 'llama_cpp');
    await activeModel.setActive(local.id, 'tiny.gguf');
    capabilities.setLlamaOverrides(local.id, 'tiny.gguf', { max_tokens: 8, temperature: 0 });
  });

  await check('45 ungrouped chats show as 20, 40, then 45 after two "Load more"', async () => {
    await eventually(async () => (await ungroupedRows.count()) === 20, '20 rows');
    assert.equal(await ungroupedRows.first().textContent(), 'Seeded 45');
    await list.getByRole('button', { name: 'Load more' }).click();
    await eventually(async () => (await ungroupedRows.count()) === 40, '40 rows');
    await list.getByRole('button', { name: 'Load more' }).click();
    await eventually(async () => (await ungroupedRows.count()) === 45, '45 rows');
    assert.equal(await list.getByRole('button', { name: 'Load more' }).count(), 0);
  });

  await check('a chat dragged onto a folder has that folder in its chat file', async () => {
    // A row on screen without scrolling: a drag that scrolls the list picks up another row.
    const id = '00000000-0000-4000-8000-000000000044';
    await list.locator(`[data-chat-id="${id}"]`).dragTo(list.locator('[data-folder-id=f-one] .folder-row'));
    await eventually(() => chatFile(id)?.folder_id === 'f-one', 'the folder in the chat file');
    await list.locator(`[data-folder-id=f-one] [data-chat-id="${id}"]`).waitFor({ timeout: T });
  });

  let chatId;
  await check('forking at the second user message copies the chat up to it and opens its rename field', async () => {
    await list.getByRole('button', { name: 'New session' }).click();
    await send('first question');
    await turnOver();
    chatId = await activeId();
    await send('second question');
    await eventually(() => chatFile(chatId)?.messages.length === 4, 'two turns in the file', 2400);
    await turnOver();
    // A title of our own: the tiny model's are noise, and noise may hold line breaks.
    await page.click('button[title=Rename]');
    await page.fill('input.title-field', '  Trip  ');
    await page.keyboard.press('Enter');
    await eventually(() => chatFile(chatId)?.title === 'Trip', 'the title in the file');
    // The fork is named from the list, which reads the files again after the rename.
    await eventually(
      async () => (await list.locator(`[data-chat-id="${chatId}"]`).textContent())?.includes('Trip'),
      'the title in the list',
    );
    const users = page.locator('[data-role=user]');
    await users.nth(1).getByRole('button', { name: 'Fork into new chat' }).click();
    const field = list.getByRole('textbox', { name: 'Chat title' });
    await field.waitFor({ timeout: T });
    const forkId = await activeId();
    assert.notEqual(forkId, chatId);
    const fork = chatFile(forkId);
    assert.equal(fork.title, 'Fork of Trip');
    assert.deepEqual(
      fork.messages.map((m) => m.role),
      ['user', 'assistant', 'user'],
    );
    assert.equal(fork.messages[2].content, 'second question');
    assert.equal(await field.inputValue(), 'Fork of Trip');
    await field.press('Escape');
    assert.equal(chatFile(chatId).messages.length, 4);
  });

  await check('editing the first message removes the later ones from the file and streams a new answer', async () => {
    await list.locator(`[data-chat-id="${chatId}"]`).click();
    await page.locator('[data-role=user]').nth(1).waitFor({ timeout: T });
    await page.locator('[data-role=user]').first().getByRole('button', { name: 'Edit message' }).click();
    await page.getByText('Editing message').waitFor({ timeout: T });
    await page.fill('[aria-label=Message]', 'first question, edited');
    await page.locator('[aria-label=Message]').press('Enter');
    await eventually(() => {
      const m = chatFile(chatId)?.messages ?? [];
      return m.length === 2 && m[0].content === 'first question, edited' && m[1].role === 'assistant';
    }, 'the edited chat in its file', 2400);
    await turnOver();
    assert.equal(await page.locator('[data-role=user]').count(), 1);
  });

  await check('regenerating after an error bubble streams an answer in its place and deletes no stored message', async () => {
    server.script('POST /v1/chat/completions', { status: 500, json: { error: { message: 'the first answer fails' } } }, chatText('Recovered'), chatText('Named'));
    await page.evaluate(() => globalThis.__korvelithModels.activeModel.setActive('scripted', 'scripted-model'));
    await list.getByRole('button', { name: 'New session' }).click();
    await send('please answer');
    const bubble = page.locator('[data-role=assistant][data-error=true]');
    await bubble.waitFor({ timeout: T });
    const id = await activeId();
    const before = chatFile(id).messages;
    assert.deepEqual(before.map((m) => m.role), ['user']);
    await bubble.getByRole('button', { name: 'Regenerate' }).click();
    await page.locator('[data-role=assistant]').getByText('Recovered').waitFor({ timeout: T });
    assert.equal(await bubble.count(), 0);
    // The chat's file is renamed when its title comes in, so a later walk can fall between
    // its two names: keep what the walk that saw the answer read.
    const after = await eventually(() => {
      const m = chatFile(id)?.messages;
      return m?.length === 2 && m;
    }, 'the answer in the file');
    assert.deepEqual(after[0], before[0]);
    assert.equal(after[1].content, 'Recovered');
  });

  await check('a workspace made in the New workspace dialog takes its name from its first folder and becomes active', async () => {
    await page.getByRole('button', { name: 'New workspace…' }).first().click();
    const dialog = page.getByRole('dialog', { name: 'New workspace' });
    await dialog.getByText('No contexts yet.').waitFor({ timeout: T });
    await dialog.getByRole('button', { name: 'Add folder…' }).click();
    await eventually(async () => (await dialog.getByRole('textbox', { name: 'Name' }).inputValue()) === 'project', 'the name from the folder');
    await dialog.getByRole('button', { name: 'Create' }).click();
    await dialog.waitFor({ state: 'detached', timeout: T });
    const made = await eventually(() => JSON.parse(readFileSync(join(config, 'workspaces.json'), 'utf8')).find((w) => w.name === 'project'), 'the new workspace');
    assert.deepEqual(made.contexts.map((c) => [c.kind, c.path]), [['folder', project]]);
    await eventually(() => prefsIn(config).activeWorkspaceId === made.id, 'the new workspace active');
    await list.getByText('No threads yet.').waitFor({ timeout: T });
    await page.locator(`[data-workspace-id="${alpha.id}"]`).click();
    await eventually(async () => (await ungroupedRows.count()) === 20, 'Alpha listed again, from its first page');
  });

  await check('deleting the active workspace puts its folder in the Trash and activates the next one', async () => {
    await list.getByRole('button', { name: 'Alpha' }).click();
    const dialog = page.getByRole('dialog', { name: 'Workspace settings' });
    await dialog.getByRole('button', { name: 'Delete' }).click();
    const confirm = page.getByRole('dialog', { name: 'Delete workspace?' });
    await confirm.getByText('Move "Alpha" to the Trash? Its conversations will be moved with it.').waitFor({ timeout: T });
    await confirm.getByRole('button', { name: 'Delete' }).click();
    await dialog.waitFor({ state: 'detached', timeout: T });
    await eventually(() => existsSync(join(dataHome, 'Trash', 'files', alpha.folderName)), 'the folder in the Trash');
    assert.ok(existsSync(join(dataHome, 'Trash', 'info', `${alpha.folderName}.trashinfo`)));
    assert.ok(!existsSync(join(config, 'workspaces', alpha.folderName)));
    await eventually(() => prefsIn(config).activeWorkspaceId === beta.id, 'Beta active');
    await page.locator(`[data-workspace-id="${beta.id}"].active`).waitFor({ timeout: T });
    await list.getByText('No threads yet.').waitFor({ timeout: T });
  });

  await check('the page raised no errors', async () => assert.deepEqual(errors, []));
} catch (e) {
  t.fail('the run', e);
} finally {
  await browser?.close().catch(() => {});
  if (app) await stopApp(app);
  await server?.close();
}
process.exit(t.exitCode());
