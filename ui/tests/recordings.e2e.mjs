// The recordings view of the window in Debian's Chromium through the loopback bridge of a
// real `korvelith --no-windows --ipc-bridge` from the stand-in folder, with the whisper
// stand-in as the transcriber, a scripted OpenAI-compatible server as the active chat model
// and a fixture calendar folder: without a transcriber neither button starts anything; a
// file spoken by espeak-ng, granted through the file picker, is imported from the panel,
// shows its phases and the progress badge, gets its summary written by the page on its own
// and is titled by its headline; the transcript tab, the event picker, rename, re-transcription
// and deletion to the Trash are driven from the window; then a live recording from a PulseAudio
// test server's microphone fed espeak-ng speech runs from "Start recording" to its badge,
// and one begun before the window (re)opens shows live there and is stopped from it.
//
//   node tests/recordings.e2e.mjs <korvelith in the stand-in folder>

import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { chatText, startScripted } from './standins/scripted.mjs';
import {
  checks,
  eventually,
  invokeCore,
  launchBrowser,
  openPage,
  scriptedConnection,
  startApp,
  stopApp,
  tempHome,
  writePickerAnswers,
} from './support/app.mjs';
import { spokenSamples, startPulse } from './support/pulse.mjs';

const [appPath] = process.argv.slice(2);
if (!appPath) {
  console.error('usage: recordings.e2e.mjs <korvelith in the stand-in folder>');
  process.exit(2);
}

const { home, config } = tempHome('recordings');
const dataHome = join(home, '.local', 'share');
mkdirSync(dataHome, { recursive: true });
// The whisper stand-in serves any file as its model and answers from the reply beside it,
// slowly enough that the page sees the transcription run.
// It is put in place only once the page has been tried without a transcriber.
const model = join(config, 'models', 'ggerganov', 'whisper.cpp', 'ggml-base.bin');
const segments = [
  { id: 0, text: ' Team sync starts now.', start: 0.0, end: 1.5, no_speech_prob: 0.01 },
  { id: 1, text: ' We ship on Friday.', start: 1.5, end: 3.0, no_speech_prob: 0.01 },
];
function installWhisperModel() {
  mkdirSync(join(model, '..'), { recursive: true });
  writeFileSync(model, 'weights');
  writeFileSync(`${model}.reply.json`, JSON.stringify({ status: 200, body: { segments }, delay_ms: 1500 }));
}
const media = join(home, 'media');
mkdirSync(media);
const wav = join(media, 'Standup.wav');
execFileSync('espeak-ng', ['-w', wav, 'Team sync starts now. We ship on Friday.']);
const answers = join(home, 'picker-answers.txt');
writePickerAnswers(answers, [[wav]]);

// This computer's calendar: a meeting during the recording, one that ended 20 hours before
// it (listed) and one that ended 25 hours before (not listed).
const calendars = join(home, 'calendars');
mkdirSync(calendars);
const HOUR = 3_600_000;
const ics = (ms) => new Date(ms).toISOString().replace(/[-:]/g, '').replace(/\.\d+Z$/, 'Z');
const vevent = (uid, summary, from, to, extra = '') =>
  `BEGIN:VEVENT\r\nUID:${uid}\r\nDTSTART:${ics(from)}\r\nDTEND:${ics(to)}\r\nSUMMARY:${summary}\r\n${extra}END:VEVENT\r\n`;
const now = Date.now();
writeFileSync(
  join(calendars, 'work.ics'),
  'BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nX-WR-CALNAME:Work\r\n' +
    vevent('review@example.com', 'Design review', now - HOUR / 6, now + HOUR, 'LOCATION:https://meet.google.com/abc-defg-hij\r\n') +
    vevent('retro@example.com', 'Yesterday retro', now - 21 * HOUR, now - 20 * HOUR) +
    vevent('planning@example.com', 'Old planning', now - 26 * HOUR, now - 25 * HOUR) +
    'END:VCALENDAR\r\n',
);

const SUMMARY = 'Standup notes\n\n## Decisions\n- Ship on Friday';
const CHAT = 'POST /v1/chat/completions';
const t = checks();
const check = t.check;
let app;
let browser;
let server;
let pulse;

try {
  pulse = await startPulse();
  server = await startScripted();
  server.script('GET /v1/models', { json: { object: 'list', data: [{ id: 'scripted-model', object: 'model' }] } });
  server.script(CHAT, chatText(`\n${SUMMARY}\n\n`));
  mkdirSync(config, { recursive: true });
  writeFileSync(join(config, 'providers.json'), JSON.stringify([scriptedConnection(`${server.url}/v1`)]));
  app = await startApp(appPath, home, {
    env: { KORVELITH_DIALOG_ANSWERS: answers, XDG_DATA_HOME: dataHome, KORVELITH_LOCAL_CALENDARS: calendars, PULSE_SERVER: pulse.address },
  });
  browser = await launchBrowser();
  const { page, errors } = await openPage(browser, app.info);
  await page.waitForFunction(() => globalThis.__korvelithStores?.recordings?.loaded === true, null, { timeout: 60_000 });
  await page.evaluate(() => globalThis.__korvelithStores.activeModel.setActive('scripted', 'scripted-model'));
  const listed = () => page.evaluate(() => globalThis.__korvelithStores.recordings.recordings.map((r) => ({ ...r })));
  const panel = page.locator('[data-testid=recordings-panel]');
  const details = page.locator('[data-testid=recording-details]');
  const view = page.locator('[data-testid=recording-view]');
  const button = (where, name) => where.getByRole('button', { name, exact: true });

  await check('the rail opens the recordings view, empty at first', async () => {
    await page.click('[data-testid=rail-recordings]');
    await panel.getByRole('heading', { name: 'Recordings' }).waitFor();
    await panel.getByText('No recordings yet.').waitFor();
    await details.getByText('Select a recording to view its details.').waitFor();
    await view.getByText('Select a recording to view its summary.').waitFor();
  });

  await check('the shell rules of the recordings view: rail, right-panel shortcut, voice shortcut, details button', async () => {
    const toggle = page.locator('[data-testid=toggle-recording-details]');
    assert.equal(await toggle.getAttribute('title'), 'Toggle recording details');
    await page.keyboard.press('Control+Backslash');
    await eventually(async () => (await details.count()) === 0, 'the details hidden by the right-panel shortcut');
    assert.equal(await toggle.getAttribute('aria-pressed'), 'false');
    await page.keyboard.press('Control+Backslash');
    await details.waitFor();

    // Voice mode is not started from here; the same key in the chats still reaches it.
    await page.evaluate(() => {
      const voice = globalThis.__korvelithVoice.voiceMode;
      globalThis.__voiceToggles = [];
      voice.toggle = async (kind) => void globalThis.__voiceToggles.push(kind);
    });
    await page.keyboard.press('Control+Shift+KeyL');

    await page.keyboard.press('Control+Comma');
    await page.waitForSelector('[data-testid=settings]');
    assert.equal(await toggle.getAttribute('title'), 'Close settings to show or hide this panel');
    assert.equal(await toggle.isDisabled(), true);
    // With Settings over the view the rail's button closes Settings and keeps the recordings.
    await page.click('[data-testid=rail-recordings]');
    await eventually(async () => (await page.locator('[data-testid=settings]').count()) === 0, 'Settings closed');
    await details.waitFor();
    await page.click('[data-testid=rail-recordings]');
    await eventually(async () => (await panel.count()) === 0, 'the rail back to the chats');
    assert.equal(await toggle.count(), 0);
    await page.keyboard.press('Control+Shift+KeyL');
    await eventually(async () => (await page.evaluate(() => globalThis.__voiceToggles.length)) > 0, 'the voice shortcut in the chats');
    assert.deepEqual(await page.evaluate(() => globalThis.__voiceToggles), ['chat']);
    await page.evaluate(() => delete globalThis.__korvelithVoice.voiceMode.toggle);
    await page.click('[data-testid=rail-recordings]');
    await panel.getByRole('heading', { name: 'Recordings' }).waitFor();
  });

  await check('without a transcriber neither button starts anything', async () => {
    const STT = 'Pick a speech-to-text model in Settings → Speech-to-Text first.';
    assert.equal(await page.evaluate(() => globalThis.__korvelithStores.sttStore.hasTranscriber), false);
    for (const name of ['Start recording', 'Import audio file…']) {
      // A fresh page for each press, so the text seen can only have come from this press.
      await page.reload();
      await page.waitForFunction(() => globalThis.__korvelithStores?.recordings?.loaded === true, null, { timeout: 60_000 });
      await page.click('[data-testid=rail-recordings]');
      await button(panel, name).waitFor();
      assert.equal(await panel.getByRole('alert').count(), 0);
      await button(panel, name).click();
      await panel.getByRole('alert').filter({ hasText: STT }).waitFor();
      assert.equal(await button(panel, name).isEnabled(), true);
    }
    await page.evaluate(() => globalThis.__korvelithStores.activeModel.setActive('scripted', 'scripted-model'));
    assert.deepEqual(await invokeCore(page, 'recording_list'), []);
    assert.equal(await page.evaluate(() => globalThis.__korvelithStores.recordings.activeId), null);
    // The file picker was not opened either: its one answer is left for the import below.
  });

  await check('with voice off, the model picked in Settings → Speech-to-Text is the one recordings use', async () => {
    installWhisperModel();
    await page.reload();
    await page.waitForFunction(() => globalThis.__korvelithStores?.recordings?.loaded === true, null, { timeout: 60_000 });
    await page.click('[data-testid=rail-recordings]');
    await page.click('button[aria-label=Settings]');
    await page.click('[data-tab=speech-to-text]');
    const row = page.locator('[data-testid=stt-row][data-key="ggml-base.bin"]');
    await page.locator('[data-testid=stt-row][data-key="ggml-base.bin"][data-state=installed]').click({ timeout: 30_000 });
    await page.locator('[data-testid=stt-row][data-key="ggml-base.bin"].active').waitFor({ timeout: 30_000 });
    assert.equal(await row.getAttribute('aria-current'), 'true');
    assert.equal(await page.locator('input[aria-label="Enable voice"]').isChecked(), false);
    await page.click('[data-testid=rail-recordings]');
    await eventually(async () => (await page.locator('[data-testid=settings]').count()) === 0, 'Settings closed');
    await button(panel, 'Import audio file…').waitFor();
  });

  let id;
  await check('an imported file is labelled by its name, shows its phases and the badge, and is titled by its summary', async () => {
    const phases = new Set();
    let badge = false;
    const watch = setInterval(() => {
      void page
        .evaluate(() => ({
          phase: document.querySelector('[data-testid=recording-phase]')?.textContent?.trim() ?? null,
          badge: !!document.querySelector('[data-testid=recording-badge]'),
        }))
        .then((s) => {
          if (s.phase) phases.add(s.phase.replace(/\d+%/, 'N%'));
          badge ||= s.badge;
        })
        .catch(() => {});
    }, 50);
    try {
      await button(panel, 'Import audio file…').click();
      await eventually(async () => (await listed())[0]?.status.kind === 'done', 'the recording to be done', 1200);
      id = (await listed())[0].id;
      await eventually(async () => (await panel.locator('[data-testid=recording-row] .title').first().textContent()) === 'Standup notes', 'the headline as title', 600);
    } finally {
      clearInterval(watch);
    }
    const row = panel.locator(`[data-recording-id="${id}"]`);
    assert.equal(await row.locator('.subtitle').textContent(), 'Standup');
    assert.ok([...phases].some((p) => p.startsWith('Transcribing') || p === 'Preparing transcription…'), `phases seen: ${[...phases]}`);
    assert.ok(badge, 'the progress badge showed while the recording was transcribed');
    assert.equal(await page.locator('[data-testid=recording-badge]').count(), 0);
    assert.equal(await details.locator('[data-testid=recording-title]').textContent(), 'Standup notes');
    assert.equal(await details.locator('[data-testid=recording-status]').textContent(), 'Done');
    await view.locator('.summary').getByRole('heading', { name: 'Decisions' }).waitFor();
    assert.equal(await invokeCore(page, 'recording_get_summary', { id }), SUMMARY);
    const sent = server.made(CHAT);
    assert.equal(sent.length, 1);
    assert.deepEqual(sent[0].body.messages[1], { role: 'user', content: 'Team sync starts now.\n We ship on Friday.' });
  });

  await check('the transcript tab shows each segment under its start time', async () => {
    await view.getByRole('tab', { name: 'Transcript' }).click();
    const paragraphs = await view.locator('.segment').evaluateAll((ps) => ps.map((p) => [p.querySelector('.at').textContent, p.lastChild.textContent]));
    assert.deepEqual(paragraphs, [
      ['0:00', 'Team sync starts now.'],
      ['0:01', 'We ship on Friday.'],
    ]);
  });

  await check('the event picker lists the day around the recording, and the picked event shows with Join', async () => {
    await details.getByText('Not linked to an event.').waitFor();
    await button(details, 'Link event…').click();
    const picker = page.getByRole('dialog', { name: 'Link a calendar event' });
    const rows = picker.locator('[data-testid=event-picker-row]');
    await rows.first().waitFor({ timeout: 30_000 });
    const shown = await rows.evaluateAll((rs) => rs.map((r) => [r.querySelector('.summary').textContent, r.querySelector('.tag')?.textContent ?? null]));
    assert.deepEqual(shown, [
      ['Design review', 'During recording'],
      ['Yesterday retro', null],
    ]);
    assert.match(await rows.first().locator('.when').textContent(), / · This computer$/);
    await picker.getByRole('textbox', { name: 'Search events' }).fill('nothing like it');
    await picker.getByText('No events match.').waitFor();
    await picker.getByRole('textbox', { name: 'Search events' }).fill('');
    await rows.first().click();
    await picker.waitFor({ state: 'detached' });
    await details.locator('[data-testid=linked-event-title]').filter({ hasText: 'Design review' }).waitFor();
    assert.equal(await details.getByRole('link', { name: 'Join' }).getAttribute('href'), 'https://meet.google.com/abc-defg-hij');
    const [meta] = await invokeCore(page, 'recording_list');
    assert.equal(meta.calendar_account_id, 'macos');
    assert.match(meta.calendar_event_id, /@\d+$/);
  });

  await check('Unlink leaves the recording without an event', async () => {
    await button(details, 'Unlink').click();
    await details.getByText('Not linked to an event.').waitFor();
    const [meta] = await invokeCore(page, 'recording_list');
    assert.equal(meta.calendar_event_id ?? null, null);
  });

  await check("the row menu's Rename edits the title in the detail pane and keeps it", async () => {
    await panel.locator(`[data-recording-id="${id}"]`).getByRole('button', { name: 'Recording actions' }).click();
    await panel.getByRole('menuitem', { name: 'Rename' }).click();
    const field = details.getByRole('textbox', { name: 'Title' });
    await field.waitFor();
    assert.equal(await field.inputValue(), 'Standup notes');
    await field.fill('Friday ship sync');
    await field.press('Enter');
    await details.locator('[data-testid=recording-title]').filter({ hasText: 'Friday ship sync' }).waitFor();
    const [meta] = await invokeCore(page, 'recording_list');
    assert.equal(meta.title, 'Friday ship sync');
    assert.equal(await panel.locator(`[data-recording-id="${id}"] .title`).textContent(), 'Friday ship sync');
  });

  await check('Regenerate transcript is disabled while the recording transcribes', async () => {
    const regenerate = button(details, 'Regenerate transcript');
    await regenerate.click();
    const busy = button(details, 'Transcribing…');
    await busy.waitFor();
    assert.equal(await busy.isDisabled(), true);
    await button(details, 'Regenerate transcript').waitFor({ timeout: 60_000 });
  });

  await check('Delete, confirmed, moves the recording folder to the Trash', async () => {
    await panel.locator(`[data-recording-id="${id}"]`).getByRole('button', { name: 'Recording actions' }).click();
    await panel.getByRole('menuitem', { name: 'Delete' }).click();
    const confirm = page.getByRole('dialog', { name: 'Delete recording' });
    await confirm.getByText('Move this recording to the Trash?').waitFor();
    await confirm.getByRole('button', { name: 'Delete' }).click();
    await panel.getByText('No recordings yet.').waitFor();
    assert.deepEqual(await invokeCore(page, 'recording_list'), []);
    assert.equal(existsSync(join(config, 'recordings', id)), false);
    const trashed = readdirSync(join(dataHome, 'Trash', 'files'));
    assert.ok(trashed.some((n) => n.startsWith(id)), `the Trash holds ${trashed}`);
  });

  await check('a live recording shows its clock, saves on stop and is transcribed under the badge', async () => {
    // Every phase text and badge the page shows, seen as the page changes rather than by polling.
    await page.evaluate(() => {
      const seen = (globalThis.__recordingSeen = { phases: [], badge: false });
      const look = () => {
        const phase = document.querySelector('[data-testid=recording-phase]')?.textContent?.trim();
        if (phase && seen.phases.at(-1) !== phase) seen.phases.push(phase);
        seen.badge ||= !!document.querySelector('[data-testid=recording-badge]');
      };
      globalThis.__recordingWatch = new MutationObserver(look);
      globalThis.__recordingWatch.observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    const words = spokenSamples(home, 'The budget review starts on Monday.', 0.5);
    await button(panel, 'Start recording').click();
    await button(panel, 'Stop recording').waitFor({ timeout: 30_000 });
    let shownPhase = null;
    await eventually(async () => {
      shownPhase = (await panel.locator('[data-testid=recording-phase]').first().textContent())?.trim() ?? null;
      return /^Recording · 0:0[2-9]$/.test(shownPhase ?? '');
    }, 'the live clock to run', 300).catch((e) => assert.fail(`${e.message}: the row shows ${JSON.stringify(shownPhase)}`));
    await eventually(() => pulse.feedMic(words), 'the microphone to be read');
    const [meta] = await invokeCore(page, 'recording_list');
    assert.equal(meta.status.kind, 'recording');
    await button(panel, 'Stop recording').click();
    await button(panel, 'Start recording').waitFor({ timeout: 30_000 });
    await eventually(async () => (await listed())[0]?.status.kind === 'done', 'the live recording transcribed', 1200);
    await eventually(async () => (await page.locator('[data-testid=recording-badge]').count()) === 0, 'the badge gone', 600);
    const seen = await page.evaluate(() => (globalThis.__recordingWatch.disconnect(), globalThis.__recordingSeen));
    const at = (text) => seen.phases.findIndex((p) => p === text || p.startsWith(text));
    assert.ok(at('Recording · 0:00') >= 0 && at('Recording · 0:02') > at('Recording · 0:00'), `phases seen: ${seen.phases}`);
    assert.ok(at('Saving…') > at('Recording · 0:02'), `phases seen: ${seen.phases}`);
    assert.ok(seen.badge, 'the progress badge showed after the stop');
    assert.equal((await listed()).length, 1);
  });

  await check('a recording under way when the window opens shows live and stops from the window', async () => {
    const started = await invokeCore(page, 'recording_start', {
      label: 'Started elsewhere',
      captureSystemAudio: false,
      calendarEventId: null,
      calendarAccountId: null,
      callApps: null,
    });
    await page.reload();
    await page.waitForFunction(() => globalThis.__korvelithStores?.recordings?.loaded === true, null, { timeout: 60_000 });
    await page.click('[data-testid=rail-recordings]');
    await button(panel, 'Stop recording').waitFor({ timeout: 30_000 });
    const row = panel.locator(`[data-recording-id="${started.id}"]`);
    await eventually(
      async () => /^Recording · \d+:\d\d$/.test((await row.locator('[data-testid=recording-phase]').textContent())?.trim() ?? ''),
      'the live phase of the recording begun before the window',
    );
    await button(panel, 'Stop recording').click();
    await button(panel, 'Start recording').waitFor({ timeout: 30_000 });
    await eventually(async () => (await listed()).find((r) => r.id === started.id)?.status.kind === 'done', 'the recording transcribed', 1200);
  });

  await check('with only the speakers\' monitor left, Start recording says there is no microphone and records nothing', async () => {
    const before = (await listed()).length;
    execFileSync('pactl', ['unload-module', 'module-pipe-source'], { env: { ...process.env, PULSE_SERVER: pulse.address } });
    await button(panel, 'Start recording').click();
    await eventually(async () => (await panel.getByRole('alert').allTextContents()).includes('No microphone found'), 'the panel to say so');
    await button(panel, 'Start recording').waitFor({ timeout: 30_000 });
    assert.equal((await listed()).length, before);
  });

  await check('the page logged no errors', async () => assert.deepEqual(errors, []));
} catch (e) {
  t.fail('recordings run', e);
} finally {
  await browser?.close();
  if (app) await stopApp(app);
  await server?.close();
  pulse?.stop();
  rmSync(home, { recursive: true, force: true });
}
process.exit(t.exitCode());
