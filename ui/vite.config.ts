import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { resolve } from 'node:path';

// Every build gets a new version string; the pages read it from `/_app/version.json`.
const buildVersion = String(Date.now());
// The platform the pages are built for; what the page's user-agent says is not guaranteed.
const buildPlatform = process.platform === 'darwin' ? 'mac' : 'linux';

function versionFile(): Plugin {
  return {
    name: 'korvelith-version',
    generateBundle() {
      this.emitFile({
        type: 'asset',
        fileName: '_app/version.json',
        source: JSON.stringify({ version: buildVersion }),
      });
    },
  };
}

export default defineConfig({
  // Tests that run in a DOM (`@vitest-environment jsdom`) get Svelte's client runtime, so
  // effects run there as in the page.
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
  plugins: [svelte(), versionFile()],
  define: { __KORVELITH_BUILD_VERSION__: JSON.stringify(buildVersion), __KORVELITH_PLATFORM__: JSON.stringify(buildPlatform) },
  base: '/',
  // The voice catalogue and the call applications are documents shared with the core,
  // outside this folder.
  server: {
    fs: {
      allow: [__dirname, resolve(__dirname, '../libs/korvelith-speech/voices'), resolve(__dirname, '../native/data')],
    },
  },
  build: {
    // The core embeds this folder; file names under _app/immutable carry a content hash.
    outDir: process.env.KORVELITH_UI_OUT ?? 'dist',
    emptyOutDir: true,
    assetsDir: '_app/immutable',
    // No inline module-preload polyfill: the pages' policy admits no inline script.
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        index: resolve(__dirname, 'index.html'),
        indicator: resolve(__dirname, 'indicator/index.html'),
        'meeting-prompt': resolve(__dirname, 'meeting-prompt/index.html'),
      },
    },
  },
  test: {
    environment: 'node',
    // Waiting for a condition, not for a time: a loaded machine may take long to get there.
    expect: { poll: { timeout: 30_000 } },
    testTimeout: 60_000,
    hookTimeout: 60_000,
    projects: [
      {
        extends: true,
        test: {
          name: 'unit',
          include: ['src/**/*.test.ts'],
          exclude: ['src/**/*.zones.test.ts'],
          // Worker threads rather than child processes: quicker to start on a loaded machine.
          pool: 'threads',
        },
      },
      {
        extends: true,
        // A worker thread cannot change the process's time zone; a child process can.
        test: { name: 'zones', include: ['src/**/*.zones.test.ts'], pool: 'forks' },
      },
    ],
  },
});
