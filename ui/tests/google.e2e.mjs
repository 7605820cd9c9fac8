// Google accounts from the window against the real core: "Connect Google" runs the real
// sign-in (the stand-in's `browse` mode is the desktop's default browser), the account's
// card, roster entry and vault entry appear, the first download shows in the top bar's
// badge, the account is picked as a workspace's mail context, a revoked sign-in raises the
// reconnect warning and reconnecting clears it, and "Disconnect" removes it all.
//
//   node tests/google.e2e.mjs <korvelith executable> <google-standin> [folder for the screenshot]

import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { assertNoFileHolds, checks, eventually, invokeCore, launchBrowser, openPage, seedWorkspace, startApp, stopApp, tempHome } from './support/app.mjs';
import { standinAsDefaultBrowser, startGoogle } from './support/google.mjs';

const [appPath, standinPath, outDir] = process.argv.slice(2);
if (!appPath || !standinPath) {
  console.error('usage: google.e2e.mjs <korvelith executable> <google-standin> [folder for the screenshot]');
  process.exit(2);
}

const { home, config } = tempHome('google');
const dataHome = join(home, '.local', 'share');
const EMAIL = 'new.owner@example.com';
const MESSAGES = 250;
const GMAIL_SCOPE = 'https://www.googleapis.com/auth/gmail.readonly';
const CALENDAR_SCOPE = 'https://www.googleapis.com/auth/calendar.readonly';
const tomorrow = new Date(Date.now() + 86_400_000).toISOString().slice(0, 10);

const fixture = {
  client_id: 'standin-client',
  client_secret: 'standin-secret',
  accounts: [
    {
      email: EMAIL,
      history_id: 500,
      messages: Array.from({ length: MESSAGES }, (_, i) => ({
        id: `m${i}`,
        threadId: `t${i}`,
        labelIds: ['INBOX'],
        internalDate: String(1_700_000_000_000 + i * 60_000),
        snippet: `Note ${i}`,
        headers: { From: 'news@example.com', To: EMAIL, Subject: `Note ${i}`, Date: 'Tue, 14 Nov 2023 22:13:20 +0000' },
        text: `Note ${i}.\r\n`,
      })),
      calendars: [{ id: EMAIL, summary: 'Owner', primary: true, accessRole: 'owner' }],
      events: { [EMAIL]: [{ id: 'ev1', status: 'confirmed', summary: 'Standup', start: { dateTime: `${tomorrow}T09:00:00Z` }, end: { dateTime: `${tomorrow}T09:15:00Z` } }] },
    },
  ],
};

const roster = () => {
  const file = join(config, 'integrations.json');
  return existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')).gmail ?? [] : [];
};

const T = 60_000;
let app;
let browser;
let google;
const t = checks();
const check = t.check;

try {
  standinAsDefaultBrowser(standinPath, home, dataHome);
  seedWorkspace(config, { id: '5c0a9e1b-2d3f-4a5b-8c6d-7e8f9a0b1c2d', name: 'Mail', folderName: 'mail' });
  google = await startGoogle(standinPath, home, fixture);
  const control = async (what, body, method = 'POST') => {
    const res = await fetch(`${google.base}/_control/${what}`, { method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    assert.equal(res.status, 200, `control ${what}`);
    return res.json();
  };
  // The code exchange waits a moment, so its stage is on screen; each message waits a
  // little, so the first download lasts long enough to be seen counting.
  await control('faults', [
    { route: 'token', count: 1, delay_ms: 1500 },
    { route: 'messages.get', count: MESSAGES, delay_ms: 20 },
  ]);
  const coreLines = [];
  app = await startApp(appPath, home, {
    env: { ...google.env, XDG_DATA_HOME: dataHome, DBUS_SESSION_BUS_ADDRESS: 'disabled:' },
    logs: coreLines,
  });
  browser = await launchBrowser();
  const { page, errors } = await openPage(browser, app.info, { timeout: T });
  const pageLines = [];
  page.on('console', (m) => pageLines.push(m.text()));
  // Every token the account was given: none may sit in a file under HOME, in the page's
  // storage or document, or in a line the page or the core logged.
  const tokensSeen = new Set();
  const noCopyAnywhere = async (when) => {
    const tokens = JSON.parse(await invokeCore(page, 'secrets_get', { store: 'gmail-tokens', id: account.id }));
    assert.ok(tokens.refresh_token && tokens.access_token, `the vault holds the tokens ${when}`);
    tokensSeen.add(tokens.refresh_token);
    tokensSeen.add(tokens.access_token);
    const secrets = [...tokensSeen];
    assertNoFileHolds(home, secrets, `a token ${when}`);
    const kept = await page.evaluate(() => {
      const all = (s) => Array.from({ length: s.length }, (_, i) => `${s.key(i)}=${s.getItem(s.key(i))}`);
      return [...all(localStorage), ...all(sessionStorage), document.documentElement.outerHTML].join('\n');
    });
    for (const [where, text] of [
      ['page storage or document', kept],
      ['page console', pageLines.join('\n')],
      ['core log', coreLines.join('\n')],
    ])
      assert.ok(!secrets.some((x) => text.includes(x)), `the ${where} holds a token ${when}`);
    return tokens;
  };
  const openGoogle = async () => {
    if (!(await page.getByTestId('settings').isVisible())) await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await page.locator('[data-tab=integrations]').click();
  };
  const card = page.getByTestId('google-account');
  let account;

  await check('"Connect Google" shows the stages, then the card with its Gmail and Calendar badges', async () => {
    await openGoogle();
    await page.getByText('Connect a Google account to attach emails and calendar events as workspace context.', { exact: false }).waitFor({ timeout: T });
    await page.getByRole('button', { name: 'Connect Google' }).click();
    await page.getByTestId('connect-stage').getByText('Exchanging authorization code…').waitFor({ timeout: T });
    await card.waitFor({ timeout: T });
    assert.equal(await card.getAttribute('data-email'), EMAIL);
    assert.deepEqual(await card.locator('.badge.on').allTextContents(), ['Gmail', 'Calendar']);
    assert.equal(await page.getByTestId('connect-stage').count(), 0);
  });

  await check('the card says what the sign-in asked for: reading, and sending or adding only on approval', async () => {
    const log = await (await fetch(`${google.base}/_control/log`, { method: 'POST' })).json();
    const asked = log.filter((r) => r.route === 'auth').flatMap((r) => r.query.filter(([k]) => k === 'scope').flatMap(([, v]) => v.split(' ')));
    assert.ok(asked.length > 0, 'the consent page was asked for scopes');
    const text = (await page.getByTestId('google-consent').innerText()).replace(/\s+/g, ' ');
    // What each scope lets the app do, as the card must say it; a scope not listed here is
    // one the card does not yet explain.
    const says = {
      'https://www.googleapis.com/auth/gmail.readonly': /Reads your Gmail/,
      'https://www.googleapis.com/auth/calendar.readonly': /Reads your Gmail and Calendar/,
      'https://www.googleapis.com/auth/userinfo.email': /sign in with Google/,
      'https://www.googleapis.com/auth/gmail.send': /sends mail [^.]*only when you approve each one/,
      'https://www.googleapis.com/auth/calendar.events': /adds events only when you approve each one/,
    };
    for (const scope of new Set(asked)) {
      assert.ok(says[scope], `the card does not account for the scope ${scope}`);
      assert.match(text, says[scope], `the card's text for ${scope}`);
    }
    const writes = asked.some((s) => s.endsWith('.send') || s.endsWith('.events'));
    assert.equal(/read-only/i.test(text), false, 'a sign-in that asks to send must not be called read-only');
    assert.ok(writes, 'the sign-in asks to send mail and add events, as the card says');
  });

  await check('integrations.json holds the account and the vault its tokens; no file, page storage or log line holds one', async () => {
    [account] = roster();
    assert.equal(account.email, EMAIL);
    assert.ok(account.scopes.includes(GMAIL_SCOPE) && account.scopes.includes(CALENDAR_SCOPE));
    await noCopyAnywhere('after sign-in');
  });

  await check('the download badge counts up, then the card shows the message count', async () => {
    const badge = page.getByTestId('mail-download-badge');
    const seen = new Set();
    await eventually(async () => {
      if (await badge.isVisible()) seen.add(Number(await badge.getAttribute('data-held')));
      return seen.size >= 2 || (await card.getByTestId('mail-line').innerText()).startsWith(`${MESSAGES} messages`);
    }, 'the download counting');
    assert.ok(seen.size >= 2, `the badge showed ${[...seen]}`);
    await card.getByTestId('mail-line').getByText(`${MESSAGES} messages · Last sync`).waitFor({ timeout: T });
    await badge.waitFor({ state: 'detached', timeout: T });
    await card.getByTestId('calendar-line').getByText('1 event across 1 calendar').waitFor({ timeout: T });
    await noCopyAnywhere('after the download');
  });

  await check('the screenshot of the Google pane is kept', async () => {
    if (!outDir) return;
    mkdirSync(outDir, { recursive: true });
    await page.getByTestId('settings').screenshot({ path: join(outDir, 'google-pane.png') });
  });

  await check('picking the account with "Add Gmail account" shows its Inbox in the context pane', async () => {
    await page.keyboard.press('Escape');
    await page.getByTestId('settings').waitFor({ state: 'detached', timeout: T });
    const toggle = page.getByRole('button', { name: 'Toggle file browser' });
    await eventually(() => toggle.isEnabled(), 'the file-browser button');
    await toggle.click();
    const pane = page.getByTestId('context-pane');
    await pane.getByRole('button', { name: 'Add an account' }).click();
    await pane.getByRole('menuitem', { name: 'Add Gmail account' }).click();
    const picker = page.getByTestId('account-picker');
    await picker.getByRole('button', { name: new RegExp(`^${EMAIL.replace(/\./g, '\\.')}\\s+${MESSAGES} msgs$`) }).click();
    await picker.waitFor({ state: 'detached', timeout: T });
    await pane.getByText(EMAIL, { exact: true }).waitFor({ timeout: T });
    await pane.locator('button.entry[data-label=INBOX]').waitFor({ timeout: T });
  });

  await check('the pane\'s sync line keeps a deletion made at Google since the last sync', async () => {
    const index = () => JSON.parse(readFileSync(join(config, 'integrations', 'gmail', account.id, 'index.json'), 'utf8'));
    assert.ok('m0' in index(), 'the index holds the message before');
    await control('mailbox', { account: EMAIL, delete: ['m0'] });
    const line = page.getByTestId('context-pane').getByTestId('sync-line').first();
    await line.click();
    await eventually(() => !('m0' in index()), 'the deleted message leaving the index');
    await line.getByText(/^Last sync /).waitFor({ timeout: T });
    assert.ok('m1' in index(), 'the other messages stay');
  });

  const warning = () => page.getByTestId('toasts').getByRole('alert').filter({ hasText: `${EMAIL} needs to be reconnected to keep syncing.` });

  await check('a revoked sign-in with an expired access token brings the reconnect warning', async () => {
    const tokens = JSON.parse(await invokeCore(page, 'secrets_get', { store: 'gmail-tokens', id: account.id }));
    await control('revoke', { token: tokens.refresh_token });
    await control('revoke', { token: tokens.access_token });
    await invokeCore(page, 'secrets_set', { store: 'gmail-tokens', id: account.id, value: JSON.stringify({ ...tokens, expires_at: 0 }) });
    await openGoogle();
    await card.getByRole('button', { name: 'Sync now' }).click();
    await warning().waitFor({ timeout: T });
    await warning().getByRole('button', { name: 'Reconnect' }).waitFor({ timeout: T });
    await card.getByRole('button', { name: 'Reconnect' }).waitFor({ timeout: T });
  });

  await check('reconnecting signs in again and clears the warning', async () => {
    await warning().getByRole('button', { name: 'Reconnect' }).click();
    await warning().waitFor({ state: 'detached', timeout: T });
    await card.getByRole('button', { name: 'Sync now' }).waitFor({ timeout: T });
    await card.getByTestId('mail-line').getByText(/messages · Last sync/).waitFor({ timeout: T });
    assert.equal(await warning().count(), 0);
    assert.deepEqual(roster().map((a) => a.id), [account.id]);
    const before = tokensSeen.size;
    await noCopyAnywhere('after the reconnect');
    assert.ok(tokensSeen.size > before, 'the reconnect brought new tokens');
  });

  await check('"Disconnect" removes the roster entry, the vault entry, the workspace context and both mirrors', async () => {
    await card.getByRole('button', { name: 'Disconnect' }).click();
    await card.waitFor({ state: 'detached', timeout: T });
    assert.deepEqual(roster(), []);
    assert.equal(await invokeCore(page, 'secrets_get', { store: 'gmail-tokens', id: account.id }), null);
    const workspaces = JSON.parse(readFileSync(join(config, 'workspaces.json'), 'utf8'));
    assert.deepEqual(workspaces[0].contexts ?? [], []);
    for (const kind of ['gmail', 'calendar']) {
      assert.ok(!existsSync(join(config, 'integrations', kind, account.id)), `the ${kind} mirror is gone`);
    }
    // Both folders share the account's name, so the Trash's records say which went there.
    const info = join(dataHome, 'Trash', 'info');
    const trashed = (existsSync(info) ? readdirSync(info) : [])
      .filter((n) => n.endsWith('.trashinfo'))
      .flatMap((n) => readFileSync(join(info, n), 'utf8').split('\n'))
      .filter((l) => l.startsWith('Path='))
      .map((l) => decodeURIComponent(l.slice('Path='.length)));
    for (const kind of ['gmail', 'calendar'])
      assert.ok(trashed.includes(join(config, 'integrations', kind, account.id)), `the Trash holds the ${kind} mirror: ${trashed}`);
  });

  await check('the page raised no errors', async () => assert.deepEqual(errors, []));
} finally {
  await browser?.close();
  if (app) await stopApp(app);
  await google?.stop();
}
process.exit(t.exitCode());
