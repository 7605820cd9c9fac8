// A Google account shared with the assistant, then disconnected while the assistant is
// closed (its folder held by another program), must be gone from the assistant once it
// opens after a restart: neither its list nor the vault may keep the account's sign-in.
//
//   node tests/google-assistant.e2e.mjs <korvelith executable> <google-standin>

import { spawn } from 'node:child_process';
import { createDecipheriv } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { startScripted } from './standins/scripted.mjs';
import { checks, eventually, invokeCore, launchBrowser, openPage, scriptedConnection, startApp, stopApp, tempHome } from './support/app.mjs';
import { startGoogle } from './support/google.mjs';

const [appPath, standinPath] = process.argv.slice(2);
if (!appPath || !standinPath) {
  console.error('usage: google-assistant.e2e.mjs <korvelith executable> <google-standin>');
  process.exit(2);
}

const { home, config } = tempHome('google-assistant');
const dataHome = join(home, '.local', 'share');
const stateDir = join(home, 'assistant-state');
const EMAIL = 'shared.owner@example.com';
const fixture = {
  client_id: 'standin-client',
  client_secret: 'standin-secret',
  accounts: [
    {
      email: EMAIL,
      history_id: 10,
      messages: [
        {
          id: 'm0',
          threadId: 't0',
          labelIds: ['INBOX'],
          internalDate: '1700000000000',
          snippet: 'Hello',
          headers: { From: 'friend@example.com', To: EMAIL, Subject: 'Hello', Date: 'Tue, 14 Nov 2023 22:13:20 +0000' },
          text: 'Hello.\r\n',
        },
      ],
      calendars: [{ id: EMAIL, summary: 'Owner', primary: true, accessRole: 'owner' }],
      events: { [EMAIL]: [] },
    },
  ],
};

// The desktop's default web handler is the stand-in's browser, which follows the consent
// page to the app's loopback callback.
function defaultBrowser() {
  mkdirSync(join(home, '.config'), { recursive: true });
  writeFileSync(
    join(home, '.config', 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=korvelith-test-browser.desktop\nx-scheme-handler/https=korvelith-test-browser.desktop\n',
  );
  mkdirSync(join(dataHome, 'applications'), { recursive: true });
  writeFileSync(
    join(dataHome, 'applications', 'korvelith-test-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${standinPath} browse %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n`,
  );
}

// --- reading the vault file as its key file opens it (XChaCha20-Poly1305) -----------------

const rotl = (v, n) => ((v << n) | (v >>> (32 - n))) >>> 0;
function hchacha20(key, nonce16) {
  const s = new Uint32Array(16);
  s.set([0x61707865, 0x3320646e, 0x79622d32, 0x6b206574]);
  for (let i = 0; i < 8; i++) s[4 + i] = key.readUInt32LE(i * 4);
  for (let i = 0; i < 4; i++) s[12 + i] = nonce16.readUInt32LE(i * 4);
  const qr = (a, b, c, d) => {
    s[a] = (s[a] + s[b]) >>> 0; s[d] = rotl(s[d] ^ s[a], 16);
    s[c] = (s[c] + s[d]) >>> 0; s[b] = rotl(s[b] ^ s[c], 12);
    s[a] = (s[a] + s[b]) >>> 0; s[d] = rotl(s[d] ^ s[a], 8);
    s[c] = (s[c] + s[d]) >>> 0; s[b] = rotl(s[b] ^ s[c], 7);
  };
  for (let i = 0; i < 10; i++) {
    qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15);
    qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14);
  }
  const out = Buffer.alloc(32);
  [0, 1, 2, 3, 12, 13, 14, 15].forEach((w, i) => out.writeUInt32LE(s[w], i * 4));
  return out;
}

/** Every file under HOME that is a vault (its clear header's magic), opened with the key file beside it. */
function vaultsPlain() {
  const found = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const p = join(dir, name);
      const st = statSync(p, { throwIfNoEntry: false });
      if (!st) continue;
      if (st.isDirectory()) walk(p);
      else if (st.isFile() && st.size > 34 + 16 && readFileSync(p).subarray(0, 8).toString('latin1') === 'KVLTSNAP') found.push({ p, dir });
    }
  };
  walk(home);
  return found.map(({ p, dir }) => {
    const file = readFileSync(p);
    const key = readFileSync(join(dir, 'vault.key'));
    const header = file.subarray(0, 34);
    const nonce = header.subarray(10, 34);
    const sub = hchacha20(key, nonce.subarray(0, 16));
    const iv = Buffer.concat([Buffer.alloc(4), nonce.subarray(16, 24)]);
    const body = file.subarray(34, file.length - 16);
    const d = createDecipheriv('chacha20-poly1305', sub, iv, { authTagLength: 16 });
    d.setAAD(header, { plaintextLength: body.length });
    d.setAuthTag(file.subarray(file.length - 16));
    return Buffer.concat([d.update(body), d.final()]).toString('latin1');
  });
}

const T = 60_000;
const t = checks();
const check = t.check;
let app;
let browser;
let google;
let server;
let holder;

// The holder and the sleep under it, which keeps the lock too.
const release = () => {
  if (holder && holder.exitCode === null && holder.signalCode === null) process.kill(-holder.pid, 'SIGTERM');
  holder = null;
};
const start = async () => {
  // The bridge file of the run before names a port nobody listens on now.
  rmSync(join(home, 'bridge.json'), { force: true });
  app = await startApp(appPath, home, {
    env: { ...google.env, XDG_DATA_HOME: dataHome, DBUS_SESSION_BUS_ADDRESS: 'disabled:', KORVELITH_ASSISTANT_STATE_DIR: stateDir },
  });
  browser = await launchBrowser();
  return openPage(browser, app.info, { timeout: T });
};
const quit = async () => {
  await browser?.close();
  browser = null;
  if (app) await stopApp(app);
  app = null;
};

try {
  defaultBrowser();
  google = await startGoogle(standinPath, home, fixture);
  server = await startScripted();
  server.script('GET /v1/models', { json: { object: 'list', data: [{ id: 'scripted-model', object: 'model' }] } });
  // The owner's model connection, chosen for the assistant in an earlier run.
  mkdirSync(config, { recursive: true });
  writeFileSync(join(config, 'providers.json'), JSON.stringify([scriptedConnection(`${server.url}/v1`)]));
  writeFileSync(join(config, 'prefs.json'), JSON.stringify({ assistant_provider_id: 'scripted', assistant_model: 'scripted-model' }));

  let { page, errors } = await start();
  const openSettings = async (tab) => {
    if (!(await page.getByTestId('settings').isVisible())) await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await page.locator(`[data-tab=${tab}]`).click();
  };
  const assistantPhase = () => page.evaluate(() => globalThis.__korvelithAssistant.localAssistant.phase);
  const shared = async () => (await invokeCore(page, 'assistant_google_list')).accounts.map((a) => a.email.toLowerCase());
  let refreshToken;
  let accountId;

  await check('the account is connected and shared with the open assistant from Settings → Context', async () => {
    await eventually(async () => (await assistantPhase()) === 'open', 'the assistant open', 600);
    await openSettings('integrations');
    await page.getByRole('button', { name: 'Connect Google' }).click();
    const card = page.getByTestId('google-account');
    await card.waitFor({ timeout: T });
    assert.equal(await card.getAttribute('data-email'), EMAIL);
    accountId = JSON.parse(readFileSync(join(config, 'integrations.json'), 'utf8')).gmail[0].id;
    refreshToken = JSON.parse(await invokeCore(page, 'secrets_get', { store: 'gmail-tokens', id: accountId })).refresh_token;
    assert.ok(refreshToken, 'the sign-in gave a refresh token');
    await openSettings('context');
    const row = page.getByTestId('context-settings').locator('[data-testid=context-row][data-kind=gmail]').filter({ hasText: EMAIL });
    const pill = row.getByTestId('context-assistant-pill');
    await pill.click();
    await eventually(async () => (await shared()).includes(EMAIL), 'the assistant holding the account', 1200);
    assert.ok(vaultsPlain().some((plain) => plain.split(refreshToken).length > 2), "the vault holds the assistant's copy of the sign-in");
    assert.deepEqual(errors, []);
  });
  await quit();

  await check('with the assistant held elsewhere, "Disconnect" removes the account', async () => {
    // Another program holds the assistant's folder, so this run's assistant stays closed.
    holder = spawn('flock', [join(stateDir, 'lock'), 'sleep', '3600'], { stdio: 'ignore', detached: true });
    await eventually(() => {
      const probe = spawn('flock', ['-n', join(stateDir, 'lock'), 'true']);
      return new Promise((resolve) => probe.on('exit', (code) => resolve(code !== 0)));
    }, 'the folder held');
    ({ page, errors } = await start());
    await eventually(async () => (await assistantPhase()) === 'held', 'the assistant held elsewhere', 600);
    await openSettings('integrations');
    const card = page.getByTestId('google-account');
    await card.getByRole('button', { name: 'Disconnect' }).click();
    await card.waitFor({ state: 'detached', timeout: T });
    assert.equal(await invokeCore(page, 'secrets_get', { store: 'gmail-tokens', id: accountId }), null);
    assert.notEqual(await assistantPhase(), 'open');
  });
  await quit();
  release();
  await eventually(() => {
    const probe = spawn('flock', ['-n', join(stateDir, 'lock'), 'true']);
    return new Promise((resolve) => probe.on('exit', (code) => resolve(code === 0)));
  }, 'the folder let go');

  await check('after a restart the open assistant no longer holds the account nor its sign-in', async () => {
    ({ page, errors } = await start());
    await eventually(async () => (await assistantPhase()) === 'open', 'the assistant open', 600);
    await eventually(async () => (await shared()).length === 0, 'the assistant forgetting the account', 1200);
    await eventually(() => vaultsPlain().every((plain) => !plain.includes(refreshToken)), 'the sign-in leaving the vault', 1200);
    assert.deepEqual(errors, []);
  });
} finally {
  await browser?.close();
  if (app) await stopApp(app);
  release();
  await google?.stop();
  await server?.close?.();
}
process.exit(t.exitCode());
