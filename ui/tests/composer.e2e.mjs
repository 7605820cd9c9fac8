// The composer's editor in the real page on the real core: on a folder granted through
// the picker, "@no" lists notes.md, choosing it makes a chip, the sent message keeps the
// mention's token, the bubble shows the chip and "Edit message" brings it back as one;
// Enter in the picker takes the row it highlights.
// The General pane's Performance switches send their commands and stay in prefs.json.
//
//   node tests/composer.e2e.mjs <korvelith executable>

import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { startScripted, sse } from './standins/scripted.mjs';
import { chatFilesIn, checks, eventually, launchBrowser, openPage, prefsIn, seedWorkspace, startApp, stopApp, tempHome, writePickerAnswers } from './support/app.mjs';

const [appPath] = process.argv.slice(2);
if (!appPath) {
  console.error('usage: composer.e2e.mjs <korvelith executable>');
  process.exit(2);
}

const { home, config } = tempHome('composer');
const project = join(home, 'project');
mkdirSync(join(project, 'docs'), { recursive: true });
const notes = join(project, 'notes.md');
writeFileSync(notes, 'remember the milk\n');
writeFileSync(join(project, 'docs', 'plan.txt'), 'a plan\n');
seedWorkspace(config, { id: '6f1d3c2a-8b4e-4d7a-9c05-1e2f3a4b5c6d', name: 'Site', folderName: 'site' });
writeFileSync(join(config, 'prefs.json'), JSON.stringify({ active_provider_id: 'scripted', active_model: 'scripted-model' }));
const answers = join(home, 'picker-answers.txt');
writePickerAnswers(answers, [project]);
const token = `[[file:${encodeURIComponent(notes)}|notes.md]]`;

const T = 60_000;
const t = checks();
let app;
let browser;
let server;
try {
  server = await startScripted();
  server.script('GET /v1/models', { json: { object: 'list', data: [{ id: 'scripted-model', object: 'model' }] } });
  const remote = { id: 'scripted', name: 'Scripted', kind: 'openai_compat', base_url: `${server.url}/v1`, default_model: 'scripted-model', requires_key: 0, system_prompt: null, created_at: 1, model_path: null };
  writeFileSync(join(config, 'providers.json'), JSON.stringify([remote]));
  app = await startApp(appPath, home, { env: { KORVELITH_DIALOG_ANSWERS: answers } });
  browser = await launchBrowser();
  const { page, errors } = await openPage(browser, app.info, { viewport: { width: 1400, height: 900 } });
  const commands = [];
  page.on('request', (r) => {
    if (!r.url().endsWith('/__ipc')) return;
    try {
      commands.push(JSON.parse(r.postData() ?? '{}'));
    } catch {}
  });
  const editor = page.getByTestId('composer-editor');
  const picker = page.getByTestId('mention-picker');

  await t.check('the folder joins the workspace through the picker', async () => {
    const toggle = page.getByRole('button', { name: 'Toggle file browser' });
    await eventually(() => toggle.isEnabled(), 'the file-browser button');
    await toggle.click();
    await page.getByTestId('context-pane').getByRole('button', { name: 'Add folder…' }).click();
    await page.getByTestId('context-pane').locator(`button.entry[data-path="${notes}"]`).waitFor({ timeout: T });
  });

  await t.check('"@no" lists notes.md, and choosing it makes a chip', async () => {
    await editor.click();
    await page.keyboard.type('Read @no');
    await picker.locator(`[role=option][data-path="${notes}"]`).waitFor({ timeout: T });
    // The file's icon is drawn by the page, not taken from a font the desktop may lack.
    assert.equal(await picker.locator(`[role=option][data-path="${notes}"] .icon svg[data-icon=file]`).count(), 1);
    assert.equal((await picker.locator(`[role=option][data-path="${notes}"] .icon`).innerText()).trim(), '');
    await picker.locator(`[role=option][data-path="${notes}"]`).dispatchEvent('mousedown');
    await eventually(async () => (await picker.count()) === 0, 'the picker to close');
    const chip = editor.locator('[data-token]');
    assert.equal(await chip.innerText(), '@notes.md');
    assert.equal(await chip.getAttribute('title'), notes);
    await page.keyboard.type('please');
  });

  await t.check('Tab drills into a folder and Backspace on the empty query comes back out', async () => {
    await page.keyboard.type(' @doc');
    const docs = picker.locator(`[role=option][data-path="${join(project, 'docs')}"]`);
    await docs.waitFor({ timeout: T });
    await page.keyboard.press('Tab');
    await picker.getByText('Inside docs').waitFor();
    await picker.locator(`[role=option][data-path="${join(project, 'docs', 'plan.txt')}"]`).waitFor();
    await page.keyboard.press('Backspace');
    await eventually(async () => (await picker.getByText('Inside docs').count()) === 0, 'the scope to go');
    await page.keyboard.press('Escape');
    for (let i = 0; i < 2; i++) await page.keyboard.press('Backspace');
  });

  await t.check('Enter takes the highlighted row, a lone file too', async () => {
    const plan = join(project, 'docs', 'plan.txt');
    await page.keyboard.type(' @pla');
    const row = picker.locator(`[role=option][data-path="${plan}"]`);
    await row.waitFor({ timeout: T });
    await eventually(async () => (await picker.locator('[role=option]').count()) === 1, 'the file alone in the picker');
    assert.equal(await row.getAttribute('aria-selected'), 'true');
    await page.keyboard.press('Enter');
    await eventually(async () => (await picker.count()) === 0, 'the picker to close');
    const chips = editor.locator('[data-token]');
    assert.equal(await chips.count(), 2);
    assert.deepEqual([await chips.nth(1).innerText(), await chips.nth(1).getAttribute('title')], ['@plan.txt', plan]);
    // The chip with its space, then the space before it.
    for (let i = 0; i < 2; i++) await page.keyboard.press('Backspace');
    assert.equal(await chips.count(), 1);
  });

  await t.check('sending stores the token in the message, and the bubble shows the chip', async () => {
    server.script('POST /v1/chat/completions', { pieces: sse({ choices: [{ delta: { content: 'Done' } }] }, { choices: [{ delta: {}, finish_reason: 'stop' }] }, '[DONE]') }, {
      pieces: sse({ choices: [{ delta: { content: 'Notes' } }] }, { choices: [{ delta: {}, finish_reason: 'stop' }] }, '[DONE]'),
    });
    await page.waitForSelector('button[aria-label=Send]:not([disabled])', { timeout: T });
    await editor.press('Enter');
    const stored = await eventually(
      () => chatFilesIn(config).flatMap((c) => c.messages).find((m) => m.role === 'user'),
      'the user message on disk',
    );
    assert.equal(stored.original_user_text, `Read ${token} please`);
    assert.match(stored.content, /remember the milk/);
    const bubbleChip = page.locator('.user-bubble .mention');
    await bubbleChip.waitFor({ timeout: T });
    assert.equal(await bubbleChip.innerText(), '@notes.md');
    assert.equal(await bubbleChip.getAttribute('title'), notes);
    assert.equal(await editor.innerText(), '');
  });

  await t.check('"Edit message" brings the text back with its chip; Escape leaves the edit', async () => {
    await eventually(() => chatFilesIn(config).some((c) => c.messages.some((m) => m.content === 'Done')), 'the answer on disk');
    await page.getByRole('button', { name: 'Edit message' }).click();
    await page.getByTestId('editing-banner').waitFor();
    const chip = editor.locator('[data-token]');
    await chip.waitFor();
    assert.equal(await chip.innerText(), '@notes.md');
    assert.match(await editor.innerText(), /^Read @notes\.md\s+please$/);
    assert.equal(await page.getByRole('button', { name: 'Update message' }).isDisabled(), true, 'nothing changed yet');
    await editor.press('Escape');
    await eventually(async () => (await page.getByTestId('editing-banner').count()) === 0, 'the edit to end');
    assert.equal(await editor.innerText(), '');
  });

  await t.check('the fork button draws its own icon', async () => {
    const fork = page.getByRole('button', { name: 'Fork into new chat' }).first();
    await fork.waitFor({ timeout: T });
    assert.equal(await fork.locator('svg[data-icon=fork]').count(), 1);
    assert.equal((await fork.innerText()).trim(), '');
  });

  await t.check("an icon button's tooltip at the window's right edge stays inside the window, and goes with the pointer", async () => {
    const button = page.getByRole('button', { name: 'Toggle file browser' });
    await eventually(() => button.isEnabled(), 'the file-browser button');
    const title = await button.getAttribute('title');
    const edge = await button.boundingBox();
    assert.ok(edge.x + edge.width > 1400 - 60, 'the button sits at the right edge');
    await button.hover();
    const tip = page.getByRole('tooltip');
    await tip.waitFor({ timeout: T });
    assert.equal(await tip.innerText(), title);
    const box = await tip.boundingBox();
    assert.ok(box.x >= 0 && box.x + box.width <= 1400, `the tooltip spans x=${box.x}…${box.x + box.width}`);
    assert.ok(box.y >= edge.y + edge.height, 'below the button');
    await page.mouse.move(700, 450);
    await tip.waitFor({ state: 'detached', timeout: T });
  });

  await t.check('each Performance switch sends its command and prefs.json keeps it', async () => {
    await page.keyboard.press('Control+Comma');
    await page.locator('[data-tab="general"]').click();
    for (const [name, cmd, key, want] of [
      ['Yield to foreground apps', 'set_sidecar_yield_to_foreground', 'yield_to_foreground', true],
      ['Pause on battery with the lid closed', 'set_pause_inference_on_battery_lid_closed', 'pause_on_battery_lid_closed', false],
    ]) {
      const sw = page.getByRole('switch', { name });
      assert.equal(await sw.isChecked(), !want);
      await sw.click();
      await eventually(() => commands.some((c) => c.cmd === cmd && c.args?.enabled === want), `${cmd} with ${want}`);
      await eventually(() => prefsIn(config)[key] === want, `${key} on disk`);
    }
    assert.equal(await page.getByRole('switch', { name: 'Show hidden folders' }).isChecked(), false);
  });

  await t.check('at 800×600 Settings content that does not fit scrolls instead of running off the edge', async () => {
    await page.setViewportSize({ width: 800, height: 600 });
    await page.locator('[data-tab="providers"]').click();
    await page.getByRole('button', { name: 'Connect', exact: true }).first().waitFor({ timeout: T });
    const box = await page.evaluate(() => {
      const content = document.querySelector('[data-testid=settings] .content');
      const r = content.getBoundingClientRect();
      return { right: r.right, overflowX: getComputedStyle(content).overflowX, wide: content.scrollWidth > content.clientWidth };
    });
    assert.ok(box.right <= 800, `the pane ends at x=${box.right}`);
    if (box.wide) assert.ok(['auto', 'scroll'].includes(box.overflowX), 'what is wider scrolls');
    for (const b of await page.getByRole('button', { name: 'Connect', exact: true }).all()) {
      await b.scrollIntoViewIfNeeded();
      const r = await b.boundingBox();
      assert.ok(r && r.x + r.width <= 800, 'every Connect button can be reached');
    }
  });

  await t.check('Escape closes the shortcut recorder and leaves Settings open', async () => {
    await page.locator('[data-tab="shortcuts"]').click();
    await page.locator('button[title="Edit shortcut"]').first().click();
    const dialog = page.getByRole('dialog', { name: 'Record Shortcut' });
    await dialog.waitFor({ timeout: T });
    await page.keyboard.press('Escape');
    await eventually(async () => (await dialog.count()) === 0, 'the recorder to close');
    assert.equal(await page.getByTestId('settings').count(), 1);
    assert.equal(prefsIn(config).app_shortcuts, undefined, 'nothing was saved');
  });

  await t.check('the page logged no errors', async () => assert.deepEqual(errors, []));
} catch (e) {
  t.fail('the run', e);
} finally {
  await browser?.close();
  if (app) await stopApp(app);
  await server?.close?.();
}
process.exit(t.exitCode());
