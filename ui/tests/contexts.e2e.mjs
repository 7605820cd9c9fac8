// The context pane on the real core: a folder picked through the scripted picker joins
// the active workspace, its tree follows the disk, the search finds nested files, a
// click attaches, and removing the folder from the only workspace revokes its grant.
//
//   node tests/contexts.e2e.mjs <korvelith executable>

import { mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { checks, eventually, launchBrowser, seedWorkspace, startApp, stopApp, tempHome, writePickerAnswers } from './support/app.mjs';

const [appPath] = process.argv.slice(2);
if (!appPath) {
  console.error('usage: contexts.e2e.mjs <korvelith executable>');
  process.exit(2);
}

const { home, config } = tempHome('contexts');
const project = join(home, 'project');
mkdirSync(join(project, 'src', 'deep'), { recursive: true });
writeFileSync(join(project, 'README.md'), '# project\n');
writeFileSync(join(project, '.env'), 'SECRET=1\n');
writeFileSync(join(project, 'src', 'deep', 'nested-target.ts'), 'export {};\n');
// Links that lead out of the folder are never listed.
const outside = join(home, 'outside');
mkdirSync(outside);
writeFileSync(join(outside, 'private.txt'), 'no\n');
symlinkSync(outside, join(project, 'out-link'));

// One workspace, active, with no contexts yet.
seedWorkspace(config, { id: '6f1c1c2e-0d7e-4f43-9a50-0c3f1f7f0a11', name: 'Site', folderName: 'site' });
const answers = join(home, 'picker-answers.txt');
writePickerAnswers(answers, [project]);
const granted = () => JSON.parse(readFileSync(join(home, '.korvelith-native', 'authorized-roots.json'), 'utf8')).approved ?? [];

const T = 60_000;
let app;
let browser;
const t = checks();
const check = t.check;

try {
  app = await startApp(appPath, home, { env: { KORVELITH_DIALOG_ANSWERS: answers } });
  browser = await launchBrowser();
  const page = await browser.newPage({ viewport: { width: 1400, height: 800 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(app.info.url);
  await page.waitForSelector('[data-booted=true]', { timeout: T });
  const pane = page.getByTestId('context-pane');
  const section = pane.locator(`[data-root="${project}"]`);
  const entry = (path) => pane.locator(`button.entry[data-path="${path}"]`);

  await check('the picked folder joins the workspace and its tree lists it without dot files', async () => {
    const toggle = page.getByRole('button', { name: 'Toggle file browser' });
    await eventually(() => toggle.isEnabled(), 'the file-browser button');
    await toggle.click();
    await pane.getByRole('button', { name: 'Add folder…' }).click();
    await entry(join(project, 'README.md')).waitFor({ timeout: T });
    assert.equal(await entry(join(project, '.env')).count(), 0);
    assert.equal(await entry(join(project, 'out-link')).count(), 0);
    assert.ok(granted().includes(project));
    const stored = JSON.parse(readFileSync(join(config, 'workspaces.json'), 'utf8'));
    assert.deepEqual(stored[0].contexts.map((c) => [c.kind, c.path]), [['folder', project]]);
  });

  await check('dot files show once the preference is on; a folder expands in place', async () => {
    await page.evaluate(() => globalThis.__korvelithStores.settings.setContextPaneOption({ showHiddenFolders: true }));
    await entry(join(project, '.env')).waitFor({ timeout: T });
    await section.getByRole('button', { name: 'Expand src' }).click();
    await entry(join(project, 'src', 'deep')).waitFor({ timeout: T });
  });

  await check('a folder inside the root is refused with the overlap message', async () => {
    writePickerAnswers(answers, [join(project, 'src')]);
    await pane.getByRole('button', { name: 'Add folder…' }).click();
    await pane.getByRole('alert').filter({ hasText: 'src overlaps with project' }).waitFor({ timeout: T });
    assert.equal(await pane.locator('.section').count(), 1);
  });

  await check('a file written on disk appears without a reload', async () => {
    writeFileSync(join(project, 'written-later.txt'), 'hello\n');
    await entry(join(project, 'written-later.txt')).waitFor({ timeout: T });
  });

  await check('the search finds a nested file and a click adds it to the pending attachments', async () => {
    const search = pane.getByRole('searchbox', { name: 'Search files' });
    await search.fill('nested-tar');
    const target = join(project, 'src', 'deep', 'nested-target.ts');
    await pane.getByTestId('search-results').locator(`button.entry[data-path="${target}"]`).click();
    await pane.getByTestId('pending-attachments').getByText('nested-target.ts').waitFor({ timeout: T });
    const attached = await page.evaluate(() => globalThis.__korvelithSources.attached.map((a) => [a.kind, a.path]));
    assert.deepEqual(attached, [['file', target]]);
    await search.fill('no-such-file-anywhere');
    await pane.getByText('No matches').waitFor({ timeout: T });
    await search.fill('');
  });

  await check('removing the folder from the only workspace revokes its grant', async () => {
    await section.getByRole('button', { name: 'Remove project' }).click();
    const dialog = page.getByRole('dialog', { name: 'Remove folder from context?' });
    await dialog.getByText('The files on disk are not affected.').waitFor({ timeout: T });
    await dialog.getByRole('button', { name: 'Remove' }).click();
    await eventually(() => !granted().includes(project), 'the grant to be revoked');
    assert.equal(await section.count(), 0);
    const stored = JSON.parse(readFileSync(join(config, 'workspaces.json'), 'utf8'));
    assert.deepEqual(stored[0].contexts, []);
  });

  await check('the page raised no errors', async () => assert.deepEqual(errors, []));
} catch (e) {
  t.fail('the run', e);
} finally {
  await browser?.close().catch(() => {});
  if (app) await stopApp(app);
}
process.exit(t.exitCode());
