// The first sync of 1,000 chats (or the count given) of 20 messages from one app core to
// another: A serves and is in sync with its own daemon; B adds A's daemon and chooses it as
// its hub. Prints the seconds from B's choice until B holds every chat with every message,
// beside the seconds a fresh daemon's store takes to accept the same rows pushed in the
// batches a client makes (the floor no client can beat), and the longest gap between two
// frames of B's page while it pulls (the owner's window must stay responsive).
//
//   node bench/first_sync.mjs <korvelith executable> [chats]

import { mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { eventually, launchBrowser, openPage, startApp, startServingCore, stopApp, tempHome } from '../ui/tests/support/app.mjs';

const [appPath, chats = '1000'] = process.argv.slice(2);
const CHATS = /^[1-9][0-9]*$/.test(chats) ? Number(chats) : NaN;
if (!appPath || !Number.isSafeInteger(CHATS)) {
  console.error('usage: first_sync.mjs <korvelith executable> [chats]   (chats: a positive whole number, 1000 by default)');
  process.exit(2);
}
const MESSAGES = 20;
const a = tempHome('bench-sync-a');
const b = tempHome('bench-sync-b');
for (const home of [a, b]) {
  mkdirSync(home.config, { recursive: true });
  writeFileSync(join(home.config, 'prefs.json'), JSON.stringify({ serve_lan: false }));
}
const inbox = join(a.config, 'workspaces', '_inbox');
mkdirSync(inbox, { recursive: true });
const now = Date.now();
for (let c = 0; c < CHATS; c++) {
  const id = `chat-${c}`;
  const messages = Array.from({ length: MESSAGES }, (_, m) => ({
    id: `${id}-m${m}`,
    conversation_id: id,
    role: m % 2 ? 'assistant' : 'user',
    content: `Message ${m} of chat ${c}. ${'Some words of the chat. '.repeat(8)}`,
    attachments_json: null,
    created_at: now + m,
  }));
  const chat = { id, title: `Chat ${c}`, provider_id: null, model: null, created_at: now, updated_at: now + MESSAGES, folder_id: null, sync_clock: { title: now, folder_id: now }, messages };
  writeFileSync(join(inbox, `chat-${c}.json`), JSON.stringify(chat));
}
/**
 * Whether the inbox holds exactly CHATS chat files, each with MESSAGES distinct messages;
 * throws on more files than chats (a chat given a second file), which no wait mends.
 */
function holdsEverything(config) {
  const dir = join(config, 'workspaces', '_inbox');
  let names;
  try {
    names = readdirSync(dir).filter((n) => n.endsWith('.json') && n !== 'summaries.json');
  } catch {
    return false;
  }
  if (names.length > CHATS) throw new Error(`B holds ${names.length} chat files, not ${CHATS}`);
  if (names.length < CHATS) return false;
  return names.every((n) => {
    const { messages } = JSON.parse(readFileSync(join(dir, n), 'utf8'));
    return messages.length === MESSAGES && new Set(messages.map((m) => m.id)).size === MESSAGES;
  });
}

/** Every change of the hub's log (base URL ending in /v1), page after page. */
async function changeLog(base, key) {
  const auth = { Authorization: `Bearer ${key}` };
  const { epoch } = await (await fetch(`${base}/sync/state`, { headers: auth })).json();
  const out = [];
  for (let since = 0; ; ) {
    const res = await fetch(`${base}/sync/changes?${new URLSearchParams({ since: String(since), epoch, limit: '500' })}`, { headers: auth });
    if (!res.ok) throw new Error(`changes: HTTP ${res.status}`);
    const page = await res.json();
    out.push(...page.changes);
    if (!page.has_more || page.next <= since) return out;
    since = page.next;
  }
}

const LISTS = { workspace: 'workspaces', folder: 'folders', conversation: 'conversations', message: 'messages' };

/**
 * Seconds the daemon at `base` takes to accept `changes` as pushes, in batches cut as a
 * client cuts them (80 % of the hub's limit, at least 64 KiB of record JSON), one after
 * the other as a client sends them.
 */
async function acceptTime(base, key, changes) {
  const auth = { Authorization: `Bearer ${key}` };
  const { limits } = await (await fetch(`${base}/sync/state`, { headers: auth })).json();
  const budget = Math.max(65536, Math.floor(0.8 * (limits?.max_push_bytes ?? 0)));
  const ranked = [...changes].sort((a, b) => Object.keys(LISTS).indexOf(a.kind) - Object.keys(LISTS).indexOf(b.kind) || a.seq - b.seq);
  const batches = [];
  let batch = [];
  let size = 0;
  for (const c of ranked) {
    const n = JSON.stringify(c.data).length;
    if (batch.length > 0 && size + n > budget) [batches[batches.length], batch, size] = [batch, [], 0];
    batch.push(c);
    size += n;
  }
  if (batch.length > 0) batches.push(batch);
  const bodies = batches.map((items, i) => {
    const body = { device_id: 'bench-device', device_name: 'bench', batch_id: `bench-${i}`, cursor: 0, tombstones: [] };
    for (const list of Object.values(LISTS)) body[list] = items.filter((c) => LISTS[c.kind] === list).map((c) => c.data);
    return JSON.stringify(body);
  });
  const started = performance.now();
  for (const body of bodies) {
    const res = await fetch(`${base}/sync/push`, { method: 'POST', headers: { ...auth, 'Content-Type': 'application/json' }, body });
    if (!res.ok) throw new Error(`push: HTTP ${res.status} ${await res.text()}`);
    const { results = [] } = await res.json();
    const refused = results.filter((r) => r.status !== 'applied');
    if (refused.length > 0) throw new Error(`push: ${refused.length} records refused, first ${JSON.stringify(refused[0])}`);
  }
  return { seconds: (performance.now() - started) / 1000, batches: bodies.length };
}

const env = { KORVELITH_VAULT_KEY_STORE: 'file' };
const appA = await startApp(appPath, a.home, { serve: true, env });
const appB = await startApp(appPath, b.home, { env });
const browser = await launchBrowser();
const c = tempHome('bench-sync-c');
let appC = null;
try {
  const { page: pageA } = await openPage(browser, appA.info);
  const { page: pageB } = await openPage(browser, appB.info);
  const status = await eventually(
    () => pageA.evaluate(() => (globalThis.__korvelithServe.sync.phase === 'idle' && globalThis.__korvelithServe.serve.status) || null),
    'A to be in sync with itself',
    3000,
  );
  const id = await pageB.evaluate(
    async ({ port, key }) => (await globalThis.__korvelithStores.settings.addProvider({ name: 'A', kind: 'openai_compat', baseUrl: `http://127.0.0.1:${port}/v1`, apiKey: key })).id,
    { port: status.port, key: status.api_key },
  );
  await eventually(() => pageB.evaluate((id) => globalThis.__korvelithServe.daemons.hasSync(id), id), 'B to find A a hub', 600);

  // The same rows into a fresh daemon's store, before the sync so neither run loads the other.
  const rows = (await changeLog(`http://127.0.0.1:${status.port}/v1`, status.api_key)).filter((ch) => ch.deleted_at === null && ch.data);
  if (rows.length !== CHATS * (MESSAGES + 1)) throw new Error(`A's log holds ${rows.length} rows, not ${CHATS * (MESSAGES + 1)}`);
  const served = await startServingCore(browser, appPath, c.home, { env });
  appC = served.app;
  const accept = await acceptTime(`http://127.0.0.1:${served.status.port}/v1`, served.status.api_key, rows);
  await stopApp(appC);
  appC = null;

  // Frames of B's page, and its tasks over 50 ms, from the owner's choice on.
  await pageB.evaluate(() => {
    const f = (globalThis.__benchFrames = { last: performance.now(), worst: 0, frames: 0, longTasks: 0, longest: 0, on: true });
    const tick = () => {
      const now = performance.now();
      f.worst = Math.max(f.worst, now - f.last);
      f.last = now;
      f.frames++;
      if (f.on) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) [f.longTasks, f.longest] = [f.longTasks + 1, Math.max(f.longest, e.duration)];
    }).observe({ type: 'longtask' });
  });
  const started = performance.now();
  await pageB.evaluate((id) => globalThis.__korvelithStores.settings.setSyncProviderId(id), id);
  await eventually(() => holdsEverything(b.config), 'every chat with every message in B', 6000);
  await eventually(() => pageB.evaluate(() => globalThis.__korvelithServe.sync.phase === 'idle'), 'B to finish the cycle', 6000);
  const seconds = (performance.now() - started) / 1000;
  const frames = await pageB.evaluate(() => {
    const f = globalThis.__benchFrames;
    f.on = false;
    return { ...f, worst: Math.max(f.worst, performance.now() - f.last) };
  });
  if (!holdsEverything(b.config)) throw new Error('B lost messages as it finished the cycle');
  const ratio = seconds / accept.seconds;
  console.log(`first sync of ${CHATS} chats of ${MESSAGES} messages: ${seconds.toFixed(2)} s`);
  console.log(`the daemon's store accepting the same ${rows.length} rows in ${accept.batches} pushes: ${accept.seconds.toFixed(2)} s`);
  console.log(`first sync / store accept: ${ratio.toFixed(1)}x (target <= 10x)`);
  console.log(
    `page during the pull: longest frame gap ${frames.worst.toFixed(0)} ms (target <= 100 ms), ${frames.frames} frames, ${frames.longTasks} tasks over 50 ms (longest ${frames.longest.toFixed(0)} ms)`,
  );
} finally {
  await browser.close();
  if (appC) await stopApp(appC);
  await stopApp(appA);
  await stopApp(appB);
  for (const { home } of [a, b, c]) rmSync(home, { recursive: true, force: true });
}
