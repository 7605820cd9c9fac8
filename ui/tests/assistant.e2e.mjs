// The assistant as the window opens it, in Debian's Chromium through the loopback bridge
// of a real `korvelith --no-windows --ipc-bridge`, with the real llama-server on tiny
// models: the window opens the assistant at start on the chat's local model, follows a
// model chosen in the picker, opens it again after it was closed, and shows the memory
// badge.
//
//   KORVELITH_TEST_LLAMA_SERVER=<llama-server> node tests/assistant.e2e.mjs <korvelith executable> <tiny-gguf generator>

import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import assert from 'node:assert/strict';
import { checks, eventually, launchBrowser, openPage, prefsIn, startApp, stopApp, tempHome } from './support/app.mjs';

const [appPath, tinyGguf] = process.argv.slice(2);
const llamaServer = process.env.KORVELITH_TEST_LLAMA_SERVER;
if (!appPath || !tinyGguf || !llamaServer) {
  console.error('usage: KORVELITH_TEST_LLAMA_SERVER=<llama-server> assistant.e2e.mjs <korvelith executable> <tiny-gguf generator>');
  process.exit(2);
}
const { home, config } = tempHome('assistant');
const models = join(config, 'models');
const first = 'org/tiny.gguf';
const second = 'org/other.gguf';
for (const file of [first, second]) {
  mkdirSync(dirname(join(models, file)), { recursive: true });
  // Room for the assistant's whole prompt.
  execFileSync(tinyGguf, [join(models, file), '--context', '4096']);
}
// The real server, with replies cut short: the tiny model's noise would otherwise run to
// the end of its context.
const wrapper = join(home, 'bin', 'llama-server');
mkdirSync(dirname(wrapper), { recursive: true });
writeFileSync(wrapper, `#!/bin/sh\nexec '${llamaServer}' "$@" -n 8\n`);
chmodSync(wrapper, 0o755);

// The local connection over the models folder, with the first model as the chat's.
writeFileSync(
  join(config, 'providers.json'),
  JSON.stringify([
    { id: 'local', name: 'Local', kind: 'llama_cpp', base_url: '', default_model: null, requires_key: 0, system_prompt: null, created_at: 1, model_path: models },
  ]),
);
writeFileSync(join(config, 'prefs.json'), JSON.stringify({ ...prefsIn(config), active_provider_id: 'local', active_model: first }));

const T = 60_000;
const t = checks();
const check = t.check;
let app;
let browser;

const invoke = (page, cmd, args = {}) => page.evaluate(([c, a]) => globalThis.__korvelith.invoke(c, a), [cmd, args]);

try {
  app = await startApp(appPath, home, {
    env: { KORVELITH_LLAMA_SERVER: wrapper, KORVELITH_ASSISTANT_STATE_DIR: join(home, 'assistant-state') },
  });
  browser = await launchBrowser();
  const { page, errors } = await openPage(browser, app.info, { timeout: T });

  await check('the window opens the assistant at start on the chat’s local model', async () => {
    await eventually(async () => (await invoke(page, 'assistant_state')).state === 'open', 'the assistant open', 600);
    const status = await eventually(async () => {
      const s = await invoke(page, 'assistant_status');
      return s.model === 'tiny' && s;
    }, 'the status naming the chat’s model', 600);
    assert.equal(status.heartbeat ?? null, null, 'the heartbeat stays off');
    assert.equal(await page.evaluate(() => globalThis.__korvelithAssistant.localAssistant.phase), 'open');
  });

  await check('a model chosen in the picker becomes the assistant’s', async () => {
    await page.click('[data-testid=model-pill]');
    await page.waitForSelector('[data-testid=model-picker]', { timeout: T });
    const row = page.locator(`[data-testid=model-row][data-model="${second}"]`);
    await row.waitFor({ timeout: T });
    await row.click();
    await eventually(async () => (await invoke(page, 'assistant_status')).model === 'other', 'the status naming the new model', 600);
    // The reload below must find the choice on disk.
    await eventually(() => prefsIn(config).active_model === second, 'the choice in prefs.json');
  });

  await check('after the assistant was closed a reload opens it again', async () => {
    await invoke(page, 'assistant_close');
    assert.notEqual((await invoke(page, 'assistant_state')).state, 'open');
    await page.reload();
    await page.waitForSelector('[data-booted=true]', { timeout: T });
    await eventually(async () => (await invoke(page, 'assistant_state')).state === 'open', 'the assistant open again', 600);
    assert.equal((await invoke(page, 'assistant_status')).model, 'other');
  });

  await check('the memory badge reads the app’s memory and lists the llama-server', async () => {
    const badge = page.locator('[data-testid=memory-badge]');
    await eventually(async () => /^RAM: \d+(\.\d+)? (MB|GB) \/ \d+(\.\d+)? (MB|GB)$/.test((await badge.getAttribute('title')) ?? ''), 'the RAM tooltip');
    await badge.hover();
    const panel = page.locator('[data-testid=memory-panel]');
    await panel.waitFor({ timeout: T });
    const rows = await eventually(async () => {
      const names = await panel.locator('[data-testid=memory-badge-row] .name').allTextContents();
      return names.some((n) => n.includes('llama-server')) && names;
    }, 'a llama-server row');
    assert.ok(!rows.includes('Main process'), JSON.stringify(rows));
    assert.match(await panel.textContent(), /^Korvelith/);
    // The panel stays while the pointer crosses to it, and closes once it has left.
    await page.mouse.move(5, 700);
    await panel.waitFor({ state: 'detached', timeout: T });
  });

  await check('no errors on the console', async () => assert.deepEqual(errors, []));
} catch (e) {
  t.fail('assistant in the window', e);
} finally {
  await browser?.close().catch(() => {});
  if (app) await stopApp(app, 30_000);
  rmSync(home, { recursive: true, force: true });
}
process.exit(t.exitCode());
