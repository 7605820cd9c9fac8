import { describe, expect, it, vi } from 'vitest';
import { localEngines, type RowState } from './engines';
import { chooseTtsRow, type CatalogueRow } from './rows';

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
