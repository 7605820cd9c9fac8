import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { diskCore, type DiskCore } from '../storage/testing/diskCore';
import {
  PROVIDER_PRESETS,
  applyPairingLink,
  buildPairingLink,
  canSave,
  type PairingLinkParts,
  connectedOverLabel,
  describeConnection,
  emptyForm,
  leavesNote,
  leavesWarning,
  parsePairingLink,
  presetConnected,
  testConnection,
} from './form';

describe('pairing links', () => {
  it('reads a version-1 link, normalising and de-duplicating addresses', () => {
    const link = parsePairingLink(
      ' KORVELITH://pair?v=1&url=http%3A%2F%2F10.0.0.2%3A8192%2Fv1%2F&alt=http%3A%2F%2F10.0.0.2%3A8192&alt=http%3A%2F%2Fbox.ts.net%3A8192%2F&alt=http%3A%2F%2Fbox.ts.net%3A8192&key=k1&id=d1&name=&pin=%20 ',
    );
    expect(link).toEqual({ url: 'http://10.0.0.2:8192', alt: ['http://box.ts.net:8192'], pin: null, key: 'k1', id: 'd1', name: null });
    const form = applyPairingLink({ ...emptyForm(), kind: 'ollama', name: '' }, link!);
    expect(form).toMatchObject({ kind: 'openai_compat', baseUrl: 'http://10.0.0.2:8192/v1', apiKey: 'k1', name: '' });
    expect(applyPairingLink(emptyForm(), { ...link!, name: 'Studio' }).name).toBe('Studio');
  });

  it.each(['korvelith://pair?v=2&url=http://a', 'korvelith://pair?v=1', 'http://localhost:8192/v1'])('refuses %s', (t) =>
    expect(parsePairingLink(t)).toBeNull(),
  );
});

describe('building pairing links', () => {
  it.each([
    [
      'every value, in order, addresses normalised',
      { url: ' http://10.0.0.2:8192/v1/ ', alts: ['http://box.ts.net:8192/'], pin: 'p1', key: 'k 1', id: 'd1', name: 'Studio' },
      'korvelith://pair?v=1&url=http%3A%2F%2F10.0.0.2%3A8192&alt=http%3A%2F%2Fbox.ts.net%3A8192&pin=p1&key=k+1&id=d1&name=Studio',
    ],
    [
      'alternatives repeating the address or each other, and blanks, left out',
      { url: 'http://a:1', alts: ['http://a:1/v1', 'http://b:1', 'http://b:1/', ' '], key: null, name: '' },
      'korvelith://pair?v=1&url=http%3A%2F%2Fa%3A1&alt=http%3A%2F%2Fb%3A1',
    ],
  ])('%s', (_, parts, want) => expect(buildPairingLink(parts)).toBe(want));

  it.each([
    ['an alternative repeating the address', { url: 'http://10.0.0.2:8192', alts: ['http://10.0.0.2:8192/', 'https://box.ts.net'] }],
    ['a trailing /v1', { url: 'https://box.ts.net/v1', alts: ['http://10.0.0.2:8192/v1'], key: 'k', id: 'd' }],
    ['no name', { url: 'http://10.0.0.2:8192', key: 'k&=?', id: 'd', name: null }],
  ])('round-trips through the parser: %s', (_, parts: PairingLinkParts) => {
    const link = buildPairingLink(parts);
    expect(link).not.toMatch(/%2Fv1/);
    const read = parsePairingLink(link)!;
    const url = parts.url.replace(/\/v1$/, '');
    expect(read.url).toBe(url);
    expect(read.alt).toEqual([...new Set((parts.alts ?? []).map((a) => a.replace(/\/+$/, '').replace(/\/v1$/, '')))].filter((a) => a !== url));
    expect(read).toMatchObject({ key: 'key' in parts ? parts.key : null, id: 'id' in parts ? parts.id : null, name: null, pin: null });
  });
});

describe('the connected-over label of a linked daemon', () => {
  it.each([
    ['lan', 'http://10.0.0.2:8192', 'Connected over the local network (http://10.0.0.2:8192)'],
    ['tailscale', 'http://box.ts.net:8192/', 'Connected over Tailscale'],
    ['loopback', 'http://127.0.0.1:8192', 'Connected over this computer'],
    ['wan', 'https://example.org', 'Connected over the internet (https://example.org)'],
    [null, null, 'Connected over the internet'],
  ])('%s at %s', (kind, active, want) => expect(connectedOverLabel(kind === 'loopback' ? 'http://127.0.0.1:8192/v1' : 'http://box.ts.net:8192/v1', active, kind)).toBe(want));
});

describe('what the list and the dialog show', () => {
  it('describes, warns about remote hosts, and knows connected presets', () => {
    expect(describeConnection({ kind: 'llama_cpp', base_url: '', model_path: null })).toBe('(no folder set)');
    expect(describeConnection({ kind: 'ollama', base_url: 'http://localhost:11434', model_path: null })).toBe('http://localhost:11434');
    expect(leavesNote({ kind: 'openai_compat', base_url: 'https://api.openai.com/v1' })).toBe(
      'Leaves this computer: chats, attachments and tool results go to api.openai.com.',
    );
    expect(leavesNote({ kind: 'openai_compat', base_url: 'http://127.0.0.1:1234/v1' })).toBeNull();
    expect(leavesWarning({ kind: 'anthropic', baseUrl: 'https://api.anthropic.com' })?.title).toBe('Your data leaves this computer.');
    expect(leavesWarning({ kind: 'anthropic', baseUrl: '' })).toBeNull();
    const ollama = PROVIDER_PRESETS.find((p) => p.key === 'ollama')!;
    const record = { id: 'x', name: 'O', kind: 'ollama' as const, base_url: 'http://localhost:11434/', default_model: null, requires_key: 0, system_prompt: null, created_at: 1, model_path: null };
    expect(presetConnected(ollama, [record])).toBe(true);
    expect(presetConnected(PROVIDER_PRESETS[0], [record])).toBe(false);
  });

  it.each([
    [{ name: ' ', baseUrl: 'http://a' }, false],
    [{ name: 'A', baseUrl: ' ' }, false],
    [{ name: 'A', baseUrl: 'http://a' }, true],
    [{ name: 'A', baseUrl: 'edhttp://localhost:8080/v1' }, false],
    [{ name: 'A', baseUrl: 'localhost:8080' }, false],
    [{ name: 'A', baseUrl: ' https://api.example.com/v1 ' }, true],
    [{ name: 'A', kind: 'llama_cpp' as const, baseUrl: '', modelPath: '' }, false],
    [{ name: 'A', kind: 'llama_cpp' as const, baseUrl: '', modelPath: '/m' }, true],
  ])('can save %j: %s', (f, ok) => expect(canSave({ ...emptyForm(), ...f })).toBe(ok));
});

describe('testing a connection', () => {
  let d: DiskCore;
  beforeEach(() => (d = diskCore()));
  afterEach(() => d.cleanup());

  it('a models folder without models fails with the owner-facing text', async () => {
    d.core.handle('llama_list_models', () => []);
    await expect(testConnection({ ...emptyForm(), name: 'L', kind: 'llama_cpp', modelPath: '/models/none' })).rejects.toBe(
      'No .gguf files found in /models/none',
    );
    d.core.handle('llama_list_models', () => [{ name: 'tiny.gguf', path: '/models/tiny.gguf', size: 1 }]);
    expect(await testConnection({ ...emptyForm(), name: 'L', kind: 'llama_cpp', modelPath: '/models' })).toHaveLength(1);
  });
});
