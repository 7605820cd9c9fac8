// The welcome tour in Debian's Chromium through the loopback bridge of a real
// `korvelith --no-windows --ipc-bridge` on a fresh home: it covers the window and holds
// the shell's shortcuts, its keys leave the focused control alone, its cards act through
// the real stores (a workspace from the scripted picker, a running download, one that ends
// and becomes the chat model, the tool groups), the last card sums up only what the tour
// offered, "Skip setup" is remembered across a restart, and "Show again" brings it back
// over Settings, which it leaves as it was. On a second fresh home, a connection saved in
// the tour is said to be saved and its model is what the last card counts.
//
//   node tests/tour.e2e.mjs <korvelith executable> <hub-standin> <tiny-gguf generator>

import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { checks, eventually, launchBrowser, prefsIn, startApp, stopApp, tempHome, writePickerAnswers } from './support/app.mjs';
import { startHub } from './support/hub.mjs';
import { startScripted } from './standins/scripted.mjs';

const [appPath, hubPath, tinyGguf] = process.argv.slice(2);
if (!appPath || !hubPath || !tinyGguf) {
  console.error('usage: tour.e2e.mjs <korvelith executable> <hub-standin> <tiny-gguf generator>');
  process.exit(2);
}

const { home, config } = tempHome('tour');
const project = join(home, 'project');
mkdirSync(project);
writeFileSync(join(project, 'README.md'), '# project\n');
const answers = join(home, 'picker-answers.txt');
writePickerAnswers(answers, [project]);

// A download slow enough to be running while the chat-model card is looked at.
const repo = 'tiny-org/slow-GGUF';
const file = 'slow-Q4_K_M.gguf';
const source = join(home, 'src-slow');
writeFileSync(source, randomBytes(1_200_000));
// And a small real model that arrives at once.
const quickRepo = 'tiny-org/quick-GGUF';
const quickFile = 'quick-Q8_0.gguf';
const quickSource = join(home, 'src-quick.gguf');
execFileSync(tinyGguf, [quickSource]);
const script = {
  routes: [],
  files: [
    { path: `/${repo}/resolve/main/${file}`, content_file: source, drip_bytes: 4096, drip_ms: 200 },
    { path: `/${quickRepo}/resolve/main/${quickFile}`, content_file: quickSource },
  ],
};

const prefsOnDisk = () => prefsIn(config);

const T = 60_000;
const t = checks();
const check = t.check;
let app;
let hub;
let browser;
let page;
let server;
const errors = [];

async function open(run) {
  app = await startApp(appPath, home, {
    infoFile: join(home, `bridge-${run}.json`),
    env: { ...hub.env, KORVELITH_DIALOG_ANSWERS: answers },
    welcomeTour: true,
  });
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(app.info.url);
  await page.waitForSelector('[data-booted=true]', { timeout: T });
}

const tour = () => page.getByTestId('welcome-tour');
const count = () => tour().getByTestId('tour-count');
const nextButton = () => tour().getByTestId('tour-next');
const atStep = (n) => eventually(async () => (await count().textContent()) === `${n} of 7`, `step ${n} of 7`);

try {
  hub = await startHub(hubPath, home, script);
  browser = await launchBrowser();
  await open(1);

  await check('on a fresh home the tour covers the window at 1 of 7', async () => {
    const region = page.getByRole('region', { name: 'Welcome to Korvelith' });
    await region.waitFor({ timeout: T });
    assert.equal(await count().textContent(), '1 of 7');
    assert.deepEqual(await region.boundingBox(), { x: 0, y: 0, width: 1280, height: 800 });
    assert.equal(await tour().getByRole('progressbar').getAttribute('aria-valuemax'), '7');
    assert.equal(await nextButton().textContent(), 'Next');
    assert.equal(await tour().getByRole('button', { name: 'Back' }).count(), 0);
  });

  await check("the shell's shortcuts do nothing while it shows", async () => {
    for (const chord of ['Control+Comma', 'Control+L', 'Control+N', 'Control+Backslash']) await page.keyboard.press(chord);
    // Keys arrive in order: once the tour has taken the last one, the others were handled.
    await page.keyboard.press('ArrowRight');
    await atStep(2);
    assert.equal(await page.getByTestId('settings').count(), 0);
    assert.equal(await page.getByTestId('model-picker').count(), 0);
    await page.keyboard.press('ArrowLeft');
    await atStep(1);
    await page.keyboard.press('Enter');
    await atStep(2);
  });

  await check('the chat-model step reads Skip until a local download runs, and its browser and dialog stay inside', async () => {
    assert.equal(await nextButton().textContent(), 'Skip');
    const job = await page.evaluate(
      ([r, f]) => globalThis.__korvelithModels.downloads.start('local', r, f, { total: 1_200_000 }),
      [repo, file],
    );
    const status = tour().getByTestId('tour-chat-model');
    await status.waitFor({ timeout: T });
    assert.match(await status.textContent(), /^\s*Downloading .+\. You can pick it with Ctrl\+L when it finishes\.\s*$/);
    await tour().getByRole('progressbar', { name: 'Download progress' }).waitFor({ timeout: T });
    assert.equal(await nextButton().textContent(), 'Next');
    await page.evaluate((id) => globalThis.__korvelithModels.downloads.cancel('local', id), job);
    await eventually(async () => (await nextButton().textContent()) === 'Skip', 'Skip once the download is cancelled');

    await tour().getByRole('button', { name: 'Browse recommended models' }).click();
    await tour().getByRole('tab', { name: 'Recommended' }).waitFor({ timeout: T });
    assert.equal(await tour().locator('.card.filled').count(), 1);
    await tour().getByRole('button', { name: 'Back to models' }).click();
    await tour().getByRole('heading', { name: 'Choose a chat model' }).waitFor({ timeout: T });
    assert.equal(await tour().locator('.card.filled').count(), 0);

    await tour().getByRole('button', { name: 'Connect a provider…' }).click();
    const dialog = tour().getByRole('dialog', { name: 'Connection' });
    await dialog.waitFor({ timeout: T });
    // The dialog has the keys: the arrow does not move the tour, Escape closes the dialog.
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Escape');
    await eventually(async () => (await dialog.count()) === 0, 'the dialog to close');
    assert.equal(await count().textContent(), '2 of 7');
  });

  let chosen;
  await check('a model downloaded in the tour becomes the chat model, and the step stays done', async () => {
    await page.evaluate(([r, f]) => globalThis.__korvelithModels.downloads.start('local', r, f), [quickRepo, quickFile]);
    const status = tour().getByTestId('tour-chat-model');
    await eventually(async () => /^\s*✓ Using /.test((await status.textContent().catch(() => '')) ?? ''), 'the downloaded model in use');
    chosen = (await status.textContent()).trim().replace(/^✓ Using /, '');
    assert.equal(await nextButton().textContent(), 'Next');
    await eventually(() => prefsOnDisk().active_model === `${quickRepo}/${quickFile}`, 'the choice in prefs.json');
  });

  await check('Ctrl+] advances, and the web-search switches set the tool groups', async () => {
    await page.keyboard.press('Control+BracketRight');
    await atStep(3);
    const search = tour().getByRole('switch', { name: 'Search the web' });
    assert.equal(await search.isChecked(), true);
    await search.click();
    await eventually(() => prefsOnDisk().tool_prefs?.enabled?.web_search === false, 'web_search off in prefs.json');
    // The focus is on the switch, which is no text field: the arrow moves the tour.
    await page.keyboard.press('ArrowRight');
    await atStep(4);
  });

  await check('Enter on "Choose a folder…" presses it: the picked folder becomes the active workspace, named with a check', async () => {
    assert.equal(await nextButton().textContent(), 'Skip');
    const choose = tour().getByRole('button', { name: 'Choose a folder…' });
    await choose.focus();
    await page.keyboard.press('Enter');
    const names = tour().getByTestId('tour-workspaces');
    await names.waitFor({ timeout: T });
    assert.equal((await names.textContent()).trim(), '✓ project');
    assert.equal(await count().textContent(), '4 of 7');
    assert.equal(await nextButton().textContent(), 'Next');
    await tour().getByRole('button', { name: 'Add another folder…' }).waitFor({ timeout: T });
    const stored = JSON.parse(readFileSync(join(config, 'workspaces.json'), 'utf8'));
    assert.equal(stored.length, 1);
    assert.deepEqual(stored[0].contexts.map((c) => [c.kind, c.path]), [['folder', project]]);
    await eventually(() => prefsOnDisk().activeWorkspaceId === stored[0].id, 'the new workspace active');
    // The new chat on screen belongs to it: its first message is stored there, not in the Inbox.
    await eventually(
      () => page.evaluate((id) => globalThis.__korvelithChat.chatStore.draftSnapshot?.workspaceId === id, stored[0].id),
      'the new chat in the new workspace',
    );
  });

  await check('the speech-to-text step turns dictation on and shows the Base row', async () => {
    await nextButton().click();
    await atStep(5);
    assert.equal(await nextButton().textContent(), 'Skip');
    assert.match(await tour().textContent(), /Hold Ctrl\+E to dictate into any app, or F8 to\s+talk to the chat/);
    await tour().getByRole('button', { name: 'Turn on dictation' }).click();
    await tour().getByTestId('tour-voice').waitFor({ timeout: T });
    assert.equal((await tour().getByTestId('tour-voice').textContent()).trim(), '✓ Dictation is on');
    // Without the framework only Whisper's row: no second engine here.
    assert.deepEqual(await tour().getByTestId('tour-stt-row').evaluateAll((rows) => rows.map((r) => r.dataset.key)), ['ggml-base.en.bin']);
    assert.equal(await nextButton().textContent(), 'Next');
    await eventually(() => prefsOnDisk().voice_enabled === true, 'voice_enabled in prefs.json');
  });

  await check('the text-to-speech step turns read-aloud on and shows the default engine\'s row', async () => {
    await nextButton().click();
    await atStep(6);
    assert.equal(await nextButton().textContent(), 'Skip');
    assert.match(await tour().textContent(), /Speech is generated on this computer/);
    await tour().getByRole('button', { name: 'Turn on read-aloud' }).click();
    await tour().getByTestId('tour-read-aloud').waitFor({ timeout: T });
    assert.equal((await tour().getByTestId('tour-read-aloud').textContent()).trim(), '✓ Read-aloud is on');
    // Without the framework only the default engine's row: no fast streaming engine here.
    assert.deepEqual(await tour().getByTestId('tour-tts-row').evaluateAll((rows) => rows.map((r) => r.dataset.engine)), ['kokoro']);
    // Spoken with the system's espeak-ng voices: ready, with no download offered.
    assert.equal(await tour().getByTestId('tour-tts-row').getAttribute('data-state'), 'installed');
    assert.doesNotMatch(await tour().getByTestId('tour-tts-row').textContent(), /Download/);
    assert.equal(await nextButton().textContent(), 'Next');
    await eventually(() => prefsOnDisk().tts_enabled === true, 'tts_enabled in prefs.json');
  });

  await check('the last step sums up, reads Start and offers no "Skip setup"', async () => {
    await nextButton().click();
    await atStep(7);
    const lines = (await tour().getByTestId('tour-standing').locator('li').allTextContents()).map((l) => l.trim());
    // Only what the tour offered: no Google or mail screening here.
    assert.deepEqual(lines, [
      `✓ Chatting with ${chosen}`,
      '✓ Workspace “project”',
      '– Web search off',
      '✓ Dictation on Ctrl+E',
      '✓ Replies can be read aloud',
    ]);
    assert.equal(await nextButton().textContent(), 'Start');
    assert.equal(await tour().getByRole('button', { name: 'Skip setup' }).count(), 0);
  });

  await check('"Skip setup" writes onboarding_done and gives the shortcuts back', async () => {
    for (let i = 0; i < 6; i++) await page.keyboard.press('Control+BracketLeft');
    await atStep(1);
    await tour().getByRole('button', { name: 'Skip setup' }).click();
    await eventually(async () => (await tour().count()) === 0, 'the tour to go');
    await eventually(() => prefsOnDisk().onboarding_done === true, 'onboarding_done in prefs.json');
    await page.keyboard.press('Control+Comma');
    await page.getByTestId('settings').waitFor({ timeout: T });
  });

  await check('after a restart the tour stays away', async () => {
    await page.close();
    await stopApp(app);
    await open(2);
    // The tour shows as soon as the preferences are in, which is before the boot ends.
    assert.equal(await page.evaluate(() => globalThis.__korvelithStores.settings.loaded), true);
    assert.equal(await tour().count(), 0);
  });

  await check('"Show again" brings it back over Settings, and finishing leaves Settings as it was', async () => {
    await page.click('button[aria-label=Settings]');
    await page.click('[data-tab=general]');
    await page.getByRole('button', { name: 'Show again' }).click();
    await tour().waitFor({ timeout: T });
    assert.equal(await count().textContent(), '1 of 7');
    await eventually(() => prefsOnDisk().onboarding_done === false, 'onboarding_done false in prefs.json');
    // Escape is Settings' key, but Settings is beneath the tour.
    await page.keyboard.press('Escape');
    for (let i = 0; i < 6; i++) await nextButton().click();
    await atStep(7);
    await nextButton().click();
    await eventually(async () => (await tour().count()) === 0, 'the tour to go');
    await page.getByTestId('settings').waitFor({ timeout: T });
    assert.equal(await page.locator('[data-tab=general].active').count(), 1);
    await page.getByRole('button', { name: 'Show again' }).waitFor({ timeout: T });
    await eventually(() => prefsOnDisk().onboarding_done === true, 'onboarding_done true again');
  });

  await check('on another fresh home, a connection saved in step 2 is said saved and the last step counts its model', async () => {
    await page.close();
    await stopApp(app);
    app = null;
    server = await startScripted();
    server.script('GET /v1/models', { json: { object: 'list', data: [{ id: 'scripted-model', object: 'model' }] } });
    const fresh = tempHome('tour-connection');
    app = await startApp(appPath, fresh.home, { welcomeTour: true });
    page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(app.info.url);
    await page.waitForSelector('[data-booted=true]', { timeout: T });
    await nextButton().click();
    await atStep(2);
    await tour().getByRole('button', { name: 'Connect a provider…' }).click();
    const dialog = tour().getByRole('dialog', { name: 'Connection' });
    await dialog.getByLabel('Name').fill('Lab server');
    await dialog.getByLabel('Base URL').fill(`${server.url}/v1`);
    await dialog.getByRole('button', { name: 'Save' }).click();
    await eventually(async () => (await dialog.count()) === 0, 'the dialog to close');
    assert.match(await tour().getByTestId('tour-connection-saved').textContent(), /^\s*✓ Saved “Lab server”\. Its models are in the model picker \(Ctrl\+L\)\.\s*$/);
    const status = tour().getByTestId('tour-chat-model');
    await eventually(async () => /^\s*✓ Using /.test((await status.textContent().catch(() => '')) ?? ''), "the connection's model in use");
    const model = (await status.textContent()).trim().replace(/^✓ Using /, '');
    assert.equal(await nextButton().textContent(), 'Next');
    for (let i = 2; i < 7; i++) await nextButton().click();
    await atStep(7);
    const first = (await tour().getByTestId('tour-standing').locator('li').first().textContent()).trim();
    assert.equal(first, `✓ Chatting with ${model}`);
    await eventually(() => prefsIn(fresh.config).active_model === 'scripted-model', 'the choice in prefs.json');
  });

  await check('the page raised no errors', async () => assert.deepEqual(errors, []));
} catch (e) {
  t.fail('the run', e);
} finally {
  await browser?.close().catch(() => {});
  if (app) await stopApp(app);
  await hub?.stop();
  await server?.close();
}
process.exit(t.exitCode());
