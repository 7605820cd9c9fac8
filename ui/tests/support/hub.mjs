// The hub stand-in (`tools/hub-standin`) as the browser tests run it: HTTPS on loopback
// with a certificate authority of its own, answering from a script of routes and files.

import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

/**
 * Starts the stand-in on `script` (written into `dir`); resolves with the environment the
 * app needs to reach it, its address, and `stop()`.
 */
export async function startHub(hubPath, dir, script) {
  const scriptFile = join(dir, 'hub-script.json');
  const caFile = join(dir, 'hub-ca.pem');
  writeFileSync(scriptFile, JSON.stringify(script));
  const proc = spawn(hubPath, ['--script', scriptFile, '--ca-out', caFile], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: proc.stdout });
  const waiting = [];
  const seen = [];
  lines.on('line', (line) => {
    seen.push(line);
    for (const w of waiting.splice(0)) w();
  });
  /** The next line of its standard output that matches `re`. */
  const lineMatching = (re) =>
    new Promise((resolve, reject) => {
      const look = () => {
        const i = seen.findIndex((l) => re.test(l));
        if (i >= 0) return resolve(seen.splice(i, 1)[0]);
        if (proc.exitCode !== null) return reject(new Error('the hub stand-in ended'));
        waiting.push(look);
      };
      look();
    });
  proc.on('exit', () => waiting.splice(0).forEach((w) => w()));
  const port = Number((await lineMatching(/^port \d+$/)).split(' ')[1]);
  const base = `https://127.0.0.1:${port}`;
  return {
    base,
    env: { KORVELITH_HF_ENDPOINT: base, KORVELITH_HF_CA_FILE: caFile },
    lineMatching,
    proc,
    /** The file bytes it has sent for `path` so far. */
    async servedBytes(path) {
      proc.stdin.write(`served ${path}\n`);
      const line = await lineMatching(new RegExp(`^served ${path.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} \\d+$`));
      return Number(line.split(' ').at(-1));
    },
    stop() {
      proc.stdin.end();
      return new Promise((resolve) => (proc.exitCode !== null ? resolve() : proc.on('exit', resolve)));
    },
  };
}
