// The recordings store in Debian's Chromium through the loopback bridge of a real
// `korvelith --no-windows --ipc-bridge` from the stand-in folder, with the whisper
// stand-in as the transcriber and a scripted OpenAI-compatible server as the active chat
// model: a file spoken by espeak-ng, granted through the file picker, is imported through
// the page's store, shows as transcribing and then done as the core's events arrive, and
// gets its summary written by the page on its own.
//
//   node tests/recordings.e2e.mjs <korvelith in the stand-in folder>

import { execFileSync } from 'node:child_process';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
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
const model = join(config, 'models', 'ggerganov', 'whisper.cpp', 'ggml-base.bin');
mkdirSync(join(model, '..'), { recursive: true });
writeFileSync(model, 'weights');
const segments = [
  { id: 0, text: ' Team sync starts now.', start: 0.0, end: 1.5, no_speech_prob: 0.01 },
  { id: 1, text: ' We ship on Friday.', start: 1.5, end: 3.0, no_speech_prob: 0.01 },
];
writeFileSync(`${model}.reply.json`, JSON.stringify({ status: 200, body: { segments }, delay_ms: 1500 }));
const media = join(home, 'media');
mkdirSync(media);
const wav = join(media, 'Standup.wav');
execFileSync('espeak-ng', ['-w', wav, 'Team sync starts now. We ship on Friday.']);
const answers = join(home, 'picker-answers.txt');
writePickerAnswers(answers, [[wav]]);

const SUMMARY = 'Standup notes\n\n## Decisions\n- Ship on Friday';
const CHAT = 'POST /v1/chat/completions';
const t = checks();
const check = t.check;
let app;
let browser;
let server;

try {
  server = await startScripted();
  server.script('GET /v1/models', { json: { object: 'list', data: [{ id: 'scripted-model', object: 'model' }] } });
  server.script(CHAT, chatText(`\n${SUMMARY}\n\n`));
  mkdirSync(config, { recursive: true });
  writeFileSync(join(config, 'providers.json'), JSON.stringify([scriptedConnection(`${server.url}/v1`)]));
  app = await startApp(appPath, home, { env: { KORVELITH_DIALOG_ANSWERS: answers, XDG_DATA_HOME: dataHome } });
  browser = await launchBrowser();
  const { page, errors } = await openPage(browser, app.info);
  await page.waitForFunction(() => globalThis.__korvelithStores?.recordings?.loaded === true, null, { timeout: 60_000 });
  await invokeCore(page, 'dictation_set_model', { engine: 'whisper', path: model });
  await page.evaluate(() => globalThis.__korvelithStores.activeModel.setActive('scripted', 'scripted-model'));
  const listed = () => page.evaluate(() => globalThis.__korvelithStores.recordings.recordings.map((r) => ({ ...r })));

  let id;
  await check('an imported file is listed first and selected, and goes from transcribing to done', async () => {
    const [granted] = await invokeCore(page, 'pick_files', {});
    assert.equal(granted, wav);
    const meta = await page.evaluate((path) => globalThis.__korvelithStores.recordings.import(path), wav);
    id = meta.id;
    assert.equal(meta.label, 'Standup');
    const seen = new Set();
    await eventually(async () => {
      const [first] = await listed();
      if (first?.id === id) seen.add(first.status.kind);
      return seen.has('done');
    }, 'the recording to be done', 1200);
    assert.ok(seen.has('transcribing'), `the page saw ${[...seen]}`);
    assert.equal(await page.evaluate(() => globalThis.__korvelithStores.recordings.selectedId), id);
    const core = await invokeCore(page, 'recording_list');
    assert.deepEqual(core.map((r) => r.id), [id]);
    assert.equal(core[0].status.kind, 'done');
  });

  await check('the transcript reaches the store and the model, and the summary written is what the core answers', async () => {
    await eventually(async () => (await invokeCore(page, 'recording_get_summary', { id })) === SUMMARY, 'the automatic summary', 600);
    const sent = server.made(CHAT);
    assert.equal(sent.length, 1);
    assert.equal(sent[0].body.model, 'scripted-model');
    assert.equal(sent[0].body.messages[0].role, 'system');
    assert.ok(sent[0].body.messages[0].content.startsWith('Summarize this meeting transcript as concise markdown.\nUse a one-line headline'));
    assert.deepEqual(sent[0].body.messages[1], { role: 'user', content: 'Team sync starts now.\n We ship on Friday.' });
    const store = await page.evaluate((id) => {
      const { recordings, summaryWriter } = globalThis.__korvelithStores;
      return {
        summary: recordings.summaries[id],
        headline: recordings.headline(id),
        texts: recordings.transcripts[id]?.segments.map((s) => s.text),
        autoErrors: { ...summaryWriter.autoErrors },
      };
    }, id);
    assert.deepEqual(store, {
      summary: SUMMARY,
      headline: 'Standup notes',
      texts: [' Team sync starts now.', ' We ship on Friday.'],
      autoErrors: {},
    });
    const [first] = await listed();
    assert.ok(String(first.summary_path).endsWith(`${id}/summary.md`), first.summary_path);
  });

  await check('the page logged no errors', async () => assert.deepEqual(errors, []));
} catch (e) {
  t.fail('recordings run', e);
} finally {
  await browser?.close();
  if (app) await stopApp(app);
  await server?.close();
  rmSync(home, { recursive: true, force: true });
}
process.exit(t.exitCode());
