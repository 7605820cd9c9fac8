// The first sync of 1,000 chats of 20 messages from one app core to another: A serves and
// is in sync with its own daemon; B adds A's daemon and chooses it as its hub. Prints the
// seconds from B's choice until B holds every chat with every message.
//
//   node bench/first_sync.mjs <korvelith executable> [chats]

import { mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { eventually, launchBrowser, openPage, startApp, stopApp, tempHome } from '../ui/tests/support/app.mjs';

const [appPath, chats = '1000'] = process.argv.slice(2);
if (!appPath) {
  console.error('usage: first_sync.mjs <korvelith executable> [chats]');
  process.exit(2);
}
const CHATS = Number(chats);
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
const chatsIn = (config) => {
  try {
    return readdirSync(join(config, 'workspaces', '_inbox')).filter((n) => n.endsWith('.json')).length;
  } catch {
    return 0;
  }
};

const env = { KORVELITH_VAULT_KEY_STORE: 'file' };
const appA = await startApp(appPath, a.home, { serve: true, env });
const appB = await startApp(appPath, b.home, { env });
const browser = await launchBrowser();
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
  const started = performance.now();
  await pageB.evaluate((id) => globalThis.__korvelithStores.settings.setSyncProviderId(id), id);
  await eventually(() => chatsIn(b.config) >= CHATS, 'every chat in B', 6000);
  await eventually(() => pageB.evaluate(() => globalThis.__korvelithServe.sync.phase === 'idle'), 'B to finish the cycle', 6000);
  const seconds = (performance.now() - started) / 1000;
  const inboxB = join(b.config, 'workspaces', '_inbox');
  const messages = readdirSync(inboxB)
    .filter((n) => n.endsWith('.json'))
    .reduce((n, f) => n + JSON.parse(readFileSync(join(inboxB, f), 'utf8')).messages.length, 0);
  if (messages !== CHATS * MESSAGES) throw new Error(`B holds ${messages} messages, not ${CHATS * MESSAGES}`);
  console.log(`first sync of ${CHATS} chats of ${MESSAGES} messages: ${seconds.toFixed(1)} s`);
} finally {
  await browser.close();
  await stopApp(appA);
  await stopApp(appB);
  for (const { home } of [a, b]) rmSync(home, { recursive: true, force: true });
}
