// The lint step's import-circle check (scripts/check-cycles.mjs) on small module trees: it
// must see the imports of a `.svelte` file's script and the `.svelte.ts` modules a bare
// `./x.svelte` names, and pass a tree whose imports only go one way.

import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterEach, expect, it } from 'vitest';

const script = resolve(__dirname, '../../scripts/check-cycles.mjs');
let dir = '';
afterEach(() => rmSync(dir, { recursive: true, force: true }));

function check(files: Record<string, string>) {
  dir = mkdtempSync(join(tmpdir(), 'cycles-'));
  for (const [name, text] of Object.entries(files)) {
    mkdirSync(join(dir, name, '..'), { recursive: true });
    writeFileSync(join(dir, name), text);
  }
  const run = spawnSync(process.execPath, [script, dir], { encoding: 'utf8' });
  return { status: run.status, stderr: run.stderr };
}

it.each<{ name: string; files: Record<string, string>; circle: string[] }>([
  {
    name: 'a component and the store it imports, which imports it back',
    files: {
      'View.svelte': `<script lang="ts">\n  import { store } from './store.svelte';\n</script>\n<p>{store}</p>\n`,
      'store.svelte.ts': `import type View from './View.svelte';\nexport const store = 1;\nexport type V = typeof View;\n`,
    },
    circle: ['View.svelte', 'store.svelte.ts'],
  },
  {
    name: 'three modules through a folder index, by types only',
    files: {
      'a.ts': `import type { B } from './b';\nexport type A = { b?: B };\n`,
      'b.ts': `export type { C as B } from './lib';\n`,
      'lib/index.ts': `import type { A } from '../a';\nexport type C = { a?: A };\n`,
    },
    circle: ['a.ts', 'b.ts', 'lib/index.ts'],
  },
])('fails on $name', ({ files, circle }) => {
  const { status, stderr } = check(files);
  expect(status).toBe(1);
  for (const file of circle) expect(stderr).toContain(file);
});

it('passes imports that go one way, packages and dynamic imports included', () => {
  const { status, stderr } = check({
    'View.svelte': `<script lang="ts">\n  import { store } from './store.svelte';\n  import { tick } from 'svelte';\n</script>\n`,
    'store.svelte.ts': `import { value } from './base';\nexport const store = value;\nexport const later = () => import('./late');\n`,
    'base.ts': `export const value = 1;\n`,
    'late.ts': `import { value } from './base';\nexport default value;\n`,
  });
  expect([status, stderr]).toEqual([0, '']);
});
