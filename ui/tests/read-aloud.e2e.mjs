// Read-aloud in Debian's Chromium through the loopback bridge of a real
// `korvelith --no-windows --ipc-bridge` from the stand-in folder: the tiny model answers
// twice, read-aloud is turned on in Settings with no model folder and nothing downloaded
// (Kokoro's speech server speaks with the system's espeak-ng voices), and the answers'
// speaker buttons play, stop and switch. Then a second serving core is chosen as the speech
// host and plays; once it is stopped the button shows the failure toast; back on this
// computer the answer is read again.
//
//   node tests/read-aloud.e2e.mjs <korvelith executable in the stand-in folder> <tiny-gguf generator>

import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { addPairedConnection, checks, eventually, launchBrowser, openPage, prefsIn, startApp, startServingCore, stopApp, tempHome } from './support/app.mjs';

const [appPath, tinyGguf] = process.argv.slice(2);
if (!appPath || !tinyGguf) {
  console.error('usage: read-aloud.e2e.mjs <korvelith executable> <tiny-gguf generator>');
  process.exit(2);
}

const { home, config } = tempHome('read-aloud');
mkdirSync(join(config, 'models'), { recursive: true });
execFileSync(tinyGguf, [join(config, 'models', 'tiny.gguf'), '--context', '2048']);
const kokoroDir = join(config, 'models', 'tts', 'kokoro-multi-lang-v1_0');

const T = 60_000;
const t = checks();
const check = t.check;
let app;
let appB;
let homeB;
let browser;
let page;
let errors = [];
const answers = () => page.locator('[data-role=assistant]');
const speaker = (i) => answers().nth(i).locator('[data-testid=speak]');
const titleOf = (i) => speaker(i).getAttribute('title');
const state = () => page.evaluate(() => ({ playing: globalThis.__korvelithTts.ttsPlayer.playing, loading: globalThis.__korvelithTts.ttsPlayer.loading }));
const messageIds = () => page.evaluate(() => [...document.querySelectorAll('[data-message-id]')].filter((e) => e.querySelector('[data-role=assistant]')).map((e) => e.getAttribute('data-message-id')));
const toast = () => page.locator('[data-testid=toasts] .toast.error');

try {
  // The speech host's key is kept in the vault.
  app = await startApp(appPath, home, { env: { KORVELITH_VAULT_KEY_STORE: 'file' } });
  browser = await launchBrowser({ autoplay: true });
  ({ page, errors } = await openPage(browser, app.info));

  await check('the tiny model answers twice; with read-aloud on, each answer has a "Speak" button', async () => {
    await page.evaluate(async () => {
      const { chatStore, capabilities } = globalThis.__korvelithChat;
      const { settings, activeModel } = globalThis.__korvelithStores;
      await settings.load();
      const local = settings.providers.find((p) => p.kind === 'llama_cpp');
      await activeModel.setActive(local.id, 'tiny.gguf');
      capabilities.setLlamaOverrides(local.id, 'tiny.gguf', { n_ctx: 2048, max_tokens: 40, temperature: 0 });
      await chatStore.send('Hello there', []);
      await chatStore.send('Tell me more', []);
    });
    await page.click('button[aria-label=Settings]');
    await page.click('[data-tab=text-to-speech]');
    await page.getByRole('switch', { name: 'Speak responses aloud' }).check();
    await page.click('button[aria-label=Settings]');
    await eventually(async () => (await answers().count()) === 2, 'two answers');
    await eventually(async () => (await titleOf(0)) === 'Speak' && (await titleOf(1)) === 'Speak', 'both buttons on "Speak"');
    assert.equal(prefsIn(config).tts_enabled, true);
  });

  await check('an answer plays: its button turns to "Stop", and back to "Speak" when it ends', async () => {
    await speaker(0).click();
    await eventually(async () => (await titleOf(0)) === 'Stop', 'the button on "Stop"', 600);
    const [first] = await messageIds();
    assert.equal((await state()).playing, first);
    await eventually(async () => (await titleOf(0)) === 'Speak', 'the reading to end', 900);
    assert.deepEqual(await state(), { playing: null, loading: null });
  });

  await check('pressing another answer switches to it; pressing the playing one stops it', async () => {
    await speaker(0).click();
    await eventually(async () => (await titleOf(0)) === 'Stop', 'the first playing', 600);
    await speaker(1).click();
    await eventually(async () => (await titleOf(1)) === 'Stop', 'the second playing', 600);
    assert.equal(await titleOf(0), 'Speak');
    await speaker(1).click();
    await eventually(async () => (await titleOf(1)) === 'Speak', 'the second stopped');
    assert.deepEqual(await state(), { playing: null, loading: null });
  });

  await check('a second serving core with Kokoro, chosen as speech host, reads the answer; once stopped the toast shows', async () => {
    const b = tempHome('read-aloud-host');
    homeB = b.home;
    const served = await startServingCore(browser, appPath, b.home);
    appB = served.app;
    await page.click('button[aria-label=Settings]');
    await addPairedConnection(page, served.status, 'Desk');
    await page.click('[data-tab=text-to-speech]');
    const hostRow = page.locator('[data-testid=tts-host] [data-testid=tts-row][data-engine=kokoro]');
    await eventually(async () => (await hostRow.count()) === 1 && (await hostRow.getAttribute('data-state')) === 'installed', 'the host row', 600);
    await hostRow.click();
    await eventually(() => typeof prefsIn(config).tts_target === 'string', 'the host chosen');
    await page.click('button[aria-label=Settings]');
    await speaker(0).click();
    await eventually(async () => (await titleOf(0)) === 'Stop', 'playing through the host', 600);
    await speaker(0).click();
    await eventually(async () => (await titleOf(0)) === 'Speak', 'stopped');

    await stopApp(appB);
    appB = null;
    await speaker(0).click();
    await toast().waitFor({ timeout: T });
    assert.match(await toast().innerText(), /Couldn't read this aloud/);
    assert.equal(await titleOf(0), 'Speak');
    await toast().getByRole('button', { name: 'Close' }).click();
    await toast().waitFor({ state: 'detached', timeout: T });
  });

  await check("back on this computer's Kokoro the answer is read again, still with no model folder", async () => {
    await page.click('button[aria-label=Settings]');
    await page.click('[data-tab=text-to-speech]');
    await page.locator('[data-testid=tts-local] [data-testid=tts-row][data-engine=kokoro]').click();
    await eventually(() => prefsIn(config).tts_target == null, 'this computer chosen');
    await page.click('button[aria-label=Settings]');
    await speaker(1).click();
    await eventually(async () => (await titleOf(1)) === 'Stop', 'playing here', 600);
    await eventually(async () => (await titleOf(1)) === 'Speak', 'the reading to end', 900);
    assert.equal(await toast().count(), 0);
    assert.ok(!existsSync(kokoroDir), 'nothing was downloaded');
    assert.deepEqual(errors, []);
  });
} catch (e) {
  t.fail('setup', e);
} finally {
  await browser?.close();
  if (appB) await stopApp(appB);
  if (app) await stopApp(app, 30_000);
  rmSync(home, { recursive: true, force: true });
  if (homeB) rmSync(homeB, { recursive: true, force: true });
}
process.exit(t.exitCode());
