// The mail and calendar mirrors in the context pane against the real core: a mailbox and
// a calendar synced by `gmail_sync` and `calendar_sync` from the Google stand-in show as
// the Inbox and calendar sections of a workspace holding both contexts; a label opens to
// its threads, a thread and an event are attached, and the scripted model's request
// carries the thread's and the event's text. The mailbox mirror lives on a small file
// system of its own (a tmpfs, so the test runs as root): a sync that meets the full disk
// says so in the pane's line, after a reload too, until a sync succeeds.
//
//   node tests/mirrors.e2e.mjs <korvelith executable> <google-standin>

import { execFileSync } from 'node:child_process';
import { closeSync, existsSync, mkdirSync, openSync, readFileSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { chatText, startScripted } from './standins/scripted.mjs';
import { checks, eventually, invokeCore, launchBrowser, openPage, scriptedConnection, seedWorkspace, startApp, stopApp, tempHome } from './support/app.mjs';
import { startGoogle } from './support/google.mjs';

const [appPath, standinPath] = process.argv.slice(2);
if (!appPath || !standinPath) {
  console.error('usage: mirrors.e2e.mjs <korvelith executable> <google-standin>');
  process.exit(2);
}

const { home, config } = tempHome('mirrors');
const ACCOUNT = 'acct-ann';
const EMAIL = 'ann@example.com';
// Tomorrow, so the event is among the coming ones.
const tomorrow = new Date(Date.now() + 86_400_000);
const at = (hours) => `${tomorrow.toISOString().slice(0, 10)}T${String(hours).padStart(2, '0')}:00:00Z`;

const fixture = {
  client_id: 'standin-client',
  client_secret: 'standin-secret',
  accounts: [
    {
      email: EMAIL,
      refresh_tokens: ['1//ann-refresh'],
      history_id: 1000,
      messages: [
        {
          id: 'm1',
          threadId: 't1',
          labelIds: ['INBOX', 'UNREAD'],
          internalDate: '1700000000000',
          snippet: 'Your order has shipped',
          headers: { From: 'shop@example.com', To: EMAIL, Subject: 'Order shipped', Date: 'Tue, 14 Nov 2023 22:13:20 +0000' },
          text: 'Your order has shipped.\r\n',
        },
      ],
      calendars: [{ id: EMAIL, summary: 'Ann', primary: true, accessRole: 'owner' }],
      events: {
        [EMAIL]: [{ id: 'ev1', status: 'confirmed', summary: 'Design review', location: 'Room 4', start: { dateTime: at(9) }, end: { dateTime: at(10) } }],
      },
    },
  ],
};

seedWorkspace(config, { id: '5c0a9e1b-2d3f-4a5b-8c6d-7e8f9a0b1c2d', name: 'Mail', folderName: 'mail' });
const workspaces = JSON.parse(readFileSync(join(config, 'workspaces.json'), 'utf8'));
workspaces[0].contexts = [
  { id: 'ctx-mail', kind: 'gmail', account_id: ACCOUNT },
  { id: 'ctx-cal', kind: 'calendar', account_id: ACCOUNT },
];
writeFileSync(join(config, 'workspaces.json'), JSON.stringify(workspaces));
// The roster is written once the account's tokens are in the vault: the window syncs every
// linked account as it starts, and a download begun without a sign-in waits minutes to retry.
const linkAccount = () =>
  writeFileSync(
    join(config, 'integrations.json'),
    JSON.stringify({ gmail: [{ id: ACCOUNT, email: EMAIL, connected_at: 1, scopes: ['https://www.googleapis.com/auth/calendar.readonly'] }] }),
  );

// The mailbox mirror's own small disk; a run that cannot mount it fails here.
const smallDisk = join(config, 'integrations', 'gmail');
mkdirSync(smallDisk, { recursive: true, mode: 0o700 });
execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=2m,mode=0700', 'korvelith-test', smallDisk]);
const filler = join(smallDisk, '.filler');
const fillDisk = () => {
  const fd = openSync(filler, 'a');
  const page = Buffer.alloc(4096);
  try {
    for (;;) writeSync(fd, page);
  } catch (e) {
    if (e.code !== 'ENOSPC') throw e;
  } finally {
    closeSync(fd);
  }
};

const T = 60_000;
let app;
let browser;
let server;
let google;
const t = checks();
const check = t.check;

try {
  google = await startGoogle(standinPath, home, fixture);
  server = await startScripted();
  server.script('GET /v1/models', { json: { object: 'list', data: [{ id: 'scripted-model', object: 'model' }] } });
  writeFileSync(join(config, 'providers.json'), JSON.stringify([scriptedConnection(`${server.url}/v1`)]));
  writeFileSync(join(config, 'prefs.json'), JSON.stringify({ active_provider_id: 'scripted', active_model: 'scripted-model' }));
  app = await startApp(appPath, home, { env: { ...google.env, DBUS_SESSION_BUS_ADDRESS: 'disabled:' } });
  browser = await launchBrowser();
  const { page, errors } = await openPage(browser, app.info, { timeout: T });
  const pane = page.getByTestId('context-pane');
  const mail = pane.locator('[data-context=ctx-mail]');
  const calendar = pane.locator('[data-context=ctx-cal]');
  const mirror = join(config, 'integrations');

  await check('the mailbox and the calendar sync from the stand-in into their mirrors', async () => {
    // An expired access token: the sync renews it with the refresh token.
    const tokens = { access_token: 'expired', refresh_token: '1//ann-refresh', expires_at: 0 };
    await invokeCore(page, 'secrets_set', { store: 'gmail-tokens', id: ACCOUNT, value: JSON.stringify(tokens) });
    await invokeCore(page, 'gmail_sync', { accountId: ACCOUNT, email: EMAIL });
    await eventually(() => {
      const state = join(mirror, 'gmail', ACCOUNT, 'sync-state.json');
      return existsSync(state) && JSON.parse(readFileSync(state, 'utf8')).backfill_complete === true;
    }, 'the mailbox downloaded');
    await invokeCore(page, 'calendar_sync', { accountId: ACCOUNT, email: EMAIL });
    const events = JSON.parse(readFileSync(join(mirror, 'calendar', ACCOUNT, 'events.json'), 'utf8'));
    assert.deepEqual(Object.keys(events[EMAIL]), ['ev1']);
    linkAccount();
  });

  await check('the pane shows the Inbox with its thread and the calendar with its coming event', async () => {
    await page.reload();
    await page.waitForSelector('[data-booted=true]', { timeout: T });
    const toggle = page.getByRole('button', { name: 'Toggle file browser' });
    await eventually(() => toggle.isEnabled(), 'the file-browser button');
    await toggle.click();
    await mail.getByText(EMAIL, { exact: true }).waitFor({ timeout: T });
    await mail.getByTestId('sync-line').getByText(/^Last sync /).waitFor({ timeout: T });
    await mail.locator('button.entry[data-label=INBOX]').waitFor({ timeout: T });
    await mail.getByRole('button', { name: 'Expand Inbox' }).click();
    await mail.locator('button.entry[data-thread=t1]').getByText('Order shipped').waitFor({ timeout: T });
    await calendar.getByRole('button', { name: 'Expand Ann' }).click();
    await calendar.locator('button.entry[data-event=ev1]').getByText('Design review').waitFor({ timeout: T });
  });

  await check('a thread and an event attached from the pane reach the model as text', async () => {
    await mail.locator('button.entry[data-thread=t1]').click();
    await calendar.locator('button.entry[data-event=ev1]').click();
    const chips = pane.getByTestId('pending-attachments');
    await chips.getByText('Order shipped').waitFor({ timeout: T });
    await chips.getByText('Design review').waitFor({ timeout: T });
    server.script('POST /v1/chat/completions', chatText('Noted.'), chatText('Title'));
    await page.fill('[aria-label=Message]', 'What is on?');
    await page.waitForSelector('button[aria-label=Send]:not([disabled])', { timeout: T });
    await page.locator('[aria-label=Message]').press('Enter');
    await page.getByText('Noted.').waitFor({ timeout: T });
    const [first] = server.made('POST /v1/chat/completions');
    const user = first.body.messages.filter((m) => m.role === 'user').at(-1);
    const text = typeof user.content === 'string' ? user.content : user.content.map((p) => p.text ?? '').join('');
    assert.match(text, /^Subject: Order shipped$/m);
    assert.match(text, /Your order has shipped\./);
    assert.match(text, /^Title: Design review$/m);
    assert.match(text, /^Where: Room 4$/m);
  });

  await check('the pane search finds the thread and the event; a mentioned label reads its threads in', async () => {
    const search = pane.getByRole('searchbox', { name: 'Search files' });
    await search.fill('review');
    await pane.getByTestId('search-results').locator('button.entry[data-path="gcal://acct-ann/ann@example.com/ev1"]').waitFor({ timeout: T });
    await search.fill('');
    server.script('POST /v1/chat/completions', chatText('Read it.'));
    const composer = page.locator('[aria-label=Message]');
    await composer.click();
    await composer.pressSequentially('Summarise @Inbo');
    const row = page.getByTestId('mention-picker').locator('[role=option][data-kind=label]');
    await row.getByText('Inbox').waitFor({ timeout: T });
    await composer.press('Enter');
    await composer.locator('[data-token][data-kind=label]').waitFor({ timeout: T });
    await page.waitForSelector('button[aria-label=Send]:not([disabled])', { timeout: T });
    await composer.press('Enter');
    await page.getByText('Read it.').waitFor({ timeout: T });
    const last = server.made('POST /v1/chat/completions').at(-1);
    const user = last.body.messages.filter((m) => m.role === 'user').at(-1);
    const text = typeof user.content === 'string' ? user.content : user.content.map((p) => p.text ?? '').join('');
    assert.match(text, /^Subject: Order shipped$/m);
  });

  await check('a found thread offers no file-manager menu; a found calendar shows as attached', async () => {
    const search = pane.getByRole('searchbox', { name: 'Search files' });
    const results = pane.getByTestId('search-results');
    await search.fill('shipped');
    const thread = results.locator('button.entry[data-kind=email]');
    await thread.waitFor({ timeout: T });
    await thread.click({ button: 'right' });
    assert.equal(await page.getByRole('menuitem', { name: 'Reveal in the file manager' }).count(), 0);
    await search.fill('ann');
    const found = results.locator('button.entry[data-kind=calendar]');
    await found.waitFor({ timeout: T });
    assert.equal(await found.locator('.mark').count(), 0);
    await found.click();
    await found.locator('.mark').waitFor({ timeout: T });
    await pane.getByTestId('pending-attachments').getByText('Ann (next 30d)').waitFor({ timeout: T });
    await search.fill('');
    await calendar.locator('button.entry.attached[data-calendar="ann@example.com"]').waitFor({ timeout: T });
  });

  await check('a sync that meets a full disk says so in the pane\'s line, after a reload too, until one succeeds', async () => {
    const res = await fetch(`${google.base}/_control/mailbox`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ account: EMAIL, add: [{ ...fixture.accounts[0].messages[0], id: 'm2', threadId: 't2', text: 'Another order.\r\n' }] }),
    });
    assert.equal(res.status, 200);
    fillDisk();
    const line = mail.getByTestId('sync-line');
    await line.click();
    await line.getByText('Sync failed').waitFor({ timeout: T });
    await page.reload();
    await page.waitForSelector('[data-booted=true]', { timeout: T });
    const toggle = page.getByRole('button', { name: 'Toggle file browser' });
    await eventually(() => toggle.isEnabled(), 'the file-browser button');
    await toggle.click();
    await line.getByText('Sync failed').waitFor({ timeout: T });
    assert.match((await line.getAttribute('title')) ?? '', /No space left on device/);
    rmSync(filler);
    await line.click();
    await line.getByText(/^Last sync /).waitFor({ timeout: T });
    assert.equal(await line.getAttribute('title'), null);
  });

  await check('the page raised no errors', async () => assert.deepEqual(errors, []));
} finally {
  await browser?.close();
  if (app) await stopApp(app);
  await server?.close?.();
  await google?.stop();
  execFileSync('umount', ['-l', smallDisk]);
}
process.exit(t.exitCode());
