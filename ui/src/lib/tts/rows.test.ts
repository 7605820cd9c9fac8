import { describe, expect, it, vi } from 'vitest';
import { localEngines, type RowState } from './engines';
import { catalogueGroups, chooseTtsRow, type CatalogueRow } from './rows';

const engine = localEngines(false)[0];
const row = (installed: boolean, active: boolean, state: RowState, host: string | null = 'h1'): CatalogueRow => ({
  engine,
  bytes: 1,
  installed,
  active,
  removable: false,
  host,
  state,
});

describe('chooseTtsRow', () => {
  it.each([
    ['an installed row becomes the engine on its host', row(true, false, { kind: 'installed', title: 'Installed' }), 'select', [['h1', engine.id]], []],
    ['the active row is left as it is', row(true, true, { kind: 'installed', title: 'Active' }), 'select', [], []],
    ['a missing row downloads on its host', row(false, false, { kind: 'available' }, null), 'fetch', [], [[engine.id, null]]],
    ['a row downloading is left to finish', row(false, false, { kind: 'downloading', text: '40%' }), 'none', [], []],
  ] as const)('%s', (_, r, action, targets, downloads) => {
    const player = { setTarget: vi.fn(async () => {}), downloadModel: vi.fn(async () => {}) };
    expect(chooseTtsRow(player, r)).toBe(action);
    expect(player.setTarget.mock.calls).toEqual(targets);
    expect(player.downloadModel.mock.calls).toEqual(downloads);
  });
});

describe('this computer in the catalogue', () => {
  const sources = (statuses: Record<string, { downloaded: boolean; system_voices?: boolean }>) => ({
    player: { mlxSupported: false, statuses, target: null, selectedEngine: 'kokoro' },
    listings: { listing: () => null },
    daemons: { speechHosts: [], canPull: () => false },
    downloads: { findActive: () => undefined, failureFor: () => undefined },
  });
  it.each([
    { name: 'spoken with the system voices: installed, nothing to fetch or remove', status: { downloaded: true, system_voices: true }, want: { installed: true, removable: false, bytes: 0, kind: 'installed' } },
    { name: 'a downloaded model: installed and removable', status: { downloaded: true }, want: { installed: true, removable: true, bytes: engine.bytes, kind: 'installed' } },
    { name: 'no model: offered for download', status: { downloaded: false }, want: { installed: false, removable: true, bytes: engine.bytes, kind: 'available' } },
  ])('$name', ({ status, want }) => {
    const [local] = catalogueGroups(sources({ [engine.id]: status }) as unknown as Parameters<typeof catalogueGroups>[0]);
    const r = local.rows.find((x) => x.engine.id === engine.id)!;
    expect({ installed: r.installed, removable: r.removable, bytes: r.bytes, kind: r.state.kind }).toEqual(want);
  });
});
