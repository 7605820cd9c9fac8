// Drives the real pages in Debian's Chromium through the loopback bridge of a real
// `korvelith --no-windows --ipc-bridge` process.
//
//   node tests/bridge.e2e.mjs <korvelith executable> [folder for the screenshot]

import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const [appPath, outDir] = process.argv.slice(2);
if (!appPath) {
  console.error('usage: bridge.e2e.mjs <korvelith executable> [output folder]');
  process.exit(2);
}
const browserPath = process.env.KORVELITH_CHROMIUM ?? '/usr/bin/chromium';

const home = mkdtempSync(join(tmpdir(), 'korvelith-bridge-'));
const infoFile = join(home, 'bridge.json');
const models = join(home, '.config', 'korvelith', 'models');
mkdirSync(models, { recursive: true });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let app;
let browser;
let passed = 0;
let failed = 0;

async function check(name, fn) {
  try {
    await fn();
    passed++;
    console.log(`ok - ${name}`);
  } catch (e) {
    failed++;
    console.log(`not ok - ${name}\n  ${String(e?.stack ?? e).split('\n').join('\n  ')}`);
  }
}

try {
  app = spawn(appPath, ['--no-windows', '--ipc-bridge', infoFile], {
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config') },
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  const exited = new Promise((resolve) => app.on('exit', (code, signal) => resolve({ code, signal })));
  for (let i = 0; i < 300 && !existsSync(infoFile); i++) await sleep(100);
  const info = JSON.parse(readFileSync(infoFile, 'utf8'));

  // Chromium's own sandbox cannot start as root.
  const args = process.getuid?.() === 0 ? ['--no-sandbox'] : [];
  browser = await chromium.launch({ executablePath: browserPath, args, headless: true });
  const page = await browser.newPage({ viewport: { width: 1400, height: 800 } });
  const consoleErrors = [];
  page.on('console', (m) => m.type() === 'error' && consoleErrors.push(m.text()));
  await page.goto(info.url);

  await check('the main page boots over the bridge', async () => {
    await page.waitForSelector('h1', { timeout: 30_000 });
    assert.equal(await page.textContent('h1'), 'Korvelith');
    assert.match(await page.textContent('[data-testid=connection]'), /bridge/);
    assert.equal(new URL(page.url()).hash, '', 'the token stays out of the address bar');
  });

  await check('a command answers through the dispatcher', async () => {
    const r = await page.evaluate(async (dir) => {
      const k = globalThis.__korvelith;
      return k.invoke('llama_list_models', { modelPath: dir }).then(
        (ok) => ({ ok }),
        (err) => ({ err }),
      );
    }, models);
    // The app's own (empty) models folder.
    assert.deepEqual(r, { ok: [] });
    const unknown = await page.evaluate(() =>
      globalThis.__korvelith.invoke('no_such_command').catch((e) => ({ type: typeof e, e })),
    );
    assert.deepEqual(unknown, { type: 'string', e: 'Command no_such_command not found' });
  });

  await check('events go out to the core and come back over the event stream', async () => {
    const got = await page.evaluate(async () => {
      const k = globalThis.__korvelith;
      const seen = [];
      await k.listen('test:echo', (e) => seen.push(e.payload));
      // The stream may still be connecting: send until the first one comes back.
      for (let i = 0; i < 100 && seen.length === 0; i++) {
        await k.emit('test:echo', { hello: 'world', i });
        await new Promise((r) => setTimeout(r, 100));
      }
      return seen[0];
    });
    assert.equal(got?.hello, 'world');
  });

  await check('no errors on the console', async () => assert.deepEqual(consoleErrors, []));

  // The checks below provoke console errors on purpose.
  await check('the page policy is in force (inline scripts do not run)', async () => {
    const r = await page.evaluate(async () => {
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true;';
      document.body.append(s);
      await new Promise((r) => setTimeout(r, 50));
      const policy = (await fetch('/')).headers.get('content-security-policy');
      return { ran: globalThis.__inlineRan === true, policy };
    });
    assert.equal(r.ran, false);
    assert.match(r.policy, /^default-src 'self'; script-src 'self'/);
  });


  await check('a call without the token is refused', async () => {
    const status = await page.evaluate(async () => {
      const res = await fetch('/__ipc', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ kind: 'invoke', cmd: 'llama_unload' }),
      });
      return res.status;
    });
    assert.equal(status, 401);
  });

  await check('the small pages load too', async () => {
    for (const route of ['indicator/', 'meeting-prompt/']) {
      const p = await browser.newPage();
      await p.goto(`${info.origin}/${route}#korvelith-bridge=${info.token}`);
      await p.waitForFunction(() => document.querySelector('#app')?.children.length > 0, null, { timeout: 30_000 });
      await p.close();
    }
  });

  if (outDir) {
    mkdirSync(outDir, { recursive: true });
    await page.screenshot({ path: join(outDir, 'bridge-main-page.png') });
  }
  await browser.close();
  browser = undefined;
  app.kill('SIGTERM');
  const end = await Promise.race([exited, sleep(30_000).then(() => ({ code: 'timeout' }))]);
  await check('the app shuts down on SIGTERM', async () => assert.equal(end.code, 0, JSON.stringify(end)));
  app = undefined;
} catch (e) {
  failed++;
  console.log(`not ok - bridge session\n  ${e?.stack ?? e}`);
} finally {
  await browser?.close().catch(() => {});
  app?.kill('SIGKILL');
  rmSync(home, { recursive: true, force: true });
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
