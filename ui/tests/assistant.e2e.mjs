// The assistant as the window opens it, in Debian's Chromium through the loopback bridge
// of a real `korvelith --no-windows --ipc-bridge`, with the real llama-server on tiny
// models: the window opens the assistant at start on the chat's local model, follows a
// model chosen in the picker, opens it again after it was closed, and shows the memory
// badge; the rail opens the assistant's view, where a message is echoed and answered and
// a new thread comes and goes.
//
//   KORVELITH_TEST_LLAMA_SERVER=<llama-server> node tests/assistant.e2e.mjs <korvelith executable> <tiny-gguf generator>

import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import assert from 'node:assert/strict';
import { checks, eventually, launchBrowser, localConnection, openPage, prefsIn, startApp, stopApp, tempHome } from './support/app.mjs';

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
writeFileSync(join(config, 'providers.json'), JSON.stringify([localConnection(models)]));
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

  await check('the rail’s button opens the view, and a message there is echoed and answered', async () => {
    await page.click('[data-testid=rail-assistant]');
    await page.waitForSelector('[data-testid=assistant-view]', { timeout: T });
    await page.waitForSelector('[data-testid=assistant-thread][data-key=main].active', { timeout: T });
    // Rows and the live run as they come, so the pending bubble is seen even when the echo is quick.
    await page.evaluate(() => {
      globalThis.__assistantSeen = [];
      const rows = document.querySelector('[data-testid=assistant-rows]');
      const note = () => {
        for (const r of rows.querySelectorAll('[data-testid=assistant-row][data-role=user]'))
          globalThis.__assistantSeen.push(r.getAttribute('data-pending') === 'true' ? 'pending' : 'echoed');
        if (rows.querySelector('[data-testid=assistant-live]')) globalThis.__assistantSeen.push('live');
      };
      new MutationObserver(note).observe(rows, { subtree: true, childList: true, attributes: true });
      // What the live run held as each event came: the whole answer can come within one
      // frame, before the live text is drawn, so the words are followed in the store.
      const store = globalThis.__korvelithAssistant.assistantStore;
      const handle = store.handle.bind(store);
      store.handle = (e) => {
        handle(e);
        if (e.type === 'delta' && store.streaming?.content.trim()) globalThis.__assistantSeen.push('streamed');
        if (e.type === 'message' && e.row?.role === 'assistant') globalThis.__assistantSeen.push('answered');
      };
    });
    const composer = page.locator('[data-testid=assistant-composer]');
    await composer.fill('Hello assistant');
    await composer.press('Enter');
    assert.equal(await composer.inputValue(), '', 'the draft is cleared');
    await page.waitForSelector('[data-testid=assistant-row][data-role=user][data-pending=false]', { timeout: T });
    await page.waitForSelector('[data-testid=assistant-row][data-role=assistant]', { timeout: 120_000 });
    const seen = await page.evaluate(() => globalThis.__assistantSeen);
    assert.equal(seen[0], 'pending', JSON.stringify(seen.slice(0, 5)));
    assert.ok(seen.includes('live'), 'the live run was shown');
    const streamed = seen.indexOf('streamed');
    assert.ok(streamed >= 0 && streamed < seen.indexOf('answered'), `words streamed into the live run before the answer was stored: ${JSON.stringify([...new Set(seen)])}`);
    await page.locator('[data-testid=assistant-live]').waitFor({ state: 'detached', timeout: 120_000 });
    const stored = await invoke(page, 'assistant_messages', { key: 'main', after: 0 });
    const roles = stored.messages.filter((m) => (m.kind ?? 'message') === 'message').map((m) => m.role);
    assert.deepEqual(roles.slice(0, 2), ['user', 'assistant'], JSON.stringify(stored.messages));
    assert.equal(await page.locator('[data-testid=assistant-row][data-role=user]').count(), 1);
  });

  await check('New Thread shows a new row on top until its first message; deleting it goes back to main', async () => {
    await page.waitForSelector('[data-testid=assistant-composer]:not([disabled])', { timeout: T });
    await eventually(async () => !(await page.evaluate(() => globalThis.__korvelithAssistant.assistantStore.running)), 'the first run over', 1200);
    await page.click('button:has-text("New Thread")');
    const first = page.locator('[data-testid=assistant-thread]').first();
    assert.match(await first.textContent(), /new/);
    const key = await first.getAttribute('data-key');
    assert.match(key, /^app-[0-9a-z]{8}$/);
    assert.ok(await first.evaluate((e) => e.classList.contains('active')));
    await page.waitForSelector('[data-testid=assistant-empty]', { timeout: T });
    await page.locator('[data-testid=assistant-composer]').fill('A second thread');
    await page.click('[data-testid=assistant-view] button[title=Send]');
    const listed = page.locator(`[data-testid=assistant-thread][data-key="${key}"]`);
    await eventually(async () => !/\bnew\b/.test((await listed.textContent()) ?? ''), 'the thread listed by the core', 1200);
    await eventually(async () => !(await page.evaluate(() => globalThis.__korvelithAssistant.assistantStore.running)), 'the run over', 1200);
    await page.waitForSelector(`[data-testid=assistant-thread][data-key="${key}"] [aria-label="Thread menu"]`, { timeout: T });
    // The menu closes on Escape and on a press outside it.
    const menu = listed.locator('[role=menu]');
    await listed.locator('[aria-label="Thread menu"]').click();
    await menu.waitFor({ timeout: T });
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached', timeout: T });
    await listed.locator('[aria-label="Thread menu"]').click();
    await menu.waitFor({ timeout: T });
    await page.click('[data-testid=assistant-threads] h2');
    await menu.waitFor({ state: 'detached', timeout: T });
    await listed.locator('[aria-label="Thread menu"]').click();
    await page.click('[role=menuitem]:has-text("Delete")');
    await listed.waitFor({ state: 'detached', timeout: T });
    await page.waitForSelector('[data-testid=assistant-thread][data-key=main].active', { timeout: T });
    const left = await invoke(page, 'assistant_sessions');
    assert.ok(!left.sessions.some((s) => s.key === key), JSON.stringify(left));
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
