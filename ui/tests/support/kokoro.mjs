// Kokoro's model folder as the app looks for it, with placeholder weights: our speech
// server speaks with espeak-ng, reading its data from the folder, so that is the system's.

import { mkdirSync, readdirSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const systemEspeak = ['/usr/lib/x86_64-linux-gnu', '/usr/lib/aarch64-linux-gnu', '/usr/lib', '/usr/share']
  .map((d) => join(d, 'espeak-ng-data'))
  .find((d) => {
    try {
      return readdirSync(d).length > 0;
    } catch {
      return false;
    }
  });

/** Puts Kokoro's folder under the app's folder `config`; returns the folder. */
export function prepareKokoro(config) {
  const dir = join(config, 'models', 'tts', 'kokoro-multi-lang-v1_0');
  mkdirSync(dir, { recursive: true });
  for (const f of ['model.onnx', 'voices.bin', 'tokens.txt']) writeFileSync(join(dir, f), 'x');
  symlinkSync(systemEspeak, join(dir, 'espeak-ng-data'));
  return dir;
}
