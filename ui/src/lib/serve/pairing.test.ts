import { describe, expect, it } from 'vitest';
import { parsePairingLink } from '../connections/form';
import { NO_ADDRESS, NO_ADDRESS_WITH_LAN, isLocalAddress, noAddress, pairingCode, pairingView } from './pairing';

describe('the pairing dialog', () => {
  it.each([
    ['http://localhost:8192', true],
    ['http://studio.localhost:8192/v1', true],
    ['http://[::1]:8192', true],
    ['http://0.0.0.0:8192', true],
    ['http://127.0.0.1:8192', true],
    ['127.1.2.3:8192', true],
    ['localhost:8192', true],
    ['app.localhost:8192', true],
    ['box.local:8192', false],
    ['http://192.0.2.10:8192', false],
    ['https://box.tail1234.ts.net', false],
    ['http://localhost.example.org', false],
    ['http://10.127.0.1', false],
  ])('%s is local: %s', (address, local) => expect(isLocalAddress(address)).toBe(local));

  const target = {
    name: 'Studio',
    daemonId: 'd1',
    suggestions: ['http://box.local:8192', 'http://127.0.0.1:8192', 'https://box.ts.net'],
    pin: null,
  };

  it('builds the link from the address and the other suggestions that a phone can reach', () => {
    const view = pairingView('http://192.0.2.10:8192/v1', target, 'k1');
    expect(view.kind).toBe('code');
    const link = parsePairingLink(view.kind === 'code' ? view.link : '');
    expect(link).toEqual({ url: 'http://192.0.2.10:8192', alt: ['http://box.local:8192', 'https://box.ts.net'], pin: null, key: 'k1', id: 'd1', name: 'Studio' });
    const same = pairingView('http://box.local:8192', target, null);
    expect(same.kind === 'code' && parsePairingLink(same.link)?.alt).toEqual(['https://box.ts.net']);
  });

  it('warns of an address this computer does not listen at, and asks for the local network only while it is not allowed', () => {
    const served = { urls: ['http://127.0.0.1:8192', 'https://box.local:8192', 'http://100.64.0.2:8192'], lanAllowed: true };
    const mine = { ...target, served };
    const at = (address: string) => {
      const view = pairingView(address, mine, 'k');
      return view.kind === 'code' && view.unserved;
    };
    expect([at('https://box.local:8192/v1'), at('http://100.64.0.2:8192'), at('http://box.local:8192'), at('https://box.local:9000'), at('http://192.0.2.10:8192')]).toEqual([
      false,
      false,
      true,
      true,
      true,
    ]);
    expect(noAddress(mine)).toBe(NO_ADDRESS_WITH_LAN);
    expect(noAddress({ served: { ...served, lanAllowed: false } })).toBe(NO_ADDRESS);
    const other = pairingView('http://192.0.2.10:8192', target, 'k');
    expect(other.kind === 'code' && other.unserved).toBe(false);  // another daemon's addresses are not known here
  });

  it('shows no code for an empty or a loopback address', () => {
    expect(pairingView('  ', target, 'k').kind).toBe('empty');
    expect(pairingView('http://127.0.0.1:8192', target, 'k').kind).toBe('local');
  });

  it('draws the code as an SVG of six pixels a module with a two-module border', async () => {
    const svg = await pairingCode('korvelith://pair?v=1&url=http%3A%2F%2F192.0.2.10%3A8192');
    const box = Number(/viewBox="0 0 (\d+) \1"/.exec(svg)?.[1]);
    // A version-2 or larger code has 25 or more modules; the border adds four.
    expect(box).toBeGreaterThanOrEqual(29);
    expect(svg).toContain(`width="${box * 6}" height="${box * 6}"`);
    expect(svg).toContain('M2 2.5h7');
  });
});
