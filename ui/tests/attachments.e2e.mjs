// Attachments on the real core with the real llama-server: a folder of 12 files attached
// from the context pane and a picture dropped on the composer go into one message; the
// chat file holds the inlined files and the picture's reference, and the picture lies in
// the chat's asset folder under the SHA-256 of its bytes. Then, with a window too small for
// any file, the over-budget card (brought into view; Cancel gives the message and its chips
// back), its truncation, and the server's counts of the chat; with a window the system text
// fills alone, no card but the chat's word that the model cannot hold its instructions. A code block's copy button lies
// over no line of its code.
//
//   node tests/attachments.e2e.mjs <korvelith executable> <tiny-gguf generator>

import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { chatFilesIn, checks, eventually, launchBrowser, seedWorkspace, startApp, stopApp, tempHome, writePickerAnswers } from './support/app.mjs';

const [appPath, tinyGguf] = process.argv.slice(2);
if (!appPath || !tinyGguf) {
  console.error('usage: attachments.e2e.mjs <korvelith executable> <tiny-gguf generator>');
  process.exit(2);
}

const { home, config } = tempHome('attach');
mkdirSync(join(config, 'models'), { recursive: true });
// A model that declares a context long enough for the twelve files.
execFileSync(tinyGguf, [join(config, 'models', 'tiny.gguf'), '--context', '16384']);
const project = join(home, 'project');
const docs = join(project, 'docs');
mkdirSync(docs, { recursive: true });
for (let i = 1; i <= 12; i++) writeFileSync(join(docs, `note-${String(i).padStart(2, '0')}.txt`), `note number ${i}\n`);

seedWorkspace(config, { id: '0b8c7d0e-3a56-4f0e-9d5b-5a1f4c7e2b10', name: 'Site', folderName: 'site' });
const answers = join(home, 'picker-answers.txt');
writePickerAnswers(answers, [project]);

// A 1×1 PNG.
const png = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==',
  'base64',
);
const pngHash = createHash('sha256').update(png).digest('hex');

/** The folder and name of the chat file with this id. */
function findChatFile(dir, id) {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) {
      const found = findChatFile(p, id);
      if (found) return found;
    } else if (e.name.endsWith('.json') && JSON.parse(readFileSync(p, 'utf8')).id === id) return { folder: dir, name: e.name };
  }
  return null;
}

const T = 60_000;
let app;
let browser;
const t = checks();
const check = t.check;

try {
  app = await startApp(appPath, home, { env: { KORVELITH_DIALOG_ANSWERS: answers } });
  browser = await launchBrowser();
  const page = await browser.newPage({ viewport: { width: 1400, height: 800 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(app.info.url);
  await page.waitForSelector('[data-booted=true]', { timeout: T });

  await page.evaluate(async () => {
    const { capabilities } = globalThis.__korvelithChat;
    const { settings, activeModel } = globalThis.__korvelithStores;
    const local = settings.providers.find((p) => p.kind === 'llama_cpp');
    await activeModel.setActive(local.id, 'tiny.gguf');
    // Room for the twelve files; a short answer.
    capabilities.setLlamaOverrides(local.id, 'tiny.gguf', { n_ctx: 16384, max_tokens: 8, temperature: 0 });
  });
  const composer = page.getByTestId('composer');

  await check('a folder attached from the context pane shows as a chip in the composer', async () => {
    const toggle = page.getByRole('button', { name: 'Toggle file browser' });
    await eventually(() => toggle.isEnabled(), 'the file-browser button');
    await toggle.click();
    const pane = page.getByTestId('context-pane');
    await pane.getByRole('button', { name: 'Add folder…' }).click();
    await pane.locator(`button.entry[data-path="${docs}"]`).click();
    await composer.getByTestId('composer-attachments').getByText('docs').waitFor({ timeout: T });
  });

  await check('a dropped picture is staged while the model can see images', async () => {
    // The tiny model has no vision: the owner's model list would say so for a model that has.
    await page.evaluate(() => {
      const { capabilities } = globalThis.__korvelithChat;
      const { activeModel } = globalThis.__korvelithStores;
      capabilities.visionSupport.set(`${activeModel.providerId}::${activeModel.model}`, true);
    });
    await composer.getByText('Vision').waitFor({ timeout: T });
    await page.evaluate((b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const dt = new DataTransfer();
      dt.items.add(new File([bytes], 'dot.png', { type: 'image/png' }));
      const box = document.querySelector('[data-testid=composer]');
      for (const type of ['dragover', 'drop']) box.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }));
    }, png.toString('base64'));
    await composer.getByTestId('staged-images').getByRole('img', { name: 'dot.png' }).waitFor({ timeout: T });
    // The server runs the tiny model without an image projector, so the picture is stored
    // with the message but not sent to it.
    await page.evaluate(() => {
      const { capabilities } = globalThis.__korvelithChat;
      const { activeModel } = globalThis.__korvelithStores;
      capabilities.visionSupport.set(`${activeModel.providerId}::${activeModel.model}`, false);
    });
  });

  await check('the sent message holds the twelve files and the picture, stored under its hash', async () => {
    await composer.getByRole('textbox', { name: 'Message' }).fill('Summarise these notes');
    await composer.getByRole('button', { name: 'Send' }).click();
    // The noise model may end its answer at once; the question is what this is about.
    const chat = await eventually(
      () => chatFilesIn(config).find((c) => c.messages.some((m) => m.role === 'user')),
      'the message in the chat file',
      1200,
    );
    await eventually(() => page.evaluate(() => !globalThis.__korvelithChat.chatStore.isBusy), 'the turn to end', 1200);
    const user = chat.messages.find((m) => m.role === 'user');
    assert.ok(user.content.startsWith('<attached_files>\n<file path="docs/note-01.txt">\nnote number 1\n\n</file>'), user.content.slice(0, 200));
    assert.equal(user.content.match(/<file path="docs\/note-\d\d.txt">/g).length, 12);
    assert.ok(user.content.endsWith('</attached_files>\n\nSummarise these notes'));
    assert.equal(user.original_user_text, 'Summarise these notes');
    assert.deepEqual(JSON.parse(user.attachments_json), [{ kind: 'dir', path: docs, name: 'docs' }]);
    assert.equal(user.images.length, 1);
    const [img] = user.images;
    assert.equal(img.media_type, 'image/png');
    assert.equal(img.name, 'dot.png');
    // The asset folder is named after the chat's file when the picture was stored; a title
    // given by the model afterwards renames the file but keeps the folder.
    const { folder } = findChatFile(join(config, 'workspaces'), chat.id);
    assert.match(img.asset_path, new RegExp(`^[^/]+-assets/${pngHash}\\.png$`));
    assert.ok(existsSync(join(folder, img.asset_path)));
    assert.deepEqual(readFileSync(join(folder, img.asset_path)), png);
    assert.equal(await composer.getByTestId('composer-attachments').count(), 0, 'the attachments were used up');
  });

  await check('the stored picture shows in the sent message', async () => {
    await page.locator('[data-role=user] img[alt="dot.png"]').waitFor({ timeout: T });
  });

  /** Sets the window of the tiny model. */
  const setWindow = (n_ctx) =>
    page.evaluate((n_ctx) => {
      const { capabilities } = globalThis.__korvelithChat;
      const { activeModel } = globalThis.__korvelithStores;
      capabilities.setLlamaOverrides(activeModel.providerId, activeModel.model, { n_ctx, max_tokens: 8, temperature: 0 });
    }, n_ctx);
  const editor = composer.getByRole('textbox', { name: 'Message' });

  await check('a window the system text fills alone: the chat says so, and the message and its chips stay', async () => {
    // 512 tokens of context: no choice of a fit card could make the message fit.
    await setWindow(512);
    await page.evaluate(() => globalThis.__korvelithChat.chatStore.openDraft());
    const pane = page.getByTestId('context-pane');
    await pane.getByRole('button', { name: 'Expand docs' }).click();
    for (const n of ['01', '02']) await pane.locator(`button.entry[data-path="${join(docs, `note-${n}.txt`)}"]`).click();
    await composer.getByTestId('composer-attachments').getByText('note-02.txt').waitFor({ timeout: T });
    await editor.fill('Two notes');
    await composer.getByRole('button', { name: 'Send' }).click();
    await page
      .getByText(/^This model's context of 512 tokens cannot hold the chat's instructions and tools \(\d+ tokens\)\.$/)
      .waitFor({ timeout: T });
    assert.equal(await page.getByTestId('fork-card').count(), 0);
    assert.equal(await page.getByText('no longer fits').count(), 0, 'nothing says an unsent chat no longer fits');
    await eventually(async () => (await editor.textContent()).trim() === 'Two notes', 'the message back in the composer');
    for (const n of ['01', '02']) await composer.getByTestId('composer-attachments').getByText(`note-${n}.txt`).waitFor({ timeout: T });
  });

  await check('over the budget the fork card shows in view; Cancel gives the message and its chips back', async () => {
    // 4,096 tokens of context: room for the message, none for inlined content.
    await setWindow(4096);
    // A long earlier message fills the list, read from its top: a card at the end starts out of sight.
    await page.evaluate(() => {
      const { chatStore } = globalThis.__korvelithChat;
      chatStore.convs[chatStore.activeId].messages.push({ id: 'earlier', role: 'system', content: 'e', created_at: 1 });
    });
    const earlier = page.locator('[data-message-id=earlier]');
    await earlier.evaluate((el) => (el.style.minHeight = '2000px'));
    await page.getByTestId('message-list').evaluate((el) => el.scrollTo({ top: 0 }));
    await composer.getByRole('button', { name: 'Send' }).click();
    const card = page.getByTestId('fork-card');
    await card.getByText("Attached content doesn't fit in the context window.").waitFor({ timeout: T });
    await eventually(async () => {
      const [box, view] = await Promise.all([card.boundingBox(), page.getByTestId('message-list').boundingBox()]);
      return box && view && box.y >= view.y && box.y + box.height <= view.y + view.height;
    }, 'the card in view');
    await page.evaluate(() => {
      const { chatStore } = globalThis.__korvelithChat;
      const slot = chatStore.convs[chatStore.activeId];
      slot.messages = slot.messages.filter((m) => m.id !== 'earlier');
    });
    await card.getByRole('button', { name: 'Cancel' }).click();
    await card.waitFor({ state: 'detached', timeout: T });
    await eventually(async () => (await editor.textContent()).trim() === 'Two notes', 'the message back in the composer');
    for (const n of ['01', '02']) await composer.getByTestId('composer-attachments').getByText(`note-${n}.txt`).waitFor({ timeout: T });
  });

  await check('sent again, truncating sends the files as omitted when no part of them fits', async () => {
    const card = page.getByTestId('fork-card');
    await composer.getByRole('button', { name: 'Send' }).click();
    await card.getByText('Attached: 2 files · ~8 tokens (budget ~0; model window 4.1K — your prompt would fill 0%).').waitFor({ timeout: T });
    await card.getByRole('button', { name: 'Summarize each (2 summaries — none cached)' }).waitFor({ timeout: T });
    await card.getByRole('button', { name: 'Truncate to fit' }).click();
    await card.waitFor({ state: 'detached', timeout: T });
    const chat = await eventually(
      () => chatFilesIn(config).find((c) => c.messages.some((m) => m.role === 'user' && m.original_user_text === 'Two notes')),
      'the truncated message in the chat file',
      1200,
    );
    const user = chat.messages.find((m) => m.original_user_text === 'Two notes');
    assert.equal(
      user.content,
      '<attached_files>\n<omitted path="docs/note-01.txt"/>\n<omitted path="docs/note-02.txt"/>\n</attached_files>\n\n' +
        '(Note: 2 of 2 attached files were omitted to fit the context window. The 0 largest are inlined; omitted files appear as <omitted path="..."/> markers.)\n\n' +
        'Two notes',
    );
    await eventually(() => page.evaluate(() => !globalThis.__korvelithChat.chatStore.isBusy), 'the turn to end', 1200);
    return chat.id;
  });

  await check('reopening the chat counts it by the server: a pre-count, and the answer\'s usage on the meter', async () => {
    const chat = chatFilesIn(config).find((c) => c.messages.some((m) => m.original_user_text === 'Two notes'));
    await page.evaluate((id) => {
      const { chatStore } = globalThis.__korvelithChat;
      chatStore.openDraft();
      void chatStore.open(id);
    }, chat.id);
    const counted = await eventually(
      () =>
        page.evaluate((id) => {
          const { chatStore } = globalThis.__korvelithChat;
          const slot = chatStore.convs[id];
          return chatStore.activeId === id && slot?.precount ? { precount: slot.precount.tokens, used: chatStore.contextUsed } : null;
        }, chat.id),
      'the pre-count',
    );
    // Counted by the server's tokenizer (one token a byte here), not estimated (one a four).
    const chars = chat.messages.filter((m) => m.role === 'user').reduce((n, m) => n + m.content.length, 0);
    assert.ok(counted.precount > chars, `${counted.precount} tokens for ${chars} characters`);
    // The answer reported what its request took: the meter goes by that, as the next request holds it.
    const answer = chat.messages.find((m) => m.role === 'assistant' && m.input_tokens !== undefined);
    assert.ok(answer, 'an answer with its usage');
    const used = answer.input_tokens + answer.output_tokens;
    assert.equal(counted.used, used);
    const k = used / 1000;
    const label = used < 1000 ? String(used) : k >= 100 ? `${Math.round(k)}k` : `${k.toFixed(1)}k`;
    const percent = Math.round(Math.min(1, used / 4096) * 100);
    await page.getByTestId('context-meter').getByText(`${label} · ${percent}%`).waitFor({ timeout: T });
  });

  await check('a typed message too long for the window with a file attached: the card fits both, and what is sent fits', async () => {
    await page.evaluate(() => globalThis.__korvelithChat.chatStore.openDraft());
    const pane = page.getByTestId('context-pane');
    await pane.locator(`button.entry[data-path="${join(docs, 'note-03.txt')}"]`).click();
    await composer.getByTestId('composer-attachments').getByText('note-03.txt').waitFor({ timeout: T });
    const long = 'w'.repeat(12_000);
    await editor.fill(long);
    await composer.getByRole('button', { name: 'Send' }).click();
    const card = page.getByTestId('fork-card');
    await card.getByText("The message doesn't fit in the context window.").waitFor({ timeout: T });
    await card.getByText(/^Attached: 1 file · ~4 tokens/).waitFor({ timeout: T });
    const room = await page.evaluate(() => {
      const { chatStore } = globalThis.__korvelithChat;
      return chatStore.convs[chatStore.activeId].pendingFork.budget;
    });
    await card.getByRole('button', { name: 'Truncate to fit' }).click();
    await card.waitFor({ state: 'detached', timeout: T });
    const chat = await eventually(
      () => chatFilesIn(config).find((c) => c.messages.some((m) => m.role === 'user' && m.original_user_text === long)),
      'the cut message in the chat file',
      1200,
    );
    const user = chat.messages.find((m) => m.original_user_text === long);
    assert.ok(user.content.startsWith('<attached_files>\n<file path="docs/note-03.txt">\nnote number 3\n\n</file>\n</attached_files>\n\nwww'), user.content.slice(0, 120));
    assert.match(user.content, /\n\n\[cut to fit the context window: the first \d+ of 12000 characters are above\]$/);
    assert.ok(Math.ceil(user.content.length / 4) <= room, `${user.content.length} characters for a room of ${room} tokens`);
    await eventually(() => page.evaluate(() => !globalThis.__korvelithChat.chatStore.isBusy), 'the turn to end', 1200);
  });

  await check("a code block's copy button lies over no line of its code", async () => {
    await page.evaluate(() => {
      const { chatStore } = globalThis.__korvelithChat;
      chatStore.openDraft().messages.push({ id: 'code', role: 'assistant', content: `\`\`\`js\nconst first = 1; // ${'a long line '.repeat(20)}\nconst second = 2;\n\`\`\``, created_at: 1 });
    });
    // The desktop's font decides how tall a button is in the real window: a large one here.
    await page.addStyleTag({ content: '.copy-code-btn { font: 24px sans-serif; }' });
    const block = page.locator('[data-message-id=code] .code-block');
    await block.waitFor({ timeout: T });
    const overlap = await block.evaluate((el) => {
      const button = el.querySelector('.copy-code-btn').getBoundingClientRect();
      const range = document.createRange();
      range.selectNodeContents(el.querySelector('code'));
      return [...range.getClientRects()].filter(
        (r) => r.width > 0 && r.left < button.right && r.right > button.left && r.top < button.bottom && r.bottom > button.top,
      ).length;
    });
    assert.equal(overlap, 0);
  });

  await check('the page raised no errors', async () => assert.deepEqual(errors, []));
} catch (e) {
  t.fail('the run', e);
} finally {
  await browser?.close().catch(() => {});
  if (app) await stopApp(app);
}
process.exit(t.exitCode());
