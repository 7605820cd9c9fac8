// Settings → Assistant in Debian's Chromium through the loopback bridge of a real
// `korvelith --no-windows --ipc-bridge`, with the real llama-server on a tiny model: the
// pane names the assistant's model and state folder, a new heartbeat while the assistant is
// open starts it again on the new interval, "About you" is saved to USER.md in the state
// folder, and an unsaved edit is not dropped without asking.
//
//   KORVELITH_TEST_LLAMA_SERVER=<llama-server> node tests/assistant-settings.e2e.mjs <korvelith executable> <tiny-gguf generator>

import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import assert from 'node:assert/strict';
import { checks, eventually, launchBrowser, localConnection, openPage, prefsIn, startApp, stopApp, tempHome } from './support/app.mjs';

const [appPath, tinyGguf] = process.argv.slice(2);
const llamaServer = process.env.KORVELITH_TEST_LLAMA_SERVER;
if (!appPath || !tinyGguf || !llamaServer) {
  console.error('usage: KORVELITH_TEST_LLAMA_SERVER=<llama-server> assistant-settings.e2e.mjs <korvelith executable> <tiny-gguf generator>');
  process.exit(2);
}
const { home, config } = tempHome('assistant-settings');
const models = join(config, 'models');
const model = 'org/tiny.gguf';
mkdirSync(dirname(join(models, model)), { recursive: true });
// Room for the assistant's whole prompt.
execFileSync(tinyGguf, [join(models, model), '--context', '4096']);
// The real server, with replies cut short: a heartbeat on the new interval asks the tiny
// model, whose noise would otherwise run to the end of its context.
const wrapper = join(home, 'bin', 'llama-server');
mkdirSync(dirname(wrapper), { recursive: true });
writeFileSync(wrapper, `#!/bin/sh\nexec '${llamaServer}' "$@" -n 8\n`);
chmodSync(wrapper, 0o755);
const stateDir = join(home, 'assistant-state');

writeFileSync(join(config, 'providers.json'), JSON.stringify([localConnection(models)]));
writeFileSync(join(config, 'prefs.json'), JSON.stringify({ ...prefsIn(config), active_provider_id: 'local', active_model: model }));

const T = 60_000;
const t = checks();
const check = t.check;
let app;
let browser;

const invoke = (page, cmd, args = {}) => page.evaluate(([c, a]) => globalThis.__korvelith.invoke(c, a), [cmd, args]);

try {
  app = await startApp(appPath, home, { env: { KORVELITH_LLAMA_SERVER: wrapper, KORVELITH_ASSISTANT_STATE_DIR: stateDir } });
  browser = await launchBrowser();
  const { page, errors } = await openPage(browser, app.info, { timeout: T });
  const pane = page.getByTestId('assistant-settings');

  await check('Settings → Assistant names the model and the state folder', async () => {
    await eventually(async () => (await invoke(page, 'assistant_state')).state === 'open', 'the assistant open', 600);
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await page.getByTestId('settings').locator('button[data-tab=assistant]').click();
    await pane.waitFor({ timeout: T });
    // The tiny model's chat template has no tool calls, which the row says after its name.
    await eventually(async () => {
      const facts = await invoke(page, 'assistant_status');
      if (facts.model !== 'tiny') return false;
      const named = facts.model_supports_tools === false ? 'tiny · no tool support in its chat template, so the assistant cannot read files or remember' : 'tiny';
      return (await pane.getByTestId('assistant-status-model').textContent()) === named;
    }, 'the status naming the model', 600);
    assert.equal(await pane.getByTestId('assistant-state-dir').textContent(), stateDir);
    const models = pane.getByLabel('Model', { exact: true });
    assert.equal(await models.inputValue(), '', 'the assistant follows the chat’s model');
    assert.deepEqual(await models.locator('option').allTextContents(), ['Follow the active model', `Local · ${model}`]);
    assert.match(await pane.textContent(), new RegExp(`Defaults to the chat's active model \\(Local · ${model.replace('.', '\\.')}\\)\\.`));
    const heartbeatRow = pane.getByTestId('activity-heartbeat');
    assert.deepEqual(await heartbeatRow.locator('.value span').allTextContents(), ['Not run yet', 'never']);
    assert.equal(await heartbeatRow.locator('.name').getAttribute('title'), 'The assistant checks whether anything needs you');
    assert.match(await pane.getByTestId('assistant-heartbeat').textContent(), /Off\. Pick an interval above to enable it\./);
  });

  await check('"Every 15 minutes" while open starts the assistant again on a 900 s heartbeat', async () => {
    await page.evaluate(() => {
      const la = globalThis.__korvelithAssistant.localAssistant;
      globalThis.__lifecycle = [];
      for (const name of ['close', 'open']) {
        const own = la[name].bind(la);
        la[name] = async () => {
          globalThis.__lifecycle.push(name);
          await own();
        };
      }
    });
    await pane.getByLabel('Heartbeat').selectOption({ label: 'Every 15 minutes' });
    const status = await eventually(async () => {
      const s = await invoke(page, 'assistant_status');
      return s.heartbeat?.every_secs === 900 && s;
    }, 'the heartbeat on 15 minutes', 600);
    assert.equal(status.model, 'tiny');
    assert.deepEqual(await page.evaluate(() => globalThis.__lifecycle), ['close', 'open']);
    assert.equal((await invoke(page, 'assistant_state')).state, 'open');
    assert.equal(prefsIn(config).assistant_heartbeat, '15m');
    await eventually(async () => (await pane.getByTestId('assistant-heartbeat-every').textContent()) === 'Every 15m', 'the pane’s heartbeat line');
  });

  await check('saving "About you" writes USER.md in the state folder', async () => {
    const editor = pane.getByTestId('memory-editor');
    await editor.scrollIntoViewIfNeeded();
    await editor.getByRole('tab', { name: 'About you' }).click();
    const text = editor.getByTestId('memory-text');
    await eventually(async () => (await text.getAttribute('aria-label')) === 'About you contents' && (await text.isEnabled()), 'USER.md loaded');
    const save = editor.getByRole('button', { name: 'Save' });
    assert.equal(await save.isDisabled(), true, 'nothing to save yet');
    await text.fill('# About you\n\nName: Test Owner\n');
    await save.click();
    const file = join(stateDir, 'USER.md');
    await eventually(() => existsSync(file) && readFileSync(file, 'utf8') === '# About you\n\nName: Test Owner\n', 'USER.md written');
    await eventually(async () => await save.isDisabled(), 'Save off once saved');
    assert.equal((await invoke(page, 'assistant_memory_get', { file: 'USER.md' })).text, '# About you\n\nName: Test Owner\n');
  });

  await check('switching files with an unsaved edit asks to discard it', async () => {
    const editor = pane.getByTestId('memory-editor');
    const text = editor.getByTestId('memory-text');
    await text.fill('# About you\n\nName: Changed\n');
    await editor.getByRole('tab', { name: 'Persona' }).click();
    const dialog = page.getByRole('dialog', { name: 'Discard unsaved changes?' });
    await dialog.waitFor({ timeout: T });
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached', timeout: T });
    assert.equal(await text.getAttribute('aria-label'), 'About you contents');
    assert.equal(await text.inputValue(), '# About you\n\nName: Changed\n');
    await editor.getByRole('tab', { name: 'Persona' }).click();
    await dialog.getByRole('button', { name: 'Discard' }).click();
    await eventually(async () => (await text.getAttribute('aria-label')) === 'Persona contents' && (await text.isEnabled()), 'persona.md loaded');
    assert.equal(await text.inputValue(), (await invoke(page, 'assistant_memory_get', { file: 'persona.md' })).text);
    assert.equal(readFileSync(join(stateDir, 'USER.md'), 'utf8'), '# About you\n\nName: Test Owner\n', 'the dropped edit was not written');
  });

  await check('no errors on the console', async () => assert.deepEqual(errors, []));
} catch (e) {
  t.fail('assistant settings in the window', e);
} finally {
  await browser?.close().catch(() => {});
  if (app) await stopApp(app, 30_000);
}
process.exit(t.exitCode());
