// The assistant view against a scripted OpenAI-compatible server as the assistant's own
// connection, in Debian's Chromium through the loopback bridge of a real
// `korvelith --no-windows --ipc-bridge`: a heartbeat whose run notifies the owner shows
// one bubble in "main" and nothing else of that run, a silent reply shows nothing, and
// Reminders & routines refuses a past reminder before any call, adds a routine, pauses
// and deletes it.
//
//   node tests/assistant-view.e2e.mjs <korvelith executable>

import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { chatText, chatToolCalls, startScripted } from './standins/scripted.mjs';
import { checks, eventually, launchBrowser, openPage, scriptedConnection, sleep, startApp, stopApp, tempHome } from './support/app.mjs';

const [appPath] = process.argv.slice(2);
if (!appPath) {
  console.error('usage: assistant-view.e2e.mjs <korvelith executable>');
  process.exit(2);
}
const { home, config } = tempHome('assistant-view');
const T = 60_000;
const t = checks();
const check = t.check;
let app;
let browser;
let server;

const invoke = (page, cmd, args = {}) => page.evaluate(([c, a]) => globalThis.__korvelith.invoke(c, a), [cmd, args]);
const ipcCalls = [];

try {
  server = await startScripted();
  server.script('GET /v1/models', { json: { object: 'list', data: [{ id: 'scripted-model', object: 'model' }] } });
  // The scripted server is the assistant's own connection; the chat has none.
  mkdirSync(config, { recursive: true });
  writeFileSync(join(config, 'providers.json'), JSON.stringify([scriptedConnection(`${server.url}/v1`)]));
  writeFileSync(join(config, 'prefs.json'), JSON.stringify({ assistant_provider_id: 'scripted', assistant_model: 'scripted-model' }));
  app = await startApp(appPath, home, { env: { KORVELITH_ASSISTANT_STATE_DIR: join(home, 'assistant-state') } });
  browser = await launchBrowser();
  const { page, errors } = await openPage(browser, app.info, { timeout: T });
  page.on('request', (r) => {
    if (r.url().endsWith('/__ipc')) ipcCalls.push(r.postData() ?? '');
  });
  await eventually(async () => (await invoke(page, 'assistant_state')).state === 'open', 'the assistant open', 600);
  await page.click('[data-testid=rail-assistant]');
  await page.waitForSelector('[data-testid=assistant-view]', { timeout: T });
  await page.waitForSelector('[data-testid=assistant-empty]', { timeout: T });

  const assistantRows = () => page.locator('[data-testid=assistant-row][data-role=assistant]');
  const assistantView = page.locator('[data-testid=assistant-view]');
  const assistantComposer = page.locator('[data-testid=assistant-composer]');
  const chatEditor = page.locator('[data-testid=composer] [role=textbox][aria-label=Message]');
  const showChats = async () => {
    await page.click('nav [aria-label=Chats]');
    await assistantView.waitFor({ state: 'detached', timeout: T });
    await chatEditor.waitFor({ state: 'visible', timeout: T });
  };
  const showAssistant = async () => {
    await page.click('[data-testid=rail-assistant]');
    await assistantView.waitFor({ timeout: T });
  };

  await check('the chat’s and the assistant’s unsent texts stay while the other view is shown', async () => {
    await assistantComposer.fill('Half a question');
    await showChats();
    await chatEditor.click();
    await page.keyboard.type('An unsent chat message');
    await showAssistant();
    assert.equal(await assistantComposer.inputValue(), 'Half a question');
    assert.equal(await chatEditor.isVisible(), false, 'the chat is hidden behind the assistant');
    await showChats();
    assert.equal((await chatEditor.textContent()).trim(), 'An unsent chat message');
    await showAssistant();
    assert.equal(await assistantComposer.inputValue(), 'Half a question');
    await assistantComposer.fill('');
  });

  await check('losing the assistant goes back to the chats, which stay when it returns', async () => {
    const setPhase = (phase) => page.evaluate((p) => (globalThis.__korvelithAssistant.localAssistant.phase = p), phase);
    await setPhase('error');
    await assistantView.waitFor({ state: 'detached', timeout: T });
    await page.waitForSelector('[data-testid=rail-assistant][disabled]', { timeout: T });
    await setPhase('open');
    await page.waitForSelector('[data-testid=rail-assistant]:not([disabled])', { timeout: T });
    assert.equal(await assistantView.count(), 0, 'the assistant view did not come back by itself');
    assert.ok(await chatEditor.isVisible());
    await showAssistant();
    await page.waitForSelector('[data-testid=assistant-empty]', { timeout: T });
  });

  await check('a heartbeat that notified the owner shows one bubble in main and nothing else of its run', async () => {
    server.script(
      'POST /v1/chat/completions',
      chatToolCalls([['n1', 'notify_owner', { message: 'Dentist at three today' }]]),
      chatText('NO_REPLY'),
    );
    await invoke(page, 'assistant_heartbeat_run');
    await eventually(async () => (await assistantRows().count()) === 1, 'the notice in main', 600);
    assert.match(await assistantRows().first().textContent(), /Dentist at three today/);
    await eventually(async () => (await invoke(page, 'assistant_status')).running.length === 0, 'the heartbeat over', 600);
    assert.equal(await page.locator('[data-testid=assistant-row]').count(), 1, 'only the notice is shown');
    assert.equal(await page.locator('[data-testid=assistant-live]').count(), 0);
  });

  await check('the view loads its thread once and then waits for events', async () => {
    const from = ipcCalls.length;
    await sleep(3000);
    const reloads = ipcCalls.slice(from).filter((c) => /"assistant_(messages|sessions|status)"/.test(c));
    assert.ok(reloads.length <= 1, `calls while nothing happened: ${reloads.length}`);
  });

  await check('a reply "NO_REPLY." shows nothing', async () => {
    server.script('POST /v1/chat/completions', chatText('NO_REPLY.'));
    const before = server.made('POST /v1/chat/completions').length;
    await page.locator('[data-testid=assistant-composer]').fill('Anything new?');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-testid=assistant-row][data-role=user][data-pending=false]', { timeout: T });
    await eventually(() => server.made('POST /v1/chat/completions').length > before, 'the model asked');
    await eventually(async () => !(await page.evaluate(() => globalThis.__korvelithAssistant.assistantStore.running)), 'the run over', 600);
    const stored = await invoke(page, 'assistant_messages', { key: 'main', after: 0 });
    assert.ok(stored.messages.some((m) => m.role === 'assistant' && m.content === 'NO_REPLY.'), JSON.stringify(stored.messages));
    assert.equal(await assistantRows().count(), 1, 'still only the notice');
    assert.doesNotMatch(await page.textContent('[data-testid=assistant-rows]'), /NO_REPLY/i);
  });

  await check('Reminders & routines refuses a past reminder, adds a routine, pauses and deletes it', async () => {
    await page.click('[data-testid=assistant-tab-routines]');
    const panel = page.locator('[data-testid=jobs-panel]');
    await panel.waitFor({ timeout: T });
    await panel.getByText('No scheduled jobs. Ask the assistant to remind you of something, or add one here.').waitFor({ timeout: T });
    await panel.getByRole('button', { name: 'New reminder…' }).click();
    const form = page.locator('[data-testid=job-form]');
    await form.getByRole('textbox', { name: 'Name' }).fill('Shirt');
    await form.getByRole('textbox', { name: 'Reminder' }).fill('Pick up the shirt.');
    await form.locator('input[type=datetime-local]').fill('2020-01-01T09:00');
    const sentBefore = ipcCalls.length;
    await form.getByRole('button', { name: 'Add reminder' }).click();
    await panel.getByText('Choose a future date and time for your reminder.').waitFor({ timeout: T });
    assert.ok(!ipcCalls.slice(sentBefore).some((c) => c.includes('assistant_jobs_create')), 'no call reached the core');
    await form.getByRole('button', { name: 'Cancel' }).click();

    await panel.getByRole('button', { name: 'Morning briefing' }).click();
    assert.equal(await form.locator('select').inputValue(), 'daily');
    assert.equal(await form.locator('input[aria-label=When]').inputValue(), '08:00');
    await form.getByRole('button', { name: 'Add job' }).click();
    await form.waitFor({ state: 'detached', timeout: T });
    const row = panel.locator('[data-testid=job-row]');
    await row.waitFor({ timeout: T });
    const [job] = (await invoke(page, 'assistant_jobs_list')).jobs;
    assert.equal(job.name, 'Morning briefing');
    assert.deepEqual(job.schedule?.kind, 'daily', JSON.stringify(job));
    assert.ok((await row.locator('.line').textContent()).startsWith(`${job.schedule_text} · next `), await row.textContent());

    await row.getByRole('button', { name: 'Pause' }).click();
    await row.getByText('paused', { exact: true }).waitFor({ timeout: T });
    assert.match(await row.locator('.line').textContent(), / · next — · /);
    await row.getByRole('button', { name: 'Resume' }).waitFor({ timeout: T });

    await row.getByRole('button', { name: 'Delete Morning briefing' }).click();
    await row.waitFor({ state: 'detached', timeout: T });
    assert.deepEqual((await invoke(page, 'assistant_jobs_list')).jobs, []);
  });

  await check('a job action that fails says so in the panel and the list is read again', async () => {
    const panel = page.locator('[data-testid=jobs-panel]');
    await panel.getByRole('button', { name: 'Morning briefing' }).click();
    await page.locator('[data-testid=job-form]').getByRole('button', { name: 'Add job' }).click();
    const row = panel.locator('[data-testid=job-row]');
    await row.waitFor({ timeout: T });
    // Gone behind the panel's back: the pause finds no job.
    const [job] = (await invoke(page, 'assistant_jobs_list')).jobs;
    await invoke(page, 'assistant_jobs_delete', { id: job.id });
    await row.getByRole('button', { name: 'Pause' }).click();
    const alert = panel.getByRole('alert');
    await alert.waitFor({ timeout: T });
    assert.ok((await alert.textContent()).trim() !== '', 'the failure is named');
    await row.waitFor({ state: 'detached', timeout: T });
    await panel.getByText('No scheduled jobs. Ask the assistant to remind you of something, or add one here.').waitFor({ timeout: T });
  });

  await check('no errors on the console', async () => assert.deepEqual(errors, []));
} catch (e) {
  t.fail('assistant view', e);
} finally {
  await browser?.close().catch(() => {});
  if (app) await stopApp(app, 30_000);
  await server?.close();
  rmSync(home, { recursive: true, force: true });
}
process.exit(t.exitCode());
