// Application updates in the real page on the real core: a release server on loopback
// offers 0.0.9 with notes for two releases; the badge appears with its panel open, the
// General pane says an update is there, and "Remind me later" writes the preference and
// takes the badge away.
//
//   node tests/updates.e2e.mjs <korvelith executable>

import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { checks, eventually, launchBrowser, openPage, prefsIn, startApp, stopApp, tempHome } from './support/app.mjs';

const [appPath] = process.argv.slice(2);
if (!appPath) {
  console.error('usage: updates.e2e.mjs <korvelith executable>');
  process.exit(2);
}

const { home, config } = tempHome('updates');
// The check reads the version the package was signed for from its signature; nothing is
// installed here, so the key that made it is not the app's.
const sec = join(home, 'key.sec');
execFileSync('/usr/bin/minisign', ['-G', '-W', '-f', '-p', join(home, 'key.pub'), '-s', sec]);
writeFileSync(join(home, 'never.tar.gz'), 'never installed');
execFileSync('/usr/bin/minisign', ['-S', '-s', sec, '-m', join(home, 'never.tar.gz'), '-t', 'version:0.0.9\tfile:never.tar.gz']);
const signature = readFileSync(join(home, 'never.tar.gz.minisig')).toString('base64');

const manifest = {
  version: '0.0.9',
  notes: 'The latest.',
  pub_date: '2026-06-01T09:00:00Z',
  platforms: { 'linux-x86_64': { url: 'http://127.0.0.1:1/never.tar.gz', signature } },
  releases: [
    { version: '0.0.8', date: '2026-05-02', notes: 'Eight: **faster** start.' },
    { version: '0.0.9', date: '2026-06-01', notes: 'Nine: the `updater`.' },
    { version: '0.0.7', date: '2026-04-01', notes: 'What runs now.' },
  ],
};
let manifestRequests = 0;
const server = createServer((req, res) => {
  if (req.url !== '/latest.json') return res.writeHead(404).end();
  manifestRequests++;
  res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(manifest));
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const endpoint = `http://127.0.0.1:${server.address().port}`;

const t = checks();
let app;
let browser;
try {
  app = await startApp(appPath, home, {
    env: { KORVELITH_UPDATER_ENDPOINT: endpoint, KORVELITH_UPDATER_PUBKEY: 'set for the check; installing is not tried here' },
  });
  browser = await launchBrowser();
  const { page, errors } = await openPage(browser, app.info);

  await t.check('the badge appears for the offered version with its panel open', async () => {
    await page.getByTestId('update-badge').waitFor({ timeout: 30_000 });
    assert.equal(await page.getByTestId('update-badge').getAttribute('title'), 'Update available');
    const panel = page.getByRole('dialog', { name: 'Update available' });
    await panel.waitFor();
    assert.equal(await panel.locator('h3').innerText(), 'Korvelith 0.0.9');
    assert.match(await panel.innerText(), /You have 0\.0\.7\s*· Released/);
  });

  await t.check('the panel renders the notes of both releases, newest first', async () => {
    const panel = page.getByTestId('update-panel');
    assert.match(await panel.innerText(), /2 releases since yours/);
    assert.deepEqual(await panel.locator('.entry').evaluateAll((es) => es.map((e) => e.dataset.version)), ['0.0.9', '0.0.8']);
    assert.equal(await panel.locator('.entry[data-version="0.0.8"] strong', { hasText: 'faster' }).count(), 1);
    assert.equal(await panel.locator('.entry[data-version="0.0.9"] code', { hasText: 'updater' }).count(), 1);
    assert.doesNotMatch(await panel.innerText(), /What runs now/);
  });

  await t.check('a click outside closes the panel and the badge opens it again', async () => {
    await page.mouse.click(700, 500);
    await eventually(async () => (await page.getByTestId('update-panel').count()) === 0, 'the panel to close');
    await page.getByTestId('update-badge').click();
    await page.getByTestId('update-panel').waitFor();
  });

  await t.check('"Remind me later" writes update_remind_after and the badge goes away', async () => {
    const before = Date.now();
    await page.getByRole('button', { name: 'Remind me later' }).click();
    await eventually(async () => (await page.getByTestId('update-badge').count()) === 0, 'the badge to go');
    const after = await eventually(() => prefsIn(config).update_remind_after, 'update_remind_after on disk');
    assert.ok(after >= before + 86_400_000 && after <= Date.now() + 86_400_000, `remind after ${after}`);
  });

  await t.check('a reload within the day checks nothing; the Settings button checks at once', async () => {
    const asked = manifestRequests;
    await page.reload();
    await page.waitForSelector('[data-booted=true]', { timeout: 60_000 });
    await page.keyboard.press('Control+Comma');
    await page.locator('[data-tab="general"]').click();
    assert.equal(await page.getByTestId('updates-sub').innerText(), 'Automatically checks for updates on launch.');
    assert.equal(manifestRequests, asked);
    await page.getByRole('button', { name: 'Check for updates' }).click();
    await eventually(
      async () => (await page.getByTestId('updates-sub').innerText()) === 'Update available: 0.0.9. See the badge in the top bar to install.',
      'the manual check',
    );
    assert.equal(manifestRequests, asked + 1);
  });

  await t.check('the page logged no errors', async () => assert.deepEqual(errors, []));
} catch (e) {
  t.fail('the run', e);
} finally {
  await browser?.close();
  if (app) await stopApp(app);
  server.close();
}
process.exit(t.exitCode());
