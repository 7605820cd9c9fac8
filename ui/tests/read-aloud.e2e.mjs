// Read-aloud in Debian's Chromium through the loopback bridge of a real
// `korvelith --no-windows --ipc-bridge` from the stand-in folder: the tiny model answers
// twice, Kokoro's folder is in place (its speech server speaks with the system's espeak-ng
// data), and the answers' speaker buttons play, stop and switch. Then a second serving core
// with Kokoro is chosen as the speech host and plays; once it is stopped the button shows
// the failure toast; with the model folder gone the toast names the missing model and its
// "Voices" opens the picker on the text-to-speech tab.
//
//   node tests/read-aloud.e2e.mjs <korvelith executable in the stand-in folder> <tiny-gguf generator>

import { execFileSync } from 'node:child_process';
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { prepareKokoro } from './support/kokoro.mjs';
import { addPairedConnection, checks, eventually, launchBrowser, openPage, prefsIn, startApp, startServingCore, stopApp, tempHome } from './support/app.mjs';

const [appPath, tinyGguf] = process.argv.slice(2);
if (!appPath || !tinyGguf) {
  console.error('usage: read-aloud.e2e.mjs <korvelith executable> <tiny-gguf generator>');
  process.exit(2);
}

const { home, config } = tempHome('read-aloud');
mkdirSync(join(config, 'models'), { recursive: true });
execFileSync(tinyGguf, [join(config, 'models', 'tiny.gguf'), '--context', '2048']);
const kokoroDir = prepareKokoro(config);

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
    await page.evaluate(async () => {
      const { ttsPlayer } = globalThis.__korvelithTts;
      await ttsPlayer.setEngine('kokoro');
      await ttsPlayer.setEnabled(true);
    });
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
    // Gone here: only the host can speak now.
    rmSync(kokoroDir, { recursive: true, force: true });
    const b = tempHome('read-aloud-host');
    homeB = b.home;
    prepareKokoro(b.config);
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

  await check('without the model the toast names it, and "Voices" opens the picker on its text-to-speech tab', async () => {
    await page.evaluate(() => globalThis.__korvelithTts.ttsPlayer.setTarget(null, 'kokoro'));
    await speaker(1).click();
    await toast().waitFor({ timeout: T });
    const text = await toast().innerText();
    assert.match(text, /Couldn't read this aloud/);
    assert.match(text, /Kokoro TTS model not downloaded — see Settings → Text-to-Speech\./);
    await toast().getByRole('button', { name: 'Voices' }).click();
    await toast().waitFor({ state: 'detached', timeout: T });
    const picker = page.getByTestId('model-picker');
    await picker.waitFor({ timeout: T });
    await picker.getByTestId('tts-band').waitFor({ timeout: T });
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
