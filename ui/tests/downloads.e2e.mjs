// Downloading models in Debian's Chromium through the loopback bridge of a real
// `korvelith --no-windows --ipc-bridge` against the hub stand-in: search, open a
// repository holding a shard set and two projectors, download the recommended build as
// one group with the f16 projector, pause, restart the app, resume without fetching again
// what is on disk, see it downloaded, and cancel a paused download's partial file.
//
//   node tests/downloads.e2e.mjs <korvelith executable> <tiny-gguf generator> <hub-standin>

import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { checks, eventually, launchBrowser, startApp, stopApp, tempHome } from './support/app.mjs';
import { startHub } from './support/hub.mjs';

const [appPath, tinyGguf, hubPath] = process.argv.slice(2);
if (!appPath || !tinyGguf || !hubPath) {
  console.error('usage: downloads.e2e.mjs <korvelith executable> <tiny-gguf generator> <hub-standin>');
  process.exit(2);
}
const { home, config } = tempHome('downloads');
const models = join(config, 'models');
const repo = 'tiny-org/tiny-shards-GGUF';
const slowRepo = 'tiny-org/slow-GGUF';
const shards = [1, 2, 3].map((k) => `tiny-Q4_K_M-0000${k}-of-00003.gguf`);
const projectors = ['mmproj-tiny-bf16.gguf', 'mmproj-tiny-f16.gguf'];
const slowFile = 'slow-Q4_K_M.gguf';

// The first shard is a real model, so the finished set lists as one; the rest is filler.
const sources = {};
const source = (name, bytes) => {
  const file = join(home, `src-${name}`);
  if (bytes) writeFileSync(file, bytes);
  else execFileSync(tinyGguf, [file]);
  sources[name] = { file, size: statSync(file).size };
};
source(shards[0]);
source(shards[1], randomBytes(1_200_000));
source(shards[2], randomBytes(1_200_000));
source(projectors[0], randomBytes(200_000));
source(projectors[1], randomBytes(600_000));
source(slowFile, randomBytes(1_200_000));

const expand = '&expand%5B%5D=downloads&expand%5B%5D=likes&expand%5B%5D=lastModified&expand%5B%5D=gated';
const tree = (names) => names.map((n) => ({ type: 'file', path: n, size: sources[n].size }));
// Slow enough that a pause lands mid-file on a loaded machine.
const drip = { drip_bytes: 4096, drip_ms: 50 };
const served = (r, name) => `/${r}/resolve/main/${name}`;
const script = {
  routes: [
    {
      path: '/api/models',
      query: `search=tiny&filter=gguf&limit=30${expand}`,
      body: [
        { id: repo, downloads: 5, likes: 1, gated: false },
        { id: slowRepo, downloads: 2, likes: 0, gated: false },
      ],
    },
    { path: `/api/models/${repo}/tree/main`, query: 'recursive=true', body: tree([...shards, ...projectors]) },
    { path: `/api/models/${slowRepo}/tree/main`, query: 'recursive=true', body: tree([slowFile]) },
  ],
  files: [
    ...[...shards, ...projectors].map((n) => ({ path: served(repo, n), content_file: sources[n].file, ...drip })),
    { path: served(slowRepo, slowFile), content_file: sources[slowFile].file, ...drip },
  ],
};

const T = 60_000;
const t = checks();
const check = t.check;
let app;
let hub;
let browser;
let page;
const errors = [];

const groups = () => page.evaluate(() => globalThis.__korvelithModels.downloads.groups.map((g) => ({ ...g })));
const partsIn = (r) => {
  const dir = join(models, ...r.split('/'));
  return existsSync(dir) ? readdirSync(dir).filter((n) => n.endsWith('.part')) : [];
};

async function openModels(run) {
  app = await startApp(appPath, home, { infoFile: join(home, `bridge-${run}.json`), env: { ...hub.env, KORVELITH_VAULT_KEY_STORE: 'file' } });
  page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(app.info.url);
  await page.waitForSelector('[data-booted=true]', { timeout: T });
  await page.click('button[aria-label=Settings]');
  await page.click('[data-tab=models]');
  await page.waitForSelector('[data-testid=models-card]', { timeout: T });
}

/** Opens the download pane, searches and opens the card of `r`. */
async function openRepo(r) {
  await page.getByRole('button', { name: 'Download from HuggingFace' }).click();
  await page.getByRole('tab', { name: 'Search' }).click();
  await page.fill('input[aria-label="Search HuggingFace"]', 'tiny');
  await page.press('input[aria-label="Search HuggingFace"]', 'Enter');
  const card = page.locator(`[data-testid=repo-card][data-repo="${r}"]`);
  await card.locator('.repo-head').click();
  await card.locator('[data-testid=build-row]').first().waitFor({ timeout: T });
  return card;
}

try {
  hub = await startHub(hubPath, home, script);
  browser = await launchBrowser();
  await openModels(1);

  await check('the recommended shard build downloads as one group with the f16 projector', async () => {
    const card = await openRepo(repo);
    assert.match(await card.locator('.repo-head').textContent(), /Vision/);
    const rows = card.locator('[data-testid=build-row]');
    assert.equal(await rows.count(), 1, 'projectors are no builds');
    const row = rows.first();
    assert.match(await row.textContent(), /· 3 parts/);
    assert.match(await row.textContent(), /Recommended/);
    await row.getByRole('button', { name: /^Download / }).click();
    await page.waitForSelector('[data-testid=models-downloading] [data-testid=download-group]', { timeout: T });
    const gs = await eventually(async () => {
      const g = await groups();
      return g.length === 1 && g[0].fileCount === 4 && g[0].total !== null ? g : null;
    }, 'one group of four files');
    const want = [...shards, projectors[1]].reduce((s, n) => s + sources[n].size, 0);
    assert.equal(gs[0].total, want);
    assert.equal(gs[0].repo, repo);
    assert.equal(await page.locator('[data-testid=models-downloading] [role=progressbar]').count(), 1);
    const files = await page.evaluate(() => globalThis.__korvelithModels.downloads.active.map((e) => e.file));
    assert.deepEqual(files.sort(), [...shards, projectors[1]].sort());

    // The top bar counts the group and opens the same list.
    const badge = page.locator('[data-testid=downloads-badge]');
    assert.equal((await badge.textContent()).trim(), '1');
    await badge.click();
    await page.locator('[data-testid=downloads-panel] [data-testid=download-group]').waitFor({ timeout: T });
    await page.keyboard.press('Escape');
    await page.locator('[data-testid=downloads-panel]').waitFor({ state: 'detached', timeout: T });
  });

  await check('pausing holds the group; after a restart it shows paused', async () => {
    const pause = async (r) => {
      const group = page.locator(`[data-testid=models-downloading] [data-testid=download-group][data-repo="${r}"]`);
      await group.getByRole('button', { name: 'Pause' }).click();
      await page.waitForSelector(`[data-testid=download-group][data-repo="${r}"][data-paused=true]`, { timeout: T });
    };
    await pause(repo);
    const slow = await openRepo(slowRepo);
    await slow.locator('[data-testid=build-row]').first().getByRole('button', { name: /^Download / }).click();
    await eventually(async () => (await groups()).length === 2, 'two groups');
    await pause(slowRepo);
    await page.close();
    await stopApp(app);
    assert.ok(partsIn(repo).length > 0, 'partial files stay on disk');
    assert.deepEqual(partsIn(slowRepo), [`${slowFile}.part`]);

    await openModels(2);
    for (const r of [repo, slowRepo])
      await page.waitForSelector(`[data-testid=models-downloading] [data-testid=download-group][data-repo="${r}"][data-paused=true]`, {
        timeout: T,
      });
    // Nothing is arriving, and the card says so.
    assert.equal(await page.locator('[data-testid=models-downloading] .group-head').textContent(), 'Paused');
    for (const row of await page.locator('[data-testid=models-tab-row][data-model*="tiny-shards-GGUF"]').all())
      assert.doesNotMatch(await row.textContent(), /Downloading/);
  });

  await check('Resume fetches only what is missing, then the model is downloaded and listed', async () => {
    const before = {};
    for (const part of partsIn(repo)) {
      const name = part.replace(/\.part$/, '');
      before[name] = { served: await hub.servedBytes(served(repo, name)), onDisk: statSync(join(models, ...repo.split('/'), part)).size };
    }
    assert.ok(Object.keys(before).length > 0);
    const group = page.locator(`[data-testid=download-group][data-repo="${repo}"]`);
    await group.getByRole('button', { name: 'Resume' }).click();
    await eventually(() => partsIn(repo).length === 0, 'the partial files to complete', 2400);
    // The finished set lists as one ready model.
    const row = page.locator(`[data-testid=models-tab-row][data-model*="tiny-shards-GGUF"]`);
    await eventually(async () => (await row.count()) === 1 && !/Downloading…/.test(await row.textContent()), 'the ready model row');
    for (const [name, b] of Object.entries(before)) {
      const after = await hub.servedBytes(served(repo, name));
      assert.equal(after - b.served, sources[name].size - b.onDisk, `${name}: only the missing bytes were sent`);
    }
    const card = await openRepo(repo);
    await card.locator('[data-testid=build-row] [data-testid=download-state]', { hasText: 'Downloaded' }).waitFor({ timeout: T });
    await page.click('button[aria-label="Back to models"]');
  });

  await check('Cancel of a paused download removes its partial file', async () => {
    const group = page.locator(`[data-testid=download-group][data-repo="${slowRepo}"]`);
    await group.getByRole('button', { name: 'Cancel' }).click();
    await group.waitFor({ state: 'detached', timeout: T });
    assert.deepEqual(partsIn(slowRepo), []);
  });

  await check('a pasted file address starts that download; one off the hub shows why not', async () => {
    await page.getByRole('button', { name: 'Download from HuggingFace' }).click();
    await page.getByRole('tab', { name: 'Paste URL' }).click();
    const field = page.locator('input[aria-label="HuggingFace URL"]');
    await field.fill('https://example.com/o/r');
    await field.press('Enter');
    await page.getByText('invalid url: https://example.com/o/r').waitFor({ timeout: T });
    // The app's hub is the stand-in, so its addresses are the hub's.
    await field.fill(`${hub.base}/${slowRepo}/resolve/main/${slowFile}`);
    await page.getByRole('button', { name: 'Go', exact: true }).click();
    await eventually(async () => (await groups()).some((g) => g.repo === slowRepo && !g.finished), 'the pasted download');
    assert.equal(await field.inputValue(), '', 'the field is cleared');
    // A running download cancelled ends as cancelled and leaves the list.
    await page.click('button[aria-label="Back to models"]');
    const group = page.locator(`[data-testid=download-group][data-repo="${slowRepo}"]`);
    await group.getByRole('button', { name: 'Cancel' }).click();
    await group.waitFor({ state: 'detached', timeout: T });
    assert.deepEqual(partsIn(slowRepo), []);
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
