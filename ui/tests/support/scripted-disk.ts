// The set-up the chat engine's unit tests share: one scripted model server per file, and
// per test a fresh disk-backed core whose HTTP goes through Node, with the server's record
// of requests emptied.

import { afterAll, afterEach, beforeAll, beforeEach } from 'vitest';
import { diskCore, type DiskCore } from '../../src/lib/storage/testing/diskCore';
import { startScripted } from '../standins/scripted.mjs';
import { withNodeHttp } from './node-http-core';

export type Scripted = Awaited<ReturnType<typeof startScripted>>;

/** Registers the hooks; `use` receives the server once and each test's disk before the file's own `beforeEach`. */
export function useScriptedDisk(use: { server(s: Scripted): void; disk(d: DiskCore): void }): void {
  let server: Scripted;
  let disk: DiskCore;
  beforeAll(async () => {
    server = await startScripted();
    use.server(server);
  });
  afterAll(() => server.close());
  beforeEach(() => {
    disk = diskCore();
    withNodeHttp(disk.core);
    server.requests.length = 0;
    use.disk(disk);
  });
  afterEach(() => disk.cleanup());
}
