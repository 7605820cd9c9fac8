// Fails when the page's modules import each other in a circle. Every relative import
// counts, type-only ones too: a circle of types is the start of a circle of values, and
// a module that is half loaded when its importer runs is a fault found only at run time.
// The imports of a `.svelte` file are read from its `<script>` blocks.
//
//   node scripts/check-cycles.mjs [folder ...]     (default: src)

import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import ts from 'typescript';

const here = resolve(dirname(new URL(import.meta.url).pathname), '..');
const roots = (process.argv.length > 2 ? process.argv.slice(2) : ['src']).map((r) => resolve(here, r));
const SOURCE = /\.(ts|svelte|js|mjs)$/;

function walk(dir, out = []) {
  for (const name of readdirSync(dir)) {
    if (name === 'node_modules' || name.startsWith('.')) continue;
    const path = join(dir, name);
    if (statSync(path).isDirectory()) walk(path, out);
    else if (SOURCE.test(name) && !name.endsWith('.d.ts')) out.push(path);
  }
  return out;
}

/** The module's own code: a `.svelte` file's script blocks, else the whole file. */
function codeOf(path) {
  const text = readFileSync(path, 'utf8');
  if (!path.endsWith('.svelte')) return text;
  return [...text.matchAll(/<script\b[^>]*>([\s\S]*?)<\/script>/g)].map((m) => m[1]).join('\n');
}

/** The file a relative specifier names, as the bundler resolves it; null for a package. */
function resolveImport(from, spec) {
  if (!spec.startsWith('.')) return null;
  const base = resolve(dirname(from), spec);
  const candidates = [base, `${base}.ts`, `${base}.js`, join(base, 'index.ts'), join(base, 'index.js')];
  if (base.endsWith('.js')) candidates.splice(1, 0, base.replace(/\.js$/, '.ts'));
  for (const c of candidates) {
    try {
      if (statSync(c).isFile()) return c;
    } catch {
      // not this one
    }
  }
  return null;
}

const files = roots.flatMap((r) => walk(r));
const graph = new Map();
for (const file of files) {
  const { importedFiles } = ts.preProcessFile(codeOf(file), true, true);
  const deps = new Set();
  for (const { fileName } of importedFiles) {
    const target = resolveImport(file, fileName);
    if (target && target !== file) deps.add(target);
  }
  graph.set(file, [...deps]);
}

// Tarjan's strongly connected components: every component of more than one module is a circle.
let counter = 0;
const order = new Map();
const low = new Map();
const stack = [];
const onStack = new Set();
const circles = [];
function visit(v) {
  order.set(v, counter);
  low.set(v, counter++);
  stack.push(v);
  onStack.add(v);
  for (const w of graph.get(v) ?? []) {
    if (!order.has(w)) {
      visit(w);
      low.set(v, Math.min(low.get(v), low.get(w)));
    } else if (onStack.has(w)) low.set(v, Math.min(low.get(v), order.get(w)));
  }
  if (low.get(v) !== order.get(v)) return;
  const component = [];
  let w;
  do {
    w = stack.pop();
    onStack.delete(w);
    component.push(w);
  } while (w !== v);
  if (component.length > 1) circles.push(component);
}
for (const file of graph.keys()) if (!order.has(file)) visit(file);

if (circles.length === 0) {
  console.log(`[cycles] ${graph.size} modules, no import circle`);
  process.exit(0);
}
for (const component of circles) {
  const members = new Set(component);
  console.error(`[cycles] these modules import each other in a circle:`);
  for (const file of component.sort())
    console.error(
      `  ${relative(here, file)} -> ${(graph.get(file) ?? [])
        .filter((d) => members.has(d))
        .map((d) => relative(here, d))
        .join(', ')}`,
    );
}
process.exit(1);
