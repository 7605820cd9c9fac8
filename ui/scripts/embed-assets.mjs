// Turns the UI build into the core's embedded asset table: every file compressed with
// Brotli into one blob, plus a C++ source that includes the blob and lists each file's
// path, place in the blob and the hashes of its inline scripts (for the page policy).
//
//   node embed-assets.mjs <build folder> <output folder>

import { createHash } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync, renameSync } from 'node:fs';
import { join, relative, resolve, sep } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const [distArg, outArg] = process.argv.slice(2);
if (!distArg || !outArg) {
  console.error('usage: embed-assets.mjs <build folder> <output folder>');
  process.exit(2);
}
const dist = resolve(distArg);
const out = resolve(outArg);
mkdirSync(out, { recursive: true });

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    return statSync(p).isDirectory() ? walk(p) : [p];
  });
}

function inlineScriptHashes(html) {
  const hashes = [];
  for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)) {
    if (/\bsrc\s*=/i.test(m[1])) continue;
    hashes.push(`'sha256-${createHash('sha256').update(m[2], 'utf8').digest('base64')}'`);
  }
  return hashes;
}

const files = walk(dist).sort();
if (!files.some((f) => relative(dist, f) === 'index.html')) {
  console.error(`embed-assets: ${dist} holds no index.html; did the UI build run?`);
  process.exit(1);
}

const chunks = [];
const entries = [];
let offset = 0;
for (const file of files) {
  const key = '/' + relative(dist, file).split(sep).join('/');
  const raw = readFileSync(file);
  const packed = brotliCompressSync(raw, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: raw.length },
  });
  const hashes = key.endsWith('.html') ? inlineScriptHashes(raw.toString('utf8')) : [];
  entries.push({ key, offset, size: packed.length, hashes });
  chunks.push(packed);
  offset += packed.length;
}

const blob = Buffer.concat(chunks);
const digest = createHash('sha256').update(blob).digest('hex');
const blobPath = join(out, 'ui_assets.bin');
const cppPath = join(out, 'ui_assets.cpp');

const cstr = (s) => JSON.stringify(s); // paths and hashes are ASCII here
const rows = entries
  .map((e) => `    {${cstr(e.key)}, ${e.offset}u, ${e.size}u, ${cstr(e.hashes.join(' '))}},`)
  .join('\n');

const cpp = `// Generated from the UI build by ui/scripts/embed-assets.mjs; do not edit.
// blob sha256 ${digest}
#include <cstddef>

#include "shell/pages_embedded.hpp"

__asm__(
    ".section .rodata\\n"
    ".balign 16\\n"
    ".global korvelith_ui_assets_blob\\n"
    "korvelith_ui_assets_blob:\\n"
    ".incbin \\"${blobPath.replace(/\\/g, '/')}\\"\\n"
    ".byte 0\\n"
    ".previous\\n");

extern "C" const unsigned char korvelith_ui_assets_blob[];

namespace korvelith_lib::pages::embedded_data {

const unsigned char* blob() { return korvelith_ui_assets_blob; }

const Entry entries[] = {
${rows}
};

const std::size_t entry_count = ${entries.length};

}  // namespace korvelith_lib::pages::embedded_data
`;

// Write through temporary files so an interrupted run never leaves half a table.
writeFileSync(blobPath + '.tmp', blob);
renameSync(blobPath + '.tmp', blobPath);
writeFileSync(cppPath + '.tmp', cpp);
renameSync(cppPath + '.tmp', cppPath);
console.log(`[embed-assets] ${entries.length} files, ${blob.length} bytes compressed`);
