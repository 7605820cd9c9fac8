// Scheduled workflows in the real page on the real core: one pinned to a second tiny model
// in the real llama-server runs at start-up and leaves the owner's model loaded again; one
// made in the Workflows tab waits for a streaming chat; Stop and an archived workspace are
// recorded; each outcome reaches a notification daemon (python3-dbusmock) on a private
// session bus of this test.
//
//   node tests/workflows.e2e.mjs <korvelith executable> <tiny-gguf generator>

import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { chatText, startScripted, sse } from './standins/scripted.mjs';
import { chatFilesIn, checks, eventually, launchBrowser, openPage, scriptedConnection, sleep, startApp, stopApp, tempHome } from './support/app.mjs';

const [appPath, tinyGguf] = process.argv.slice(2);
if (!appPath || !tinyGguf) {
  console.error('usage: workflows.e2e.mjs <korvelith executable> <tiny-gguf generator>');
  process.exit(2);
}

const { home, config } = tempHome('workflows');
const models = join(config, 'models');
mkdirSync(models, { recursive: true });
// Room for the preamble and the tools' descriptions.
execFileSync(tinyGguf, [join(models, 'owner.gguf'), '--context', '4096']);
execFileSync(tinyGguf, [join(models, 'other.gguf'), '--context', '4096']);

const now = Date.now();
const workspace = (id, name, folder, extra = {}) => ({
  id,
  name,
  contexts: [],
  color: null,
  created_at: now,
  sort_order: 0,
  folder_name: folder,
  sync_clock: { name: now, color: now, sort_order: now, archived: now },
  folders: [],
  ...extra,
});
const WS = '7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f';
mkdirSync(join(config, 'workspaces', 'desk'), { recursive: true });
mkdirSync(join(config, 'archive', 'old'), { recursive: true });
writeFileSync(
  join(config, 'workspaces.json'),
  JSON.stringify([
    workspace(WS, 'Desk', 'desk', { folders: [{ id: 'f-digests', name: 'Digests', sort_order: 0, created_at: now, sync_clock: { name: now, sort_order: now } }] }),
    workspace('a0a0a0a0-1111-4222-8333-444455556666', 'Old', 'old', { archived: true, archive_folder_name: 'old' }),
  ]),
);
const workflow = (id, name, extra) => ({
  id,
  workspace_id: WS,
  name,
  prompt: 'Say something short.',
  provider_id: 'local',
  model: 'other.gguf',
  schedule: { kind: 'interval', minutes: 1440 },
  folder_id: null,
  enabled: true,
  enable_thinking: null,
  reasoning_effort: null,
  resync_before_run: null,
  created_at: now,
  // Not due: each waits for Run now unless it says otherwise.
  last_run_at: now,
  last_status: 'ok',
  last_error: null,
  ...extra,
});
writeFileSync(
  join(config, 'workflows.json'),
  JSON.stringify([
    // Never run, so due at once.
    workflow('wf-morning', 'Morning digest', { folder_id: 'f-digests', last_run_at: null, last_status: null }),
    workflow('wf-stuck', 'Stuck run', { provider_id: 'scripted', model: 'scripted-model' }),
    workflow('wf-archived', 'Archived desk', { workspace_id: 'a0a0a0a0-1111-4222-8333-444455556666' }),
  ]),
);
writeFileSync(
  join(config, 'prefs.json'),
  JSON.stringify({
    active_provider_id: 'local',
    active_model: 'owner.gguf',
    onboarding_done: true,
    // A short answer: the tiny model writes noise until its context is full otherwise.
    llama_model_overrides: { 'local::other.gguf': { max_tokens: 8, temperature: 0 } },
  }),
);

const stored = () => JSON.parse(readFileSync(join(config, 'workflows.json'), 'utf8'));
const recorded = (id) => stored().find((w) => w.id === id);
const chatTitled = (title) => chatFilesIn(config).find((c) => c.title === title);

const T = 60_000;
const children = [];
let app;
let browser;
let server;
const t = checks();
const check = t.check;

try {
  // A session bus of our own with a notification daemon that logs every Notify call.
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
  children.push(bus);
  let address = '';
  bus.stdout.on('data', (d) => (address += d));
  const busAddress = (await eventually(() => address.includes('\n') && address, 'the session bus address')).trim();
  const log = join(home, 'notifications.log');
  const daemon = spawn('/usr/bin/python3', ['-m', 'dbusmock', '--session', '-t', 'notification_daemon', '-l', log], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: busAddress },
    stdio: 'ignore',
  });
  children.push(daemon);
  await eventually(() => existsSync(log), 'the notification daemon');
  const notified = () => (existsSync(log) ? readFileSync(log, 'utf8') : '');

  server = await startScripted();
  server.script('GET /v1/models', { json: { object: 'list', data: [{ id: 'scripted-model', object: 'model' }] } });
  writeFileSync(
    join(config, 'providers.json'),
    JSON.stringify([
      { ...scriptedConnection(`${server.url}/v1`), id: 'local', name: 'Local', kind: 'llama_cpp', base_url: '', default_model: null, model_path: models },
      scriptedConnection(`${server.url}/v1`),
    ]),
  );
  app = await startApp(appPath, home, { env: { DBUS_SESSION_BUS_ADDRESS: busAddress } });
  browser = await launchBrowser();
  const { page, errors } = await openPage(browser, app.info, { viewport: { width: 1400, height: 900 } });
  const loaded = () => page.evaluate(() => globalThis.__korvelith.invoke('llama_loaded_model'));

  await check('a due workflow on another local model runs at start, and the owner’s model is loaded again', async () => {
    await eventually(() => recorded('wf-morning').last_status, 'the first run recorded', 1800);
    const w = recorded('wf-morning');
    assert.deepEqual([w.last_status, w.last_error], ['ok', null]);
    const chat = chatTitled('Morning digest');
    assert.ok(chat, 'the result chat');
    assert.equal(chat.folder_id, 'f-digests');
    assert.equal(chat.model, 'other.gguf');
    assert.deepEqual(chat.messages.map((m) => m.role).slice(0, 2), ['user', 'assistant']);
    assert.ok(existsSync(join(config, 'workspaces', 'desk')), 'the chat lies in the workspace');
    await eventually(() => notified().includes('"Morning digest" "Finished — the latest run is ready."'), 'the notification');
    await eventually(async () => (await loaded())?.endsWith('owner.gguf'), 'the owner’s model loaded again', 1200);
    // The chat list knows the result chat without a reload.
    const digests = page.locator('button.folder-name', { hasText: 'Digests' }).locator('.count');
    await eventually(async () => (await digests.textContent().catch(() => null)) === '1', 'the result chat counted in its folder');
  });

  const openTab = async () => {
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await page.getByTestId('settings').locator('button[data-tab=workflows]').click();
    return page.getByTestId('workflow-list');
  };
  const closeSettings = () => page.keyboard.press('Escape');

  await check('a workflow made in the tab waits for the streaming chat, then runs into a folder of its name', async () => {
    await page.evaluate(() => globalThis.__korvelithStores.activeModel.setActive('scripted', 'scripted-model'));
    server.script('POST /v1/chat/completions', { ...chatText('A slow answer'), gated: true }, chatText('Brief done'));
    await page.fill('[aria-label=Message]', 'Talk slowly');
    await page.locator('[aria-label=Message]').press('Enter');
    await eventually(() => server.waiting === 1, 'the chat streaming');

    const list = await openTab();
    await page.getByRole('button', { name: 'New workflow' }).click();
    const editor = page.getByTestId('workflow-editor');
    await editor.getByLabel('Name').fill('Evening brief');
    await editor.getByLabel('Prompt').fill('Brief me.');
    // The prompt is plain text here: no hint of an @ popup that does not come.
    assert.equal(await editor.getByText('Type @ to reference').count(), 0);
    await editor.getByLabel('Provider').selectOption('scripted');
    await editor.getByLabel('Model').selectOption('scripted-model');
    // An interval of 0 minutes is refused where it is typed.
    await editor.getByLabel('Schedule').selectOption('interval');
    await editor.getByRole('spinbutton', { name: 'Minutes' }).fill('0');
    await editor.getByText('Minutes must be a whole number, at least 1.').waitFor({ timeout: T });
    assert.ok(await editor.getByRole('button', { name: 'Save' }).isDisabled());
    await editor.getByLabel('Schedule').selectOption('daily');
    await editor.getByRole('button', { name: 'Save' }).click();
    const row = list.locator('.row', { hasText: 'Evening brief' });
    const runWidth = (await row.getByRole('button', { name: 'Run now' }).boundingBox()).width;
    await row.getByRole('button', { name: 'Run now' }).click();
    await row.getByText('Queued').waitFor({ timeout: T });
    assert.equal((await row.getByRole('button', { name: 'Dequeue' }).boundingBox()).width, runWidth, 'Dequeue takes the place of Run now');
    // Disabled, it is no longer waiting to run: no Queued badge, nothing to dequeue.
    await row.getByRole('switch', { name: 'Enabled' }).uncheck();
    await eventually(async () => (await row.getByText('Queued').count()) === 0, 'no Queued badge once disabled');
    await eventually(() => row.getByRole('button', { name: 'Run now' }).isDisabled(), 'Run now disabled');
    assert.equal(await row.getByRole('button', { name: 'Dequeue' }).count(), 0);
    assert.equal(await page.getByTestId('workflow-badge').count(), 0);
    await row.getByRole('switch', { name: 'Enabled' }).check();
    await row.getByRole('button', { name: 'Run now' }).click();
    await row.getByText('Queued').waitFor({ timeout: T });
    assert.equal(await page.getByTestId('workflow-badge').innerText(), '⟳ 1');
    await sleep(1500);
    assert.equal(server.made('POST /v1/chat/completions').length, 1, 'nothing runs while the chat streams');

    server.release();
    const chat = await eventually(() => chatTitled('Evening brief'), 'the result chat');
    const id = stored().find((w) => w.name === 'Evening brief').id;
    await eventually(() => recorded(id).last_status === 'ok', 'the run recorded');
    const folder = JSON.parse(readFileSync(join(config, 'workspaces.json'), 'utf8'))[0].folders.find((f) => f.name === 'Evening brief');
    assert.ok(folder, 'the folder named after the workflow');
    assert.equal(chat.folder_id, folder.id);
    await eventually(() => notified().includes('"Evening brief" "Finished — the latest run is ready."'), 'the notification');
    await closeSettings();
  });

  await check('Stop records a cancelled run and stores no chat', async () => {
    server.script('POST /v1/chat/completions', { pieces: sse({ choices: [{ delta: { content: 'never ends' } }] }), hold: true });
    const list = await openTab();
    const row = list.locator('.row', { hasText: 'Stuck run' });
    const runWidth = (await row.getByRole('button', { name: 'Run now' }).boundingBox()).width;
    await row.getByRole('button', { name: 'Run now' }).click();
    assert.equal((await row.getByRole('button', { name: 'Stop' }).boundingBox()).width, runWidth, 'Stop takes the place of Run now');
    await row.getByRole('button', { name: 'Stop' }).click();
    await eventually(() => recorded('wf-stuck').last_status === 'cancelled', 'the cancelled run');
    assert.equal(chatTitled('Stuck run'), undefined);
    // The run is over and the schedule goes on: nothing waits to run again at once.
    await row.getByRole('button', { name: 'Run now' }).waitFor({ timeout: T });
    assert.deepEqual(await page.evaluate(() => globalThis.__korvelithStores.workflows.queuedIds), []);
    await closeSettings();
  });

  await check('a workflow of an archived workspace records the workspace error', async () => {
    const list = await openTab();
    await list.locator('.row', { hasText: 'Archived desk' }).getByRole('button', { name: 'Run now' }).click();
    await eventually(() => recorded('wf-archived').last_status === 'error', 'the failed run');
    assert.equal(recorded('wf-archived').last_error, 'workspace not found (deleted or archived)');
    await list.getByText('Last run failed: workspace not found (deleted or archived)').waitFor({ timeout: T });
    await eventually(() => notified().includes('"Archived desk" "Run failed: workspace not found (deleted or archived)"'), 'the notification');
    assert.ok(!notified().includes('"Stuck run"'), 'no notification for a stopped run');
  });

  await check('the page raised no errors', async () => assert.deepEqual(errors, []));
} catch (e) {
  t.fail('the run', e);
} finally {
  await browser?.close().catch(() => {});
  if (app) await stopApp(app);
  await server?.close();
  for (const c of children.reverse()) c.kill();
}
process.exit(t.exitCode());
