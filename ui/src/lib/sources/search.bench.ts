// The context pane searches on every keystroke: one search over 5,000 listed files per
// iteration, with queries as the owner types them (`npx vitest bench`).
import { bench, describe } from 'vitest';
import { searchEntries, type FileEntry } from './sources.svelte';

const roots = ['/home/me/site', '/home/me/notes'];
const files: FileEntry[] = [];
for (let i = 0; i < 5000; i++) {
  const root = roots[i % 2];
  const rel = `src/module-${i % 97}/part-${i % 13}/file-${i}.ts`;
  files.push({ root, rel_path: rel, path: `${root}/${rel}`, name: `file-${i}.ts` });
}
const dirs = [...new Map(files.map((f) => [f.path.replace(/\/[^/]+$/, ''), f])).entries()].map(([path, f]) => ({
  ...f,
  path,
  rel_path: path.slice(f.root.length + 1),
  name: path.split('/').pop()!,
}));
const typed = ['f', 'fi', 'fil', 'file', 'file-', 'file-4', 'file-42', 'file-421', 'module-3 part'];

describe('context pane search over 5,000 files', () => {
  for (const q of typed) bench(`keystroke "${q}"`, () => void searchEntries(files, dirs, roots, q, 200));
});
