// Settings → Decision models in Debian's Chromium through the loopback bridge of a real
// `korvelith --no-windows --ipc-bridge`, with the real llama-server on a tiny model as the
// assistant's and a scripted OpenAI-compatible server beside it: a test of the assistant's
// own model shows what the real server gave, a scripted model chosen with "Use" answers the
// test in the real server's form with the format warning, "Use the assistant's model" goes
// back, and the screening switch reaches the running assistant. On Embedding models, the
// model memory search uses is marked.
//
//   KORVELITH_TEST_LLAMA_SERVER=<llama-server> node tests/decision-models.e2e.mjs <korvelith executable> <tiny-gguf generator>

import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import assert from 'node:assert/strict';
import { startScripted } from './standins/scripted.mjs';
import {
  checks,
  eventually,
  launchBrowser,
  localConnection,
  openPage,
  prefsIn,
  scriptedConnection,
  startApp,
  stopApp,
  tempHome,
} from './support/app.mjs';

const [appPath, tinyGguf] = process.argv.slice(2);
const llamaServer = process.env.KORVELITH_TEST_LLAMA_SERVER;
if (!appPath || !tinyGguf || !llamaServer) {
  console.error('usage: KORVELITH_TEST_LLAMA_SERVER=<llama-server> decision-models.e2e.mjs <korvelith executable> <tiny-gguf generator>');
  process.exit(2);
}
const { home, config } = tempHome('decision-models');
const models = join(config, 'models');
const tiny = 'org/tiny.gguf';
const embedder = 'org/tiny-embed.gguf';
mkdirSync(dirname(join(models, tiny)), { recursive: true });
// Room for the assistant's whole prompt.
execFileSync(tinyGguf, [join(models, tiny), '--context', '4096']);
execFileSync(tinyGguf, [join(models, embedder), '--embedding']);
const wrapper = join(home, 'bin', 'llama-server');
mkdirSync(dirname(wrapper), { recursive: true });
writeFileSync(wrapper, `#!/bin/sh\nexec '${llamaServer}' "$@" -n 8\n`);
chmodSync(wrapper, 0o755);

const QUESTION = 'Does this email ask the recipient to do something by a date?';
const T = 60_000;
const t = checks();
const check = t.check;
let app;
let browser;
let server;

const invoke = (page, cmd, args = {}) => page.evaluate(([c, a]) => globalThis.__korvelith.invoke(c, a), [cmd, args]);
const percentagesIn = (text) => [...text.matchAll(/(\d+)%,|(\d+)% in /g)].map((m) => Number(m[1] ?? m[2]));

/**
 * A whole (not streamed) chat completion for `max_tokens` 1 with `logprobs`, in the form
 * llama-server sends: the first token's alternatives under
 * `choices[0].logprobs.content[0].top_logprobs`, each with its id, text, bytes and logprob.
 */
function firstTokenReply(model, alternatives) {
  const entry = ([token, p], id) => ({ id, token, bytes: [...Buffer.from(token)], logprob: Math.log(p) });
  const top = alternatives.map(entry);
  return {
    json: {
      choices: [
        {
          finish_reason: 'length',
          index: 0,
          message: { role: 'assistant', content: alternatives[0][0] },
          logprobs: { content: [{ ...top[0], top_logprobs: top }] },
        },
      ],
      created: 1767052800,
      model,
      system_fingerprint: 'b1-scripted',
      object: 'chat.completion',
      usage: { completion_tokens: 1, prompt_tokens: 120, total_tokens: 121, prompt_tokens_details: { cached_tokens: 0 } },
      id: 'chatcmpl-scripted',
      timings: { cache_n: 0, prompt_n: 120, prompt_ms: 2.1, predicted_n: 1, predicted_ms: 0.01 },
    },
  };
}

try {
  server = await startScripted();
  server.script('GET /v1/models', { json: { object: 'list', data: [{ id: 'judge', object: 'model' }] } });
  // "A" takes 85% of the first token; the rest is words, not letters.
  server.script('POST /v1/chat/completions', firstTokenReply('judge', [['A', 0.85], [' The', 0.1], ['Sure', 0.05]]));
  mkdirSync(config, { recursive: true });
  writeFileSync(join(config, 'providers.json'), JSON.stringify([localConnection(models), scriptedConnection(`${server.url}/v1`, 'judge')]));
  writeFileSync(join(config, 'prefs.json'), JSON.stringify({ active_provider_id: 'local', active_model: tiny }));
  app = await startApp(appPath, home, {
    env: { KORVELITH_LLAMA_SERVER: wrapper, KORVELITH_ASSISTANT_STATE_DIR: join(home, 'assistant-state') },
  });
  browser = await launchBrowser();
  const { page, errors } = await openPage(browser, app.info, { timeout: T });
  await eventually(async () => (await invoke(page, 'assistant_state')).state === 'open', 'the assistant open', 600);
  await page.click('button[aria-label=Settings]');
  await page.click('[data-tab=decision-models]');
  const current = page.locator('[data-testid=decision-current]');
  const result = page.locator('[data-testid=decision-probe-result]');
  const failure = page.locator('[data-testid=decision-probe-error]');
  const testButton = page.locator('[data-testid=decision-test]');

  await check('a test of the assistant’s own model shows what the real server answered', async () => {
    assert.equal(await current.textContent(), `The assistant's own model (${tiny}) answers. Choose another below with Use.`);
    await page.waitForSelector('[data-testid=decision-test]:not([disabled])', { timeout: T });
    await testButton.click();
    // The tiny model's noise may begin with a letter, with a word, or with no probabilities at all.
    await page.waitForSelector('[data-testid=decision-probe-result], [data-testid=decision-probe-error]', { timeout: 120_000 });
    assert.equal(await testButton.textContent(), 'Test');
    let direct;
    try {
      direct = { ok: await invoke(page, 'assistant_decision_probe') };
    } catch (e) {
      direct = { error: String(e.message ?? e) };
    }
    if (await result.count()) {
      const text = await result.textContent();
      console.log(`# the real server's result: ${text}`);
      assert.ok(text.startsWith(`tiny (the assistant’s model) answered “${QUESTION}” — Yes `), text);
      assert.equal(percentagesIn(text).reduce((a, b) => a + b, 0), 100, text);
      assert.ok(direct.ok && direct.ok.dedicated === false, JSON.stringify(direct));
    } else {
      const text = await failure.textContent();
      console.log(`# the real server's failure: ${text}`);
      assert.ok(text.length > 0);
      // At temperature 0 the same question gets the same answer.
      assert.ok(direct.error?.includes(text), `${JSON.stringify(direct)} vs ${text}`);
    }
  });

  await check('a scripted model chosen with Use answers with its percentages and the format warning', async () => {
    const row = page.locator('[data-testid=models-card][data-connection=scripted] [data-testid=models-tab-row][data-model=judge]');
    await row.waitFor({ timeout: T });
    const use = row.getByRole('button', { name: 'Use' });
    assert.equal(await use.getAttribute('title'), "Ask this model the assistant's decisions, through Scripted");
    // Tested at once: the test waits until the core holds the new choice, or the assistant's
    // own model would answer it.
    await use.click();
    await testButton.click();
    await row.getByText('Active').waitFor({ timeout: T });
    assert.deepEqual(await eventually(() => prefsIn(config).active_decision, 'active_decision in prefs.json'), { provider_id: 'scripted', model: 'judge' });
    assert.equal(await current.textContent(), 'judge on Scripted.');
    await page.waitForSelector('[data-testid=decision-probe-result], [data-testid=decision-probe-error]', { timeout: 120_000 });
    assert.equal(await failure.count(), 0, await failure.textContent().catch(() => ''));
    const text = await result.textContent();
    assert.match(
      text,
      new RegExp(`^judge answered “${QUESTION.replace('?', '\\?')}” — Yes \\d+%, No \\d+% in \\d+ ms\\. Only 85% of its first word was an option letter, so it may not follow the format well\\.$`),
    );
    assert.equal(percentagesIn(text).reduce((a, b) => a + b, 0), 100, text);
    const asked = server.made('POST /v1/chat/completions').at(-1).body;
    assert.equal(asked.model, 'judge');
    assert.deepEqual([asked.stream, asked.max_tokens, asked.logprobs], [false, 1, true]);
  });

  await check('"Use the assistant\'s model" forgets the choice and the result', async () => {
    await page.getByRole('button', { name: "Use the assistant's model" }).click();
    await result.waitFor({ state: 'detached', timeout: T });
    await eventually(() => prefsIn(config).active_decision === null, 'active_decision cleared');
    assert.match(await current.textContent(), /^The assistant's own model \(org\/tiny\.gguf\) answers\./);
    await page.locator('[data-testid=models-tab-row][data-model=judge]').getByRole('button', { name: 'Use' }).waitFor({ timeout: T });
  });

  await check('the screening switch reaches the running assistant', async () => {
    const screen = page.locator('[data-testid=decision-screen]');
    assert.equal((await invoke(page, 'assistant_status')).decision_screen, false);
    // A push of what was sent already ends with the push that sent it: the core holds it then.
    const pushed = () => page.evaluate(() => globalThis.__korvelithStores.localAssistant.push());
    await screen.check();
    await pushed();
    assert.equal((await invoke(page, 'assistant_status')).decision_screen, true);
    await eventually(() => prefsIn(config).decision_screen === true, 'decision_screen in prefs.json');
    await screen.uncheck();
    await pushed();
    assert.equal((await invoke(page, 'assistant_status')).decision_screen, false);
    assert.equal(await page.locator('[data-testid=decision-models] [role=alert]').count(), 0);
  });

  await check('the embedding model memory search uses carries the chip, until the assistant searches by keyword', async () => {
    await page.click('[data-tab=embedding-models]');
    const row = page.locator(`[data-testid=models-tab-row][data-model="${embedder}"]`);
    await row.waitFor({ timeout: T });
    const chip = row.getByText('Memory search', { exact: true });
    // The assistant has never chosen, so it follows the active embedding model.
    assert.equal(await chip.count(), 0);
    await row.getByRole('button', { name: 'Use' }).click();
    await row.getByText('Active').waitFor({ timeout: T });
    await chip.waitFor({ timeout: T });
    assert.equal(
      await chip.getAttribute('title'),
      "The assistant's memory search embeds with this model — change it in Settings → Assistant",
    );
    // "Keyword search only", as Settings → Assistant stores it.
    await page.evaluate(() => globalThis.__korvelithStores.settings.setAssistantEmbedding(null));
    await chip.waitFor({ state: 'detached', timeout: T });
  });

  await check('no errors on the console', async () => assert.deepEqual(errors, []));
} catch (e) {
  t.fail('decision models in Settings', e);
} finally {
  await browser?.close().catch(() => {});
  if (app) await stopApp(app, 30_000);
  await server?.close();
  rmSync(home, { recursive: true, force: true });
}
process.exit(t.exitCode());
