import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { isLocalHost, remoteHost } from './connections';
import { readGoogleAccounts, removeGoogleAccount, saveGoogleAccount } from './integrations';
import { diskCore, type DiskCore } from './testing/diskCore';

let d: DiskCore;
beforeEach(() => (d = diskCore()));
afterEach(() => d.cleanup());

describe('linked Google accounts', () => {
  it('replaces by id or address, sorts by link time, removes by id, keeps other keys', async () => {
    await d.write('integrations.json', '{"other": 1}');
    await saveGoogleAccount({ id: 'a', email: 'a@x', connected_at: 20, scopes: [] });
    await saveGoogleAccount({ id: 'b', email: 'b@x', connected_at: 10, scopes: [] });
    await saveGoogleAccount({ id: 'a2', email: 'a@x', connected_at: 30, scopes: ['s'] });
    await saveGoogleAccount({ id: 'b', email: 'b2@x', connected_at: 5, scopes: [] });
    expect((await readGoogleAccounts()).map((a) => [a.id, a.email])).toEqual([
      ['b', 'b2@x'],
      ['a2', 'a@x'],
    ]);
    await removeGoogleAccount('b');
    expect(await d.json('integrations.json')).toEqual({ other: 1, gmail: [{ id: 'a2', email: 'a@x', connected_at: 30, scopes: ['s'] }] });
  });
});

describe('where a connection sends data', () => {
  it.each([
    ['localhost', true],
    ['api.localhost', true],
    ['[::1]', true],
    ['0.0.0.0', true],
    ['127.0.0.5', true],
    ['128.0.0.1', false],
    ['example.com', false],
  ])('%s is local: %s', (host, local) => expect(isLocalHost(host)).toBe(local));

  it('names the remote host, nothing for local models, a generic text when unparsable', () => {
    expect(remoteHost({ kind: 'openai_compat', base_url: 'https://api.example.com/v1' })).toBe('api.example.com');
    expect(remoteHost({ kind: 'ollama', base_url: 'http://localhost:11434' })).toBeNull();
    expect(remoteHost({ kind: 'llama_cpp', base_url: '' })).toBeNull();
    expect(remoteHost({ kind: 'anthropic', base_url: 'not a url' })).toBe("the provider's servers");
  });
});
