// The first sync of 1,000 chats (or the count given) of 20 messages from one app core to
// another: A serves and is in sync with its own daemon; B adds A's daemon and chooses it as
// its hub. Prints the seconds from B's choice until B holds every chat with every message.
//
//   node bench/first_sync.mjs <korvelith executable> [chats]

import { mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { eventually, launchBrowser, openPage, startApp, stopApp, tempHome } from '../ui/tests/support/app.mjs';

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
  await eventually(() => holdsEverything(b.config), 'every chat with every message in B', 6000);
  await eventually(() => pageB.evaluate(() => globalThis.__korvelithServe.sync.phase === 'idle'), 'B to finish the cycle', 6000);
  const seconds = (performance.now() - started) / 1000;
  if (!holdsEverything(b.config)) throw new Error('B lost messages as it finished the cycle');
  console.log(`first sync of ${CHATS} chats of ${MESSAGES} messages: ${seconds.toFixed(1)} s`);
} finally {
  await browser.close();
  await stopApp(appA);
  await stopApp(appB);
  for (const { home } of [a, b]) rmSync(home, { recursive: true, force: true });
}
