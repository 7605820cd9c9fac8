import { describe, expect, it } from 'vitest';
import { saveThenPush } from './prefChange';

/** A setter that changes memory at once and saves when told to. */
function store() {
  const settings = { heartbeat: 'O' as string };
  const saves: Array<{ ok: () => void; fail: () => void }> = [];
  const set = (v: string) => () => {
    settings.heartbeat = v;
    return new Promise<void>((resolve, reject) => saves.push({ ok: resolve, fail: () => reject(new Error('disk full')) }));
  };
  return { settings, saves, set };
}

describe('saveThenPush', () => {
  it.each([
    ['both fail', 'fail', 'fail', 'O'],
    ['the first is saved, the second fails', 'ok', 'fail', 'X'],
    ['the first fails, the second is saved', 'fail', 'ok', 'Y'],
    ['both are saved', 'ok', 'ok', 'Y'],
  ] as const)('leaves memory at the value last saved when two saves of one key overlap: %s', async (_, first, second, left) => {
    const { settings, saves, set } = store();
    const push = async () => {};
    const a = saveThenPush(settings, ['heartbeat'], set('X'), push);
    const b = saveThenPush(settings, ['heartbeat'], set('Y'), push);
    saves[0][first]();
    const answerA = await a;
    saves[1][second]();
    const answerB = await b;
    expect(settings.heartbeat).toBe(left);
    expect([answerA, answerB]).toEqual([first === 'ok' ? null : 'Could not save the setting: disk full', second === 'ok' ? null : 'Could not save the setting: disk full']);
    // A later save that fails on its own goes back to what this one left.
    const c = saveThenPush(settings, ['heartbeat'], set('Z'), push);
    saves[2].fail();
    await c;
    expect(settings.heartbeat).toBe(left);
  });

  it('leaves a value changed since the failed save alone', async () => {
    const { settings, saves, set } = store();
    const a = saveThenPush(settings, ['heartbeat'], set('X'), async () => {});
    settings.heartbeat = 'elsewhere';
    saves[0].fail();
    expect(await a).toBe('Could not save the setting: disk full');
    expect(settings.heartbeat).toBe('elsewhere');
  });
});
