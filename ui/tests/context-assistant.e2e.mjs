// Settings → Context's "Assistant" chip on every kind of entry, in Debian's Chromium
// through the loopback bridge of a real `korvelith --no-windows --ipc-bridge`: a Google
// account signed in through the Google stand-in is shared with the assistant from its
// Gmail row (the Calendar row follows: one account, one share) and unshared again; a tool
// server nothing else uses, the real `server-everything` of tools/mcp-servers on stdio,
// is handed to the assistant and taken back.
//
//   node tests/context-assistant.e2e.mjs <korvelith executable> <google-standin>

import { existsSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { startScripted } from './standins/scripted.mjs';
import { checks, eventually, invokeCore, launchBrowser, openPage, scriptedConnection, startApp, stopApp, tempHome, writePickerAnswers } from './support/app.mjs';
import { standinAsDefaultBrowser, startGoogle } from './support/google.mjs';

const [appPath, standinPath] = process.argv.slice(2);
if (!appPath || !standinPath) {
  console.error('usage: context-assistant.e2e.mjs <korvelith executable> <google-standin>');
  process.exit(2);
}
const here = dirname(fileURLToPath(import.meta.url));
const everything = resolve(here, '../../tools/mcp-servers/node_modules/@modelcontextprotocol/server-everything/dist/index.js');
assert.ok(existsSync(everything), `the pinned server-everything at ${everything}`);

const { home, config } = tempHome('context-assistant');
const dataHome = join(home, '.local', 'share');
const EMAIL = 'chip.owner@example.com';
const fixture = {
  client_id: 'standin-client',
  client_secret: 'standin-secret',
  accounts: [{ email: EMAIL, history_id: 1, messages: [], calendars: [{ id: EMAIL, summary: 'Owner', primary: true, accessRole: 'owner' }], events: {} }],
};
const answers = join(home, 'dialog-answers.txt');
writeFileSync(answers, '');

// The owner's sign-in runs in the stand-in's browser.
standinAsDefaultBrowser(standinPath, home, dataHome);

const T = 60_000;
const t = checks();
const check = t.check;
let app;
let browser;
let google;
let server;

try {
  google = await startGoogle(standinPath, home, fixture);
  server = await startScripted();
  server.script('GET /v1/models', { json: { object: 'list', data: [{ id: 'scripted-model', object: 'model' }] } });
  mkdirSync(config, { recursive: true });
  writeFileSync(join(config, 'providers.json'), JSON.stringify([scriptedConnection(`${server.url}/v1`)]));
  writeFileSync(join(config, 'prefs.json'), JSON.stringify({ assistant_provider_id: 'scripted', assistant_model: 'scripted-model' }));
  const appEnv = {
    ...google.env,
    XDG_DATA_HOME: dataHome,
    DBUS_SESSION_BUS_ADDRESS: 'disabled:',
    KORVELITH_DIALOG_ANSWERS: answers,
    KORVELITH_ASSISTANT_STATE_DIR: join(home, 'assistant-state'),
  };
  app = await startApp(appPath, home, { env: appEnv });
  browser = await launchBrowser();
  let { page, errors } = await openPage(browser, app.info, { timeout: T });
  await eventually(async () => (await invokeCore(page, 'assistant_state')).state === 'open', 'the assistant open', 600);

  const settings = () => page.getByTestId('settings');
  const pane = { waitFor: (o) => page.getByTestId('context-settings').waitFor(o), get: () => page.getByTestId('context-settings') };
  const openSettings = async (tab) => {
    if (!(await settings().isVisible())) await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await settings().locator(`button[data-tab=${tab}]`).click();
  };
  const rowOf = (kind) => pane.get().locator(`[data-testid=context-row][data-kind=${kind}]`);
  const chip = (row) => row.getByTestId('context-assistant-pill');
  const pressed = async (row, on) => (await chip(row).getAttribute('aria-pressed')) === String(on);
  const inUse = async (row) => (await row.getByText('not in use', { exact: true }).count()) === 0;
  const shared = async () => (await invokeCore(page, 'assistant_google_list')).accounts.map((a) => a.email);
  const assistantTools = async () => ((await invokeCore(page, 'assistant_status')).tools ?? []).filter((n) => String(n).startsWith('mcp__everything__'));

  await check('a Google account signed in from Settings is listed under Gmail and Calendar, not in use', async () => {
    await openSettings('integrations');
    await page.getByRole('button', { name: 'Connect Google' }).click();
    await page.getByTestId('google-account').waitFor({ timeout: T });
    await openSettings('context');
    await pane.waitFor({ timeout: T });
    for (const kind of ['gmail', 'calendar']) {
      await rowOf(kind).getByText(EMAIL, { exact: true }).waitFor({ timeout: T });
      assert.equal(await inUse(rowOf(kind)), false, kind);
    }
    assert.deepEqual(await shared(), []);
  });

  await check('the Gmail row’s chip shares the account with the assistant, and the Calendar row shows it', async () => {
    await chip(rowOf('gmail')).click();
    await eventually(() => pressed(rowOf('gmail'), true), 'the Gmail chip on');
    await eventually(async () => (await shared()).includes(EMAIL), 'the account shared');
    await eventually(() => pressed(rowOf('calendar'), true), 'the Calendar chip on');
    assert.equal(await inUse(rowOf('gmail')), true);
    assert.equal(await rowOf('gmail').getByRole('alert').count(), 0);
  });

  await check('after a restart, the rows show the account shared before the assistant’s view was ever opened', async () => {
    await browser.close();
    await stopApp(app, 30_000);
    rmSync(join(home, 'bridge.json'), { force: true });
    app = await startApp(appPath, home, { env: appEnv });
    browser = await launchBrowser();
    ({ page, errors } = await openPage(browser, app.info, { timeout: T }));
    await eventually(async () => (await invokeCore(page, 'assistant_state')).state === 'open', 'the assistant open again', 600);
    await openSettings('context');
    await pane.waitFor({ timeout: T });
    await rowOf('gmail').getByText(EMAIL, { exact: true }).waitFor({ timeout: T });
    await eventually(() => pressed(rowOf('gmail'), true), 'the Gmail chip on');
    await eventually(() => pressed(rowOf('calendar'), true), 'the Calendar chip on');
    assert.equal(await inUse(rowOf('gmail')), true);
  });

  await check('the Calendar row’s chip unshares it again', async () => {
    await chip(rowOf('calendar')).click();
    await eventually(async () => !(await shared()).includes(EMAIL), 'the account unshared');
    await eventually(() => pressed(rowOf('gmail'), false), 'the Gmail chip off');
    assert.equal(await inUse(rowOf('calendar')), false);
  });

  await check('a tool server nothing uses is handed to the assistant by its chip and taken back', async () => {
    writePickerAnswers(answers, ['approve']);
    await pane.get().getByTestId('context-add').click();
    await pane.get().getByRole('menuitem', { name: 'MCP server…' }).click();
    const form = page.getByRole('dialog', { name: 'Add MCP server' });
    await form.getByPlaceholder('filesystem').fill('Everything');
    await form.getByPlaceholder('npx').fill(process.execPath);
    await form.getByLabel('Arguments').fill(everything);
    await form.getByRole('button', { name: 'Add server' }).click();
    const addDialog = page.getByRole('dialog', { name: 'Add context' });
    await addDialog.getByText('Everything', { exact: true }).waitFor({ timeout: T });
    await addDialog.getByRole('button', { name: 'Add', exact: true }).click();
    await addDialog.waitFor({ state: 'detached', timeout: T });
    const row = rowOf('mcp');
    await row.waitFor({ timeout: T });
    assert.equal(await inUse(row), false);
    assert.deepEqual(await assistantTools(), []);

    await chip(row).click();
    await eventually(() => pressed(row, true), 'the server’s chip on');
    await row.getByText('Running', { exact: true }).waitFor({ timeout: T });
    assert.equal(await inUse(row), true);
    await eventually(async () => (await assistantTools()).includes('mcp__everything__echo'), 'the assistant to list the server’s tools');

    await chip(row).click();
    await eventually(() => pressed(row, false), 'the server’s chip off');
    await eventually(async () => (await assistantTools()).length === 0, 'the tools gone from the assistant');
    assert.equal(await inUse(row), false);
  });

  await check('no errors on the console', async () => assert.deepEqual(errors, []));
} catch (e) {
  t.fail('context assistant chips', e);
} finally {
  await browser?.close().catch(() => {});
  if (app) await stopApp(app, 30_000);
  await server?.close();
  await google?.stop();
}
process.exit(t.exitCode());
