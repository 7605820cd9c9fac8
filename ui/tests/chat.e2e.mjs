// A chat turn in the real main page, driven in Debian's Chromium through the loopback
// bridge of a real `korvelith --no-windows --ipc-bridge` process: the page's engine loads
// the tiny model into the real llama-server with `llama_load`, streams the answer into the
// chat and stores both messages in the chat file on disk.
//
//   node tests/chat.e2e.mjs <korvelith executable> <tiny-gguf generator>

import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { launchBrowser, startApp, stopApp, tempHome } from './support/app.mjs';

const [appPath, tinyGguf] = process.argv.slice(2);
if (!appPath || !tinyGguf) {
  console.error('usage: chat.e2e.mjs <korvelith executable> <tiny-gguf generator>');
  process.exit(2);
}
const { home, config } = tempHome('chat');
const models = join(config, 'models');
mkdirSync(models, { recursive: true });
// Room for the system preamble every chat sends.
execFileSync(tinyGguf, [join(models, 'tiny.gguf'), '--context', '2048']);

let app;
let browser;
let ok = false;

try {
  app = await startApp(appPath, home);
  const { info } = app;
  browser = await launchBrowser();
  const page = await browser.newPage();
  const consoleErrors = [];
  page.on('console', (m) => m.type() === 'error' && consoleErrors.push(m.text()));
  await page.goto(info.url);
  await page.waitForFunction(() => globalThis.__korvelithChat !== undefined, null, { timeout: 30_000 });

  const turn = await page.evaluate(async () => {
    const { chatStore, capabilities } = globalThis.__korvelithChat;
    const { settings, activeModel } = globalThis.__korvelithStores;
    // The settings create the "Local" connection over the app's models folder.
    await settings.load();
    const local = settings.providers.find((p) => p.kind === 'llama_cpp');
    await activeModel.setActive(local.id, 'tiny.gguf');
    // A short, repeatable answer from a small context.
    capabilities.setLlamaOverrides(local.id, 'tiny.gguf', { n_ctx: 2048, max_tokens: 8, temperature: 0 });
    const seen = [];
    await chatStore.send('Hello there', [], {
      onAssistantContent: (piece, id) => {
        const shown = chatStore.convs[chatStore.activeId].messages.find((m) => m.id === id);
        seen.push({ piece, pending: shown?.pending === true, shownLength: shown?.content.length ?? -1 });
      },
    });
    const slot = chatStore.convs[chatStore.activeId];
    return {
      chatId: chatStore.activeId,
      providerId: local.id,
      seen,
      shown: slot.messages.map((m) => ({ role: m.role, content: m.content, pending: !!m.pending, error: !!m.error })),
    };
  });

  assert.ok(turn.seen.length >= 2, `the answer arrived in ${turn.seen.length} piece(s): ${JSON.stringify(turn)}`);
  assert.ok(turn.seen.every((s) => s.pending), 'pieces fill the placeholder while it streams');
  assert.ok(turn.seen.at(-1).shownLength > turn.seen[0].shownLength, 'the placeholder grows as pieces arrive');
  const answer = turn.seen.map((s) => s.piece).join('');
  assert.deepEqual(turn.shown, [
    { role: 'user', content: 'Hello there', pending: false, error: false },
    { role: 'assistant', content: answer, pending: false, error: false },
  ]);

  // Both messages are in the chat's file.
  const inbox = join(config, 'workspaces', '_inbox');
  const chats = readdirSync(inbox)
    .filter((n) => n.endsWith('.json'))
    .map((n) => JSON.parse(readFileSync(join(inbox, n), 'utf8')))
    .filter((c) => c.id === turn.chatId);
  assert.equal(chats.length, 1, `one file for chat ${turn.chatId} in ${readdirSync(inbox)}`);
  const stored = chats[0].messages.map((m) => ({ role: m.role, content: m.content }));
  assert.deepEqual(stored, [
    { role: 'user', content: 'Hello there' },
    { role: 'assistant', content: answer },
  ]);
  assert.equal(chats[0].provider_id, turn.providerId);
  const prefs = JSON.parse(readFileSync(join(config, 'prefs.json'), 'utf8'));
  assert.deepEqual(prefs.llama_model_overrides, { [`${turn.providerId}::tiny.gguf`]: { n_ctx: 2048, max_tokens: 8, temperature: 0 } });
  assert.equal(chats[0].model, 'tiny.gguf');
  assert.ok(chats[0].messages[1].output_tokens > 0, 'the answer carries its token usage');
  assert.deepEqual(consoleErrors, []);
  ok = true;
  console.log('ok - a chat turn streams from the local model into the chat file');
} catch (e) {
  console.log(`not ok - chat turn\n  ${String(e?.stack ?? e).split('\n').join('\n  ')}`);
} finally {
  await browser?.close().catch(() => {});
  if (app) await stopApp(app, 30_000);
  rmSync(home, { recursive: true, force: true });
}
process.exit(ok ? 0 : 1);
