// Drives the real pages in Debian's Chromium through the loopback bridge of a real
// `korvelith --no-windows --ipc-bridge` process.
//
//   node tests/bridge.e2e.mjs <korvelith executable> [folder for the screenshot]

import { execFileSync, spawn } from 'node:child_process';
import { createServer as createHttpServer } from 'node:http';
import { createServer } from 'node:net';
import { mkdirSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { checks, eventually, launchBrowser, sleep, startApp, stopApp, tempHome } from './support/app.mjs';

const [appPath, outDir] = process.argv.slice(2);
if (!appPath) {
  console.error('usage: bridge.e2e.mjs <korvelith executable> [output folder]');
  process.exit(2);
}
// The real model server and the tiny model generator, for the HTTP plugin's check.
const llamaServer = process.env.KORVELITH_TEST_LLAMA_SERVER;
const tinyGguf = process.env.KORVELITH_TEST_TINY_GGUF;

const { home, config } = tempHome('bridge');
const models = join(config, 'models');
mkdirSync(models, { recursive: true });

let app;
let llama;
let browser;
const t = checks();
const check = t.check;

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Starts llama-server on the tiny model; resolves with its base address once healthy.
// The context is raised and end-of-stream ignored so a long answer stays streaming for
// long enough to be aborted midway. A free port can be taken by a parallel test before
// the server binds it, so a server that exits before turning healthy is started again.
async function startLlama() {
  const model = join(home, 'tiny.gguf');
  execFileSync(tinyGguf, [model]);
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort();
    llama = spawn(
      llamaServer,
      ['-m', model, '--host', '127.0.0.1', '--port', String(port), '-c', '8192', '-np', '1', '-t', '2',
        '--override-kv', 'llama.context_length=int:8192', '--ignore-eos', '--no-webui', '--offline'],
      { stdio: ['ignore', 'ignore', 'ignore'] },
    );
    const base = `http://127.0.0.1:${port}`;
    for (let i = 0; i < 1200 && llama.exitCode === null; i++) {
      try {
        if ((await fetch(`${base}/health`)).status === 200) return base;
      } catch {
        // not listening yet
      }
      await sleep(100);
    }
    if (llama.exitCode === null) throw new Error('llama-server did not turn healthy');
  }
  throw new Error(`llama-server exited with ${llama.exitCode}`);
}

// A loopback server whose `/hold` answers one piece, then holds the body open until its
// reader goes; `open` counts the bodies still being read.
async function startHolder() {
  const state = { open: 0, seen: 0 };
  const server = createHttpServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    res.write('one ');
    if (req.url === '/hold') {
      state.open++;
      state.seen++;
      res.on('close', () => state.open--);
      return;
    }
    res.end('two');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  state.base = `http://127.0.0.1:${server.address().port}`;
  state.close = () => new Promise((r) => (server.closeAllConnections(), server.close(r)));
  return state;
}

/** How many inotify watches of process `pid` are on the folder `dir`. */
function inotifyWatchesOn(pid, dir) {
  const ino = `ino:${statSync(dir).ino.toString(16)} `;
  let n = 0;
  for (const fd of readdirSync(`/proc/${pid}/fdinfo`)) {
    let info;
    try {
      info = readFileSync(`/proc/${pid}/fdinfo/${fd}`, 'utf8');
    } catch {
      continue; // closed meanwhile
    }
    for (const line of info.split('\n')) if (line.startsWith('inotify wd:') && line.includes(ino)) n++;
  }
  return n;
}

let holder;
try {
  holder = await startHolder();
  app = await startApp(appPath, home);
  const { info } = app;
  browser = await launchBrowser();
  const page = await browser.newPage({ viewport: { width: 1400, height: 800 } });
  const consoleErrors = [];
  page.on('console', (m) => m.type() === 'error' && consoleErrors.push(m.text()));
  await page.goto(info.url);

  await check('the main page boots over the bridge', async () => {
    await page.waitForSelector('[data-booted=true]', { timeout: 30_000 });
    assert.equal(await page.title(), 'Korvelith');
    assert.equal(await page.evaluate(() => globalThis.__korvelith.transportKind()), 'bridge');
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
    // Only a page event passes: the main page sends none, the meeting prompt its answer.
    const refused = await page.evaluate(() =>
      globalThis.__korvelith.emit('test:echo', { hello: 'world' }).then(() => 'sent', (e) => String(e)),
    );
    assert.equal(refused, 'event name is reserved for the core: test:echo');
    await page.evaluate(async () => {
      globalThis.__echo = [];
      await globalThis.__korvelith.listen('meeting-prompt:action', (e) => globalThis.__echo.push(e.payload));
    });
    const prompt = await browser.newPage();
    await prompt.goto(`${info.origin}/meeting-prompt/#korvelith-bridge=${info.token}`);
    await prompt.waitForFunction(() => globalThis.__korvelith !== undefined, null, { timeout: 30_000 });
    // The main page's stream may still be connecting: send until the first one comes back.
    let got;
    let last = -1;
    for (let i = 0; i < 100 && !got; i++) {
      await prompt.evaluate((i) => globalThis.__korvelith.emit('meeting-prompt:action', { key: 'echo', action: 'skip', i }), i);
      last = i;
      await new Promise((r) => setTimeout(r, 100));
      got = await page.evaluate(() => globalThis.__echo[0]);
    }
    await prompt.close();
    assert.equal(got?.key, 'echo');
    // Every one sent is in before later checks listen for the same name.
    await page.waitForFunction((last) => globalThis.__echo.some((p) => p.i === last), last, { timeout: 30_000 });
  });

  await check('httpFetch streams a chat completion from the real llama-server', async () => {
    assert.ok(llamaServer && tinyGguf, 'KORVELITH_TEST_LLAMA_SERVER and KORVELITH_TEST_TINY_GGUF must be set');
    const base = await startLlama();
    const r = await page.evaluate(async (base) => {
      const k = globalThis.__korvelith;
      const res = await k.httpFetch(`${base}/v1/chat/completions`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({
          messages: [{ role: 'user', content: 'Hello' }],
          stream: true,
          max_tokens: 8,
          temperature: 0,
        }),
      });
      const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
      let text = '';
      let reads = 0;
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        reads++;
        text += value;
      }
      const data = text
        .split('\n')
        .filter((l) => l.startsWith('data: '))
        .map((l) => l.slice(6).trim());
      return {
        isResponse: res instanceof Response,
        status: res.status,
        type: res.headers.get('content-type'),
        reads,
        data,
      };
    }, base);
    assert.equal(r.isResponse, true);
    assert.equal(r.status, 200);
    assert.match(r.type, /text\/event-stream/);
    assert.ok(r.data.length >= 2, JSON.stringify(r));
    assert.equal(r.data.at(-1), '[DONE]');
    assert.equal(JSON.parse(r.data[0]).object, 'chat.completion.chunk');
    assert.ok(r.reads >= 2, `the body arrived in ${r.reads} piece(s), not as a stream`);

    // Aborting mid-stream ends the body with the cancellation.
    const aborted = await page.evaluate(async (base) => {
      const k = globalThis.__korvelith;
      const abort = new AbortController();
      const res = await k.httpFetch(`${base}/v1/chat/completions`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ messages: [{ role: 'user', content: 'Hello' }], stream: true, max_tokens: 8000 }),
        signal: abort.signal,
      });
      const reader = res.body.getReader();
      await reader.read();
      abort.abort();
      try {
        for (;;) if ((await reader.read()).done) return { ended: 'done' };
      } catch (e) {
        return { name: e.name, message: e.message };
      }
    }, base);
    assert.deepEqual(aborted, { name: 'AbortError', message: 'Request cancelled' });
  });

  await check('the page reaches only what its window is granted', async () => {
    const r = await page.evaluate(async (home) => {
      const k = globalThis.__korvelith;
      const text = (p) => p.then((ok) => ({ ok }), (err) => ({ err: String(err) }));
      return {
        privateFile: await text(k.invoke('plugin:fs|read_text_file', { path: `${home}/.korvelith-native/authorized-roots.json` })),
        assistant: await text(k.invoke('plugin:fs|read_text_file', { path: `${home}/.config/korvelith/assistant/jobs.json` })),
        publicHttp: await text(k.httpFetch('http://example.com/')),
        hide: await text(k.invoke('plugin:window|hide')),
        version: await text(k.invoke('plugin:app|version')),
      };
    }, home);
    assert.deepEqual(r.privateFile, { err: `forbidden path: ${home}/.korvelith-native/authorized-roots.json` });
    assert.deepEqual(r.assistant, { err: `forbidden path: ${home}/.config/korvelith/assistant/jobs.json` });
    assert.deepEqual(r.publicHttp, { err: 'TypeError: url not allowed on the configured scope: http://example.com/' });
    assert.deepEqual(r.hide, { err: 'Command plugin:window|hide not allowed by ACL' });
    assert.deepEqual(r.version, { ok: '0.0.7' });

    // The storage layer's write: a temporary sibling renamed over the file.
    const stored = await page.evaluate(async (home) => {
      const k = globalThis.__korvelith;
      const dir = await k.invoke('plugin:path|join', { paths: [home, '.config', 'korvelith'] });
      await k.invoke('plugin:fs|mkdir', { path: dir, options: { recursive: true } });
      const tmp = `${dir}/prefs.json.a1b2c3d4.tmp`;
      await k.invoke('plugin:fs|write_text_file', { path: tmp, data: '{\n  "theme": "dark"\n}' });
      await k.invoke('plugin:fs|rename', { oldPath: tmp, newPath: `${dir}/prefs.json` });
      return k.invoke('plugin:fs|read_text_file', { path: `${dir}/prefs.json` });
    }, home);
    assert.equal(stored, '{\n  "theme": "dark"\n}');
  });

  await check('the meeting prompt may only listen, emit and look up its view', async () => {
    const p = await browser.newPage();
    await p.goto(`${info.origin}/meeting-prompt/#korvelith-bridge=${info.token}`);
    await p.waitForFunction(() => globalThis.__korvelith !== undefined, null, { timeout: 30_000 });
    const r = await p.evaluate(async () => {
      const k = globalThis.__korvelith;
      const text = (p) => p.then((ok) => ({ ok }), (err) => ({ err: String(err) }));
      return {
        bash: await text(k.invoke('bash_exec', { command: 'id', cwd: '/' })),
        visible: await text(k.invoke('plugin:window|is_visible')),
        emit: await text(k.invoke('plugin:event|emit', { event: 'meeting-prompt:action', payload: { key: 'k', action: 'skip' } })),
      };
    });
    await p.close();
    assert.deepEqual(r.bash, { err: 'Command bash_exec not allowed by ACL' });
    assert.deepEqual(r.visible, { err: 'Command plugin:window|is_visible not allowed by ACL' });
    assert.deepEqual(r.emit, { ok: null });
  });

  await check("another window's page can neither feed the main page's stream nor pose as the core", async () => {
    const forged = ['menu://settings', 'menu://new-session', 'hf:progress', 'llama:load-progress', 'indicator:ready'];
    const id = await page.evaluate(async ({ base, forged }) => {
      const k = globalThis.__korvelith;
      globalThis.__heard = [];
      for (const name of [...forged, 'meeting-prompt:action']) await k.listen(name, (e) => globalThis.__heard.push(e.event));
      globalThis.__fed = [];
      const channel = new k.Channel((m) => globalThis.__fed.push(m));
      await k.listen(`channel:${channel.id}`, (e) => globalThis.__heard.push(e.event));
      const res = await k.httpFetch(`${base}/piece`);
      globalThis.__body = res.text();
      return channel.id;
    }, { base: holder.base, forged });
    const p = await browser.newPage();
    await p.goto(`${info.origin}/meeting-prompt/#korvelith-bridge=${info.token}`);
    await p.waitForFunction(() => globalThis.__korvelith !== undefined, null, { timeout: 30_000 });
    const refusals = await p.evaluate(async ({ id, forged }) => {
      const k = globalThis.__korvelith;
      const text = (p) => p.then((ok) => ({ ok }), (err) => String(err));
      const out = [];
      // Even knowing the main page's channel id.
      for (const name of [`channel:${id}`, 'channel:1', ...forged]) {
        out.push(await text(k.invoke('plugin:event|emit_to', { target: 'main', event: name, payload: { data: 'aGk=' } })));
        out.push(await text(k.emit(name, { data: 'aGk=' })));
      }
      out.push(await text(k.emit('korvelith.channel', { id, message: { data: 'aGk=' } })));
      await k.invoke('plugin:event|emit_to', { target: 'main', event: 'meeting-prompt:action', payload: null });
      return out;
    }, { id, forged });
    await p.close();
    for (const r of refusals.slice(0, -1)) assert.match(r, /^event name is reserved for the core: /);
    assert.equal(refusals.at(-1), 'invalid event name: korvelith.channel');
    // Events arrive in order: once the last one is in, nothing forged came before it.
    await page.waitForFunction(() => globalThis.__heard.includes('meeting-prompt:action'), null, { timeout: 30_000 });
    const seen = await page.evaluate(async () => ({
      heard: globalThis.__heard,
      fed: globalThis.__fed,
      body: await globalThis.__body,
    }));
    assert.deepEqual(seen, { heard: ['meeting-prompt:action'], fed: [], body: 'one two' });
  });

  await check('no errors on the console', async () => assert.deepEqual(consoleErrors, []));

  await check("a reload ends the old page's transfers and watches", async () => {
    // A folder only this check watches (the page's own watches cover the workspaces).
    const probe = join(config, 'archive', 'reload-probe');
    mkdirSync(probe, { recursive: true });
    const pid = app.proc.pid;
    assert.equal(inotifyWatchesOn(pid, probe), 0);
    const opened = await page.evaluate(async ({ base, probe }) => {
      const k = globalThis.__korvelith;
      const res = await k.httpFetch(`${base}/hold`);
      const first = await res.body.getReader().read();
      const rid = await k.invoke('plugin:fs|watch', {
        paths: [probe],
        options: { delayMs: 50 },
        onEvent: new k.Channel(() => {}),
      });
      return { first: new TextDecoder().decode(first.value), rid: typeof rid };
    }, { base: holder.base, probe });
    assert.deepEqual(opened, { first: 'one ', rid: 'number' });
    assert.equal(holder.open, 1, 'the body is being read');
    assert.equal(inotifyWatchesOn(pid, probe), 1, 'the folder is watched');

    await page.reload();
    await page.waitForSelector('[data-booted=true]', { timeout: 30_000 });
    await eventually(() => holder.open === 0, 'the old body to be cancelled');
    await eventually(() => inotifyWatchesOn(pid, probe) === 0, 'the old watch to be closed');
    assert.equal(holder.seen, 1);
  });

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
  const end = await stopApp(app, 30_000);
  await check('the app shuts down on SIGTERM', async () => assert.equal(end.code, 0, JSON.stringify(end)));
  app = undefined;
} catch (e) {
  t.fail('bridge session', e);
} finally {
  await browser?.close().catch(() => {});
  app?.proc.kill('SIGKILL');
  llama?.kill('SIGKILL');
  await holder?.close();
  rmSync(home, { recursive: true, force: true });
}

process.exit(t.exitCode());
