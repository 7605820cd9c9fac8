// The Google stand-in (`tools/google-standin`) as the browser tests run it: Google's token
// endpoint, the Gmail API and the Calendar API on loopback, answering from a fixture.

import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

/**
 * Starts the stand-in on `fixture` (written into `dir`); resolves with its base URL, the
 * environment that points the app at it (the fixture's OAuth client, the vault's key in a
 * file) and `stop()`.
 */
export async function startGoogle(standinPath, dir, fixture) {
  const file = join(dir, 'google-fixture.json');
  writeFileSync(file, JSON.stringify(fixture));
  const proc = spawn(standinPath, ['--fixture', file], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: proc.stdout });
  const base = await new Promise((resolve, reject) => {
    lines.once('line', (line) => resolve(line.trim()));
    proc.once('exit', () => reject(new Error('the Google stand-in ended before it listened')));
  });
  return {
    base,
    env: {
      KORVELITH_GOOGLE_BASE: base,
      GOOGLE_OAUTH_CLIENT_ID: fixture.client_id,
      GOOGLE_OAUTH_CLIENT_SECRET: fixture.client_secret,
      KORVELITH_VAULT_KEY_STORE: 'file',
    },
    stop() {
      proc.stdin.end();
      return new Promise((resolve) => (proc.exitCode !== null ? resolve() : proc.on('exit', resolve)));
    },
  };
}

/**
 * Makes the stand-in's `browse` mode the desktop's default web handler under `home`: it
 * follows the consent page to the app's loopback callback, as the owner's browser would.
 */
export function standinAsDefaultBrowser(standinPath, home, dataHome) {
  mkdirSync(join(home, '.config'), { recursive: true });
  writeFileSync(
    join(home, '.config', 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=korvelith-test-browser.desktop\nx-scheme-handler/https=korvelith-test-browser.desktop\n',
  );
  mkdirSync(join(dataHome, 'applications'), { recursive: true });
  writeFileSync(
    join(dataHome, 'applications', 'korvelith-test-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${standinPath} browse %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n`,
  );
}
