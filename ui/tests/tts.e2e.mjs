// Settings → Text-to-Speech in Debian's Chromium through the loopback bridge of a real
// `korvelith --no-windows --ipc-bridge` started from the stand-in folder, with the framework
// engines on: Kokoro, spoken with the system's espeak-ng voices, is ready with nothing to
// download or remove; read-aloud on, a voice chosen, Chatterbox picked, a clip imported and
// deleted; the preferences then hold those choices.
//
//   node tests/tts.e2e.mjs <korvelith executable in the stand-in folder>

import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import {
  addPairedConnection,
  checks,
  eventually,
  launchBrowser,
  openPage,
  prefsIn,
  startApp,
  startServingCore,
  stopApp,
  tempHome,
  writePickerAnswers,
} from './support/app.mjs';

const [appPath] = process.argv.slice(2);
if (!appPath) {
  console.error('usage: tts.e2e.mjs <korvelith executable>');
  process.exit(2);
}
const { home, config } = tempHome('tts');
const ttsModels = join(config, 'models', 'tts');
const kokoroDir = join(ttsModels, 'kokoro-multi-lang-v1_0');

// Chatterbox is already on disk, so picking it selects it.
const chatterboxDir = join(ttsModels, 'chatterbox-fp16');
mkdirSync(chatterboxDir, { recursive: true });
for (const f of ['model.safetensors', 'config.json', 'tokenizer.json', 'conds.safetensors']) writeFileSync(join(chatterboxDir, f), '{}');

// A short clip to import.
const clip = join(home, 'My clip.wav');
{
  const samples = 1600;
  const b = Buffer.alloc(44 + samples * 2);
  b.write('RIFF', 0);
  b.writeUInt32LE(36 + samples * 2, 4);
  b.write('WAVEfmt ', 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(16000, 24);
  b.writeUInt32LE(32000, 28);
  b.writeUInt16LE(2, 32);
  b.writeUInt16LE(16, 34);
  b.write('data', 36);
  b.writeUInt32LE(samples * 2, 40);
  writeFileSync(clip, b);
}

const T = 60_000;
const t = checks();
const check = t.check;
const answers = join(home, 'picker-answers.txt');
let app;
let appB;
let browser;
let page;
let errors = [];
const row = (engine) => page.locator(`[data-testid=tts-local] [data-testid=tts-row][data-engine=${engine}]`);

try {
  app = await startApp(appPath, home, {
    env: {
      KORVELITH_MLX_AUDIO: '1',
      KORVELITH_DIALOG_ANSWERS: answers,
      // The speech host's key is kept in the vault.
      KORVELITH_VAULT_KEY_STORE: 'file',
    },
  });
  browser = await launchBrowser();
  ({ page, errors } = await openPage(browser, app.info));
  await page.click('button[aria-label=Settings]');
  await page.click('[data-tab=text-to-speech]');
  await row('kokoro').waitFor({ timeout: T });

  await check('the pane lists all six engines on this computer, Chatterbox installed, Kokoro ready with nothing to fetch', async () => {
    await eventually(async () => (await page.locator('[data-testid=tts-local] [data-testid=tts-row]').count()) === 6, 'six rows');
    await eventually(async () => (await row('chatterbox').getAttribute('data-state')) === 'installed', 'Chatterbox installed');
    await eventually(async () => (await row('kokoro').getAttribute('data-state')) === 'installed', 'Kokoro ready');
    assert.match(await row('kokoro').textContent(), /ONNX/);
    // Its voices came with the system: no size to download, nothing to move to the Trash.
    assert.equal(await row('kokoro').locator('.size').count(), 0);
    assert.equal(await row('kokoro').getByRole('button', { name: 'Move to Trash' }).count(), 0);
    assert.equal(await row('chatterbox').getByRole('button', { name: 'Move to Trash' }).count(), 1);
    assert.match(await row('voxtral').textContent(), /MLX/);
  });

  await check('"Speak responses aloud" turns read-aloud on and shows the pre-load switch', async () => {
    await page.getByRole('switch', { name: 'Speak responses aloud' }).check();
    await page.getByRole('switch', { name: 'Pre-load voice model at startup' }).waitFor({ timeout: T });
    await eventually(() => prefsIn(config).tts_enabled === true, 'tts_enabled stored');
  });

  await check('Kokoro is the engine from the start; a click on it downloads nothing', async () => {
    await row('kokoro').click();
    assert.equal(await row('kokoro').locator('[data-testid=tts-check]').getAttribute('title'), 'Active');
    assert.equal(await row('kokoro').getAttribute('data-state'), 'installed');
    assert.equal(await page.evaluate(() => globalThis.__korvelithModels.downloads.active.some((e) => e.jobId === 'tts:kokoro')), false);
    assert.ok(!existsSync(kokoroDir), 'no model folder was made');
  });

  await check('a Kokoro voice is chosen by its name and gender', async () => {
    const voice = page.getByRole('combobox', { name: 'Voice' });
    assert.equal(await voice.locator('option:checked').textContent(), 'Heart (F)');
    await voice.selectOption({ label: 'Bella (F)' });
    await eventually(() => prefsIn(config).tts_voice === 2, 'tts_voice 2');
  });

  await check("the picker's Text-to-Speech tab shows the engine, filters by blurb and chooses with the keys", async () => {
    await page.click('button[aria-label=Settings]');
    await page.click('[data-testid=model-pill]');
    const picker = page.getByTestId('model-picker');
    await picker.waitFor({ timeout: T });
    await page.keyboard.press('Control+Digit3');
    const band = picker.getByTestId('tts-band');
    await eventually(async () => /Selected Voice Engine\s*Kokoro\s*On this computer/.test(await band.innerText()), 'the band for Kokoro').catch(
      async (e) => {
        throw new Error(`${e.message}: ${await picker.innerText()}`);
      },
    );
    assert.equal(await picker.getByTestId('tts-off').count(), 0, 'read-aloud is on');
    await page.fill('input[aria-label="Filter models"]', 'expressive ENGLISH');
    const rows = picker.getByTestId('tts-picker-row');
    await eventually(async () => (await rows.count()) === 1, 'one row for the query');
    assert.equal(await rows.first().getAttribute('data-engine'), 'chatterbox');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await picker.waitFor({ state: 'detached', timeout: T });
    await eventually(() => prefsIn(config).tts_engine === 'chatterbox', 'tts_engine chatterbox from the picker');
  });

  await check('Enter on the band\'s "Voice & speed" button opens Settings there, not the highlighted row', async () => {
    await page.click('[data-testid=model-pill]');
    const picker = page.getByTestId('model-picker');
    await picker.waitFor({ timeout: T });
    await page.keyboard.press('Control+Digit3');
    const first = picker.getByTestId('tts-picker-row').first();
    await first.waitFor({ timeout: T });
    await page.keyboard.press('ArrowDown');
    await eventually(async () => /\bhighlight\b/.test((await first.getAttribute('class')) ?? ''), 'the first row highlighted');
    await picker.getByRole('button', { name: 'Voice & speed' }).focus();
    await page.keyboard.press('Enter');
    await picker.waitFor({ state: 'detached', timeout: T });
    await row('chatterbox').waitFor({ timeout: T });
    assert.equal(prefsIn(config).tts_engine, 'chatterbox');
  });

  await check('Chatterbox is picked; a clip is imported as voice 1000 and deleted again', async () => {
    // From another engine first, so the click on Chatterbox is what selects it.
    await row('kokoro').click();
    await eventually(() => prefsIn(config).tts_engine === 'kokoro', 'tts_engine kokoro');
    await row('chatterbox').click();
    await eventually(() => prefsIn(config).tts_engine === 'chatterbox', 'tts_engine chatterbox');
    assert.equal(await row('chatterbox').locator('[data-testid=tts-check]').getAttribute('title'), 'Active');
    writePickerAnswers(answers, [[clip]]);
    await page.getByRole('button', { name: 'Import a voice from an audio clip' }).click();
    const stored = await eventually(() => {
      const p = prefsIn(config);
      return p.tts_custom_voices?.length === 1 && p.tts_chatterbox_voice === 1000 ? p.tts_custom_voices[0] : null;
    }, 'the imported voice stored');
    assert.equal(stored.name, 'My clip');
    assert.ok(existsSync(stored.file), 'the clip is kept by the core');
    const voice = page.getByRole('combobox', { name: 'Voice' });
    assert.equal(await voice.locator('optgroup[label=Imported] option').textContent(), 'My clip');
    assert.equal(await voice.locator('option:checked').textContent(), 'My clip');
    await page.getByRole('button', { name: 'Delete this imported voice' }).click();
    await eventually(() => {
      const p = prefsIn(config);
      return p.tts_custom_voices?.length === 0 && p.tts_chatterbox_voice === 0;
    }, 'the voice gone from the preferences');
    await eventually(() => !existsSync(stored.file), 'the clip deleted');
  });

  await check('Chatterbox moves to the Trash after the "Delete model" question', async () => {
    await row('chatterbox').getByRole('button', { name: 'Move to Trash' }).click();
    const dialog = page.getByRole('dialog', { name: 'Delete model' });
    assert.match(await dialog.locator('p').textContent(), /^Move “Chatterbox” to the Trash\?/);
    await dialog.getByRole('button', { name: 'Delete' }).click();
    await eventually(async () => (await row('chatterbox').getAttribute('data-state')) === 'available', 'Chatterbox no longer installed');
    assert.ok(!existsSync(chatterboxDir));
  });

  await check('a second core serving is a speech host listing only what it has: Kokoro, spoken with its system voices', async () => {
    const b = tempHome('tts-host');
    const served = await startServingCore(browser, appPath, b.home, { env: { KORVELITH_MLX_AUDIO: '1' } });
    appB = served.app;
    await addPairedConnection(page, served.status, 'Desk');
    await page.click('[data-tab=text-to-speech]');
    const card = page.locator('[data-testid=tts-host]');
    await card.waitFor({ timeout: T });
    await eventually(async () => (await card.locator('[data-testid=tts-row]').count()) === 1, 'the host row', 600).catch(async (e) => {
      throw new Error(`${e.message}; the card reads: ${await card.textContent()}; ${JSON.stringify(await page.evaluate(() => globalThis.__korvelithTts.speechListings.entries))}; ${JSON.stringify(await page.evaluate(() => globalThis.__korvelithServe.daemons.speechHosts.map(({ apiKey: _, ...h }) => h)))}`);
    });
    const hostRow = card.locator('[data-testid=tts-row]');
    assert.equal(await hostRow.getAttribute('data-engine'), 'kokoro');
    assert.equal(await hostRow.getAttribute('data-state'), 'installed');
    // The card is named as the daemon names itself.
    assert.match(
      await card.locator('[data-testid=tts-host-note]').textContent(),
      /^.+ was started without --enable-pull, so only what it already has is listed\.$/,
    );
  });

  await check('the preferences hold the choices made', async () => {
    const p = prefsIn(config);
    assert.deepEqual(
      [p.tts_enabled, p.tts_engine, p.tts_voice, p.tts_chatterbox_voice, p.tts_custom_voices],
      [true, 'chatterbox', 2, 0, []],
    );
    assert.deepEqual(errors, []);
  });
} catch (e) {
  t.fail('setup', e);
} finally {
  await browser?.close();
  if (appB) await stopApp(appB);
  if (app) await stopApp(app);
}
process.exit(t.exitCode());
