// What the browser tests share: a real `korvelith --no-windows --ipc-bridge` in a
// temporary home folder, Debian's Chromium, and patient polling for a loaded machine.

import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Polls `fn` until it returns a truthy value and resolves with it; 30 s by default. */
export async function eventually(fn, what, tries = 300) {
  for (let i = 0; i < tries; i++) {
    const v = await fn();
    if (v) return v;
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}`);
}

// Homes of this run, removed when the test passes; a failed test leaves its home behind for
// a look at what the app wrote (KORVELITH_KEEP_HOMES keeps them all).
const homes = [];
process.on('exit', (code) => {
  if (code !== 0 || process.env.KORVELITH_KEEP_HOMES) return;
  for (const home of homes) {
    try {
      rmSync(home, { recursive: true, force: true, maxRetries: 3 });
    } catch {
      // An app still writing as the run ends; the folder is only left behind.
    }
  }
});

/** A fresh home folder; `config` is the app's folder inside it. */
export function tempHome(prefix) {
  const home = mkdtempSync(join(tmpdir(), `korvelith-${prefix}-`));
  homes.push(home);
  return { home, config: join(home, '.config', 'korvelith') };
}

/** Every chat file under the configuration folder's `workspaces`, parsed. */
export function chatFilesIn(config) {
  const out = [];
  const walk = (dir) => {
    if (!existsSync(dir)) return;
    for (const name of readdirSync(dir)) {
      const p = join(dir, name);
      // The app's temporary siblings come and go while it writes; they are no chat files.
      let isDir;
      try {
        isDir = statSync(p).isDirectory();
      } catch {
        continue;
      }
      if (isDir) walk(p);
      else if (name.endsWith('.json') && name !== 'summaries.json') out.push(JSON.parse(readFileSync(p, 'utf8')));
    }
  };
  walk(join(config, 'workspaces'));
  return out.filter((c) => Array.isArray(c.messages));
}

/**
 * Fails when any file under `dir` holds one of `secrets` in the clear; files that vanish
 * while the walk runs (the app's temporary siblings) are passed over.
 */
export function assertNoFileHolds(dir, secrets, what = 'a secret') {
  const needles = secrets.map((s) => Buffer.from(s));
  for (const name of readdirSync(dir, { recursive: true })) {
    const path = join(dir, String(name));
    let bytes;
    try {
      bytes = readFileSync(path);
    } catch (e) {
      if (e.code === 'EISDIR' || e.code === 'ENOENT') continue;
      throw e;
    }
    for (const n of needles) if (bytes.includes(n)) throw new Error(`${path} holds ${what} in the clear`);
  }
}

/** The preferences stored in the app's folder `config`, or {} while there are none. */
export function prefsIn(config) {
  const file = join(config, 'prefs.json');
  return existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : {};
}

/**
 * Marks the welcome tour as seen in the preferences of the app's folder `config`, keeping
 * what a test wrote there, so the page opens on the shell itself.
 */
export function skipWelcomeTour(config) {
  mkdirSync(config, { recursive: true });
  writeFileSync(join(config, 'prefs.json'), JSON.stringify({ ...prefsIn(config), onboarding_done: true }, null, 2));
}

/**
 * Switches the assistant's heartbeat off in the preferences of the app's folder `config`
 * unless a test set it: the window opens the assistant at start, and a heartbeat due at
 * its first tick would ask the test's model.
 */
export function quietHeartbeat(config) {
  const prefs = prefsIn(config);
  if ('assistant_heartbeat' in prefs) return;
  mkdirSync(config, { recursive: true });
  writeFileSync(join(config, 'prefs.json'), JSON.stringify({ ...prefs, assistant_heartbeat: 'off' }, null, 2));
}

/**
 * Starts the app on `home` and waits for its bridge file; resolves with the process, a
 * promise of its exit and the bridge's address and token. The page opens past the welcome
 * tour unless `welcomeTour` is set, with the assistant's heartbeat off unless `heartbeat` is
 * set or the test stored one, and without serving to other devices unless `serve` is.
 */
export async function startApp(
  appPath,
  home,
  { infoFile = join(home, 'bridge.json'), env = {}, welcomeTour = false, heartbeat = false, serve = false, logs = null } = {},
) {
  const config = join(home, '.config', 'korvelith');
  if (!welcomeTour) skipWelcomeTour(config);
  if (!heartbeat) quietHeartbeat(config);
  // Serving is on by default, and parallel runs would share its ports 8192–8199: a test
  // serves only when it asks to, or when it switched serving on itself before a restart.
  const prefs = prefsIn(config);
  if (serve || !('serve_devices' in prefs)) {
    mkdirSync(config, { recursive: true });
    writeFileSync(join(config, 'prefs.json'), JSON.stringify({ ...prefs, serve_devices: serve }, null, 2));
  }
  const proc = spawn(appPath, ['--no-windows', '--ipc-bridge', infoFile], {
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), ...env },
    stdio: ['ignore', 'inherit', logs ? 'pipe' : 'inherit'],
  });
  // The core's log lines, for tests that wait for one; they still show in the run's output.
  if (logs) {
    let rest = '';
    proc.stderr.on('data', (chunk) => {
      process.stderr.write(chunk);
      const lines = (rest + chunk.toString('utf8')).split('\n');
      rest = lines.pop();
      logs.push(...lines);
    });
  }
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  await eventually(() => existsSync(infoFile) || proc.exitCode !== null, 'the bridge file');
  return { proc, exited, info: JSON.parse(readFileSync(infoFile, 'utf8')) };
}

/**
 * Ends the app with SIGTERM and resolves with how it exited, or `{ code: 'timeout' }`
 * after `ms`; an app that never ends is killed so the run ends.
 */
export async function stopApp(app, ms = 90_000) {
  app.proc.kill('SIGTERM');
  const end = await Promise.race([app.exited, sleep(ms).then(() => ({ code: 'timeout' }))]);
  if (end.code === 'timeout') app.proc.kill('SIGKILL');
  return end;
}

/** Debian's Chromium; `autoplay` lets a page play audio without a user's gesture first. */
export function launchBrowser({ autoplay = false } = {}) {
  // Chromium's own sandbox cannot start as root.
  const args = process.getuid?.() === 0 ? ['--no-sandbox'] : [];
  if (autoplay) args.push('--autoplay-policy=no-user-gesture-required');
  return chromium.launch({ executablePath: process.env.KORVELITH_CHROMIUM ?? '/usr/bin/chromium', args, headless: true });
}

/** Named checks that go on after a failure; `exitCode()` is 0 when some ran and none failed. */
export function checks() {
  const t = {
    passed: 0,
    failed: 0,
    async check(name, fn) {
      try {
        await fn();
        t.passed++;
        console.log(`ok - ${name}`);
      } catch (e) {
        t.fail(name, e);
      }
    },
    fail(name, e) {
      t.failed++;
      console.log(`not ok - ${name}\n  ${String(e?.stack ?? e).split('\n').join('\n  ')}`);
    },
    exitCode() {
      console.log(`${t.passed} passed, ${t.failed} failed`);
      return t.failed === 0 && t.passed > 0 ? 0 : 1;
    },
  };
  return t;
}

/**
 * Writes the answers the app's pickers give in a bridge run started with
 * `env: { KORVELITH_DIALOG_ANSWERS: file }`: one line per picker, in order: a folder, a
 * list of files, or null to cancel; and for a confirmation (approving a tool server)
 * `approve` or `decline`. Each takes only its own lines and leaves the next one otherwise:
 * a confirmation that finds a picker's line, or none, declines; a picker that finds a
 * confirmation's line, or none, is cancelled. Call again to add answers; the lines already
 * used stay.
 */
export function writePickerAnswers(file, answers) {
  const line = (a) => (a === null ? 'null' : Array.isArray(a) ? JSON.stringify(a) : String(a));
  const before = existsSync(file) ? readFileSync(file, 'utf8') : '';
  writeFileSync(file, before + answers.map((a) => `${line(a)}\n`).join(''));
}

/** The processes whose command line `match` accepts, read from /proc: `{ pid, argv }` each. */
export function processesWhere(match) {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const argv = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0');
      if (match(argv)) found.push({ pid: Number(name), argv });
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

/** A connection to an OpenAI-compatible server at `baseUrl` (a stand-in's `/v1`) serving `model`. */
export const scriptedConnection = (baseUrl, model = 'scripted-model') => ({
  id: 'scripted',
  name: 'Scripted',
  kind: 'openai_compat',
  base_url: baseUrl,
  default_model: model,
  requires_key: 0,
  system_prompt: null,
  created_at: 1,
  model_path: null,
});

/** The local connection over the models folder `models`, as providers.json keeps it. */
export const localConnection = (models) => ({
  id: 'local',
  name: 'Local',
  kind: 'llama_cpp',
  base_url: '',
  default_model: null,
  requires_key: 0,
  system_prompt: null,
  created_at: 1,
  model_path: models,
});

/**
 * Writes `workspaces.json` with one empty workspace (the active one when the app starts)
 * and makes its chat folder.
 */
export function seedWorkspace(config, spec) {
  seedWorkspaces(config, [spec]);
}

/**
 * Writes `workspaces.json` with these workspaces in this order (the first is active when
 * the app starts), each with its chat folder, its chat folders' records (`folders`:
 * `{ id, name }`) and its `contexts` as stored.
 */
export function seedWorkspaces(config, specs) {
  const now = Date.now();
  const list = specs.map(({ id, name, folderName, folders = [], contexts = [] }, i) => {
    mkdirSync(join(config, 'workspaces', folderName), { recursive: true });
    return {
      id,
      name,
      contexts,
      color: null,
      created_at: now + i,
      sort_order: i,
      folder_name: folderName,
      sync_clock: { name: now, color: now, sort_order: now, archived: now },
      folders: folders.map((f, j) => ({ ...f, sort_order: j, created_at: now, sync_clock: { name: now, sort_order: now } })),
    };
  });
  writeFileSync(join(config, 'workspaces.json'), JSON.stringify(list));
}

/** Runs an IPC command through the bridge of the page `page` opened; rejects with the core's error. */
export async function invokeCore(page, cmd, args = {}) {
  return bridgeReply(await page.evaluate(
    async ({ cmd, args }) => {
      const token = sessionStorage.getItem('korvelith.bridge-token');
      const res = await fetch('/__ipc', {
        method: 'POST',
        headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
        body: JSON.stringify({ kind: 'invoke', cmd, args, window: 'main' }),
      });
      return res.json();
    },
    { cmd, args },
  ));
}

/** Invokes `cmd` on the core of `info` (a bridge file's contents) with no page open. */
export async function invokeBridge(info, cmd, args = {}) {
  const res = await fetch(`${info.origin}/__ipc`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${info.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ kind: 'invoke', cmd, args, window: 'main' }),
  });
  return bridgeReply(await res.json());
}

function bridgeReply(reply) {
  if ('err' in reply) throw new Error(String(reply.err));
  return reply.ok;
}

/**
 * Opens the app's page in `browser` and waits for it to boot; `errors` collects the
 * page's console errors and uncaught exceptions.
 */
export async function openPage(browser, info, { viewport = { width: 1400, height: 800 }, timeout = 60_000 } = {}) {
  const page = await browser.newPage({ viewport });
  const errors = [];
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(info.url);
  await page.waitForSelector('[data-booted=true]', { timeout });
  return { page, errors };
}

/**
 * A second core serving on `home` (started with `opts` as `startApp` takes them); resolves
 * with the app and its `serve_status` once it serves.
 */
export async function startServingCore(browser, appPath, home, opts = {}) {
  const app = await startApp(appPath, home, { ...opts, serve: true });
  const { page } = await openPage(browser, app.info);
  const status = await eventually(async () => {
    const st = await invokeCore(page, 'serve_status');
    return st.state === 'on' && st;
  }, 'the second core to serve', 600);
  await page.close();
  return { app, status };
}

/** Adds the serving core of `status` as a connection named `name` from its pairing link, in Settings → Providers. */
export async function addPairedConnection(page, status, name) {
  const url = `http://127.0.0.1:${status.port}`;
  const link = `korvelith://pair?${new URLSearchParams({ v: '1', url, key: status.api_key, id: status.daemon_id, name })}`;
  await page.click('[data-tab=providers]');
  await page.getByRole('button', { name: '+ Add custom provider' }).click();
  const dialog = page.getByRole('dialog', { name: 'Connection' });
  await dialog.getByRole('textbox', { name: 'Base URL' }).fill(link);
  await dialog.getByRole('button', { name: 'Save' }).click();
  await dialog.waitFor({ state: 'detached' });
}

/**
 * A folder granted in an earlier run and shared with the assistant: its grant in the
 * native layer's file and its library entry with the assistant's use on.
 */
export function sharedFolderFromEarlierRun(home, config, folder) {
  mkdirSync(folder, { recursive: true });
  mkdirSync(join(home, '.korvelith-native'), { recursive: true, mode: 0o700 });
  writeFileSync(join(home, '.korvelith-native', 'authorized-roots.json'), JSON.stringify({ approved: [folder] }), { mode: 0o600 });
  mkdirSync(config, { recursive: true });
  writeFileSync(
    join(config, 'contexts.json'),
    JSON.stringify({ items: [{ id: '3d1f6a52-8c4e-4b7a-9e21-5f0c7b2a9d13', kind: 'folder', path: folder, added_at: 1, assistant: true }] }),
  );
}
