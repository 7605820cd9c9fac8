// The whole chat window in Debian's Chromium through the loopback bridge of a real
// `korvelith --no-windows --ipc-bridge` process with the real llama-server: the owner
// opens the app, sees the local models, picks one, watches it load, chats with it, and
// finds the chat again after the app restarts.
//
//   node tests/chat-window.e2e.mjs <korvelith executable> <tiny-gguf generator> [output folder]

import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { chatFilesIn, checks, eventually, launchBrowser, prefsIn, sleep, startApp as start, stopApp, tempHome } from './support/app.mjs';

const [appPath, tinyGguf, outDir] = process.argv.slice(2);
if (!appPath || !tinyGguf) {
  console.error('usage: chat-window.e2e.mjs <korvelith executable> <tiny-gguf generator> [output folder]');
  process.exit(2);
}
const { home, config } = tempHome('window');
const modelFile = 'tiny-owner/tiny-stories/tiny-stories-Q8_0.gguf';
mkdirSync(join(config, 'models', 'tiny-owner', 'tiny-stories'), { recursive: true });
// Room for the system preamble every chat sends.
execFileSync(tinyGguf, [join(config, 'models', modelFile), '--context', '2048']);

const T = 60_000;
let app;
let browser;
const t = checks();
const check = t.check;

/** Starts the app on the test home, with a bridge file of its own for each run. */
const startApp = (run) => start(appPath, home, { infoFile: join(home, `bridge-${run}.json`) });

const prefsOnDisk = () => prefsIn(config);

async function openPage(info) {
  const page = await browser.newPage({ viewport: { width: 1400, height: 800 } });
  const errors = [];
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(info.url);
  await page.waitForSelector('[data-booted=true]', { timeout: T });
  return { page, errors };
}

/** The command line of a process, or '' once it is gone (a zombie has none). */
function commandOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' ').trim();
  } catch {
    return '';
  }
}

/** Every process below `pid`. */
function descendants(pid) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      // The parent is the field after the parenthesised name, which may itself hold spaces.
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // gone meanwhile
    }
  }
  const out = [];
  const walk = (p) => {
    for (const [child, parent] of parents) if (parent === p) out.push(child), walk(child);
  };
  walk(pid);
  return out;
}

try {
  browser = await launchBrowser();

  app = await startApp(1);
  let { page, errors } = await openPage(app.info);
  let chatId;

  await check('the local models show in the picker', async () => {
    assert.equal(await page.textContent('[data-testid=model-pill]').then((t) => t.includes('Select a model to load')), true);
    await page.click('[data-testid=model-pill]');
    await page.waitForSelector('[data-testid=model-picker]', { timeout: T });
    const row = page.locator(`[data-testid=model-row][data-model="${modelFile}"]`);
    await row.waitFor({ timeout: T });
    // The display name, not the file name.
    assert.match(await row.textContent(), /Tiny Stories/);
    assert.match(await row.textContent(), /Q8_0/);
    assert.match(await page.textContent('[data-testid=model-picker]'), /Currently Loaded \(0\)/);
  });

  await check('picking the model loads it, with the progress mirrored in the pill', async () => {
    // Record every state the pill passes through.
    await page.evaluate(() => {
      globalThis.__pillStates = [];
      const pill = document.querySelector('[data-testid=model-pill]');
      const note = () => globalThis.__pillStates.push(pill.getAttribute('data-state'));
      new MutationObserver(note).observe(pill, { attributes: true, attributeFilter: ['data-state'] });
      globalThis.__loadEvents = [];
      void globalThis.__korvelith.listen('llama:load-progress', (e) => globalThis.__loadEvents.push(e.payload));
    });
    // A small context and a short answer: the tiny model's output is noise and need not be long.
    await page.evaluate((model) => {
      const { capabilities } = globalThis.__korvelithChat;
      const local = globalThis.__korvelithStores.settings.providers.find((p) => p.kind === 'llama_cpp');
      capabilities.setLlamaOverrides(local.id, model, { n_ctx: 2048, max_tokens: 8, temperature: 0 });
    }, modelFile);
    await page.click(`[data-testid=model-row][data-model="${modelFile}"]`);
    assert.equal(await page.locator('[data-testid=model-picker]').count(), 0, 'the picker closes');
    await page.waitForSelector('[data-testid=model-pill][data-state=loaded]', { timeout: 120_000 });
    const states = await page.evaluate(() => globalThis.__pillStates);
    assert.ok(states.includes('loading'), `pill states: ${JSON.stringify(states)}`);
    const events = await page.evaluate(() => globalThis.__loadEvents);
    assert.ok(events.some((e) => e.done && !e.error), JSON.stringify(events));
    assert.equal(await page.textContent('[data-testid=model-pill-label]'), 'Tiny Stories');
    const loaded = await page.evaluate(() => globalThis.__korvelith.invoke('llama_loaded_model'));
    assert.ok(loaded.endsWith(modelFile), loaded);
  });

  await check('a message streams a rendered answer and lands in the chat file', async () => {
    await page.evaluate(() => {
      globalThis.__streamed = false;
      new MutationObserver(() => {
        if (document.querySelector('[data-role=assistant][data-pending=true]')) globalThis.__streamed = true;
      }).observe(document.querySelector('[data-testid=message-list]'), { subtree: true, childList: true, attributes: true });
    });
    await page.fill('[aria-label=Message]', 'Say **hello** in `code`');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-role=user]', { timeout: T });
    assert.equal(await page.textContent('[data-role=user] .user-bubble'), 'Say **hello** in `code`');
    // On a loaded machine the tiny model may take seconds a token.
    await page.waitForSelector('[data-role=assistant]:not([data-pending]) .markdown', { timeout: 300_000 });
    // The composer is free again once the answer is stored; naming the chat does not hold it.
    await page.waitForSelector('button[aria-label=Send]', { timeout: T });
    assert.equal(await page.evaluate(() => globalThis.__streamed), true, 'the answer was shown while it streamed');
    const answer = await page.evaluate(() => document.querySelector('[data-role=assistant] .markdown').innerHTML);
    assert.ok(answer.length > 0);

    chatId = await page.evaluate(() => globalThis.__korvelithChat.chatStore.activeId);
    const files = chatFilesIn(config);
    const chat = files.find((c) => c.id === chatId);
    assert.ok(chat, `chat ${chatId} on disk among ${files.map((c) => c.id)}`);
    assert.deepEqual(
      chat.messages.map((m) => m.role),
      ['user', 'assistant'],
    );
    assert.equal(chat.messages[0].content, 'Say **hello** in `code`');
    assert.ok(chat.messages[1].content.length > 0);
    if (outDir) {
      mkdirSync(outDir, { recursive: true });
      await page.screenshot({ path: join(outDir, 'chat-window.png') });
    }
  });

  await check('keyboard shortcuts open the picker and Settings', async () => {
    await page.click('[data-testid=chat-title]');
    await page.keyboard.press('Control+KeyL');
    await page.waitForSelector('[data-testid=model-picker]', { timeout: T });
    assert.match(await page.textContent('[data-testid=loaded-row]'), /Tiny Stories/);
    await page.keyboard.press('Escape');
    await page.keyboard.press('Control+Comma');
    await page.waitForSelector('[data-testid=settings]', { timeout: T });
    // No saved tab: Settings opens on Connections.
    assert.equal(await page.textContent('[data-testid=settings] h2'), 'Connections');
    await page.click('[data-testid=settings] [data-tab=shortcuts]');
    assert.equal(await page.textContent('[data-testid=shortcut-open_model_picker]'), 'Ctrl+L');
    // The choice is saved through a few calls to the core; the page must not close before
    // they are done, or the restart below finds the old one.
    await eventually(() => prefsOnDisk().last_settings_tab === 'shortcuts', 'the chosen tab in prefs.json', 600);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('[data-testid=settings]').count(), 0);
  });

  await check('the General tab measures memory: the model server as one line, from the one poller the top bar holds too', async () => {
    const polls = [];
    const onRequest = (r) => {
      if (r.url().endsWith('/__ipc') && r.postData()?.includes('"get_memory_breakdown"')) polls.push(Date.now());
    };
    page.on('request', onRequest);
    await page.keyboard.press('Control+Comma');
    await page.click('[data-testid=settings] [data-tab=general]');
    const readout = page.locator('[data-testid=memory-readout]');
    await readout.waitFor({ timeout: T });
    // Lines fill in from the first reading: the total, the loaded server, the watchdog shell.
    await page.waitForSelector('[data-testid=memory-total]', { timeout: T });
    const lines = async () =>
      readout.locator('[data-testid=memory-row]').evaluateAll((rows) => rows.map((r) => r.querySelector('.name').textContent));
    const server = await eventually(async () => {
      const now = await lines();
      return now.includes('Local LLM (llama-server)') && now;
    }, 'the server line');
    assert.ok(server.includes('Child: sh'), JSON.stringify(server));
    assert.ok(!server.includes('Main process') && !server.includes('Child: llama-server'), JSON.stringify(server));
    assert.match(await readout.locator('[data-testid=memory-total] .value').textContent(), /^\d+(\.\d)? (KB|MB|GB)$/);
    const reply = await page.evaluate(() => globalThis.__korvelith.invoke('get_memory_breakdown'));
    assert.equal(
      reply.total_rss_bytes,
      reply.processes.reduce((n, p) => n + p.rss_bytes, 0),
    );
    await eventually(() => polls.length >= 2, 'a second poll while the tab is shown');
    // The memory badge keeps the same poller going after the tab is left (which restores
    // the tab the restart below expects): one call every 2 s, never one per holder.
    await page.click('[data-testid=settings] [data-tab=shortcuts]');
    await eventually(() => prefsOnDisk().last_settings_tab === 'shortcuts', 'the chosen tab in prefs.json', 600);
    const seen = polls.length;
    await sleep(4500);
    assert.ok(polls.length >= seen + 1 && polls.length <= seen + 3, `polls after leaving: ${polls.length - seen}`);
    page.off('request', onRequest);
    await page.keyboard.press('Escape');
  });

  await check('no errors on the console', async () => assert.deepEqual(errors, []));

  await page.close();
  const servers = descendants(app.proc.pid).filter((pid) => commandOf(pid).includes('llama-server'));
  const end = await stopApp(app);
  app = undefined;
  await check('the app shuts down and its model server with it', async () => {
    assert.equal(end.code, 0, JSON.stringify(end));
    assert.equal(servers.length, 1, 'one llama-server ran under the app');
    await eventually(() => servers.every((pid) => !existsSync(`/proc/${pid}`) || commandOf(pid) === ''), 'the llama-server to end');
  });

  app = await startApp(2);
  ({ page, errors } = await openPage(app.info));

  await check('after a restart the chat is in the list and opens with its messages', async () => {
    const item = page.locator(`[data-testid=chat-list] [data-chat-id="${chatId}"]`);
    await item.waitFor({ timeout: T });
    await item.click();
    await page.waitForSelector('[data-role=assistant] .markdown', { timeout: T });
    assert.equal(await page.textContent('[data-role=user] .user-bubble'), 'Say **hello** in `code`');
    // The chosen model is remembered and loads again.
    assert.equal(await page.textContent('[data-testid=model-pill-label]'), 'Tiny Stories');
    await page.waitForSelector('[data-testid=model-pill][data-state=loaded]', { timeout: 120_000 });
    // Settings remembers the tab last chosen.
    await page.keyboard.press('Control+Comma');
    assert.equal(await page.textContent('[data-testid=settings] h2'), 'Shortcuts');
  });

  await check('no errors on the console after the restart', async () => assert.deepEqual(errors, []));
  await browser.close();
  browser = undefined;
  await stopApp(app);
  app = undefined;
} catch (e) {
  t.fail('chat window session', e);
} finally {
  await browser?.close().catch(() => {});
  app?.proc.kill('SIGKILL');
  rmSync(home, { recursive: true, force: true });
}

process.exit(t.exitCode());
