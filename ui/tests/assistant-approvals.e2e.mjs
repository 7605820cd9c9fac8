// The assistant's approvals in a thread of its own, in Debian's Chromium through the
// loopback bridge of a real `korvelith --no-windows --ipc-bridge`, the assistant on a
// scripted OpenAI-compatible server. A decision cut short by an earlier run's end (its
// `.deciding` claim left in the state folder) shows as a card that may have run, with a
// notice in "main" and a note in its thread; the thread cannot be deleted until Dismiss,
// after which the same write can be asked for again. Approving it writes the file, and the
// prompt that resumes the thread shows as a system line, never as the owner's words.
//
//   node tests/assistant-approvals.e2e.mjs <korvelith executable>

import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { chatText, chatToolCalls, startScripted } from './standins/scripted.mjs';
import { checks, eventually, launchBrowser, openPage, scriptedConnection, sharedFolderFromEarlierRun, startApp, stopApp, tempHome } from './support/app.mjs';

const [appPath] = process.argv.slice(2);
if (!appPath) {
  console.error('usage: assistant-approvals.e2e.mjs <korvelith executable>');
  process.exit(2);
}
const { home, config } = tempHome('assistant-approvals');
const stateDir = join(home, 'assistant-state');
const shared = join(home, 'shared');
const THREAD = 'app-0a0b0c0d';
const CLAIM = 'apv-00000000000000a1';
// One word far wider than the window, as a long path or a line of JSON is.
const LONG_SUMMARY = `write ${'a-very-long-folder-name/'.repeat(40)}out.txt`;
const T = 60_000;
const t = checks();
const check = t.check;
let app;
let browser;
let server;

const invoke = (page, cmd, args = {}) => page.evaluate(([c, a]) => globalThis.__korvelith.invoke(c, a), [cmd, args]);

try {
  server = await startScripted();
  server.script('GET /v1/models', { json: { object: 'list', data: [{ id: 'scripted-model', object: 'model' }] } });
  mkdirSync(config, { recursive: true });
  writeFileSync(join(config, 'providers.json'), JSON.stringify([scriptedConnection(`${server.url}/v1`)]));
  writeFileSync(join(config, 'prefs.json'), JSON.stringify({ assistant_provider_id: 'scripted', assistant_model: 'scripted-model' }));
  sharedFolderFromEarlierRun(home, config, shared);
  // The earlier run ended while the owner's approval of a write was being carried out:
  // only its claim is left, so whether the file was written is unknown.
  const args = { root: shared, path: 'out.txt', content: 'Hello\n' };
  const now = new Date();
  const pendingDir = join(stateDir, 'approvals', 'pending');
  mkdirSync(pendingDir, { recursive: true, mode: 0o700 });
  writeFileSync(
    join(pendingDir, `${CLAIM}.json.deciding`),
    JSON.stringify({
      id: CLAIM,
      session: THREAD,
      run_id: 'run-earlier',
      tool: 'write_file',
      args,
      summary: LONG_SUMMARY,
      origin: { kind: 'app' },
      created_at: now.toISOString(),
      expires_at: new Date(now.getTime() + 3_600_000).toISOString(),
    }),
    { mode: 0o600 },
  );

  app = await startApp(appPath, home, { env: { KORVELITH_ASSISTANT_STATE_DIR: stateDir } });
  browser = await launchBrowser();
  const { page, errors } = await openPage(browser, app.info, { timeout: T });
  await eventually(async () => (await invoke(page, 'assistant_state')).state === 'open', 'the assistant open', 600);
  await page.click('[data-testid=rail-assistant]');
  await page.waitForSelector('[data-testid=assistant-view]', { timeout: T });
  const rows = page.locator('[data-testid=assistant-rows]');
  const thread = page.locator(`[data-testid=assistant-thread][data-key=${THREAD}]`);
  const unknownCard = rows.locator(`[data-testid=unknown-approval-card][data-approval-id=${CLAIM}]`);
  const toasts = page.locator('[data-testid=toasts]');
  const deleteThread = async () => {
    await thread.getByRole('button', { name: 'Thread menu' }).click();
    await thread.getByRole('menuitem', { name: 'Delete' }).click();
  };

  await check('main tells the owner the write may have run and names the card’s Dismiss', async () => {
    const notice = rows.locator('[data-testid=assistant-row][data-role=assistant]', { hasText: CLAIM });
    await notice.waitFor({ timeout: T });
    assert.match(await notice.textContent(), /whether its action ran is unknown .*press Dismiss on its card/s);
  });

  await check('its thread shows the card that may have run and the note the model reads', async () => {
    await thread.locator('.pick').click();
    await page.waitForSelector(`[data-testid=assistant-thread][data-key=${THREAD}].active`, { timeout: T });
    await unknownCard.waitFor({ timeout: T });
    assert.match(await unknownCard.textContent(), /may have run — check, then Dismiss/);
    // The claim does not say whether the write was approved or denied, nor how far it got.
    assert.match(await unknownCard.textContent(), /decision on write_file was cut short when the assistant stopped/);
    assert.equal(await unknownCard.getByRole('button', { name: /^Approve/ }).count(), 0, 'nothing to approve again');
    const note = rows.locator('[data-testid=assistant-row][data-role=system]', { hasText: `Approval #${CLAIM}` });
    await note.waitFor({ timeout: T });
    assert.match(await note.textContent(), /may have run/);
    // The long word wraps: the conversation never scrolls sideways.
    const widths = await rows.evaluate((el) => [el.scrollWidth, el.clientWidth]);
    assert.ok(widths[0] <= widths[1], `the conversation is ${widths[0]}px wide in ${widths[1]}px`);
  });

  await check('the thread is kept while the card waits, and the toast names the card’s button', async () => {
    await deleteThread();
    await toasts.getByText('Approve, deny or dismiss the writes waiting on this thread before deleting it.').waitFor({ timeout: T });
    assert.equal(await thread.count(), 1);
  });

  await check('Dismiss closes the card and notes it in the thread', async () => {
    await unknownCard.getByRole('button', { name: /^Dismiss write / }).click();
    await unknownCard.waitFor({ state: 'detached', timeout: T });
    await rows.locator('[data-testid=assistant-row][data-role=system]', { hasText: 'was dismissed by the owner' }).waitFor({ timeout: T });
    assert.deepEqual((await invoke(page, 'assistant_approvals')).outcome_unknown, []);
  });

  await check('the composer grows with a text of several lines, up to a limit', async () => {
    const composer = page.locator('[data-testid=assistant-composer]');
    const height = () => composer.evaluate((el) => el.getBoundingClientRect().height);
    await composer.click();
    const one = await height();
    for (let i = 0; i < 5; i++) await page.keyboard.press('Shift+Enter');
    const six = await height();
    assert.ok(six > one * 3, `six lines in ${six}px, one in ${one}px`);
    for (let i = 0; i < 30; i++) await page.keyboard.press('Shift+Enter');
    assert.ok((await height()) <= 200, 'no taller than its limit');
    await composer.fill('');
    await eventually(async () => (await height()) === one, 'one line again');
  });

  await check('the same write can be asked for again; approving it shows the resume as a system line, not the owner’s', async () => {
    server.script('POST /v1/chat/completions', chatToolCalls([['w1', 'write_file', args]]), chatText('I asked to write it.'));
    await page.locator('[data-testid=assistant-composer]').fill('Write the greeting to out.txt.');
    await page.keyboard.press('Enter');
    const card = rows.locator('[data-testid=approval-card]');
    await card.waitFor({ timeout: T });
    assert.equal(existsSync(join(shared, 'out.txt')), false);
    server.script('POST /v1/chat/completions', chatText('Done: out.txt holds the greeting.'));
    await card.getByRole('button', { name: /^Approve/ }).click();
    await card.waitFor({ state: 'detached', timeout: T });
    await eventually(() => existsSync(join(shared, 'out.txt')), 'the file written');
    assert.equal(readFileSync(join(shared, 'out.txt'), 'utf8'), args.content);
    await rows.locator('[data-testid=assistant-row][data-role=assistant]', { hasText: 'Done: out.txt holds the greeting.' }).waitFor({ timeout: T });
    await eventually(async () => !(await page.evaluate(() => globalThis.__korvelithAssistant.assistantStore.running)), 'the run over', 600);

    const stored = await invoke(page, 'assistant_messages', { key: THREAD, after: 0 });
    assert.ok(
      stored.messages.some((m) => m.role === 'user' && m.origin?.kind === 'approval_resume'),
      'the model got the resume prompt',
    );
    const owner = await rows.locator('[data-testid=assistant-row][data-role=user]').allTextContents();
    assert.deepEqual(
      owner.map((s) => s.replace(/[⧉✓]/g, '').trim()),
      ['Write the greeting to out.txt.'],
      'only what the owner typed is on the owner’s side',
    );
    const line = rows.locator('[data-testid=assistant-row][data-origin=approval_resume]');
    assert.match((await line.textContent()).trim(), /^Approved: .+ — ran$/);
  });

  await check('once nothing waits, the thread can be deleted', async () => {
    await deleteThread();
    await thread.waitFor({ state: 'detached', timeout: T });
    await eventually(async () => !(await invoke(page, 'assistant_sessions')).sessions.some((s) => s.key === THREAD), 'the thread gone');
  });

  await check('no errors on the console', async () => assert.deepEqual(errors, []));
} catch (e) {
  t.fail('assistant approvals', e);
} finally {
  await browser?.close().catch(() => {});
  if (app) await stopApp(app, 30_000);
  await server?.close();
  rmSync(home, { recursive: true, force: true });
}
process.exit(t.exitCode());
