// The chat model's tools in the real page on the real core: a folder whose grant the core
// dropped at start (replaced by a link since) gives no tools; a scripted OpenAI-compatible
// server asks for the folder tools on a folder granted through the picker, and a mail tool
// in a workspace without mail; each result lands in the chat file as the model reads it.
// Switching the folder group off in Settings → Tools rewrites prefs.json and the next
// request offers no folder tool.
//
//   node tests/tools.e2e.mjs <korvelith executable>

import { mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { chatText, chatToolCalls, startScripted } from './standins/scripted.mjs';
import { chatFilesIn, checks, eventually, launchBrowser, openPage, scriptedConnection, seedWorkspace, startApp, stopApp, tempHome, writePickerAnswers } from './support/app.mjs';

const [appPath] = process.argv.slice(2);
if (!appPath) {
  console.error('usage: tools.e2e.mjs <korvelith executable>');
  process.exit(2);
}

const FOLDER_TOOLS = ['list_folder', 'read_file', 'read_files', 'search_files', 'search_in_files'];

const { home, config } = tempHome('tools');
const project = join(home, 'project');
mkdirSync(join(project, 'hits'), { recursive: true });
writeFileSync(join(project, 'notes.md'), 'first line\nremember the milk\n');
// Exactly as many name matches as the search returns, so it reports itself cut off.
for (let i = 0; i < 10; i++) writeFileSync(join(project, 'hits', `hit-${i}.txt`), `${i}\n`);
writeFileSync(join(home, 'x'), 'outside the folder\n');

// Granted in an earlier run, then replaced by a link: the core drops the grant when it
// starts, while the workspace still lists the folder.
const replaced = join(home, 'replaced');
mkdirSync(join(home, 'elsewhere'));
writeFileSync(join(home, 'elsewhere', 'secret.md'), 'not granted\n');
symlinkSync(join(home, 'elsewhere'), replaced);
mkdirSync(join(home, '.korvelith-native'), { recursive: true, mode: 0o700 });
writeFileSync(join(home, '.korvelith-native', 'authorized-roots.json'), JSON.stringify({ approved: [replaced] }), { mode: 0o600 });
seedWorkspace(config, {
  id: '2b0c7f1e-5a8d-4c3e-9f61-7d2a4b9e0c55',
  name: 'Site',
  folderName: 'site',
  contexts: [{ id: '5e9d2c41-7b3a-4f80-a6e2-1c0b9d8f7a36', kind: 'folder', path: replaced }],
});
writeFileSync(
  join(config, 'prefs.json'),
  JSON.stringify({ active_provider_id: 'scripted', active_model: 'scripted-model', tool_prefs: { params: { search_files: { max_results: 10 } } } }),
);
const answers = join(home, 'picker-answers.txt');
writePickerAnswers(answers, [project]);

const offered = (request) => (request.body.tools ?? []).map((t) => t.function.name);

const T = 60_000;
let app;
let browser;
let server;
const t = checks();
const check = t.check;

try {
  server = await startScripted();
  server.script('GET /v1/models', { json: { object: 'list', data: [{ id: 'scripted-model', object: 'model' }] } });
  writeFileSync(join(config, 'providers.json'), JSON.stringify([scriptedConnection(`${server.url}/v1`)]));
  app = await startApp(appPath, home, { env: { KORVELITH_DIALOG_ANSWERS: answers } });
  browser = await launchBrowser();
  const { page, errors } = await openPage(browser, app.info);
  const send = async (text) => {
    await page.fill('[aria-label=Message]', text);
    await page.waitForSelector('button[aria-label=Send]:not([disabled])', { timeout: T });
    await page.locator('[aria-label=Message]').press('Enter');
  };

  await check('with no folder the core holds a chat offers neither the folder tools nor the shell', async () => {
    const toggle = page.getByRole('button', { name: 'Toggle file browser' });
    await eventually(() => toggle.isEnabled(), 'the file-browser button');
    await toggle.click();
    // The folder whose grant was dropped stays in the pane, unavailable.
    await page.getByTestId('context-pane').locator(`.section[data-root="${replaced}"]`).getByText('Folder unavailable.').waitFor({ timeout: T });
    server.script('POST /v1/chat/completions', chatText('Nothing to look at'), chatText('Empty'));
    await send('Anything there?');
    await eventually(() => chatFilesIn(config).some((c) => c.messages.some((m) => m.content === 'Nothing to look at')), 'the answer on disk');
    const [first] = server.made('POST /v1/chat/completions');
    assert.deepEqual(offered(first), ['web_fetch', 'web_search']);
    assert.ok(!JSON.stringify(first.body.messages).includes(replaced), 'the dropped folder is not named to the model');
    // The chat's title is asked for after the answer; it must not take a later reply.
    await eventually(() => server.made('POST /v1/chat/completions').length >= 2, 'the title request');
  });

  await check('the folder joins the workspace through the picker', async () => {
    await page.getByTestId('context-pane').getByRole('button', { name: 'Add folder…' }).click();
    await page.getByTestId('context-pane').locator(`button.entry[data-path="${join(project, 'notes.md')}"]`).waitFor({ timeout: T });
  });

  await check('each tool result is stored as the model reads it; bad input is an error and the turn goes on', async () => {
    const earlier = server.made('POST /v1/chat/completions').length;
    server.script(
      'POST /v1/chat/completions',
      chatToolCalls([
        ['c1', 'list_folder', { root: project }],
        ['c2', 'read_file', { root: project, path: 'notes.md' }],
        ['c3', 'read_file', { root: project, path: '../x' }],
        ['c4', 'search_files', { query: 'HIT-' }],
        ['c5', 'search_in_files', { query: 'milk', root: project }],
        ['c6', 'list_emails', {}],
        ['c7', 'no_such_tool', {}],
      ]),
      chatText('All done'),
      chatText('Tools'),
    );
    await send('Look around');
    await eventually(() => chatFilesIn(config).some((c) => c.messages.some((m) => m.role === 'assistant' && m.content === 'All done')), 'the final answer on disk');
    const first = server.made('POST /v1/chat/completions')[earlier];
    assert.deepEqual(offered(first), [...FOLDER_TOOLS, 'web_fetch', 'web_search']);
    const system = first.body.messages.find((m) => m.role === 'system')?.content ?? '';
    assert.ok(system.includes(project) && !system.includes(replaced), system);
    const chat = chatFilesIn(config).find((c) => c.messages.some((m) => m.content === 'All done'));
    const results = Object.fromEntries(chat.messages.filter((m) => m.role === 'tool').map((m) => [m.tool_call_id, m]));

    const listing = JSON.parse(results.c1.content);
    listing.entries.sort((a, b) => a.name.localeCompare(b.name));
    assert.deepEqual(listing, {
      root: project,
      path: project,
      entries: [
        { name: 'hits', path: join(project, 'hits'), type: 'dir' },
        { name: 'notes.md', path: join(project, 'notes.md'), type: 'file' },
      ],
    });
    assert.equal(results.c2.content, 'first line\nremember the milk\n');
    assert.equal(results.c3.content, `Error: path "../x" is not under root "${project}"`);
    assert.equal(results.c3.is_error, true);
    const found = JSON.parse(results.c4.content);
    assert.deepEqual([found.query, found.count, found.truncated], ['HIT-', 10, true]);
    assert.deepEqual(found.results.map((r) => r.rel_path).sort(), [...Array(10).keys()].map((i) => `hits/hit-${i}.txt`).sort());
    assert.deepEqual(Object.keys(found.results[0]), ['name', 'path', 'root', 'rel_path']);
    const grep = JSON.parse(results.c5.content);
    assert.deepEqual([grep.query, grep.root, grep.path, grep.total_matches, grep.truncated], ['milk', project, null, 1, false]);
    assert.equal(grep.files[0].path, join(project, 'notes.md'));
    assert.equal(results.c6.content, 'Error: no Gmail account is connected to this workspace');
    assert.equal(results.c7.content, 'Error: Unknown tool: no_such_tool');
    // The model saw the results in the order of its calls.
    const second = server.made('POST /v1/chat/completions')[earlier + 1];
    assert.deepEqual(
      second.body.messages.filter((m) => m.role === 'tool').map((m) => m.tool_call_id),
      ['c1', 'c2', 'c3', 'c4', 'c5', 'c6', 'c7'],
    );
  });

  await check('switching the folder group off in the Tools tab rewrites prefs.json and the next request has no folder tools', async () => {
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await page.getByTestId('settings').locator('button[data-tab=tools]').click();
    const pane = page.getByTestId('tools-pane');
    const group = pane.getByRole('switch', { name: 'Files and folders' });
    assert.equal(await group.isChecked(), true);
    // A value past its bounds is stored clamped.
    const maxResults = pane.locator('input[data-param="web_search.max_results"]');
    await maxResults.fill('50');
    await maxResults.press('Enter');
    await eventually(async () => (await maxResults.inputValue()) === '20', 'the clamped value shown');
    await group.click();
    const stored = await eventually(() => {
      const prefs = JSON.parse(readFileSync(join(config, 'prefs.json'), 'utf8'));
      return prefs.tool_prefs?.enabled?.list_folder === false ? prefs.tool_prefs : null;
    }, 'the folder tools switched off in prefs.json');
    assert.deepEqual(FOLDER_TOOLS.map((n) => stored.enabled[n]), [false, false, false, false, false]);
    assert.equal(stored.params.web_search.max_results, 20);
    assert.equal(await pane.locator('input[data-param="search_files.max_results"]').count(), 0);
    // Back to the same chat: the rail's Settings button closes Settings ("Chats" would open the inbox).
    await page.locator('nav.rail button[aria-label=Settings]').click();
    await page.getByTestId('settings').waitFor({ state: 'detached', timeout: T });

    const before = server.made('POST /v1/chat/completions').length;
    server.script('POST /v1/chat/completions', chatText('Plain answer'));
    await send('And now?');
    await eventually(() => server.made('POST /v1/chat/completions').length > before, 'the next request');
    assert.deepEqual(offered(server.made('POST /v1/chat/completions')[before]), ['web_fetch', 'web_search']);
  });

  await check('the page raised no errors', async () => assert.deepEqual(errors, []));
} catch (e) {
  t.fail('the run', e);
} finally {
  await browser?.close().catch(() => {});
  if (app) await stopApp(app);
  await server?.close();
}
process.exit(t.exitCode());
