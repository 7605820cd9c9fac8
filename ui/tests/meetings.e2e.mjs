// Meeting detection in Debian's Chromium through the loopback bridge of a real
// `korvelith --no-windows --ipc-bridge` from the stand-in folder, under an X server (voice
// binds its hotkeys), with a PulseAudio test server as the sound server, the whisper
// stand-in as the transcriber and a fixture folder as this computer's calendars: in mode
// "Meeting apps" a `parecord` once seen and checked in the list is offered for recording
// when it starts again; Record on the prompt page starts "{name} call", and killing
// `parecord` stops it by itself. With calendar prompts on, a meeting starting in 30 s with
// a Meet link is offered, still answered after a reload of the main page, and Skip keeps
// it from coming back.
//
//   node tests/meetings.e2e.mjs <korvelith in the stand-in folder> <silero_vad.onnx>

import { spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { checks, eventually, invokeCore, launchBrowser, openPage, sleep, startApp, stopApp, tempHome } from './support/app.mjs';
import { startPulse } from './support/pulse.mjs';

const [appPath, vadModel] = process.argv.slice(2);
if (!appPath || !vadModel) {
  console.error('usage: meetings.e2e.mjs <korvelith in the stand-in folder> <silero_vad.onnx>');
  process.exit(2);
}
if (!process.env.DISPLAY) {
  console.error('meetings.e2e.mjs needs an X server (run it under xvfb-run)');
  process.exit(2);
}

const { home, config } = tempHome('meetings');
// The whisper stand-in serves any file as its model; the silence filter is in place, so
// turning voice on fetches nothing.
const model = join(config, 'models', 'ggerganov', 'whisper.cpp', 'ggml-base.bin');
mkdirSync(join(model, '..'), { recursive: true });
writeFileSync(model, 'weights');
writeFileSync(`${model}.reply.json`, JSON.stringify({ status: 200, body: { segments: [] } }));
const vad = join(config, 'models', 'deepghs', 'silero-vad-onnx', 'silero_vad.onnx');
mkdirSync(join(vad, '..'), { recursive: true });
copyFileSync(vadModel, vad);
const calendars = join(home, 'calendars');
mkdirSync(calendars);

const T = 60_000;
const t = checks();
const check = t.check;
let app;
let browser;
let pulse;
let recorder = null;

/** A `parecord` taking the test server's microphone, as a call would. */
function startRecorder() {
  const proc = spawn('parecord', ['--raw', '/dev/null'], { env: { ...process.env, PULSE_SERVER: pulse.address }, stdio: 'ignore' });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  return { proc, stop: () => (proc.kill('SIGKILL'), exited) };
}

try {
  pulse = await startPulse();
  app = await startApp(appPath, home, { env: { KORVELITH_LOCAL_CALENDARS: calendars, PULSE_SERVER: pulse.address } });
  browser = await launchBrowser();
  const { page, errors } = await openPage(browser, app.info);
  const meetings = (fn, arg) => page.evaluate(fn, arg);
  await page.waitForFunction(() => globalThis.__korvelithStores?.meetings?.loaded === true, null, { timeout: T });
  const current = () => invokeCore(page, 'meeting_prompt_current');
  // The prompt window's page answers with its buttons. Without windows the core sends it no
  // views, so it is loaded once an offer is up and draws the one the core holds.
  const prompt = await browser.newPage();
  const card = prompt.getByRole('dialog', { name: 'Record meeting' });
  const openPrompt = async () => {
    // A fresh load each time: the same address again would only move to its fragment.
    await prompt.goto('about:blank');
    await prompt.goto(`${app.info.origin}/meeting-prompt/#korvelith-bridge=${app.info.token}`);
    await card.waitFor({ timeout: T });
  };

  await check('with voice on, the Speech-to-Text pane offers the meeting prompts; "Meeting apps" starts the watch', async () => {
    await page.click('button[aria-label=Settings]');
    await page.click('[data-tab=speech-to-text]');
    await page.click('input[aria-label="Enable voice"]');
    await page.evaluate(async () => {
      const stt = globalThis.__korvelithStores.sttStore;
      await stt.refreshModels();
      await stt.setActiveModel('ggml-base.bin');
    });
    assert.equal(await page.evaluate(() => globalThis.__korvelithStores.sttStore.hasTranscriber), true);
    const section = page.locator('[data-testid=meeting-settings]');
    await section.waitFor({ timeout: T });
    await section.locator('[data-testid=meeting-local-calendars]').getByText('Allowed').waitFor();
    assert.match(await section.textContent(), /Reads the iCalendar files in this computer's calendar folders\./);
    await page.selectOption('select[aria-label="Prompt when an app starts using the microphone"]', 'listed');
    await section.locator('[data-testid=meeting-apps]').waitFor();
    assert.equal(await meetings(() => globalThis.__korvelithStores.meetings.micMode), 'listed');
  });

  let name;
  await check('a parecord seen using the microphone is listed unchecked and raises no prompt', async () => {
    recorder = startRecorder();
    const apps = page.locator('[data-testid=meeting-apps]');
    const row = apps.locator('label').filter({ hasText: 'parecord' });
    await row.waitFor({ timeout: T });
    name = await meetings(() => globalThis.__korvelithStores.meetings.seenMicApps['proc:parecord']);
    assert.ok(name, 'parecord is named as proc:parecord');
    assert.equal(await row.locator('input').isChecked(), false);
    assert.equal(await current(), null);
    await row.locator('input').check();
    await eventually(async () => (await meetings(() => globalThis.__korvelithStores.meetings.micApps)).includes('proc:parecord'), 'parecord watched');
    assert.equal(await current(), null, 'a watched application already on the microphone is not new');
    await recorder.stop();
    recorder = null;
    await eventually(async () => (await meetings(() => globalThis.__korvelithStores.meetings.micLive.size)) === 0, 'the microphone released', 300);
  });

  await check('started again, parecord is offered; Record starts "{name} call", and its end stops the recording', async () => {
    recorder = startRecorder();
    const view = await eventually(current, 'the microphone prompt', 300);
    assert.deepEqual(view, {
      key: 'mic:proc:parecord',
      head: `${name} is using the microphone`,
      title: 'Record this call?',
      neverLabel: `Never for ${name}`,
      starting: false,
      error: null,
      timeoutMs: 30000,
    });
    const handed = await meetings(() => {
      const m = globalThis.__korvelithStores.meetings;
      return m.callApps(m.pendingPrompt);
    });
    assert.deepEqual(handed, ['proc:parecord']);
    await openPrompt();
    assert.equal(await card.locator('.head-text').textContent(), `${name} is using the microphone`);
    await card.getByRole('button', { name: 'Record', exact: true }).click();
    const [meta] = await eventually(async () => {
      const list = await invokeCore(page, 'recording_list');
      return list.length > 0 && list;
    }, 'the recording started', 300);
    assert.equal(meta.label, `${name} call`);
    assert.equal(meta.status.kind, 'recording');
    await eventually(async () => (await current()) === null, 'the prompt withdrawn once recording');
    // The core's call watch looks every 2 s and ends only a call it has seen: it is given
    // two looks at parecord before the call ends.
    await sleep(5000);
    await recorder.stop();
    recorder = null;
    // The call's application let go: the recording stops by itself after a few seconds.
    await eventually(async () => (await invokeCore(page, 'recording_list'))[0]?.status.kind !== 'recording', 'the recording stopped by itself', 600);
    await eventually(async () => (await meetings(() => globalThis.__korvelithStores.recordings.activeId)) === null, 'the page told of the stop', 300);
  });

  await check('with calendar prompts on, a meeting starting in 30 s with a Meet link is offered, and Skip keeps it away', async () => {
    const start = Date.now() + 30_000;
    const ics = (ms) => new Date(ms).toISOString().replace(/[-:]/g, '').replace(/\.\d+Z$/, 'Z');
    writeFileSync(
      join(calendars, 'work.ics'),
      'BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nX-WR-CALNAME:Work\r\n' +
        `BEGIN:VEVENT\r\nUID:sync@example.com\r\nDTSTART:${ics(start)}\r\nDTEND:${ics(start + 1_800_000)}\r\n` +
        'SUMMARY:Weekly sync\r\nLOCATION:https://meet.google.com/abc-defg-hij\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n',
    );
    await eventually(async () => {
      const listed = await invokeCore(page, 'macos_calendar_events', { fromMs: Date.now() - 3_600_000, toMs: Date.now() + 3_600_000 });
      return listed.some((e) => e.summary === 'Weekly sync');
    }, 'the core to read the calendar file');
    await page.click('input[aria-label="Prompt when a calendar meeting starts"]');
    const view = await eventually(current, 'the calendar prompt', 300);
    const at = await page.evaluate((ms) => {
      const d = new Date(Math.floor(ms / 1000) * 1000);
      return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
    }, start);
    assert.equal(view.head, `Meeting starting · ${at}`);
    assert.equal(view.title, 'Weekly sync');
    assert.equal(view.neverLabel, null);
    assert.equal(view.timeoutMs, 30000);
    // The main page reloaded meanwhile takes the offer over: the same offer stays up, and
    // its answers reach the new page.
    await page.reload();
    await page.waitForSelector('[data-booted=true]', { timeout: T });
    await page.waitForFunction(() => globalThis.__korvelithStores?.meetings?.loaded === true, null, { timeout: T });
    assert.equal(await meetings(() => globalThis.__korvelithStores.meetings.pendingPrompt?.key), view.key);
    assert.deepEqual(await current(), view);
    await openPrompt();
    await card.getByText('Weekly sync').waitFor({ timeout: T });
    assert.equal(await card.getByRole('button', { name: /^Never for/ }).count(), 0);
    await card.getByRole('button', { name: 'Skip', exact: true }).click();
    await eventually(async () => (await current()) === null, 'the prompt gone after Skip');
    await meetings(() => globalThis.__korvelithStores.meetings.scan());
    assert.equal(await current(), null);
    assert.equal(await meetings(() => globalThis.__korvelithStores.meetings.pendingPrompt), null);
  });

  await check('the page logged no errors', async () => assert.deepEqual(errors, []));
} catch (e) {
  t.fail('meetings run', e);
} finally {
  await recorder?.stop();
  await browser?.close();
  if (app) await stopApp(app);
  pulse?.stop();
}
process.exit(t.exitCode());
