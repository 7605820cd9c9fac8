// Voice mode and push-to-talk in Debian's Chromium through the loopback bridge of a real
// `korvelith --no-windows --ipc-bridge` from the stand-in folder, under an X server so the
// push-to-talk key binds: the microphone is a PulseAudio test server fed espeak-ng speech,
// the real Silero model finds it, the whisper stand-in hears "hello", the tiny model answers
// and our speech server speaks. Voice mode on the chat sends one "hello" and speaks the
// answer, whose audio reaches the core's echo canceller; End ends the core's session; F8
// held and released sends one more and speaks it; the indicator page, opened as the
// indicator window, asks to move its window on a press and shows its red dot during a take
// (a screenshot is kept). In the assistant's view, with a scripted model server as the
// assistant's connection, voice mode sends "hello" to the assistant's session and speaks
// its answer, the voice-mode shortcut ends it there, and the answer's speaker button reads
// it again.
//
//   node tests/voice.e2e.mjs <korvelith in the stand-in folder> <tiny-gguf> <tiny-whisper> <silero_vad.onnx> <folder for the screenshot>

import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { chatFilesIn, checks, eventually, invokeCore, launchBrowser, localConnection, openPage, scriptedConnection, startApp, stopApp, tempHome } from './support/app.mjs';
import { chatText, startScripted } from './standins/scripted.mjs';
import { spokenSamples, startPulse } from './support/pulse.mjs';

const [appPath, tinyGguf, tinyWhisper, vadModel, outDir] = process.argv.slice(2);
if (!appPath || !tinyGguf || !tinyWhisper || !vadModel || !outDir) {
  console.error('usage: voice.e2e.mjs <korvelith> <tiny-gguf> <tiny-whisper> <silero_vad.onnx> <out dir>');
  process.exit(2);
}
if (!process.env.DISPLAY) {
  console.error('voice.e2e.mjs needs an X server (run it under xvfb-run)');
  process.exit(2);
}

const { home, config } = tempHome('voice');
const models = join(config, 'models');
mkdirSync(join(models, 'ggerganov', 'whisper.cpp'), { recursive: true });
execFileSync(tinyGguf, [join(models, 'tiny.gguf'), '--context', '2048']);
execFileSync(tinyWhisper, [join(models, 'ggerganov', 'whisper.cpp', 'ggml-base.en.bin')]);
mkdirSync(join(models, 'deepghs', 'silero-vad-onnx'), { recursive: true });
copyFileSync(vadModel, join(models, 'deepghs', 'silero-vad-onnx', 'silero_vad.onnx'));
mkdirSync(config, { recursive: true });
const prefs = {
  voice_enabled: true,
  whisper_active_model: 'ggml-base.en.bin',
  tts_enabled: true,
  tts_engine: 'kokoro',
  // The chat talks to the tiny model, the assistant to the scripted server.
  assistant_provider_id: 'scripted',
  assistant_model: 'scripted-model',
};

const T = 60_000;
const t = checks();
const check = t.check;
const logs = [];
const consoleLines = [];
let pulse;
let app;
let browser;
let page;
let errors = [];
let server;

const logged = (line) => eventually(() => logs.some((l) => l.includes(line)), `the log line ${line}`, 900);
const userMessages = () => chatFilesIn(config).flatMap((c) => c.messages.filter((m) => m.role === 'user').map((m) => m.content));
const spokenCount = () => consoleLines.filter((l) => l.includes('[tts] first audio after')).length;
/** The page's speech and voice lines and its toasts, for a failure's message. */
const pageState = async () =>
  JSON.stringify({
    lines: consoleLines.filter((l) => /\[(tts|voice)\]/.test(l)),
    toasts: await page.locator('[data-testid=toasts]').innerText().catch(() => ''),
    player: await page.evaluate(() => {
      const p = globalThis.__korvelithTts.ttsPlayer;
      return { error: p.error, downloaded: p.downloaded, engine: p.engine, playing: p.playing, loading: p.loading };
    }),
  });
const xdotool = (...args) => execFileSync('xdotool', args);

try {
  pulse = await startPulse();
  // The browser plays into the test's own server too.
  process.env.PULSE_SERVER = pulse.address;
  server = await startScripted();
  server.script('GET /v1/models', { json: { object: 'list', data: [{ id: 'scripted-model', object: 'model' }] } });
  server.script('POST /v1/chat/completions', chatText('The dentist is at three.'));
  writeFileSync(join(config, 'providers.json'), JSON.stringify([localConnection(models), scriptedConnection(`${server.url}/v1`)]));
  writeFileSync(join(config, 'prefs.json'), JSON.stringify(prefs));
  app = await startApp(appPath, home, {
    env: { PULSE_SERVER: pulse.address, KORVELITH_ASSISTANT_STATE_DIR: join(home, 'assistant-state') },
    logs,
  });
  browser = await launchBrowser({ autoplay: true });
  ({ page, errors } = await openPage(browser, app.info));
  page.on('console', (m) => consoleLines.push(m.text()));
  await page.evaluate(async () => {
    const { capabilities } = globalThis.__korvelithChat;
    const { settings, activeModel } = globalThis.__korvelithStores;
    await settings.load();
    const local = settings.providers.find((p) => p.kind === 'llama_cpp');
    await activeModel.setActive(local.id, 'tiny.gguf');
    capabilities.setLlamaOverrides(local.id, 'tiny.gguf', { n_ctx: 2048, max_tokens: 24, temperature: 0 });
  });
  await logged('[chat-ptt] hotkey -> F8');
  const words = spokenSamples(home, 'Hello there, how are you today?', 2.5);

  await check('voice mode on the chat sends one "hello" and speaks the answer to the echo canceller', async () => {
    const button = page.getByRole('button', { name: 'Voice mode' });
    await eventually(async () => !(await button.getAttribute('title'))?.startsWith('Voice mode needs'), 'no blocker', 600);
    await button.click();
    await page.getByTestId('voice-bar').waitFor({ timeout: T });
    await logged('[voice-chat] listening');
    await eventually(() => pulse.feedMic(words), 'the microphone to be read');
    await eventually(() => userMessages().length === 1, 'the user message', 900);
    assert.deepEqual(userMessages(), ['hello']);
    await eventually(() => spokenCount() === 1, 'the spoken answer', 900).catch(async (e) => assert.fail(`${e.message}: ${await pageState()}`));
    await logged('[voice-chat] far-end audio arriving');
  });

  await check('End ends the core session', async () => {
    const bar = page.getByTestId('voice-bar');
    await bar.getByRole('button', { name: 'End' }).click();
    await bar.waitFor({ state: 'detached', timeout: T });
    await eventually(async () => (await invokeCore(page, 'voice_chat_active')) === false, 'the session to end');
    assert.deepEqual(userMessages(), ['hello'], 'nothing more was sent');
  });

  await check('the indicator page, as the indicator window, moves its window and shows its red dot during a take', async () => {
    // The core hands a page's ready event to every page: the main page hears when the
    // indicator follows the core's events, so the take below cannot come before that.
    await page.evaluate(async () => {
      globalThis.__indicatorReady = false;
      await globalThis.__korvelith.listen('indicator:ready', () => (globalThis.__indicatorReady = true));
    });
    const url = new URL(app.info.url);
    url.pathname = '/indicator/';
    const indicator = await browser.newPage({ viewport: { width: 120, height: 60 } });
    const indicatorLines = [];
    indicator.on('pageerror', (e) => errors.push(String(e)));
    indicator.on('console', (m) => indicatorLines.push(m.text()));
    await indicator.goto(url.href);
    await eventually(() => page.evaluate(() => globalThis.__indicatorReady), 'indicator:ready');
    const dot = indicator.getByTestId('indicator');
    assert.equal(await dot.getAttribute('data-shown'), 'idle');

    // A press asks the core to move the window; this run has no windows, so the core
    // answers that, which it does only for a page granted the command.
    await indicator.mouse.move(60, 30);
    await indicator.mouse.down();
    await indicator.mouse.up();
    await eventually(() => indicatorLines.some((l) => l.startsWith('[indicator]')), 'the drag request to be answered');
    assert.deepEqual(
      indicatorLines.filter((l) => l.startsWith('[indicator]')),
      ['[indicator] the window cannot be moved: start_dragging: there are no windows in this run'],
    );

    xdotool('keydown', 'F8');
    await page.getByTestId('ptt-chip').filter({ hasText: 'Listening…' }).waitFor({ timeout: T });
    await eventually(async () => (await dot.getAttribute('data-shown')) === 'recording', 'the indicator to show the take');
    const color = await indicator.locator('.dot').evaluate((e) => getComputedStyle(e).backgroundColor);
    assert.equal(color, 'rgb(239, 68, 68)');
    mkdirSync(outDir, { recursive: true });
    await indicator.screenshot({ path: join(outDir, 'indicator-take.png') });
    await indicator.close();
  });

  await check('push-to-talk with F8 held sends one message and speaks its answer', async () => {
    // The key is still held from the take above: the core records while it is down.
    await eventually(() => pulse.feedMic(words), 'the microphone to be read');
    xdotool('keyup', 'F8');
    await eventually(() => userMessages().length === 2, 'the second user message', 900);
    assert.deepEqual(userMessages(), ['hello', 'hello']);
    await eventually(() => spokenCount() === 2, 'the second spoken answer', 900).catch(async (e) => assert.fail(`${e.message}: ${await pageState()}`));
  });

  await check('voice mode in the assistant view talks with the assistant’s session and speaks its answer', async () => {
    const view = page.getByTestId('assistant-view');
    await eventually(async () => (await invokeCore(page, 'assistant_state')).state === 'open', 'the assistant open', 600);
    await page.getByTestId('rail-assistant').click();
    await view.waitFor({ timeout: T });
    const listening = logs.filter((l) => l.includes('[voice-chat] listening')).length;
    const spoken = spokenCount();
    await view.getByRole('button', { name: 'Voice mode' }).click();
    await view.getByTestId('voice-bar').waitFor({ timeout: T });
    assert.equal(await page.evaluate(() => globalThis.__korvelithVoice.voiceMode.surface), 'assistant');
    await eventually(() => logs.filter((l) => l.includes('[voice-chat] listening')).length > listening, 'the core listening', 900);
    await eventually(() => pulse.feedMic(words), 'the microphone to be read');
    const said = async () => (await invokeCore(page, 'assistant_messages', { key: 'main', after: 0 })).messages.filter((m) => m.role === 'user').map((m) => m.content);
    await eventually(async () => (await said()).length === 1, 'the assistant’s user message', 900);
    assert.deepEqual(await said(), ['hello']);
    assert.deepEqual(userMessages(), ['hello', 'hello'], 'nothing went to the chat');
    await eventually(() => spokenCount() === spoken + 1, 'the spoken answer', 900).catch(async (e) => assert.fail(`${e.message}: ${await pageState()}`));
    // On another tab the composer hides, but the bar stays in sight.
    await view.getByTestId('assistant-tab-routines').click();
    await view.getByTestId('voice-bar').waitFor({ state: 'visible', timeout: T });
    assert.equal(await view.getByTestId('assistant-composer').isVisible(), false);
    await view.getByTestId('assistant-tab-conversation').click();
    // The shortcut, pressed in the assistant view, ends the assistant's voice mode rather
    // than moving it to the chat.
    await page.keyboard.press('Control+Shift+L');
    await view.getByTestId('voice-bar').waitFor({ state: 'detached', timeout: T });
    await eventually(async () => (await invokeCore(page, 'voice_chat_active')) === false, 'the session to end');
    assert.equal(await page.evaluate(() => globalThis.__korvelithVoice.voiceMode.surface), null);
  });

  await check('the assistant’s answer has a speaker button that reads it', async () => {
    const answer = page.locator('[data-testid=assistant-row][data-role=assistant]').filter({ hasText: 'The dentist is at three.' });
    const speak = answer.getByTestId('speak');
    await eventually(async () => (await speak.getAttribute('title')) === 'Speak', 'the button on "Speak"', 600);
    await speak.click();
    await eventually(async () => (await speak.getAttribute('title')) === 'Stop', 'the button on "Stop"', 600);
    await eventually(async () => (await speak.getAttribute('title')) === 'Speak', 'the reading to end', 900);
  });

  await check("with only the speakers' monitor left, voice mode says there is no microphone", async () => {
    execFileSync('pactl', ['unload-module', 'module-pipe-source'], { env: { ...process.env, PULSE_SERVER: pulse.address } });
    const view = page.getByTestId('assistant-view');
    await view.getByRole('button', { name: 'Voice mode' }).click();
    const toasts = page.locator('[data-testid=toasts]');
    await eventually(async () => (await toasts.innerText().catch(() => '')).includes("Voice mode couldn't start: No microphone found"), 'the warning');
    await view.getByTestId('voice-bar').waitFor({ state: 'detached', timeout: T });
    assert.equal(await invokeCore(page, 'voice_chat_active'), false);
  });

  await check('the page logged no errors', async () => {
    assert.deepEqual(errors, []);
  });
} catch (e) {
  t.fail('setup', e);
} finally {
  try {
    execFileSync('xdotool', ['keyup', 'F8']);
  } catch {
    // no X server left
  }
  await browser?.close();
  if (app) await stopApp(app, 30_000);
  await server?.close();
  pulse?.stop();
  rmSync(home, { recursive: true, force: true });
}
process.exit(t.exitCode());
