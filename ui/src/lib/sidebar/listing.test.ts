import { describe, expect, it } from 'vitest';
import type { ChatFolder, ChatRow } from '../storage/chatFiles';
import { dropOrder } from '../dragOrder';
import { groupChats, relativeTime, visibleOrder } from './listing';

const folder = (id: string, sort_order: number): ChatFolder => ({ id, name: id, sort_order, created_at: 0, sync_clock: { name: 0, sort_order: 0 } });
const chat = (id: string, folder_id: string | null): ChatRow => ({
  id,
  title: id,
  folder_id,
  provider_id: null,
  model: null,
  created_at: 0,
  updated_at: 0,
  workspace_id: 'w',
  file_name: id,
});

describe('the chat list', () => {
  it('relative times in their forms', () => {
    const now = new Date(2026, 5, 15, 12, 0, 0).getTime();
    const at = (d: number, h: number, m = 0, s = 0) => new Date(2026, 5, d, h, m, s).getTime();
    const cases: Array<[number | null, 'row' | 'sync', string]> = [
      [null, 'row', 'never'],
      [now, 'row', 'just now'],
      [now + 5000, 'row', 'just now'],
      [at(15, 11, 59, 1), 'row', 'just now'],
      [at(15, 11, 59, 0), 'row', '1m ago'],
      [at(15, 11, 1), 'row', '59m ago'],
      [at(15, 11, 0), 'row', '1h ago'],
      [at(14, 12, 1), 'row', '23h ago'],
      [at(14, 11, 59), 'row', 'yesterday'],
      [at(14, 0, 0), 'row', 'yesterday'],
      [at(13, 23, 59), 'row', new Date(at(13, 23, 59)).toLocaleDateString()],
      [at(13, 23, 59), 'sync', '1d ago'],
      [at(5, 12, 0), 'sync', '10d ago'],
    ];
    for (const [time, form, want] of cases) expect([time, form, relativeTime(time, now, form)]).toEqual([time, form, want]);
  });

  it('groups chats under folders by sort order, ungroups those of missing folders, and orders the visible rows', () => {
    const { groups, ungrouped } = groupChats(
      [folder('late', 2), folder('early', 1)],
      [chat('a', 'late'), chat('b', null), chat('c', 'gone'), chat('d', 'early'), chat('e', 'late')],
    );
    expect(groups.map((g) => [g.folder.id, g.chats.map((c) => c.id)])).toEqual([
      ['early', ['d']],
      ['late', ['a', 'e']],
    ]);
    expect(ungrouped.map((c) => c.id)).toEqual(['b', 'c']);
    expect(visibleOrder(groups, ['early'], ungrouped.slice(0, 1))).toEqual(['a', 'e', 'b']);
  });

  it('a dropped row goes before or after its target by the middle of the row', () => {
    const ids = ['a', 'b', 'c', 'd'];
    const cases: Array<[string, string, boolean, string[] | null]> = [
      ['a', 'c', false, ['b', 'a', 'c', 'd']],
      ['a', 'c', true, ['b', 'c', 'a', 'd']],
      ['d', 'a', false, ['d', 'a', 'b', 'c']],
      ['b', 'a', true, null],
      ['b', 'b', true, null],
      ['x', 'a', true, null],
    ];
    for (const [moved, target, below, want] of cases) expect([moved, target, below, dropOrder(ids, moved, target, below)]).toEqual([moved, target, below, want]);
  });
});
