// Settings → Chat models and Embedding models in Debian's Chromium through the loopback
// bridge of a real `korvelith --no-windows --ipc-bridge` with the real llama-server and
// the hub stand-in: the local card lists generated tiny models in order, an embedding
// model becomes the active one, a model's own context setting is bounded, stored and
// used by the next load, a deleted model lands in the Trash, and an access token is
// checked with the hub before it is kept.
//
//   node tests/models.e2e.mjs <korvelith executable> <tiny-gguf generator> <hub-standin>

import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import assert from 'node:assert/strict';
import { checks, eventually, launchBrowser, prefsIn, processesWhere, startApp, stopApp, tempHome } from './support/app.mjs';
import { startHub } from './support/hub.mjs';

const [appPath, tinyGguf, hubPath] = process.argv.slice(2);
if (!appPath || !tinyGguf || !hubPath) {
  console.error('usage: models.e2e.mjs <korvelith executable> <tiny-gguf generator> <hub-standin>');
  process.exit(2);
}
const { home, config } = tempHome('models');
const models = join(config, 'models');
const dataHome = join(home, '.local', 'share');
const loose = 'alpha-chat-Q8_0.gguf';
const thinker = 'tiny-owner/tiny-think/tiny-think-Q4_0.gguf';
const embedder = 'embed-owner/tiny-embed/tiny-embed-Q8_0.gguf';
for (const [file, ...args] of [[loose], [thinker, '--template', 'reasoning-effort'], [embedder, '--embedding']]) {
  mkdirSync(dirname(join(models, file)), { recursive: true });
  execFileSync(tinyGguf, [join(models, file), ...args]);
}

const T = 60_000;
const t = checks();
const check = t.check;
let app;
let hub;
let browser;

const prefsOnDisk = () => prefsIn(config);

/** The command line of the llama-server serving `path`, or null. */
const llamaServerArgs = (path) => processesWhere((argv) => argv[0].endsWith('llama-server') && argv.includes(path))[0]?.argv ?? null;

const rowsIn = (page) =>
  page.$$eval('[data-testid=models-card] [data-testid=models-tab-row]', (rows) => rows.map((r) => r.getAttribute('data-model')));

try {
  hub = await startHub(hubPath, home, {
    routes: [
      { path: '/api/whoami-v2', bearer: 'hf_good_token', body: { name: 'alice', type: 'user' } },
      { path: '/api/whoami-v2', status: 401, body: { error: 'Invalid credentials in Authorization header' } },
    ],
  });
  app = await startApp(appPath, home, {
    env: { ...hub.env, KORVELITH_VAULT_KEY_STORE: 'file', XDG_DATA_HOME: dataHome, DBUS_SESSION_BUS_ADDRESS: 'disabled:' },
  });
  browser = await launchBrowser();
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const logged = [];
  const errors = [];
  page.on('console', (m) => {
    logged.push(m.text());
    if (m.type() === 'error') errors.push(m.text());
  });
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(app.info.url);
  await page.waitForSelector('[data-booted=true]', { timeout: T });
  const localId = await page.evaluate(() => globalThis.__korvelithStores.settings.providers.find((p) => p.kind === 'llama_cpp').id);

  await page.click('button[aria-label=Settings]');
  await page.click('[data-tab=models]');

  await check('the local card lists the chat models, loose ones first, then by repository', async () => {
    await eventually(async () => (await rowsIn(page)).length === 2, 'two chat rows');
    assert.deepEqual(await rowsIn(page), [loose, thinker]);
    const card = page.locator('[data-testid=models-card]');
    assert.match(await card.textContent(), /tiny-owner \/ Tiny Think/);
    assert.match(await card.textContent(), new RegExp(models.replaceAll('/', '\\/')));
    assert.match(await page.locator(`[data-testid=models-tab-row][data-model="${loose}"]`).textContent(), /Alpha\s*Q8_0/);
  });

  await check('Use on the embedding model makes it the active one', async () => {
    await page.click('[data-tab=embedding-models]');
    await eventually(async () => (await rowsIn(page)).length === 1, 'the embedding row');
    assert.deepEqual(await rowsIn(page), [embedder]);
    const row = page.locator(`[data-testid=models-tab-row][data-model="${embedder}"]`);
    await row.getByRole('button', { name: 'Use' }).click();
    const stored = await eventually(() => prefsOnDisk().active_embedding, 'active_embedding in prefs.json');
    assert.deepEqual(stored, { provider_id: localId, model: join(models, embedder) });
    await row.getByText('Active').waitFor({ timeout: T });
  });

  await check("a model's context setting is bounded, stored, and used by its next load", async () => {
    await page.click('[data-tab=models]');
    const row = page.locator(`[data-testid=models-tab-row][data-model="${thinker}"]`);
    await row.waitFor({ timeout: T });
    await row.locator('button[title="Sampler settings"]').click();
    await page.waitForSelector('[data-testid=model-settings]', { timeout: T });
    await page.locator('select[aria-label=reasoning_effort]').waitFor({ timeout: T });
    assert.equal(await page.locator('select[aria-label=reasoning_strength]').count(), 0);
    assert.equal(await page.textContent('[data-testid=context-sub]'), 'default: 512 · max: 512');
    assert.equal(await page.getAttribute('input[aria-label=context_length]', 'placeholder'), '512');

    // Values the model cannot take are refused where they are typed, and nothing is saved.
    const save = page.locator('[data-testid=save-bar] button:has-text("Save")');
    await page.fill('input[aria-label=top_p]', '-5');
    await page.fill('input[aria-label=temperature]', 'abc');
    const problems = await page.locator('[data-testid=field-problem]').allTextContents();
    assert.equal(problems.length, 2, problems.join(' | '));
    assert.match(problems.join(' | '), /top_p takes a number from 0 to 1/);
    assert.match(problems.join(' | '), /Not a number/);
    assert.ok(await save.isDisabled(), 'Save waits for the fields to be mended');
    await page.click('[data-testid=save-bar] button:has-text("Discard")');
    assert.equal(await page.inputValue('input[aria-label=temperature]'), '');
    assert.equal(await page.locator('[data-testid=field-problem]').count(), 0);

    await page.fill('input[aria-label=context_length]', '100');
    assert.equal(await page.textContent('[data-testid=field-note]'), 'Saved as 256.');
    await save.click();
    const key = `${localId}::${thinker}`;
    await eventually(() => prefsOnDisk().llama_model_overrides?.[key]?.n_ctx === 256, 'n_ctx 256 in prefs.json');
    assert.deepEqual(prefsOnDisk().llama_model_overrides[key], { n_ctx: 256 });
    assert.equal(await page.inputValue('input[aria-label=context_length]'), '256');
    assert.equal(await page.locator('[data-testid=save-bar]').count(), 0);

    await page.click('button[aria-label="Back to models"]');
    await row.locator('button[title="Sampler settings (customized)"]').waitFor({ timeout: T });
    await row.locator('button.label').click();
    await page.waitForSelector('[data-testid=model-pill][data-state=loaded]', { timeout: 120_000 });
    const argv = await eventually(() => llamaServerArgs(join(models, thinker)), 'the llama-server of the model');
    const at = argv.indexOf('-c');
    assert.ok(at > 0 && argv[at + 1] === '256', argv.join(' '));
  });

  await check('deleting a model moves it to the Trash and takes it off the list', async () => {
    const row = page.locator(`[data-testid=models-tab-row][data-model="${loose}"]`);
    await row.locator('button[title="Delete model (moves the file to the Trash)"]').click();
    const dialog = page.locator('[data-testid=confirm-delete]');
    assert.match(await dialog.textContent(), /Move “Alpha” to the Trash\?/);
    await dialog.getByRole('button', { name: 'Delete' }).click();
    await eventually(async () => (await rowsIn(page)).join() === thinker, 'the row to go');
    assert.equal(existsSync(join(models, loose)), false);
    assert.ok(existsSync(join(dataHome, 'Trash', 'files', loose)), 'the file is in the Trash');
  });

  await check('a refused token shows the hub’s answer and keeps nothing; a good one is saved', async () => {
    const card = page.locator('[data-testid=hf-token-card]');
    await card.getByRole('button', { name: 'Add token' }).click();
    await card.locator('input[aria-label="HuggingFace access token"]').fill('hf_wrong_token');
    await card.locator('input[aria-label="HuggingFace access token"]').press('Enter');
    await card.getByText('HuggingFace rejected this token').waitFor({ timeout: T });
    assert.deepEqual(await page.evaluate(() => globalThis.__korvelith.invoke('hf_token_status')), { source: null });
    assert.equal(await card.locator('[data-testid=hf-token-badge]').count(), 0);

    await card.locator('input[aria-label="HuggingFace access token"]').fill('hf_good_token');
    await card.getByRole('button', { name: 'Save' }).click();
    await card.locator('[data-testid=hf-token-badge]', { hasText: 'Saved' }).waitFor({ timeout: T });
    assert.match(await card.locator('[data-testid=hf-token-hint]').textContent(), /Signed in as alice\./);
    assert.equal(await card.locator('input[type=password]').count(), 0, 'the field is gone with the token');
    assert.deepEqual(await page.evaluate(() => globalThis.__korvelith.invoke('hf_token_status')), { source: 'host' });
    const leaks = logged.filter((l) => l.includes('hf_good_token') || l.includes('hf_wrong_token'));
    assert.deepEqual(leaks, []);
  });

  await check('the page logged no errors', async () => assert.deepEqual(errors, []));
} catch (e) {
  t.fail('the run', e);
} finally {
  await browser?.close();
  if (app) await stopApp(app);
  await hub?.stop();
}
process.exit(t.exitCode());
