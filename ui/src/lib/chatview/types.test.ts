import { describe, expect, it } from 'vitest';
import { rowVisible, showThinkingRow, type ViewMessage, type ViewSlot } from './types';

const msg = (m: Partial<ViewMessage>): ViewMessage => ({ id: 'x', role: 'assistant', content: '', ...m });

describe('which rows show', () => {
  it.each([
    ['a tool result', msg({ role: 'tool', content: '{}' }), false, true],
    ['an answer that only called tools', msg({ tool_calls: [{ id: 'c', name: 'read_file', input: {} }] }), false, true],
    ['an answer with text', msg({ content: 'hi' }), true, true],
    ['an error bubble', msg({ error: true, content: 'boom' }), true, true],
    ['a cut answer without text', msg({ was_truncated: true }), true, true],
    ['the placeholder before its first words', msg({ pending: true }), false, true],
    ['a user message', msg({ role: 'user', content: 'q' }), true, true],
  ])('%s', (_n, m, quiet, verbose) => {
    expect(rowVisible(m, false)).toBe(quiet);
    expect(rowVisible(m, true)).toBe(verbose);
  });
});

describe('the Thinking row under a quiet turn', () => {
  const slot = (s: Partial<ViewSlot>): ViewSlot => ({ messages: [], streaming: true, preparing: null, ...s });
  it.each([
    ['streaming a turn that ran tools', slot({ messages: [msg({ role: 'tool', content: '{}' })] }), false, true],
    ["the answer's text has begun", slot({ messages: [msg({ content: 'Hel' })] }), false, false],
    ['verbose mode shows the chips instead', slot({}), true, false],
    ['preparing shows its own status', slot({ preparing: { message: 'Running read_file…' } }), false, false],
    ['an approval is pending', slot({ pendingApproval: { toolName: 'bash_exec', toolCallId: 'b', command: 'ls', cwd: '/w', timeoutMs: 30_000, decision: () => {} } }), false, false],
    ['nothing streams', slot({ streaming: false }), false, false],
  ])('%s', (_n, s, verbose, want) => {
    expect(showThinkingRow(s, verbose)).toBe(want);
  });
});
