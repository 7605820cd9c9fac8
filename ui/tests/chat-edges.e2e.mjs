// The chat window where a new owner finds its edges, in Debian's Chromium through the
// loopback bridge of a real `korvelith --no-windows --ipc-bridge` with the real
// llama-server: the local model's default context, long words that must not widen the
// window, where a question and its answer scroll to, drafts per chat, Enter while a chat
// is busy, recording a shortcut, a model server killed mid-answer, model files added
// and removed while the app runs, a model too small for what every request sends, and a
// chosen model whose file breaks before a restart.
//
//   node tests/chat-edges.e2e.mjs <korvelith executable> <tiny-gguf generator> [output folder]

import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { checks, eventually, launchBrowser, processesWhere, sleep, startApp, stopApp, tempHome } from './support/app.mjs';

const [appPath, tinyGguf, outDir] = process.argv.slice(2);
if (!appPath || !tinyGguf) {
  console.error('usage: chat-edges.e2e.mjs <korvelith executable> <tiny-gguf generator> [output folder]');
  process.exit(2);
}
const { home, config } = tempHome('edges');
const models = join(config, 'models');
const modelFile = 'tiny-owner/tiny-stories/tiny-stories-Q8_0.gguf';
const laterFile = 'tiny-owner/later/later-model-Q4_0.gguf';
const smallFile = 'tiny-owner/small/small-model-Q8_0.gguf';
const roomyFile = 'tiny-owner/roomy/roomy-model-Q8_0.gguf';
mkdirSync(join(models, 'tiny-owner', 'tiny-stories'), { recursive: true });
mkdirSync(join(models, 'tiny-owner', 'small'), { recursive: true });
// Trained for 2,048 tokens: room for the system preamble every chat sends and an answer.
execFileSync(tinyGguf, [join(models, modelFile), '--context', '2048']);
// Too small for that preamble alone.
execFileSync(tinyGguf, [join(models, smallFile), '--context', '256', '--seed', '3']);

const T = 60_000;
const t = checks();
const check = t.check;
let app;
let browser;

/** Process ids of the llama-servers serving the model at `path` (other tests run theirs). */
const llamaServerPids = (path) => processesWhere((argv) => argv[0].endsWith('llama-server') && argv.includes(path)).map((p) => p.pid);

/** Where the page's own content reaches past the window, if anywhere. */
const overflow = (page) =>
  page.evaluate(() => {
    const w = window.innerWidth;
    const h = window.innerHeight;
    const out = [];
    if (document.documentElement.scrollWidth > w + 1) out.push(`page ${document.documentElement.scrollWidth}px wide`);
    const box = (sel) => document.querySelector(sel)?.getBoundingClientRect();
    const composer = box('[aria-label=Message]');
    if (!composer || composer.right > w + 1 || composer.bottom > h + 1 || composer.left < 0)
      out.push(`composer at ${JSON.stringify(composer)}`);
    const list = box('[data-testid=message-list]');
    if (!list || list.right > w + 1) out.push(`message list at ${JSON.stringify(list)}`);
    for (const b of document.querySelectorAll('.user-bubble')) {
      const r = b.getBoundingClientRect();
      if (list && r.right > list.right + 1) out.push(`a user bubble reaches ${r.right}px`);
    }
    return out;
  });

/** Waits until the active chat's turn is over (the send button is back). */
const turnOver = (page, ms = 240_000) => page.waitForSelector('button[aria-label=Send]', { timeout: ms });

try {
  browser = await launchBrowser();
  app = await startApp(appPath, home);
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const errors = [];
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(app.info.url);
  await page.waitForSelector('[data-booted=true]', { timeout: T });
  const localId = await page.evaluate(
    () => globalThis.__korvelithStores.settings.providers.find((p) => p.kind === 'llama_cpp').id,
  );

  await check('a local model without a context override runs with the context it was trained for', async () => {
    // Short answers, no context size of our own.
    await page.evaluate(
      ([id, model]) => globalThis.__korvelithChat.capabilities.setLlamaOverrides(id, model, { max_tokens: 16, temperature: 0 }),
      [localId, modelFile],
    );
    await page.click('[data-testid=model-pill]');
    await page.click(`[data-testid=model-row][data-model="${modelFile}"]`);
    await page.waitForSelector('[data-testid=model-pill][data-state=loaded]', { timeout: 120_000 });
    const url = await page.evaluate(
      (path) => globalThis.__korvelith.invoke('llama_server_url', { path }),
      join(models, modelFile),
    );
    assert.ok(url, 'the server runs the model');
    const props = await (await fetch(`${url}/props`)).json();
    assert.equal(props.default_generation_settings.n_ctx, 2048);
    assert.equal(
      await page.evaluate(([id, m]) => globalThis.__korvelithChat.capabilities.contextLimitFor(id, m, 'llama_cpp'), [localId, modelFile]),
      2048,
    );
  });

  await check('adding a connection keeps the chosen model; disconnecting the active one says so', async () => {
    const added = await page.evaluate(async () => {
      const p = await globalThis.__korvelithStores.settings.addProvider({
        name: 'Box',
        kind: 'openai_compat',
        baseUrl: 'http://127.0.0.1:9/v1',
        defaultModel: 'm',
      });
      return p.id;
    });
    assert.equal(await page.textContent('[data-testid=model-pill-label]'), 'Tiny Stories');
    assert.equal(await page.getAttribute('[data-testid=model-pill]', 'data-state'), 'loaded');
    assert.equal(await page.evaluate(() => globalThis.__korvelith.invoke('llama_loaded_model')).then((m) => m?.endsWith(modelFile)), true);
    assert.equal(JSON.parse(readFileSync(join(config, 'prefs.json'), 'utf8')).active_model, modelFile);
    await page.evaluate((id) => globalThis.__korvelithModels.activeModel.setActive(id, 'm'), added);
    await page.evaluate((id) => globalThis.__korvelithStores.settings.removeProvider(id), added);
    await page.waitForSelector('[data-testid=connection-notice]', { timeout: T });
    assert.match(await page.textContent('[data-testid=connection-notice]'), /“Box” was disconnected/);
    const pickLocal = async () => {
      await page.evaluate(([id, m]) => globalThis.__korvelithModels.activeModel.setActive(id, m), [localId, modelFile]);
      await page.waitForSelector('[data-testid=model-pill][data-state=loaded]', { timeout: 120_000 });
      assert.equal(await page.locator('[data-testid=connection-notice]').count(), 0);
    };
    await pickLocal();
    // With connections but no model chosen (as when its file is removed), the picker is the way on.
    await page.evaluate(() => globalThis.__korvelithModels.activeModel.setActive(null, null));
    await eventually(async () => /model picker/.test((await page.textContent('[data-testid=connection-notice]').catch(() => '')) ?? ''), 'the picker named');
    assert.doesNotMatch(await page.textContent('body'), /configure a provider in settings/);
    await pickLocal();
  });

  const longUrl = `https://example.com/${'a'.repeat(300)}`;
  await check('a long link in a message wraps inside its bubble', async () => {
    await page.fill('[aria-label=Message]', longUrl);
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-role=user]', { timeout: T });
    await turnOver(page);
    assert.deepEqual(await overflow(page), []);
  });

  await check('a new question scrolls to the top of the view, with room below for its answer', async () => {
    await page.fill('[aria-label=Message]', 'And a second question');
    await page.keyboard.press('Enter');
    const placed = await eventually(
      () =>
        page.evaluate(() => {
          const list = document.querySelector('[data-testid=message-list]');
          const users = list.querySelectorAll('[data-role=user]');
          if (users.length < 2) return null;
          const gap = users[users.length - 1].getBoundingClientRect().top - list.getBoundingClientRect().top;
          const spacer = document.querySelector('[data-testid=answer-spacer]').getBoundingClientRect().height;
          return gap >= 0 && gap < 40 && spacer > 0 ? { gap, spacer } : null;
        }),
      'the second question at the top of the list',
    );
    assert.ok(placed.spacer > 0);
    await turnOver(page);
    // The answer grows into the spacer: the question stays where it was.
    const gap = await page.evaluate(() => {
      const list = document.querySelector('[data-testid=message-list]');
      const users = list.querySelectorAll('[data-role=user]');
      return users[users.length - 1].getBoundingClientRect().top - list.getBoundingClientRect().top;
    });
    assert.ok(gap >= 0 && gap < 40, `the question is ${gap}px below the top`);
  });

  const longTitle = 'x'.repeat(300);
  await check('a 300-character title without spaces keeps the composer on screen, also after a reload', async () => {
    // Whether or not the tiny model found a title for the chat, it can be renamed.
    await page.click('button[title=Rename]');
    await page.fill('input.title-field', longTitle);
    await page.keyboard.press('Enter');
    await eventually(() => page.textContent('[data-testid=chat-title]').then((x) => x === longTitle), 'the new title');
    await eventually(
      () => page.evaluate((x) => [...document.querySelectorAll('[data-testid=chat-list] button')].some((b) => b.textContent === x), longTitle),
      'the title in the chat list',
    );
    assert.deepEqual(await overflow(page), []);
    const chatId = await page.evaluate(() => globalThis.__korvelithChat.chatStore.activeId);
    await page.reload();
    await page.waitForSelector('[data-booted=true]', { timeout: T });
    await page.click(`[data-testid=chat-list] [data-chat-id="${chatId}"]`);
    await eventually(() => page.textContent('[data-testid=chat-title]').then((x) => x === longTitle), 'the stored title');
    await page.waitForSelector('[data-role=user]', { timeout: T });
    assert.deepEqual(await overflow(page), []);
    if (outDir) {
      mkdirSync(outDir, { recursive: true });
      await page.screenshot({ path: join(outDir, 'chat-edges-long-title.png') });
    }
  });

  await check('each chat keeps its own unsent text', async () => {
    const chatId = await page.evaluate(() => globalThis.__korvelithChat.chatStore.activeId);
    await page.fill('[aria-label=Message]', 'draft of the first chat');
    await page.keyboard.press('Control+KeyN');
    await eventually(() => page.evaluate(() => globalThis.__korvelithChat.chatStore.activeId === '__draft__'), 'the new chat');
    assert.equal(await page.innerText('[aria-label=Message]'), '');
    await page.keyboard.type('second');
    await page.click(`[data-testid=chat-list] [data-chat-id="${chatId}"]`);
    await eventually(
      () => page.innerText('[aria-label=Message]').then((v) => v === 'draft of the first chat'),
      'the first chat’s draft back',
    );
    await page.keyboard.press('Control+KeyN');
    await eventually(() => page.innerText('[aria-label=Message]').then((v) => v === 'second'), 'the new chat’s draft');
    await page.fill('[aria-label=Message]', '');
  });

  await check('Ctrl+N in Settings closes Settings and focuses the new chat’s composer', async () => {
    await page.keyboard.press('Control+Comma');
    await page.waitForSelector('[data-testid=settings]', { timeout: T });
    await page.keyboard.press('Control+KeyN');
    await eventually(() => page.locator('[data-testid=settings]').count().then((n) => n === 0), 'Settings closed');
    await eventually(
      () => page.evaluate(() => document.activeElement?.getAttribute('aria-label') === 'Message'),
      'the composer focused',
    );
  });

  await check('recording Ctrl+J keeps Ctrl; a bare letter or modifiers alone cannot be saved', async () => {
    await page.keyboard.press('Control+Comma');
    await page.click('[data-testid=settings] [data-tab=shortcuts]');
    await page.click('button[aria-label="Edit New conversation shortcut"]');
    await page.waitForSelector('[aria-label="Record Shortcut"][data-listening=true]', { timeout: T });
    await page.keyboard.down('Control');
    await page.keyboard.down('KeyJ');
    await page.keyboard.up('KeyJ');
    await page.keyboard.up('Control');
    const stage = () => page.textContent('[data-testid=recorded-shortcut]');
    await eventually(async () => (await stage()) === 'Ctrl+J', 'Ctrl+J on the stage', 100).catch(async (e) => {
      const seen = await page.evaluate(() => [document.activeElement?.outerHTML.slice(0, 120), document.hasFocus()]);
      throw new Error(`${e.message}: the stage shows ${await stage()}, focus ${JSON.stringify(seen)}`);
    });
    await page.click('button:has-text("Clear")');
    // Modifiers held on their own show on the stage, but are no shortcut to save.
    await page.keyboard.down('Control');
    await page.keyboard.down('Shift');
    await eventually(async () => (await stage()) === 'Ctrl+Shift', 'Ctrl+Shift on the stage', 100);
    assert.equal(await page.isDisabled('button:has-text("Save Shortcut")'), true);
    await page.keyboard.up('Shift');
    await page.keyboard.up('Control');
    await page.keyboard.press('KeyJ');
    await page.waitForSelector('[data-testid=shortcut-problem]', { timeout: T });
    assert.match(await page.textContent('[data-testid=shortcut-problem]'), /needs Ctrl or Alt/);
    assert.equal(await page.isDisabled('button:has-text("Save Shortcut")'), true);
    await page.keyboard.down('Control');
    await page.keyboard.press('KeyJ');
    await page.keyboard.up('Control');
    await page.click('button:has-text("Save Shortcut")');
    await eventually(
      () => page.textContent('[data-testid=shortcut-new_conversation]').then((x) => x === 'Ctrl+J'),
      'Ctrl+J in the list',
    );
    await page.keyboard.press('Escape');
    await eventually(() => page.locator('[data-testid=settings]').count().then((n) => n === 0), 'Settings closed');
    // Typing a j in the composer opens no chat; Ctrl+J does.
    await page.click('[aria-label=Message]');
    await page.keyboard.type('jjj');
    assert.equal(await page.innerText('[aria-label=Message]'), 'jjj');
    await page.fill('[aria-label=Message]', '');
  });

  await check('a llama-server killed mid-answer leaves an answer marked cut off, not truncated', async () => {
    // A long answer, so that it is still streaming when the server is killed.
    await page.evaluate(
      ([id, model]) => globalThis.__korvelithChat.capabilities.setLlamaOverrides(id, model, { max_tokens: 400, temperature: 1 }),
      [localId, modelFile],
    );
    let killed = false;
    for (let attempt = 0; attempt < 5 && !killed; attempt++) {
      await page.fill('[aria-label=Message]', `Tell me a long story, take ${attempt}`);
      await page.keyboard.press('Enter');
      await page.waitForSelector('button[aria-label=Stop]', { timeout: T });
      // The tiny model answers in a blink: let the server run in short steps until the
      // answer's first words are on screen, then hold it frozen while the answer is open.
      const pids = llamaServerPids(join(models, modelFile));
      if (pids.length === 0) continue;
      const signal = (sig) => pids.forEach((pid) => process.kill(pid, sig));
      signal('SIGSTOP');
      let state = null;
      for (let step = 0; step < 400 && !state; step++) {
        signal('SIGCONT');
        await sleep(10);
        signal('SIGSTOP');
        await sleep(50);
        state = await page.evaluate(() => {
          const pending = document.querySelector('[data-role=assistant][data-pending=true] .markdown');
          if (pending?.textContent) return 'streaming';
          return document.querySelector('button[aria-label=Send]') ? 'over' : null;
        });
      }
      // What the server sent before it froze (perhaps the answer's end) has time to arrive.
      if (state === 'streaming') await sleep(600);
      if (state !== 'streaming' || (await page.locator('button[aria-label=Stop]').count()) !== 1) {
        signal('SIGCONT');
        await turnOver(page);
        continue;
      }
      // Enter while the answer streams keeps the text and says why.
      await page.fill('[aria-label=Message]', 'one more thing');
      await page.keyboard.press('Enter');
      const why = await page.locator('[data-testid=composer-why]').count();
      signal('SIGKILL');
      killed = true;
      assert.equal(why, 1, 'Enter during the answer says why nothing was sent');
      assert.equal(await page.innerText('[aria-label=Message]'), 'one more thing');
    }
    assert.ok(killed, 'an answer was still streaming when the server was killed');
    await turnOver(page);
    const last = page.locator('[data-role=assistant]').last();
    assert.equal(await last.getAttribute('data-error'), 'true');
    const note = await last.locator('[data-testid=answer-cut-off]').textContent();
    assert.match(note, /local model server stopped/);
    assert.doesNotMatch(note, /127\.0\.0\.1|gguf_|llama-server/);
    assert.equal(await last.locator('text=truncated').count(), 0);
    await page.fill('[aria-label=Message]', '');
  });

  await check('model files added and removed while the app runs come and go in the lists', async () => {
    mkdirSync(join(models, 'tiny-owner', 'later'), { recursive: true });
    execFileSync(tinyGguf, [join(models, laterFile), '--seed', '2']);
    const listed = () =>
      page.evaluate(
        (id) => globalThis.__korvelithModels.modelLists.entries.find((e) => e.provider.id === id)?.models ?? [],
        localId,
      );
    await eventually(async () => (await listed()).includes(laterFile), 'the new file listed without a restart');
    // The chosen model's file goes: it is let go, and the pill says so.
    // Loaded again after the kill above.
    await page.evaluate((path) => globalThis.__korvelith.invoke('llama_load', { path }), join(models, modelFile));
    await page.waitForSelector('[data-testid=model-pill][data-state=loaded]', { timeout: 120_000 });
    assert.equal(await page.evaluate(() => globalThis.__korvelithModels.activeModel.model), modelFile);
    rmSync(join(models, modelFile));
    await eventually(async () => !(await listed()).includes(modelFile), 'the removed file gone from the list');
    await eventually(
      () => page.textContent('[data-testid=model-pill]').then((x) => x.includes('Select a model to load')),
      'the pill without a model',
    );
    await eventually(
      () => page.evaluate(() => globalThis.__korvelith.invoke('llama_loaded_model')).then((m) => m === null),
      'the server unloaded',
    );
    await page.click('[data-testid=model-pill]');
    await page.waitForSelector(`[data-testid=model-row][data-model="${laterFile}"]`, { timeout: T });
    assert.equal(await page.locator(`[data-testid=model-row][data-model="${modelFile}"]`).count(), 0);
    assert.match(await page.textContent('[data-testid=model-picker]'), /Currently Loaded \(0\)/);
    await page.keyboard.press('Escape');
  });

  await check('a model too small for the chat’s instructions says so, offers its settings, and the notice follows the model', async () => {
    const banner = page.getByTestId('model-too-small');
    const choose = async (file) => {
      await page.click('[data-testid=model-pill]');
      await page.click(`[data-testid=model-row][data-model="${file}"]`);
      await page.waitForSelector('[data-testid=model-pill][data-state=loaded]', { timeout: 120_000 });
    };
    await page.click('[aria-label=Message]');
    await page.keyboard.press('Control+KeyN');
    await choose(smallFile);
    await banner.waitFor({ timeout: T });
    assert.match(
      await banner.locator('span').textContent(),
      /^This model's context of 256 tokens cannot hold the chat's instructions and tools \(\d+ tokens\)\.$/,
    );
    const asked = () => page.evaluate(() => globalThis.__korvelithChat.chatStore.convs[globalThis.__korvelithChat.chatStore.activeId ?? '']?.messages.length ?? 0);
    const before = await asked();
    await page.click('[aria-label=Message]');
    await page.keyboard.type('hello there');
    await page.keyboard.press('Enter');
    // Nothing is sent and nothing says the chat "no longer" fits; the message waits.
    assert.equal(await page.innerText('[aria-label=Message]'), 'hello there');
    assert.equal(await asked(), before);
    assert.doesNotMatch(await page.textContent('[data-testid=message-list]'), /no longer fits/);
    await banner.getByRole('button', { name: 'Model settings' }).click();
    await page.getByTestId('model-settings').waitFor({ timeout: T });
    assert.match(await page.getByTestId('model-settings').textContent(), /Small Model/);
    await page.keyboard.press('Escape');
    await eventually(() => page.locator('[data-testid=settings]').count().then((n) => n === 0), 'Settings closed');
    mkdirSync(join(models, 'tiny-owner', 'roomy'), { recursive: true });
    execFileSync(tinyGguf, [join(models, roomyFile), '--context', '4096', '--seed', '4']);
    await page.click('[data-testid=model-pill]');
    await page.waitForSelector(`[data-testid=model-row][data-model="${roomyFile}"]`, { timeout: T });
    await page.keyboard.press('Escape');
    await choose(roomyFile);
    await eventually(async () => (await banner.count()) === 0, 'the notice gone with the larger model');
    assert.equal(await page.innerText('[aria-label=Message]'), 'hello there');
    await page.locator('[aria-label=Message]').press('Enter');
    await eventually(async () => (await asked()) > before, 'the message sent to the larger model');
    // Its answer is not needed: a long one from the tiny model would only take time.
    await page.getByRole('button', { name: 'Stop' }).click();
    await turnOver(page);
  });

  await check('no errors on the console', async () => assert.deepEqual(errors, []));

  await check('a chosen model whose file breaks is marked in the picker and not chosen again after a restart', async () => {
    assert.equal(JSON.parse(readFileSync(join(config, 'prefs.json'), 'utf8')).active_model, roomyFile);
    await page.close();
    await stopApp(app);
    writeFileSync(join(models, roomyFile), 'x'.repeat(4096));
    app = await startApp(appPath, home, { infoFile: join(home, 'bridge-after-restart.json') });
    const again = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await again.goto(app.info.url);
    await again.waitForSelector('[data-booted=true]', { timeout: T });
    await eventually(() => JSON.parse(readFileSync(join(config, 'prefs.json'), 'utf8')).active_model !== roomyFile, 'the broken choice let go');
    await eventually(() => again.textContent('[data-testid=model-pill]').then((x) => x.includes('Select a model to load')), 'the pill without a model');
    // Nothing goes on loading it.
    await eventually(async () => (await again.locator('[data-testid=warmup-item][data-status=loading]').count()) === 0, 'no warm-up left loading');
    await again.click('[data-testid=model-pill]');
    const row = again.locator(`[data-testid=model-row][data-model="${roomyFile}"]`);
    await row.waitFor({ timeout: T });
    assert.equal(await row.getByTestId('row-problem').textContent(), 'cannot be opened: it is not a GGUF file');
    assert.equal(await row.isDisabled(), true);
    await again.keyboard.press('Escape');
    // Settings → Chat models marks it too, and offers no way to choose it.
    await again.keyboard.press('Control+Comma');
    await again.click('[data-testid=settings] [data-tab=models]');
    const listed = again.locator(`[data-testid=models-tab-row][data-model="${roomyFile}"]`);
    await listed.waitFor({ timeout: T });
    assert.equal(await listed.getByTestId('row-problem').textContent(), 'cannot be opened: it is not a GGUF file');
    assert.equal(await listed.locator('button.label').count(), 0);
    await again.keyboard.press('Escape');
    await again.close();
  });
  await browser.close();
  browser = undefined;
  await stopApp(app);
  app = undefined;
} catch (e) {
  t.fail('chat edges session', e);
} finally {
  await browser?.close().catch(() => {});
  app?.proc.kill('SIGKILL');
  await sleep(100);
  rmSync(home, { recursive: true, force: true });
}

process.exit(t.exitCode());
