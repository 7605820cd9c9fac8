// An answer streaming in the window: the owner types and presses Enter in the real main
// page (Chromium through the loopback bridge of a real app core), the tiny model answers
// 512 tokens through the real llama-server, and the page's paint of the answer is timed:
// Send to the first piece painted, pieces painted per second, and the longest task on the
// page's main thread. Beside it, the very request the page made, sent to llama-server
// directly from here: time to its first streamed piece and pieces per second.
//
//   node bench/answer_stream.mjs <korvelith executable> [tiny-gguf generator]

import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { eventually, launchBrowser, startApp, stopApp, tempHome } from '../ui/tests/support/app.mjs';

const [appPath, generator = join(dirname(appPath ?? '.'), '..', 'tools', 'tiny-gguf', 'tiny-gguf')] = process.argv.slice(2);
if (!appPath || !existsSync(generator)) {
  console.error('usage: answer_stream.mjs <korvelith executable> [tiny-gguf generator]');
  process.exit(2);
}
const TOKENS = 512;
const RUNS = 3;
const { home, config } = tempHome('bench-stream');
const models = join(config, 'models');
mkdirSync(models, { recursive: true });
execFileSync(generator, [join(models, 'tiny.gguf'), '--context', '4096']);
// The app's own llama-server, on one thread that sleeps while it waits: on a machine shared
// with other work a server spinning a thread for every core measures the machine's load.
const server = join(dirname(appPath), '..', 'sidecars', 'llama-server');
const oneThread = join(home, 'llama-server');
writeFileSync(oneThread, `#!/bin/sh\nexec '${server}' "$@" --threads 1 --threads-batch 1 --poll 0 --no-cache-prompt\n`);
chmodSync(oneThread, 0o700);

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

/** The page's request replayed from here: ms to the first streamed piece, and pieces per second after it. */
async function direct(url, body) {
  const started = performance.now();
  const res = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
  if (!res.ok) throw new Error(`llama-server: HTTP ${res.status}`);
  const decoder = new TextDecoder();
  let first = -1;
  let pieces = 0;
  let rest = '';
  for await (const chunk of res.body) {
    rest += decoder.decode(chunk, { stream: true });
    const lines = rest.split('\n');
    rest = lines.pop();
    for (const line of lines) {
      if (!line.startsWith('data: ') || line === 'data: [DONE]') continue;
      const delta = JSON.parse(line.slice(6)).choices?.[0]?.delta?.content;
      if (!delta) continue;
      if (first < 0) first = performance.now() - started;
      pieces++;
    }
  }
  const total = performance.now() - started;
  return { first, rate: (pieces - 1) / ((total - first) / 1000), pieces };
}

const app = await startApp(appPath, home, { env: { KORVELITH_LLAMA_SERVER: oneThread } });
const browser = await launchBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 1400, height: 800 } });
  // The page's chat request, as it goes to the core's HTTP client.
  const requests = [];
  page.on('request', (r) => {
    if (!r.url().endsWith('/__ipc')) return;
    const call = r.postDataJSON();
    if (call?.cmd === 'plugin:http|fetch' && /\/chat\/completions$/.test(call.args.clientConfig.url)) requests.push(call.args.clientConfig);
  });
  await page.goto(app.info.url);
  await page.waitForSelector('[data-booted=true]', { timeout: 60_000 });
  // The owner's choice of model, as the settings make it; a fixed, long answer.
  await page.evaluate(async (tokens) => {
    const { capabilities } = globalThis.__korvelithChat;
    const { settings, activeModel } = globalThis.__korvelithStores;
    await settings.load();
    const local = settings.providers.find((p) => p.kind === 'llama_cpp');
    await activeModel.setActive(local.id, 'tiny.gguf');
    capabilities.setLlamaOverrides(local.id, 'tiny.gguf', { n_ctx: 4096, max_tokens: tokens, temperature: 0 });
  }, TOKENS);
  // Paints of the streaming answer: each frame notes the length of the answer shown, and
  // tasks over 50 ms are counted.
  await page.evaluate(() => {
    const b = (globalThis.__bench = { frames: [], tasks: [], on: false, sent: 0 });
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) if (b.on) b.tasks.push([e.startTime, e.duration]);
    }).observe({ type: 'longtask' });
    // What the frame about to be painted shows of the answer: its text in the open chat.
    const tick = () => {
      if (b.on) {
        const { chatStore } = globalThis.__korvelithChat;
        const last = chatStore.convs[chatStore.activeId]?.messages.at(-1);
        b.frames.push([performance.now(), last?.role === 'assistant' && last.id !== b.previous ? last.content.length : 0]);
      }
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && b.on && !b.sent) b.sent = performance.now();
    }, true);
  });
  const composer = page.locator('[aria-label=Message]');
  const inPage = [];
  const direct_ = [];
  for (let run = 0; run < RUNS; run++) {
    // The answer before this one is not this one's first piece.
    await page.evaluate(() => {
      const { chatStore } = globalThis.__korvelithChat;
      const previous = chatStore.convs[chatStore.activeId]?.messages.at(-1)?.id ?? null;
      Object.assign(globalThis.__bench, { frames: [], tasks: [], on: true, sent: 0, previous });
    });
    const before = await page.locator('[data-role=assistant]').count();
    const sentBefore = requests.length;
    await composer.fill(`Tell me a long story, number ${run}.`);
    await composer.press('Enter');
    await eventually(
      () => page.evaluate((n) => { const r = document.querySelectorAll('[data-role=assistant]'); return r.length > n && r[r.length - 1].dataset.pending !== 'true'; }, before),
      'the answer to finish',
      3000,
    );
    const b = await page.evaluate(() => Object.assign(globalThis.__bench, { on: false }));
    // The first frame that shows any of the answer, and the frames that show more of it.
    const shown = b.frames.filter(([t, len]) => t >= b.sent && len > 0);
    const firstAt = shown[0][0];
    const lastAt = shown.findLast(([, len], i, all) => i === 0 || len > all[i - 1][1])[0];
    // The answer's own request: the first of this run that streams (a title asked for after
    // the answer is another request, short and not streamed to the window).
    const request = requests.slice(sentBefore).find((r) => typeof r.body === 'string' && JSON.parse(r.body).stream === true);
    if (!request || JSON.parse(request.body).max_tokens !== TOKENS) throw new Error(`run ${run}: the page's answer request was not seen`);
    const d = await direct(request.url, request.body);
    direct_.push(d);
    // Pieces shown after the first: the same count as the direct answer (fixed seed, no sampling).
    // Tasks that overlap the stream, from Send to the last piece painted.
    const during = b.tasks.filter(([start, length]) => start < lastAt && start + length > b.sent).map(([, length]) => length);
    const after = b.tasks.filter(([start]) => start >= lastAt).map(([, length]) => length);
    inPage.push({ first: firstAt - b.sent, rate: (d.pieces - 1) / ((lastAt - firstAt) / 1000), longest: Math.max(0, ...during), after: Math.max(0, ...after) });
  }
  const first = median(inPage.map((r) => r.first));
  const rate = median(inPage.map((r) => r.rate));
  const dFirst = median(direct_.map((r) => r.first));
  const dRate = median(direct_.map((r) => r.rate));
  console.log(`answer of ${median(direct_.map((r) => r.pieces))} pieces, tiny model, ${RUNS} runs (medians)`);
  console.log(`direct to llama-server: first piece ${dFirst.toFixed(0)} ms, ${dRate.toFixed(0)} pieces/s`);
  console.log(`in the window: first piece painted ${first.toFixed(0)} ms after Send, ${rate.toFixed(0)} pieces painted/s`);
  console.log(`ratio window/direct: first ${(first / dFirst).toFixed(2)} (target <= 1.2), rate ${(rate / dRate).toFixed(2)} (target >= 0.9)`);
  console.log(
    `longest task on the page's main thread while streaming: ${Math.max(...inPage.map((r) => r.longest)).toFixed(0)} ms (target <= 50 ms); after the last piece: ${Math.max(...inPage.map((r) => r.after)).toFixed(0)} ms`,
  );
} finally {
  await browser.close();
  await stopApp(app);
}
