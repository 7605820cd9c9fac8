import { describe, expect, it, vi } from 'vitest';
import type { TranscriptRow } from '../assistant/client';
import { assistantSurface, type AssistantTurns } from './surface';

const row = (id: string, role: TranscriptRow['role'], content?: string): TranscriptRow => ({ seq: 1, id, role, content });

describe('the assistant as a voice surface', () => {
  it.each([
    ['no messages', [], null],
    ['the owner spoke last', [row('a1', 'assistant', 'Earlier'), row('u1', 'user', 'And now?')], null],
    ['an answer after the owner', [row('u1', 'user', 'Hi'), row('a1', 'assistant', 'Hello')], 'a1'],
    // A tool round and an empty answer are passed over on the way back to the owner's message.
    ['the text before an empty answer', [row('u1', 'user', 'Hi'), row('a1', 'assistant', 'Looking'), row('t1', 'tool', 'found'), row('a2', 'assistant', '')], 'a1'],
    ['only empty answers since the owner', [row('a0', 'assistant', 'Old'), row('u1', 'user', 'Hi'), row('a1', 'assistant', '')], null],
  ] as const)('latest reply: %s', (_, messages, id) => {
    const store = { sessionKey: 'main', running: false, messages, sendTurn: vi.fn(), cancel: vi.fn() } as AssistantTurns;
    expect(assistantSurface(store).latestReply()?.id ?? null).toBe(id);
  });

  it('sends a turn whose reply streams without a message id, and follows the session and its run', async () => {
    const store = {
      sessionKey: 'app-1',
      running: true,
      messages: [],
      sendTurn: vi.fn(async (_text: string, hooks: { onContent?(t: string): void; onThinking?(t: string): void }) => {
        hooks.onThinking?.('hm');
        hooks.onContent?.('Hello');
      }),
      cancel: vi.fn(async () => {}),
    };
    const surface = assistantSurface(store);
    const onContent = vi.fn();
    const onThinking = vi.fn();
    await surface.send('Hi', { onContent, onThinking });
    expect(store.sendTurn).toHaveBeenCalledWith('Hi', expect.anything());
    expect(onThinking.mock.calls).toEqual([['hm']]);
    expect(onContent.mock.calls).toEqual([['Hello']]);
    expect([surface.kind, surface.busy(), surface.conversation()]).toEqual(['assistant', true, 'app-1']);
    await surface.cancel();
    expect(store.cancel).toHaveBeenCalledOnce();
  });
});
