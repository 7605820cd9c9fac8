// The organizer's cards and the assistant's approvals in Debian's Chromium, through the
// loopback bridge of a real `korvelith --no-windows --ipc-bridge` on a temporary home: the
// assistant on a scripted OpenAI-compatible server, the parcel-tracking service at the
// HTTPS tracking stand-in. Commitments & alerts refuses a past reminder and keeps a future
// one, holds a package back until a key is saved, registers a proposed order with
// AfterShip; Follow-ups dismisses a proposal; a write the assistant asks for waits on its
// approval card, which marks a character that draws nothing; a provider is disconnected.
//
//   node tests/organizer.e2e.mjs <korvelith executable> <tracking-standin executable>

import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { request } from 'node:https';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import assert from 'node:assert/strict';
import { chatText, chatToolCalls, startScripted } from './standins/scripted.mjs';
import { assertNoFileHolds, checks, eventually, launchBrowser, openPage, scriptedConnection, sharedFolderFromEarlierRun, startApp, stopApp, tempHome } from './support/app.mjs';

const [appPath, standinPath] = process.argv.slice(2);
if (!appPath || !standinPath) {
  console.error('usage: organizer.e2e.mjs <korvelith executable> <tracking-standin executable>');
  process.exit(2);
}
const { home, config } = tempHome('organizer');
const stateDir = join(home, 'assistant-state');
const shared = join(home, 'shared');
const caFile = join(home, 'tracking-ca.pem');
const T = 60_000;
const t = checks();
const check = t.check;
let app;
let browser;
let server;
let standin;

/** Starts the tracking stand-in and resolves with its base URL and control token. */
async function startStandin() {
  const proc = spawn(standinPath, ['--ca', caFile], { stdio: ['pipe', 'pipe', 'inherit'] });
  const said = {};
  const lines = createInterface({ input: proc.stdout });
  await new Promise((resolve, reject) => {
    proc.on('exit', (code) => reject(new Error(`tracking-standin ended with ${code}`)));
    lines.on('line', (line) => {
      const [key, value] = line.split(' ');
      said[key] = value;
      if (said.ca && said.base && said.token) resolve();
    });
  });
  const control = (method, path, body) =>
    new Promise((resolve, reject) => {
      const req = request(
        `${said.base}${path}`,
        { method, ca: readFileSync(caFile), headers: { 'X-Standin-Token': said.token, 'content-type': 'application/json' } },
        (res) => {
          let text = '';
          res.on('data', (d) => (text += d));
          res.on('end', () => (res.statusCode < 300 ? resolve(text ? JSON.parse(text) : null) : reject(new Error(`${path}: ${res.statusCode} ${text}`))));
        },
      );
      req.on('error', reject);
      req.end(body === undefined ? undefined : JSON.stringify(body));
    });
  return { proc, base: said.base, control, stop: () => proc.stdin.end() };
}

const invoke = (page, cmd, args = {}) => page.evaluate(([c, a]) => globalThis.__korvelith.invoke(c, a), [cmd, args]);
const nowIso = new Date().toISOString();
const item = (over) => ({
  notes: '',
  source: '',
  source_url: null,
  due_at: null,
  created_at: nowIso,
  done: false,
  snoozed_until: null,
  last_checked: null,
  next_check: null,
  status: 'Proposed',
  last_error: null,
  monitoring_finished: false,
  revision: 0,
  provider_id: null,
  fingerprint: '',
  pending_notice: null,
  notified_at: null,
  failures: 0,
  proposed: true,
  draft: null,
  kept: false,
  ...over,
});
const ORDER = 'item-0a0b0c01';
const FOLLOW_UP = 'item-0a0b0c02';

try {
  standin = await startStandin();
  await standin.control('POST', '/_control/script', {
    method: 'POST',
    path: '/tracking/2026-07/trackings',
    answers: [{ status: 201, body: { data: { tracking: { id: 'as-1', tag: 'Pending' } } } }],
  });
  await standin.control('POST', '/_control/script', {
    method: 'GET',
    path: '/tracking/2026-07/trackings/as-1',
    answers: [{ status: 200, body: { data: { tracking: { id: 'as-1', tag: 'InTransit' } } } }],
  });

  server = await startScripted();
  server.script('GET /v1/models', { json: { object: 'list', data: [{ id: 'scripted-model', object: 'model' }] } });
  mkdirSync(config, { recursive: true });
  writeFileSync(join(config, 'providers.json'), JSON.stringify([scriptedConnection(`${server.url}/v1`)]));
  writeFileSync(join(config, 'prefs.json'), JSON.stringify({ assistant_provider_id: 'scripted', assistant_model: 'scripted-model' }));
  sharedFolderFromEarlierRun(home, config, shared);
  // What the assistant proposed from mail in an earlier run: an order with tracking and a reply owed.
  mkdirSync(stateDir, { recursive: true, mode: 0o700 });
  writeFileSync(
    join(stateDir, 'inbox.json'),
    JSON.stringify([
      item({
        id: ORDER,
        title: 'Order from Acme',
        source: 'Mail from Acme',
        source_url: 'https://mail.example.com/t/order',
        watch: {
          kind: 'order',
          merchant: 'Acme',
          order_ref: 'A-100',
          items: ['Tent', 'Pegs'],
          expected_from: null,
          expected_until: null,
          tracking: { carrier: 'ups', number: '1Z999AA10123456784' },
          track_wanted: false,
          away_from: null,
          away_until: null,
          account: 'me@example.com',
          message_id: 'm-1',
          thread_id: 't-1',
        },
      }),
      item({
        id: FOLLOW_UP,
        title: 'Answer Ann about the lease',
        source: 'Mail from Ann',
        watch: { kind: 'follow_up', follow_up: 'reply', account: 'me@example.com', message_id: 'm-2', thread_id: 't-2' },
      }),
    ]),
    { mode: 0o600 },
  );

  // The core's log and every page console line: the tracking key must show in neither.
  const coreLines = [];
  app = await startApp(appPath, home, {
    logs: coreLines,
    env: {
      KORVELITH_ASSISTANT_STATE_DIR: stateDir,
      KORVELITH_VAULT_KEY_STORE: 'file',
      KORVELITH_AFTERSHIP_BASE: `${standin.base}/tracking/2026-07`,
      KORVELITH_TRACKING_CA_FILE: caFile,
    },
  });
  browser = await launchBrowser();
  const { page, errors } = await openPage(browser, app.info, { timeout: T });
  const pageLines = [];
  page.on('console', (m) => pageLines.push(m.text()));
  const assertKeyNeverLogged = (key, when) => {
    assertNoFileHolds(home, [key], `the AfterShip key ${when}`);
    for (const [where, lines] of [
      ['core log', coreLines],
      ['page console', pageLines],
    ])
      assert.ok(!lines.join('\n').includes(key), `the ${where} holds the AfterShip key ${when}`);
  };
  await eventually(async () => (await invoke(page, 'assistant_state')).state === 'open', 'the assistant open', 600);
  await page.click('[data-testid=rail-assistant]');
  await page.waitForSelector('[data-testid=assistant-view]', { timeout: T });

  const showTab = async (id) => {
    await page.click(`[data-testid=assistant-tab-${id}]`);
  };
  const commitments = page.locator('[data-testid=commitments-panel]');
  const followUps = page.locator('[data-testid=follow-ups-panel]');
  const form = page.locator('[data-testid=inbox-form]');
  const stored = () => (existsSync(join(stateDir, 'inbox.json')) ? JSON.parse(readFileSync(join(stateDir, 'inbox.json'), 'utf8')) : []);

  await check('the conversation shows the proposed order, and the reply owed only under Follow-ups', async () => {
    const card = page.locator(`[data-testid=assistant-rows] [data-testid=proposal-card][data-item-id=${ORDER}]`);
    await card.waitFor({ timeout: T });
    assert.match(await card.textContent(), /Order found: Acme · A-100/);
    assert.equal(await page.locator(`[data-testid=assistant-rows] [data-item-id=${FOLLOW_UP}]`).count(), 0);

    await showTab('inbox');
    const proposed = commitments.locator('[data-testid=inbox-proposed]');
    await proposed.locator(`[data-testid=proposal-card][data-item-id=${ORDER}]`).waitFor({ timeout: T });
    const text = await proposed.textContent();
    assert.match(text, /Tent, Pegs/);
    assert.match(text, /UPS 1Z999AA10123456784/);
    assert.equal(await proposed.locator(`[data-item-id=${FOLLOW_UP}]`).count(), 0);
    const track = proposed.getByRole('button', { name: 'Add & track' });
    assert.equal(await track.isDisabled(), true, 'no AfterShip key yet');
    assert.equal(await track.getAttribute('title'), 'Connect AfterShip under Commitments & alerts → Tracking connections');

    await showTab('follow-ups');
    const card2 = followUps.locator(`[data-testid=proposal-card][data-item-id=${FOLLOW_UP}]`);
    await card2.waitFor({ timeout: T });
    assert.match(await card2.textContent(), /Reply owed: Answer Ann about the lease/);
    assert.equal(await followUps.locator('[data-testid=follow-ups-filter-proposed-count]').textContent(), '1');
  });

  await check('a commitment with a past reminder is refused; with a future one it is kept and listed under Open', async () => {
    await showTab('inbox');
    await commitments.getByRole('button', { name: 'Add commitment' }).click();
    await form.getByRole('textbox', { name: 'Title' }).fill('Return the drill');
    await form.locator('[data-testid=inbox-form-remind]').fill('2020-01-01T09:00');
    await form.getByRole('button', { name: 'Save item' }).click();
    await commitments.getByRole('alert').getByText('Choose a future date and time for your reminder.').waitFor({ timeout: T });
    assert.ok(!stored().some((i) => i.title === 'Return the drill'));

    await form.locator('[data-testid=inbox-form-remind]').fill(`${new Date().getFullYear() + 1}-01-01T09:00`);
    await form.getByRole('button', { name: 'Save item' }).click();
    await form.waitFor({ state: 'detached', timeout: T });
    const listed = commitments.locator('[data-testid=inbox-list] [data-testid=inbox-item]', { hasText: 'Return the drill' });
    await listed.waitFor({ timeout: T });
    assert.equal(await commitments.getByRole('button', { name: 'Open' }).getAttribute('aria-pressed'), 'true');
    assert.match(await listed.textContent(), /Reminder: /);
    const kept = stored().find((i) => i.title === 'Return the drill');
    assert.ok(kept, JSON.stringify(stored()));
    assert.equal(kept.source, 'Added by you');
    assert.ok(new Date(kept.due_at).getTime() > Date.now(), kept.due_at);
  });

  await check('a package cannot be saved until an AfterShip key is saved', async () => {
    await commitments.getByRole('button', { name: 'Watch a package' }).click();
    await form.getByText('Connect AfterShip below before saving.').waitFor({ timeout: T });
    await form.getByRole('textbox', { name: 'Title' }).fill('Boots');
    await form.getByRole('textbox', { name: 'AfterShip tracking ID' }).fill('pkg-1');
    assert.equal(await form.getByRole('button', { name: 'Save item' }).isDisabled(), true);

    await commitments.locator('[data-testid=tracking-connections] summary').click();
    const state = commitments.locator('[data-testid=tracking-state]');
    assert.equal(await state.textContent(), 'FlightAware: Not connected · AfterShip: Not connected');
    await commitments.getByRole('combobox', { name: 'Provider' }).selectOption('aftership');
    const key = commitments.locator('[data-testid=tracking-key]');
    assert.equal(await key.getAttribute('type'), 'password');
    await key.fill('aftership-secret-key');
    await commitments.getByRole('button', { name: 'Save key' }).click();
    await eventually(async () => (await state.textContent()) === 'FlightAware: Not connected · AfterShip: Key saved', 'the key saved');
    assert.equal(await key.inputValue(), '');
    assertKeyNeverLogged('aftership-secret-key', 'once saved');
    assert.equal(await form.getByRole('button', { name: 'Save item' }).isDisabled(), false);
    await form.getByRole('button', { name: 'Cancel' }).click();
  });

  await check('"Add & track" registers the order with AfterShip at once', async () => {
    const underConversation = page.locator(`[data-testid=assistant-rows] [data-testid=proposal-card][data-item-id=${ORDER}]`);
    await showTab('conversation');
    await underConversation.waitFor({ timeout: T });
    await showTab('inbox');
    const card = commitments.locator(`[data-testid=inbox-proposed] [data-testid=proposal-card][data-item-id=${ORDER}]`);
    const track = card.getByRole('button', { name: 'Add & track' });
    assert.equal(await track.isDisabled(), false);
    assert.equal(await track.getAttribute('title'), 'Register the shipment with AfterShip and alert on delivery');
    await track.click();
    const kept = commitments.locator(`[data-testid=inbox-list] [data-testid=inbox-item][data-item-id=${ORDER}]`);
    await kept.waitFor({ timeout: T });
    await eventually(async () => /Tracking registered with AfterShip/.test(await kept.locator('[data-testid=inbox-item-status]').textContent()), 'the registration');
    assert.equal(await kept.locator('[data-testid=inbox-item-tracking]').textContent(), 'UPS 1Z999AA10123456784 · tracked by AfterShip');
    const log = await standin.control('GET', '/_control/log');
    assert.ok(log.some((r) => r.method === 'POST' && r.path === '/tracking/2026-07/trackings'), JSON.stringify(log));
    // Kept now: no longer offered under the conversation.
    await showTab('conversation');
    await page.locator('[data-testid=assistant-rows]').waitFor({ timeout: T });
    assert.equal(await underConversation.count(), 0);
  });

  await check('"Dismiss" takes the follow-up proposal away from every filter', async () => {
    await showTab('follow-ups');
    await followUps.locator(`[data-testid=proposal-card][data-item-id=${FOLLOW_UP}]`).getByRole('button', { name: 'Dismiss' }).click();
    await followUps.locator(`[data-item-id=${FOLLOW_UP}]`).waitFor({ state: 'detached', timeout: T });
    for (const id of ['proposed', 'open', 'done']) {
      await followUps.locator(`[data-testid=follow-ups-filter-${id}]`).click();
      assert.equal(await followUps.locator(`[data-item-id=${FOLLOW_UP}]`).count(), 0, id);
      assert.equal(await followUps.locator(`[data-testid=follow-ups-filter-${id}-count]`).textContent(), '0', id);
    }
  });

  await check('a write the assistant asks for shows its approval card, invisible characters marked, and Approve writes the file as asked', async () => {
    // A zero-width space the owner could not see in the text: the card marks it, the file gets it.
    const content = 'Buy milk\u200B\n';
    server.script(
      'POST /v1/chat/completions',
      chatToolCalls([['w1', 'write_file', { root: shared, path: 'note.txt', content }]]),
      chatText('I wrote the note.'),
    );
    await showTab('conversation');
    await page.locator('[data-testid=assistant-composer]').fill('Write a note to buy milk.');
    await page.keyboard.press('Enter');
    const card = page.locator('[data-testid=assistant-rows] [data-testid=approval-card]');
    await card.waitFor({ timeout: T });
    assert.match(await card.textContent(), /The assistant wants to run write_file\./);
    assert.match(await card.textContent(), /note\.txt/);
    assert.match(await card.locator('details pre').textContent(), /Buy milk⟨U\+200B⟩\\n/);
    assert.match(await card.getByTestId('approval-hidden-warning').textContent(), /invisible or text-direction characters/);
    assert.equal(existsSync(join(shared, 'note.txt')), false);
    await card.getByRole('button', { name: 'Approve' }).click();
    await card.waitFor({ state: 'detached', timeout: T });
    await eventually(() => existsSync(join(shared, 'note.txt')), 'the file written');
    assert.equal(readFileSync(join(shared, 'note.txt'), 'utf8'), content);
  });

  await check('"Disconnect selected provider" leaves AfterShip not connected', async () => {
    await showTab('inbox');
    await commitments.locator('[data-testid=tracking-connections] summary').click();
    await commitments.getByRole('combobox', { name: 'Provider' }).selectOption('aftership');
    await commitments.getByRole('button', { name: 'Disconnect selected provider' }).click();
    const state = commitments.locator('[data-testid=tracking-state]');
    await eventually(async () => (await state.textContent()) === 'FlightAware: Not connected · AfterShip: Not connected', 'the key removed');
    assert.equal((await invoke(page, 'assistant_inbox_list')).providers.aftership, false);
    assertKeyNeverLogged('aftership-secret-key', 'after Disconnect');
  });

  await check('no errors on the console', async () => assert.deepEqual(errors, []));
} catch (e) {
  t.fail('organizer', e);
} finally {
  await browser?.close().catch(() => {});
  if (app) await stopApp(app, 30_000);
  await server?.close();
  standin?.stop();
}
process.exit(t.exitCode());
