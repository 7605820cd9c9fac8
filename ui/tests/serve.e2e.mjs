// Serving, remote links and pairing in the real page on the real core: "Your devices"
// switches the app's daemon on (loopback only, the local network off), the pairing dialog's
// code is read back with zbarimg, a standalone korvelithd is found to be a daemon, and a
// second app core, added by pasting its pairing link, is linked through the core and
// forgotten with its connection.
//
//   node tests/serve.e2e.mjs <korvelith executable> <korvelithd executable>

import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { checks, eventually, invokeCore, launchBrowser, openPage, prefsIn, startApp, stopApp, tempHome } from './support/app.mjs';

const [appPath, daemonPath] = process.argv.slice(2);
if (!appPath || !daemonPath) {
  console.error('usage: serve.e2e.mjs <korvelith executable> <korvelithd executable>');
  process.exit(2);
}

const T = 60_000;
const a = tempHome('serve-a');
const b = tempHome('serve-b');
const d = tempHome('serve-daemon');
for (const home of [a, b]) {
  mkdirSync(home.config, { recursive: true });
  writeFileSync(join(home.config, 'prefs.json'), JSON.stringify({ serve_lan: false }));
}

/** The standalone daemon on a port of its choosing, and its base URL once it says where it listens. */
async function startDaemon() {
  mkdirSync(join(d.home, 'models'), { recursive: true });
  const proc = spawn(daemonPath, ['--models-dir', join(d.home, 'models'), '--port', '0'], {
    env: { ...process.env, HOME: d.home, XDG_CONFIG_HOME: join(d.home, '.config') },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let out = '';
  proc.stdout.on('data', (c) => (out += c));
  const port = await eventually(() => /listening on http:\/\/127\.0\.0\.1:(\d+)/.exec(out)?.[1], 'the daemon to listen');
  return { proc, base: `http://127.0.0.1:${port}/v1` };
}

/** Every command the page sent, with its arguments, from the moment this is called. */
function recordCommands(page) {
  const seen = [];
  page.on('request', (r) => {
    if (!r.url().endsWith('/__ipc')) return;
    try {
      const m = JSON.parse(r.postData() ?? '{}');
      if (m.kind === 'invoke') seen.push({ cmd: m.cmd, args: m.args ?? {} });
    } catch {
      // not a command
    }
  });
  return seen;
}
const healthProbes = (seen) => seen.filter((c) => c.cmd === 'plugin:http|fetch' && /\/healthz$/.test(c.args.clientConfig?.url ?? ''));

const t = checks();
let appA;
let appB;
let daemon;
let browser;
try {
  // The pasted link's key goes to the vault, kept in a file here rather than a keyring.
  appA = await startApp(appPath, a.home, { env: { KORVELITH_VAULT_KEY_STORE: 'file' } });
  daemon = await startDaemon();
  browser = await launchBrowser();
  const { page, errors } = await openPage(browser, appA.info);
  const seen = recordCommands(page);
  const daemons = (fn, arg) => page.evaluate(([fn, arg]) => globalThis.__korvelithServe.daemons[fn](arg), [fn, arg]);

  await page.keyboard.press('Control+Comma');
  await page.locator('[data-tab="general"]').click();
  const sub = page.getByTestId('serve-sub');

  await t.check('"Serve to my devices" shows Starting… and then that only this computer can reach it', async () => {
    const sw = page.getByRole('switch', { name: 'Serve to my devices' });
    await sw.waitFor({ timeout: T });
    assert.equal(await sw.isChecked(), false);
    assert.match(await sub.innerText(), /Off\. Phones can still use a separate Korvelith daemon\.$/);
    assert.equal(await page.getByRole('switch', { name: 'Also on the local network' }).count(), 0);
    // Every text the line shows, however briefly.
    await sub.evaluate((el) => {
      globalThis.__serveLines = [];
      new MutationObserver(() => globalThis.__serveLines.push(el.textContent)).observe(el, { subtree: true, childList: true, characterData: true });
    });
    await sw.click();
    await eventually(async () => /Only this computer can reach it/.test(await sub.innerText()), 'serving to start', 600);
    const lines = await page.evaluate(() => globalThis.__serveLines);
    assert.ok(lines.some((l) => l.trim().endsWith('Starting…')), `saw ${JSON.stringify(lines)}`);
    assert.match(
      await sub.innerText(),
      /keep chats in step\. Only this computer can reach it: connect to Tailscale, or allow the local network below\. On this computer: http:\/\/127\.0\.0\.1:\d+\./,
    );
    assert.match(await page.getByTestId('serve-about').innerText(), /every device off, quit Korvelith, delete ~\/\.korvelith-native\/serve-api-key/);
    const status = await invokeCore(page, 'serve_status');
    assert.equal(status.state, 'on');
    assert.ok(status.port >= 8192 && status.port <= 8199, `port ${status.port}`);
    assert.ok(status.addresses.length > 0 && status.addresses.every((x) => x.kind !== 'lan'), JSON.stringify(status.addresses));
    assert.equal(prefsIn(a.config).serve_devices, true);
    assert.equal(await page.getByRole('switch', { name: 'Also on the local network' }).isChecked(), false);
  });

  await t.check('the pairing dialog shows a code that reads back as the link, with the key, id and name', async () => {
    const status = await invokeCore(page, 'serve_status');
    await page.getByRole('button', { name: 'Pair a phone' }).click();
    const dialog = page.getByRole('dialog', { name: 'Pair a phone' });
    await dialog.waitFor();
    await dialog.getByText('No address a phone can reach. Connect this computer to Tailscale').waitFor();
    assert.equal(await dialog.locator('svg').count(), 0);
    const field = dialog.getByRole('textbox', { name: 'Address the phone uses' });
    await field.fill('http://localhost:8192');
    await dialog.getByText('loopback address').waitFor();
    await field.fill('http://192.0.2.10:8192');
    const code = dialog.getByTestId('pairing-code');
    await code.locator('svg').waitFor();
    await dialog.getByText('This computer does not listen at this address').waitFor();
    await dialog.getByText("The code contains this daemon's API key: show it only to your own phone.").waitFor();
    const png = join(a.home, 'code.png');
    await code.screenshot({ path: png });
    const read = execFileSync('/usr/bin/zbarimg', ['--raw', '-q', png], { encoding: 'utf8' }).trim();
    assert.match(read, /^korvelith:\/\/pair\?/);
    const q = new URLSearchParams(read.slice(read.indexOf('?') + 1));
    assert.equal(q.get('v'), '1');
    assert.equal(q.get('url'), 'http://192.0.2.10:8192');
    assert.equal(q.get('key'), status.api_key);
    assert.equal(q.get('id'), status.daemon_id);
    assert.equal(q.get('name'), status.name);
    assert.ok(status.api_key && status.daemon_id && status.name);
    assert.deepEqual(q.getAll('alt').filter((x) => /localhost|127\.|\[::1\]/.test(x)), []);
    await dialog.getByRole('button', { name: 'Done' }).click();
    await dialog.waitFor({ state: 'detached' });
  });

  await page.locator('[data-tab="providers"]').click();
  const card = (name) => page.locator('[data-connection]', { has: page.locator('strong', { hasText: name }) });

  async function addConnection(name, baseUrl) {
    await page.getByRole('button', { name: '+ Add custom provider' }).click();
    const dialog = page.getByRole('dialog', { name: 'Connection' });
    if (name !== null) await dialog.getByRole('textbox', { name: 'Name' }).fill(name);
    await dialog.getByRole('textbox', { name: 'Base URL' }).fill(baseUrl);
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'detached' });
  }

  await t.check('a standalone korvelithd is probed as a daemon, and renaming it probes nothing', async () => {
    await addConnection('Box', daemon.base);
    await card('Box').getByTestId('daemon-mark').waitFor({ timeout: T });
    const id = await card('Box').getAttribute('data-connection');
    const hints = join(a.config, 'daemon-hints.json');
    await eventually(() => existsSync(hints) && JSON.parse(readFileSync(hints, 'utf8'))[id] === daemon.base, 'the hint to be written');
    assert.ok(healthProbes(seen).length >= 1);
    assert.equal(await card('Box').getByRole('button', { name: 'Pair a phone' }).count(), 1);

    const before = seen.length;
    await card('Box').getByRole('button', { name: 'Edit' }).click();
    const dialog = page.getByRole('dialog', { name: 'Connection' });
    await dialog.getByRole('textbox', { name: 'Name' }).fill('Box renamed');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await card('Box renamed').waitFor();
    // The list refreshes after a save; any probe it caused would follow within that refresh.
    await eventually(() => seen.slice(before).some((c) => c.cmd === 'plugin:http|fetch' && /\/models$/.test(c.args.clientConfig?.url ?? '')), 'the model list refresh');
    await page.waitForTimeout(1000);
    const after = seen.slice(before);
    assert.deepEqual(healthProbes(after), []);
    assert.deepEqual(after.filter((c) => c.cmd === 'remote_link_open'), []);
    assert.equal(await card('Box renamed').getByTestId('daemon-mark').count(), 1);
  });

  let linked;
  await t.check('a second app core added by its pairing link is linked with that data and shows how it is reached', async () => {
    appB = await startApp(appPath, b.home, { serve: true });
    const { page: pageB } = await openPage(browser, appB.info);
    const status = await eventually(async () => {
      const s = await invokeCore(pageB, 'serve_status');
      return s.state === 'on' && s;
    }, 'the second core to serve', 600);
    await pageB.close();
    assert.notEqual(status.port, (await invokeCore(page, 'serve_status')).port);
    const url = `http://127.0.0.1:${status.port}`;
    const link = `korvelith://pair?${new URLSearchParams({ v: '1', url, key: status.api_key, id: status.daemon_id, name: 'Desk' })}`;

    const before = seen.length;
    await page.getByRole('button', { name: '+ Add custom provider' }).click();
    const dialog = page.getByRole('dialog', { name: 'Connection' });
    await dialog.getByRole('textbox', { name: 'Base URL' }).fill(link);
    assert.equal(await dialog.getByRole('textbox', { name: 'Base URL' }).inputValue(), `${url}/v1`);
    assert.equal(await dialog.getByRole('textbox', { name: 'Name' }).inputValue(), 'Desk');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'detached' });

    await card('Desk').getByTestId('connected-over').waitFor({ timeout: T });
    assert.equal(await card('Desk').getByTestId('connected-over').innerText(), 'Connected over this computer');
    const opened = seen.slice(before).filter((c) => c.cmd === 'remote_link_open' && c.args.pairing);
    assert.deepEqual(opened.at(-1)?.args.pairing, { daemon_id: status.daemon_id, alts: [], pin: null });
    assert.equal(opened.at(-1).args.baseUrl, `${url}/v1`);
    const id = await card('Desk').getAttribute('data-connection');
    linked = { id, link: await daemons('linkOf', id) };
    assert.ok(linked.link?.localBase && linked.link.localBase !== `${url}/v1`, JSON.stringify(linked.link));
    // The link's local base answers as the second core's daemon.
    const health = await (await fetch(`${linked.link.localBase.replace(/\/v1$/, '')}/healthz`, { headers: { Authorization: `Bearer ${status.api_key}` } })).json();
    assert.equal(health.daemon_id, status.daemon_id);
    assert.equal(await daemons('isDaemon', id), true);
  });

  await t.check('a Base URL retyped after a pasted link drops the link\u2019s other addresses and pin', async () => {
    const link = `korvelith://pair?${new URLSearchParams({ v: '1', url: 'http://192.0.2.10:8192', alt: 'http://192.0.2.11:8192', pin: 'ab'.repeat(32), name: 'Elsewhere' })}`;
    await page.getByRole('button', { name: '+ Add custom provider' }).click();
    const dialog = page.getByRole('dialog', { name: 'Connection' });
    const baseUrl = dialog.getByRole('textbox', { name: 'Base URL' });
    await baseUrl.fill(link);
    await dialog.getByText("From Elsewhere's pairing link").waitFor({ timeout: T });
    await baseUrl.fill('http://192.0.2.20:8192/v1');
    await dialog.getByText('Another computer? Paste its pairing link').waitFor({ timeout: T });
    assert.equal(await dialog.getByText("From Elsewhere's pairing link").count(), 0);
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
  });

  await t.check('a pairing link typed key by key is taken when the field is left, as a pasted one is', async () => {
    const link = `korvelith://pair?${new URLSearchParams({ v: '1', url: 'http://192.0.2.10:8192', alt: 'http://192.0.2.11:8192', name: 'Typed' })}`;
    await page.getByRole('button', { name: '+ Add custom provider' }).click();
    const dialog = page.getByRole('dialog', { name: 'Connection' });
    const baseUrl = dialog.getByRole('textbox', { name: 'Base URL' });
    await baseUrl.pressSequentially(link);
    assert.equal(await dialog.getByText('must be a web address').count(), 0);
    await baseUrl.press('Tab');
    await dialog.getByText("From Typed's pairing link").waitFor({ timeout: T });
    assert.equal(await baseUrl.inputValue(), 'http://192.0.2.10:8192/v1');
    assert.equal(await dialog.getByRole('textbox', { name: 'Name' }).inputValue(), 'Typed');
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
  });

  await t.check('deleting the connection forgets its link and closes its local port', async () => {
    assert.ok(linked, 'the connection was linked');
    const before = seen.length;
    await card('Desk').getByRole('button', { name: 'Disconnect' }).click();
    await card('Desk').waitFor({ state: 'detached' });
    await eventually(() => seen.slice(before).some((c) => c.cmd === 'remote_link_forget' && c.args.providerId === linked.id), 'the link to be forgotten');
    await eventually(
      () =>
        fetch(`${linked.link.localBase.replace(/\/v1$/, '')}/healthz`).then(
          () => false,
          () => true,
        ),
      'the local port to close',
    );
    assert.equal(await daemons('linkOf', linked.id), null);
  });

  await t.check('the page logged no errors', async () => {
    assert.deepEqual(errors, []);
  });
} catch (e) {
  t.fail('the run', e);
} finally {
  await browser?.close();
  daemon?.proc.kill('SIGTERM');
  for (const app of [appA, appB]) if (app) await stopApp(app);
}
process.exit(t.exitCode());
