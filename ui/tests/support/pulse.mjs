// A PulseAudio server of the test's own, set up as the C++ tests' PulseTestServer sets up
// theirs: a private socket in a temporary folder, a null sink "spk" as the default output
// and a pipe source "mic" (16 kHz mono float) fed from a FIFO as the default input. The
// app and the browser find it through PULSE_SERVER and nothing else.

import { execFileSync, spawn } from 'node:child_process';
import { closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync, writeSync, constants } from 'node:fs';
import { createConnection } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { eventually, sleep } from './app.mjs';

export const MIC_RATE = 16000;

const accepts = (socket) =>
  new Promise((resolve) => {
    const c = createConnection(socket);
    c.on('connect', () => (c.destroy(), resolve(true)));
    c.on('error', () => resolve(false));
  });

/** Starts the server; resolves once it accepts clients. */
export async function startPulse() {
  const dir = mkdtempSync(join(tmpdir(), 'korvelith-pulse-'));
  for (const sub of ['run', 'home', 'state']) mkdirSync(join(dir, sub), { mode: 0o700 });
  const socket = join(dir, 'native');
  const fifo = join(dir, 'mic.fifo');
  // The socket module comes last: once the socket accepts, the devices exist.
  writeFileSync(
    join(dir, 'server.pa'),
    'load-module module-null-sink sink_name=spk rate=48000 channels=2 format=float32le\n' +
      `load-module module-pipe-source source_name=mic file=${fifo} format=float32le rate=${MIC_RATE} channels=1\n` +
      'set-default-sink spk\nset-default-source mic\n' +
      `load-module module-native-protocol-unix auth-anonymous=1 socket=${socket}\n`,
  );
  const env = { ...process.env, HOME: join(dir, 'home'), XDG_RUNTIME_DIR: join(dir, 'run'), XDG_CONFIG_HOME: join(dir, 'home'), PULSE_RUNTIME_PATH: join(dir, 'run'), PULSE_STATE_PATH: join(dir, 'state') };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.DISPLAY;
  const proc = spawn(
    'pulseaudio',
    ['-n', '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no', '--disable-shm=yes', '--realtime=no', '--high-priority=no', `--log-target=file:${join(dir, 'server.log')}`, '-F', join(dir, 'server.pa')],
    { env, stdio: 'ignore' },
  );
  const stop = () => {
    proc.kill('SIGKILL');
    rmSync(dir, { recursive: true, force: true });
  };
  // A server that never answers is stopped here: the caller has no handle to it yet.
  try {
    await eventually(async () => (await accepts(socket)) || proc.exitCode !== null, 'the PulseAudio server');
    if (!(await accepts(socket))) throw new Error(`PulseAudio did not start: ${existsSync(join(dir, 'server.log')) ? readFileSync(join(dir, 'server.log'), 'utf8') : ''}`);
  } catch (e) {
    stop();
    throw e;
  }
  return {
    address: `unix:${socket}`,
    /** Writes samples into the microphone; resolves false when nothing records from it. */
    async feedMic(samples) {
      let fd;
      try {
        // Without a reader, opening for writing would wait for one forever.
        fd = openSync(fifo, constants.O_WRONLY | constants.O_NONBLOCK);
      } catch {
        return false;
      }
      try {
        const bytes = Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength);
        // The descriptor stays non-blocking: a full pipe is retried, but a reader that stops
        // reading for 30 s ends the feed instead of holding the test.
        let stalledSince = Date.now();
        for (let at = 0; at < bytes.length; ) {
          try {
            at += writeSync(fd, bytes, at);
            stalledSince = Date.now();
          } catch (e) {
            if (e.code !== 'EAGAIN') throw e;
            if (Date.now() - stalledSince > 30_000) return false;
            // The reader takes the audio in real time: wait for room without holding the
            // event loop, which also drains the app's output.
            await sleep(10);
          }
        }
        return true;
      } finally {
        closeSync(fd);
      }
    },
    stop,
  };
}

/** Words spoken by espeak-ng at 16 kHz from where the voice starts, then `silence` seconds of silence. */
export function spokenSamples(dir, text, silence = 0) {
  const raw = join(dir, 'words.espeak.wav');
  const pcm = join(dir, 'words.raw');
  execFileSync('espeak-ng', ['-w', raw, text]);
  execFileSync('sox', [raw, '-r', String(MIC_RATE), '-c', '1', '-b', '16', '-e', 'signed', '-L', '-t', 'raw', pcm]);
  const bytes = readFileSync(pcm);
  rmSync(raw);
  rmSync(pcm);
  const words = [];
  for (let i = 0; i + 1 < bytes.length; i += 2) words.push(bytes.readInt16LE(i) / 32767);
  const start = words.findIndex((v) => Math.abs(v) > 0.02);
  const out = new Float32Array(words.length - Math.max(0, start) + Math.round(silence * MIC_RATE));
  out.set(words.slice(Math.max(0, start)));
  return out;
}
