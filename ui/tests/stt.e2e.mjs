// Settings → Speech-to-Text and the voice hotkeys in Debian's Chromium through the loopback
// bridge of a real `korvelith --no-windows --ipc-bridge` from the stand-in folder, under an
// X server so the hotkeys bind, with the hub stand-in serving a small Whisper model and the
// real Silero file: voice on binds both hotkeys and fetches the silence filter, Base
// downloaded from the pane becomes the model, "Auto-detect" reaches the core as automatic,
// Ctrl+E on a machine whose only sound device is an output (its monitor the default source)
// makes the indicator say there is no microphone, F10 rebinds push-to-talk, F11 held by
// another X client is refused under the section, and after a restart the warm-up badge loads
// the speech-to-text model.
//
//   node tests/stt.e2e.mjs <korvelith in the stand-in folder> <hub-standin> <tiny-whisper> <key-grab> <silero_vad.onnx>

import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { existsSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import assert from 'node:assert/strict';
import { checks, eventually, launchBrowser, prefsIn, startApp, stopApp, tempHome } from './support/app.mjs';
import { startHub } from './support/hub.mjs';
import { startPulse } from './support/pulse.mjs';

const [appPath, hubPath, tinyWhisper, keyGrab, vadModel] = process.argv.slice(2);
if (!appPath || !hubPath || !tinyWhisper || !keyGrab || !vadModel) {
  console.error('usage: stt.e2e.mjs <korvelith> <hub-standin> <tiny-whisper> <key-grab> <silero_vad.onnx>');
  process.exit(2);
}
if (!process.env.DISPLAY) {
  console.error('stt.e2e.mjs needs an X server (run it under xvfb-run)');
  process.exit(2);
}
const { home, config } = tempHome('stt');
const models = join(config, 'models');
const whisperSrc = join(home, 'src-ggml-base.en.bin');
execFileSync(tinyWhisper, [whisperSrc]);
const WHISPER_REPO = 'ggerganov/whisper.cpp';
const VAD_REPO = 'deepghs/silero-vad-onnx';
// Slow enough that the rows show their progress on the way.
const drip = { drip_bytes: 256 * 1024, drip_ms: 20 };
const script = {
  routes: [],
  files: [
    { path: `/${WHISPER_REPO}/resolve/main/ggml-base.en.bin`, content_file: whisperSrc, ...drip },
    { path: `/${VAD_REPO}/resolve/main/silero_vad.onnx`, content_file: vadModel },
  ],
};

const T = 60_000;
const t = checks();
const check = t.check;
const logs = [];
const errors = [];
let hub;
let app;
let browser;
let page;
let grab;
let pulse;

const logged = (line, what = line) => eventually(() => logs.some((l) => l.includes(line)), `the log line ${what}`, 600);

async function open(run) {
  app = await startApp(appPath, home, { infoFile: join(home, `bridge-${run}.json`), env: { ...hub.env, PULSE_SERVER: pulse.address, KORVELITH_VAULT_KEY_STORE: 'file' }, logs });
  page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(app.info.url);
  await page.waitForSelector('[data-booted=true]', { timeout: T });
}

async function openSettings(tab) {
  if (!(await page.locator(`[data-tab=${tab}]`).isVisible())) await page.click('button[aria-label=Settings]');
  await page.click(`[data-tab=${tab}]`);
}

async function recordShortcut(label, key) {
  await page.click(`button[aria-label="Edit ${label} shortcut"]`);
  await page.waitForSelector('[role=dialog][aria-label="Record Shortcut"][data-listening=true]', { timeout: T });
  await page.keyboard.down(key);
  await page.keyboard.up(key);
  await page.waitForFunction((k) => document.querySelector('[data-testid=recorded-shortcut]')?.textContent === k, key, { timeout: T });
  await page.click('button:has-text("Save Shortcut")');
}
const recordPtt = (key) => recordShortcut('Push-to-talk', key);

try {
  hub = await startHub(hubPath, home, script);
  // The sound server of a machine with speakers and no microphone: only the null sink is
  // left, so the server's default source is the speakers' monitor.
  pulse = await startPulse();
  execFileSync('pactl', ['unload-module', 'module-pipe-source'], { env: { ...process.env, PULSE_SERVER: pulse.address } });
  browser = await launchBrowser();
  await open(1);

  await check('the pane shows the silence filter while its model is missing, and voice off fetches nothing', async () => {
    await openSettings('speech-to-text');
    await page.waitForSelector('[data-testid=stt-vad]', { timeout: T });
    assert.match(await page.locator('[data-testid=stt-vad]').textContent(), /Silero VAD[\s\S]*silero_vad\.onnx/);
    assert.equal(await page.locator('[data-testid=stt-row]').count(), 10, 'the ten Whisper rows, no Granite without the framework');
    assert.equal(await page.getByText('Transcription language').count(), 0, 'the language shows only with voice on');
    assert.ok(!existsSync(join(models, VAD_REPO, 'silero_vad.onnx')));
  });

  await check('turning voice on binds both hotkeys and fetches the silence filter', async () => {
    await page.click('input[aria-label="Enable voice"]');
    await logged('[dictation] hotkey -> CommandOrControl+E');
    await logged('[chat-ptt] hotkey -> F8');
    await eventually(() => existsSync(join(models, VAD_REPO, 'silero_vad.onnx')), 'the Silero file', 600);
    assert.equal(statSync(join(models, VAD_REPO, 'silero_vad.onnx')).size, statSync(vadModel).size);
    await page.waitForSelector('[data-testid=stt-vad]', { state: 'detached', timeout: T });
    assert.equal(await page.locator('[data-testid=stt-paste-refused]').count(), 0, 'the X server has XTEST');
    await page.getByText('Transcription language').waitFor({ timeout: T });
    assert.equal(prefsIn(config).voice_enabled, true);
  });

  await check('downloading Base from the pane selects it', async () => {
    const base = page.locator('[data-testid=stt-row][data-key="ggml-base.en.bin"]');
    await base.click();
    await page.waitForSelector('[data-testid=stt-row][data-key="ggml-base.en.bin"][data-state=installed]', { timeout: T });
    await logged('[dictation] active model -> ggml-base.en.bin');
    await page.waitForSelector('[data-testid=stt-row][data-key="ggml-base.en.bin"].active', { timeout: T });
    assert.equal(statSync(join(models, WHISPER_REPO, 'ggml-base.en.bin')).size, statSync(whisperSrc).size);
    assert.equal(prefsIn(config).whisper_active_model, 'ggml-base.en.bin');
  });

  await check('"Auto-detect" reaches the core as automatic', async () => {
    await page.selectOption('select[aria-label=Language]', 'auto');
    await logged('[dictation] language -> auto');
    assert.equal(prefsIn(config).transcription_language, 'auto');
  });

  await check("with only the speakers' monitor to record from, Ctrl+E makes the indicator say there is no microphone", async () => {
    // The core hands a page's ready event to every page: the main page hears when the
    // indicator follows the core's events, so the press below cannot come before that.
    await page.evaluate(async () => {
      globalThis.__indicatorReady = false;
      await globalThis.__korvelith.listen('indicator:ready', () => (globalThis.__indicatorReady = true));
    });
    const url = new URL(app.info.url);
    url.pathname = '/indicator/';
    const indicator = await browser.newPage({ viewport: { width: 160, height: 60 } });
    indicator.on('pageerror', (e) => errors.push(String(e)));
    await indicator.goto(url.href);
    await eventually(() => page.evaluate(() => globalThis.__indicatorReady), 'indicator:ready');
    // The reason shows only for a moment: everything the indicator draws is kept, so a slow
    // run cannot miss it.
    await indicator.evaluate(() => {
      const root = document.querySelector('[data-testid=indicator]');
      globalThis.__drawn = [];
      const keep = () => globalThis.__drawn.push({ shown: root.dataset.shown, text: root.textContent.trim() });
      new MutationObserver(keep).observe(root, { attributes: true, childList: true, subtree: true, characterData: true });
    });
    const drawn = () => indicator.evaluate(() => globalThis.__drawn);
    execFileSync('xdotool', ['key', 'ctrl+e']);
    await eventually(async () => (await drawn()).some((d) => d.shown === 'failure' && d.text === 'No microphone found'), 'the indicator to say there is no microphone', 600).catch(
      async (e) => assert.fail(`${e.message}: ${JSON.stringify(await drawn())}`),
    );
    await indicator.close();
  });

  await check("the picker's Speech-to-Text tab names the model and filters its rows", async () => {
    await page.click('button[aria-label=Settings]');
    await page.click('[data-testid=model-pill]');
    const picker = page.getByTestId('model-picker');
    await picker.waitFor({ timeout: T });
    await page.keyboard.press('Control+Digit4');
    const band = picker.getByTestId('stt-band');
    await eventually(async () => /Selected Transcription Model\s*Whisper \(ggml-base\.en\.bin\)/.test(await band.innerText()), 'the band for Base');
    assert.equal(await picker.getByTestId('stt-off').count(), 0, 'voice is on');
    await page.fill('input[aria-label="Filter models"]', 'FASTEST multilingual');
    const rows = picker.getByTestId('stt-picker-row');
    await eventually(async () => (await rows.count()) === 1, 'one row for the query');
    assert.equal(await rows.first().getAttribute('data-key'), 'ggml-tiny.bin');
    await picker.getByRole('button', { name: 'Language & meetings' }).click();
    await picker.waitFor({ state: 'detached', timeout: T });
    await page.locator('[data-tab=speech-to-text].active').waitFor({ timeout: T });
  });

  await check('recording F10 rebinds push-to-talk', async () => {
    await openSettings('shortcuts');
    await page.waitForSelector('[data-testid=voice-shortcuts]', { timeout: T });
    assert.equal(await page.locator('[data-testid=voice-shortcut-ptt]').textContent(), 'F8');
    await recordPtt('F10');
    await logged('[chat-ptt] hotkey -> F10');
    await page.waitForFunction(() => document.querySelector('[data-testid=voice-shortcut-ptt]')?.textContent === 'F10', null, { timeout: T });
    assert.equal(await page.locator('[data-testid=voice-shortcut-error]').count(), 0);
    assert.equal(prefsIn(config).ptt_hotkey, 'F10');
  });

  await check('F11 held by another X client is refused under the section, and a refused dictation key goes back', async () => {
    // A keysym with no key on the display must not turn into a grab of the whole keyboard.
    const none = spawnSync(keyGrab, ['Greek_alpha'], { input: '', encoding: 'utf8', timeout: 20_000 });
    assert.equal(none.status, 2, `key-grab Greek_alpha: ${none.stdout}${none.stderr}`);
    assert.doesNotMatch(none.stdout, /grabbed/);
    grab = spawn(keyGrab, ['F11'], { stdio: ['pipe', 'pipe', 'inherit'] });
    const lines = createInterface({ input: grab.stdout });
    await new Promise((resolve, reject) => {
      lines.on('line', (l) => l === 'grabbed' && resolve());
      grab.on('exit', () => reject(new Error('key-grab ended')));
    });
    await recordPtt('F11');
    const error = page.locator('[data-testid=voice-shortcut-error]');
    await error.waitFor({ timeout: T });
    assert.match(await error.textContent(), /F11 is already taken by another application/);
    // The core keeps the old dictation key when it refuses a new one: so do Shortcuts and the
    // preferences, or the next start would bind the refused key and leave dictation without one.
    const dictation = page.locator('[data-testid=voice-shortcut-dictation]');
    const before = await dictation.textContent();
    const stored = prefsIn(config).dictation_hotkey;
    // A key that binds clears the failure, so the next one shown is the dictation key's.
    await recordPtt('F12');
    await logged('[chat-ptt] hotkey -> F12');
    await error.waitFor({ state: 'detached', timeout: T });
    await recordShortcut('Transcription Shortcut', 'F11');
    await error.waitFor({ timeout: T });
    assert.match(await error.textContent(), /F11/);
    await page.waitForFunction((b) => document.querySelector('[data-testid=voice-shortcut-dictation]')?.textContent === b, before, { timeout: T });
    // Unset reads as the default key, which is what the store writes back.
    assert.equal(prefsIn(config).dictation_hotkey ?? 'CommandOrControl+E', stored ?? 'CommandOrControl+E');
    assert.ok(!logs.some((l) => l.includes('[dictation] hotkey -> F11')), 'the core took F11 for dictation');
    grab.stdin.end();
    await new Promise((r) => (grab.exitCode !== null ? r() : grab.on('exit', r)));
    grab = null;
  });

  await check('after a restart the badge lists Speech-to-text and reaches 1 / 1', async () => {
    assert.deepEqual((await stopApp(app)).code, 0);
    await page.close();
    await open(2);
    const badge = page.locator('[data-testid=warmup-badge]');
    await badge.waitFor({ timeout: T });
    // The pointer on the badge keeps its panel open past its first moments.
    await badge.hover();
    await page.waitForSelector('[data-testid=warmup-item][data-id=stt]', { timeout: T });
    assert.match(await page.locator('[data-testid=warmup-item][data-id=stt]').textContent(), /Speech-to-text/);
    await page.waitForFunction(() => document.querySelector('[data-testid=warmup-count]')?.textContent === '1 / 1', null, {
      timeout: T,
    });
    assert.equal(await page.locator('[data-testid=warmup-item][data-id=stt]').getAttribute('data-status'), 'ready');
    await page.mouse.move(0, 600);
    await badge.waitFor({ state: 'detached', timeout: T });
  });

  await check('the page logged no errors', async () => {
    assert.deepEqual(errors, []);
  });
} catch (e) {
  console.error(e);
  t.failed++;
} finally {
  grab?.kill();
  await browser?.close();
  if (app) await stopApp(app);
  hub?.stop();
  pulse?.stop();
}
process.exit(t.exitCode());
