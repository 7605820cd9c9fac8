// Chat turns in Debian's Chromium through the loopback bridge of a real `korvelith
// --no-windows --ipc-bridge`, answered by a scripted OpenAI-compatible server: a message
// typed while the app is still starting waits in the composer with Send disabled, then
// gets exactly one question and one answer, rendered as Markdown; with no model chosen the text stays in
// the composer and the owner is told why; a title that takes long does not hold the
// composer; Stop then an immediate second message leaves one turn streaming, which Stop
// ends.
//
//   node tests/chat-turns.e2e.mjs <korvelith executable>

import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { startScripted, sse } from './standins/scripted.mjs';
import { chatFilesIn, checks, eventually, launchBrowser, startApp, stopApp, tempHome } from './support/app.mjs';

const [appPath] = process.argv.slice(2);
if (!appPath) {
  console.error('usage: chat-turns.e2e.mjs <korvelith executable>');
  process.exit(2);
}

const T = 60_000;
const NO_MODEL = 'Configure a provider and model in settings first.';
const t = checks();
const check = t.check;
const homes = [];
let browser;
let server;
const apps = [];
let scriptedPage;

const held = (text) => ({ pieces: sse({ choices: [{ delta: { content: text } }] }), hold: true });
const answer = (text) => ({
  pieces: sse(
    { choices: [{ delta: { content: text } }] },
    { choices: [{ delta: {}, finish_reason: 'stop' }], usage: { prompt_tokens: 5, completion_tokens: 2 } },
    '[DONE]',
  ),
});

/**
 * Opens the page with one of its start-up steps held (the watch of the chat folders, which
 * the page waits for before it takes messages) and types `text` and Enter while it is
 * held: Send stays disabled and the text stays in the composer. Then lets the start go on
 * and sends the text once Send is enabled.
 */
async function sendEarly(info, text) {
  const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  const errors = [];
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
  page.on('pageerror', (e) => errors.push(String(e)));
  let release;
  const released = new Promise((r) => (release = r));
  let held = false;
  await page.route('**/__ipc', async (route) => {
    if (!held && route.request().postDataJSON()?.cmd === 'plugin:fs|watch') {
      held = true;
      await released;
    }
    await route.continue();
  });
  const asked = server.made('POST /v1/chat/completions').length;
  await page.goto(info.url);
  const composer = page.locator('[aria-label=Message]');
  await composer.waitFor({ timeout: T });
  await eventually(() => held, 'the start-up step held');
  await composer.fill(text);
  await composer.press('Enter');
  assert.equal(await page.getAttribute('[data-booted]', 'data-booted'), 'false');
  assert.equal(await page.locator('button[aria-label=Send]').isDisabled(), true);
  assert.equal(await composer.innerText(), text);
  assert.equal(server.made('POST /v1/chat/completions').length, asked);
  release();
  await page.waitForSelector('button[aria-label=Send]:not([disabled])', { timeout: T });
  assert.equal(await composer.innerText(), text, 'the text waited in the composer');
  await composer.press('Enter');
  return { page, errors };
}

try {
  server = await startScripted();
  server.script('GET /v1/models', { json: { object: 'list', data: [{ id: 'scripted-model', object: 'model' }] } });
  server.script('POST /v1/chat/completions', answer('Hello **from** the `script`'), answer('Greeting'));
  browser = await launchBrowser();

  await check('a message sent while the app starts waits, then gets one question and one answer', async () => {
    const { home, config } = tempHome('early');
    homes.push(home);
    mkdirSync(config, { recursive: true });
    const remote = {
      id: 'scripted',
      name: 'Scripted',
      kind: 'openai_compat',
      base_url: `${server.url}/v1`,
      default_model: 'scripted-model',
      requires_key: 0,
      system_prompt: null,
      created_at: 1,
      model_path: null,
    };
    writeFileSync(join(config, 'providers.json'), JSON.stringify([remote], null, 2));
    writeFileSync(join(config, 'prefs.json'), JSON.stringify({ active_provider_id: 'scripted', active_model: 'scripted-model' }, null, 2));
    const app = await startApp(appPath, home);
    apps.push(app);
    const { page, errors } = await sendEarly(app.info, 'Hi early');
    await page.waitForSelector('[data-role=assistant]:not([data-pending]) .markdown', { timeout: T });
    // The answer is rendered as Markdown.
    assert.equal(await page.textContent('[data-role=assistant] .markdown strong'), 'from');
    assert.equal(await page.textContent('[data-role=assistant] .markdown code'), 'script');
    assert.equal(await page.locator('[aria-label=Message]').innerText(), '');
    assert.deepEqual(await page.locator('[data-role=user] .user-bubble').allTextContents(), ['Hi early']);
    assert.equal(await page.locator('[data-role=assistant]').count(), 1);
    // The answer's request carried the question once; the title request came after it.
    const asked = server.made('POST /v1/chat/completions');
    assert.equal(asked[0].body.messages.filter((m) => m.role === 'user').length, 1);
    await eventually(() => chatFilesIn(config).some((c) => c.title === 'Greeting'), 'the chat titled on disk');
    const chats = chatFilesIn(config);
    assert.equal(chats.length, 1);
    assert.deepEqual(chats[0].messages.map((m) => `${m.role}:${m.content}`), ['user:Hi early', 'assistant:Hello **from** the `script`']);
    assert.deepEqual(errors, []);
    scriptedPage = page;
  });

  await check('a title that takes long does not hold the composer', async () => {
    const page = scriptedPage;
    const before = server.made('POST /v1/chat/completions').length;
    server.script('POST /v1/chat/completions', answer('Second answer'), held('A title that never ends'));
    await page.getByTestId('session-list').getByRole('button', { name: 'New chat', exact: true }).click();
    await page.fill('[aria-label=Message]', 'Another chat');
    await page.keyboard.press('Enter');
    await eventually(() => server.made('POST /v1/chat/completions').length === before + 2, 'the title request');
    await page.waitForSelector('button[aria-label=Send]', { timeout: T });
    assert.equal(await page.locator('button[aria-label=Stop]').count(), 0);
    assert.match(await page.textContent('[data-role=assistant]:not([data-pending]) .markdown'), /Second answer/);
  });

  await check('Stop then an immediate second message: one turn streams, and Stop ends it', async () => {
    const page = scriptedPage;
    server.script('POST /v1/chat/completions', held('one…'), held('two…'));
    const composer = page.locator('[aria-label=Message]');
    await composer.fill('one');
    await composer.press('Enter');
    await page.waitForSelector('[data-role=assistant][data-pending=true] >> text=one…', { timeout: T });
    await page.click('button[aria-label=Stop]');
    await composer.fill('two');
    await composer.press('Enter');
    await page.waitForSelector('[data-role=assistant][data-pending=true] >> text=two…', { timeout: T });
    // The first turn has ended by now; the second still holds the composer.
    await eventually(async () => (await page.locator('[data-role=assistant][data-pending=true]').count()) === 1, 'one streaming answer');
    assert.equal(await page.locator('button[aria-label=Stop]').count(), 1);
    await page.click('button[aria-label=Stop]');
    await page.waitForSelector('button[aria-label=Send]', { timeout: T });
    assert.equal(await page.locator('[data-role=assistant][data-pending=true]').count(), 0);
    assert.deepEqual(await page.locator('[data-role=user] .user-bubble').allTextContents(), ['Another chat', 'one', 'two']);
    await page.close();
  });

  await check('with no model the text stays in the composer and the notice is shown', async () => {
    const { home } = tempHome('early-none');
    homes.push(home);
    const app = await startApp(appPath, home);
    apps.push(app);
    const { page, errors } = await sendEarly(app.info, 'Anyone there?');
    await page.waitForSelector('[data-booted=true]', { timeout: T });
    await eventually(async () => (await page.textContent('[data-testid=message-list]'))?.includes(NO_MODEL), 'the no-model notice');
    assert.equal(await page.locator('[aria-label=Message]').innerText(), 'Anyone there?');
    assert.equal(await page.locator('[data-role=user]').count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });
} catch (e) {
  t.fail('early send session', e);
} finally {
  await browser?.close().catch(() => {});
  for (const app of apps) await stopApp(app).catch(() => app.proc.kill('SIGKILL'));
  await server?.close().catch(() => {});
  for (const home of homes) rmSync(home, { recursive: true, force: true });
}

process.exit(t.exitCode());
