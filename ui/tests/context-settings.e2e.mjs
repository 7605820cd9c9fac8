// Settings → Context against the real core, with the confirmations and pickers answered
// from the answers file and the real `server-everything` of tools/mcp-servers: a server
// added after approval runs while a workspace holds it, its tools reach the assistant and
// a chat of that workspace, an edit restarts it after approval and a declined one changes
// nothing, a server killed from outside stays down until Restart, removal withdraws it, as
// does cancelling the offer of a just-added one; a cancelled folder pick leaves no grant,
// an overlapping folder says so on its row, and this computer's calendars are allowed from
// the account picker and added from the Add menu.
//
//   node tests/context-settings.e2e.mjs <korvelith executable>

import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { chatText, chatToolCalls, startScripted } from './standins/scripted.mjs';
import {
  chatFilesIn,
  checks,
  eventually,
  invokeCore,
  launchBrowser,
  openPage,
  processesWhere,
  scriptedConnection,
  seedWorkspace,
  startApp,
  stopApp,
  tempHome,
  writePickerAnswers,
} from './support/app.mjs';

const [appPath] = process.argv.slice(2);
if (!appPath) {
  console.error('usage: context-settings.e2e.mjs <korvelith executable>');
  process.exit(2);
}

const here = dirname(fileURLToPath(import.meta.url));
const everything = resolve(here, '../../tools/mcp-servers/node_modules/@modelcontextprotocol/server-everything/dist/index.js');
assert.ok(existsSync(everything), `the pinned server-everything at ${everything}`);

const { home, config } = tempHome('context-settings');
const project = join(home, 'project');
mkdirSync(join(project, 'src'), { recursive: true });
seedWorkspace(config, { id: '8d3e2a1c-4b5f-4e6a-9c7d-1f2e3d4c5b6a', name: 'Site', folderName: 'site' });
const answers = join(home, 'dialog-answers.txt');
writeFileSync(answers, '');
const granted = () => {
  const file = join(home, '.korvelith-native', 'authorized-roots.json');
  return existsSync(file) ? (JSON.parse(readFileSync(file, 'utf8')).approved ?? []) : [];
};
/** Process ids of the running server's script. */
const serverPids = () => processesWhere((argv) => argv.includes(everything)).map((p) => String(p.pid));

const T = 60_000;
let app;
let browser;
let server;
const t = checks();
const check = t.check;

try {
  server = await startScripted();
  server.script('GET /v1/models', { json: { object: 'list', data: [{ id: 'scripted-model', object: 'model' }] } });
  writeFileSync(join(config, 'providers.json'), JSON.stringify([scriptedConnection(`${server.url}/v1`)]));
  writeFileSync(
    join(config, 'prefs.json'),
    JSON.stringify({ active_provider_id: 'scripted', active_model: 'scripted-model', assistant_provider_id: 'scripted', assistant_model: 'scripted-model' }),
  );
  app = await startApp(appPath, home, { env: { KORVELITH_DIALOG_ANSWERS: answers, KORVELITH_ASSISTANT_STATE_DIR: join(home, 'assistant-state') } });
  browser = await launchBrowser();
  const { page, errors } = await openPage(browser, app.info, { timeout: T });
  await eventually(async () => (await invokeCore(page, 'assistant_state')).state === 'open', 'the assistant open', 600);

  const settings = page.getByTestId('settings');
  const pane = page.getByTestId('context-settings');
  const row = (key) => pane.locator(`[data-testid=context-row][data-key="${key}"]`);
  const serverRow = row('mcp:everything');
  const openTab = async () => {
    if (!(await settings.isVisible())) await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await settings.locator('button[data-tab=context]').click();
    await pane.waitFor({ timeout: T });
  };
  const addMenu = async (item) => {
    await pane.getByTestId('context-add').click();
    await pane.getByRole('menuitem', { name: item }).click();
  };
  const listed = () => invokeCore(page, 'mcp_list_servers');
  // Resolves once the tool-server steps queued so far (reconciliations, restarts, removals) have run.
  const serversSettled = () => page.evaluate(() => globalThis.__korvelithMcp.settled());
  const addDialog = page.getByRole('dialog', { name: 'Add context' });

  await check('the tab shows each section empty', async () => {
    await openTab();
    for (const text of ['No folders yet.', 'No Gmail accounts yet.', 'No Calendar accounts yet.', 'No MCP servers yet.']) await pane.getByText(text).waitFor({ timeout: T });
  });

  await check('"MCP server…" adds the server after approval and offers it as a context; held by the workspace it runs', async () => {
    writePickerAnswers(answers, ['approve']);
    await addMenu('MCP server…');
    const form = page.getByRole('dialog', { name: 'Add MCP server' });
    await form.getByPlaceholder('filesystem').fill('Everything');
    await form.getByText('mcp__everything__<tool>').waitFor({ timeout: T });
    await form.getByPlaceholder('npx').fill(process.execPath);
    await form.getByLabel('Arguments').fill(everything);
    await form.getByRole('button', { name: 'Add server' }).click();
    await addDialog.getByText('MCP server').first().waitFor({ timeout: T });
    await addDialog.getByText('Everything', { exact: true }).waitFor({ timeout: T });
    assert.equal(await addDialog.getByRole('checkbox', { name: 'Site' }).isChecked(), true, 'the active workspace is checked');
    assert.deepEqual((await listed()).map((s) => [s.id, s.name, s.command, s.args]), [['everything', 'Everything', process.execPath, [everything]]]);
    await addDialog.getByRole('button', { name: 'Add', exact: true }).click();
    await addDialog.waitFor({ state: 'detached', timeout: T });
    await serverRow.getByText('Running', { exact: true }).waitFor({ timeout: T });
    const count = await serverRow.getByTestId('context-tool-count').textContent();
    assert.match(count, /^\d+ tools$/);
    assert.ok(Number.parseInt(count, 10) > 1);
    assert.equal(serverPids().length, 1);
  });

  await check('with the assistant pill on, assistant_status lists the server’s tools', async () => {
    const pill = serverRow.getByTestId('context-assistant-pill');
    assert.equal(await pill.getAttribute('title'), 'Let the assistant call this server; every call asks first');
    await pill.click();
    // Both the workspace and the assistant use it now: the "all" switch is on and the pills give way.
    await eventually(() => serverRow.getByTestId('context-grant-all').isChecked(), 'the "all" switch on');
    assert.equal(await serverRow.getByTestId('context-ws-pill').count(), 0);
    const tools = await eventually(async () => {
      const status = await invokeCore(page, 'assistant_status');
      const names = (status.tools ?? []).filter((n) => String(n).startsWith('mcp__everything__'));
      return names.length ? names : null;
    }, 'the assistant to list the server’s tools');
    assert.ok(tools.includes('mcp__everything__echo'), JSON.stringify(tools));
  });

  await check('a chat of the workspace calls the echo tool and shows the answer', async () => {
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await settings.waitFor({ state: 'detached', timeout: T });
    server.script(
      'POST /v1/chat/completions',
      chatToolCalls([['e1', 'mcp__everything__echo', { message: 'hello from the chat' }]]),
      chatText('The server echoed it.'),
      chatText('Echo'),
    );
    await page.fill('[aria-label=Message]', 'Echo something');
    await page.waitForSelector('button[aria-label=Send]:not([disabled])', { timeout: T });
    await page.locator('[aria-label=Message]').press('Enter');
    await page.getByText('The server echoed it.').waitFor({ timeout: T });
    const [first] = server.made('POST /v1/chat/completions');
    assert.ok((first.body.tools ?? []).some((x) => x.function.name === 'mcp__everything__echo'));
    const chat = await eventually(
      () => chatFilesIn(config).find((c) => c.messages.some((m) => m.role === 'assistant' && m.content === 'The server echoed it.')),
      'the answer on disk',
    );
    const result = chat.messages.find((m) => m.role === 'tool' && m.tool_call_id === 'e1');
    assert.match(result.content, /Echo: hello from the chat/);
  });

  const editForm = page.getByRole('dialog', { name: 'Edit MCP server' });

  await check('"Edit" of the running server restarts it after approval', async () => {
    await openTab();
    const [before] = serverPids();
    writePickerAnswers(answers, ['approve']);
    await serverRow.getByRole('button', { name: 'Edit' }).click();
    await editForm.getByLabel('Environment variables').fill('KORVELITH_DEMO=edited');
    await editForm.getByRole('button', { name: 'Save changes' }).click();
    await editForm.waitFor({ state: 'detached', timeout: T });
    await eventually(() => serverPids().length === 1 && serverPids()[0] !== before, 'a new server process');
    await serverRow.getByText('Running', { exact: true }).waitFor({ timeout: T });
    assert.deepEqual((await listed())[0].env, { KORVELITH_DEMO: 'edited' });
    const env = await invokeCore(page, 'mcp_call_tool', { id: 'everything', name: 'get-env', arguments: {} });
    assert.match(env.content, /KORVELITH_DEMO/);
  });

  await check('a declined approval says so and changes nothing', async () => {
    const [before] = serverPids();
    writePickerAnswers(answers, ['decline']);
    await serverRow.getByRole('button', { name: 'Edit' }).click();
    await editForm.getByLabel('Environment variables').fill('KORVELITH_DEMO=declined');
    await editForm.getByRole('button', { name: 'Save changes' }).click();
    await editForm.getByText('Approval was declined, so the changes were not saved.').waitFor({ timeout: T });
    await editForm.getByRole('button', { name: 'Cancel' }).click();
    assert.deepEqual((await listed())[0].env, { KORVELITH_DEMO: 'edited' });
    assert.deepEqual(serverPids(), [before]);
  });

  await check('a server killed from outside shows "Error" with the exit message and stays down until "Restart"', async () => {
    const wsPill = serverRow.getByTestId('context-ws-pill');
    const assistantPill = serverRow.getByTestId('context-assistant-pill');
    // The "all" switch off drops it from every use, which stops it; the workspace alone starts it again.
    // The switch shows the real state once its changes are made, so it is clicked, not unchecked.
    await serverRow.getByTestId('context-grant-all').click();
    await eventually(
      async () => (await wsPill.getAttribute('aria-pressed')) === 'false' && (await assistantPill.getAttribute('aria-pressed')) === 'false',
      'both pills off',
    );
    await eventually(() => serverPids().length === 0, 'the unused server stopped');
    await wsPill.click();
    await serverRow.getByText('Running', { exact: true }).waitFor({ timeout: T });
    await eventually(() => serverPids().length === 1, 'the server started again');

    const [pid] = serverPids();
    process.kill(Number(pid), 'SIGKILL');
    await serverRow.getByText('Error', { exact: true }).waitFor({ timeout: T });
    const [status] = (await invokeCore(page, 'mcp_status_all')).filter((s) => s.id === 'everything');
    assert.equal(status.running, false);
    assert.ok(status.last_error, 'an exit message');
    await serverRow.getByRole('alert').filter({ hasText: status.last_error }).waitFor({ timeout: T });
    // Letting the assistant use it too reconciles again, and does not bring it back: the
    // switch shows the change once the reconciliation it queued is on the chain.
    await assistantPill.click();
    await eventually(() => serverRow.getByTestId('context-grant-all').isChecked(), 'the "all" switch on');
    await serversSettled();
    await eventually(async () => (await invokeCore(page, 'assistant_status')).tools?.every((n) => !n.startsWith('mcp__everything__')), 'no tools of the dead server');
    const [after] = (await invokeCore(page, 'mcp_status_all')).filter((s) => s.id === 'everything');
    assert.equal(after.running, false);
    assert.deepEqual(serverPids(), []);
    assert.equal(await serverRow.getByText('Error', { exact: true }).count(), 1);
    await serverRow.getByRole('button', { name: 'Restart' }).click();
    await serverRow.getByText('Running', { exact: true }).waitFor({ timeout: T });
    assert.equal(serverPids().length, 1);
  });

  await check('removing the server asks "Remove context?" and withdraws it', async () => {
    await serverRow.getByRole('button', { name: 'Remove Everything' }).click();
    const confirm = page.getByRole('dialog', { name: 'Remove context?' });
    await confirm
      .getByText('Everything will stop running and its approval will be withdrawn. It will be taken out of Site. Adding it again asks for approval again.')
      .waitFor({ timeout: T });
    await confirm.getByRole('button', { name: 'Remove' }).click();
    await eventually(async () => (await listed()).length === 0, 'the server withdrawn');
    await pane.getByText('No MCP servers yet.').waitFor({ timeout: T });
    await eventually(() => serverPids().length === 0, 'the server stopped');
    const stored = JSON.parse(readFileSync(join(config, 'workspaces.json'), 'utf8'));
    assert.deepEqual(stored[0].contexts, []);
  });

  await check('cancelling the Add context dialog of a just-added server withdraws it', async () => {
    writePickerAnswers(answers, ['approve']);
    await addMenu('MCP server…');
    const form = page.getByRole('dialog', { name: 'Add MCP server' });
    await form.getByPlaceholder('filesystem').fill('Second one');
    await form.getByPlaceholder('npx').fill(process.execPath);
    await form.getByLabel('Arguments').fill(everything);
    await form.locator('input').first().press('Control+Enter');
    await addDialog.getByText('Second one', { exact: true }).waitFor({ timeout: T });
    assert.deepEqual((await listed()).map((s) => s.id), ['second-one']);
    await addDialog.getByRole('button', { name: 'Cancel' }).click();
    await eventually(async () => (await listed()).length === 0, 'the server withdrawn');
    await pane.getByText('No MCP servers yet.').waitFor({ timeout: T });
    await serversSettled();
    assert.deepEqual(serverPids(), []);
  });

  await check('a picked folder whose dialog is cancelled leaves no grant behind', async () => {
    writePickerAnswers(answers, [project]);
    await addMenu('Folder…');
    await addDialog.getByText('Folder', { exact: true }).waitFor({ timeout: T });
    assert.ok(granted().includes(project), 'the pick granted it');
    await addDialog.getByRole('button', { name: 'Cancel' }).click();
    await eventually(() => !granted().includes(project), 'the grant revoked');
    await pane.getByText('No folders yet.').waitFor({ timeout: T });
  });

  await check('a folder inside another folder of the workspace shows the overlap text on its row', async () => {
    writePickerAnswers(answers, [project]);
    await addMenu('Folder…');
    await addDialog.getByRole('button', { name: 'Add', exact: true }).click();
    await row(`folder:${project}`).waitFor({ timeout: T });
    writePickerAnswers(answers, [join(project, 'src')]);
    await addMenu('Folder…');
    await addDialog.getByRole('button', { name: 'Add', exact: true }).click();
    await row(`folder:${join(project, 'src')}`)
      .getByText('Site already has a folder that contains or sits inside this one.')
      .waitFor({ timeout: T });
    assert.ok(granted().includes(join(project, 'src')), 'the library keeps the folder it was given');
  });

  await check('on a fresh home the calendar picker\'s "Allow" sets up this computer\'s calendars and enables their row', async () => {
    const folder = join(home, '.local', 'share', 'korvelith', 'calendars');
    assert.equal(existsSync(folder), false, 'a fresh home has no calendar folder');
    await addMenu('Google Calendar account…');
    const picker = page.getByTestId('account-picker');
    const local = picker.getByTestId('pick-mac-calendar');
    const allow = picker.getByTestId('allow-mac-calendar');
    await allow.waitFor({ timeout: T });
    assert.equal(await local.isDisabled(), true, 'the row waits for access');
    await allow.click();
    await eventually(() => local.isEnabled(), 'the row enabled');
    assert.equal(existsSync(folder), true, 'the calendar folder is set up');
    assert.equal(await allow.count(), 0);
    await local.click();
    await addDialog.getByText('Calendars on this computer', { exact: true }).waitFor({ timeout: T });
    await addDialog.getByRole('button', { name: 'Cancel' }).click();
    await addDialog.waitFor({ state: 'detached', timeout: T });
  });

  await check('"Calendars on this computer" in the Add menu adds them to the library', async () => {
    await addMenu('Calendars on this computer');
    await addDialog.getByRole('button', { name: 'Add', exact: true }).click();
    await addDialog.waitFor({ state: 'detached', timeout: T });
    await row('calendar:macos').getByText('Calendars on this computer').waitFor({ timeout: T });
  });

  await check('the page raised no errors', async () => assert.deepEqual(errors, []));
} catch (e) {
  t.fail('the run', e);
} finally {
  await browser?.close().catch(() => {});
  if (app) await stopApp(app);
  await server?.close?.();
}
process.exit(t.exitCode());
