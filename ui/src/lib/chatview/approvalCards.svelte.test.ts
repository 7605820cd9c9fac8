// @vitest-environment jsdom
import { flushSync, mount, unmount, type Component } from 'svelte';
import { describe, expect, it } from 'vitest';
import type { ToolDecision } from '../chat/chatStore.svelte';
import ApprovalCard from './ApprovalCard.svelte';
import SendApprovalCard from './SendApprovalCard.svelte';

function show<P extends Record<string, any>>(component: Component<P>, props: P) {
  const target = document.createElement('div');
  document.body.append(target);
  const app = mount(component, { target, props });
  flushSync();
  return { target, done: () => (unmount(app), target.remove()) };
}
// Written as code points: the characters themselves would turn this file around too.
const c = (n: number) => String.fromCodePoint(n);
const warning = (t: HTMLElement) => t.querySelector('[data-testid="approval-hidden-warning"]') !== null;
const marked = (t: HTMLElement) => [...t.querySelectorAll('.marked')].map((m) => m.textContent);
const button = (t: HTMLElement, text: string) => [...t.querySelectorAll('button')].find((b) => b.textContent?.trim() === text) as HTMLButtonElement;

describe('the chat’s approval cards', () => {
  it('mark a command with characters that draw nothing or turn it around, and run it as it stands', () => {
    const decided: ToolDecision[] = [];
    const command = `echo ok ${c(0x2066)}; rm -rf ~${c(0x2069)}`;
    const approval = { toolName: 'bash_exec' as const, toolCallId: 't1', command, cwd: `/srv${c(0x200b)}`, timeoutMs: 30_000, decision: () => {} };
    const { target, done } = show(ApprovalCard, { approval, onDecide: (d: ToolDecision) => void decided.push(d), onAbort: () => {} });
    expect(warning(target)).toBe(true);
    expect(marked(target)).toEqual(['Command: echo ok ⟨U+2066⟩; rm -rf ~⟨U+2069⟩', 'Working directory: /srv⟨U+200B⟩']);
    button(target, 'Approve & run').click();
    expect(decided).toEqual([{ approved: true, command, cwd: `/srv${c(0x200b)}`, timeoutMs: 30_000 }]);
    // What the owner types is looked at again.
    const field = target.querySelector('textarea')!;
    field.value = 'ls';
    field.dispatchEvent(new Event('input'));
    const folder = target.querySelector('input')!;
    folder.value = '/srv';
    folder.dispatchEvent(new Event('input'));
    flushSync();
    expect([warning(target), marked(target)]).toEqual([false, []]);
    done();
  });

  it('mark the command and folder as Approve sends them: trimmed, with every blank that is no plain space', () => {
    const cases: Array<[string, string, string[], { command: string; cwd: string }]> = [
      // The ends trim() drops are not sent, so they are not shown either.
      [`${c(0xfeff)}ls -la${c(0x2029)}`, `${c(0xa0)}/srv `, [], { command: 'ls -la', cwd: '/srv' }],
      [
        `${c(0xfeff)}rm${c(0xa0)}-rf ~/x${c(0x3000)}y${c(0xe0100)}`,
        `/srv${c(0x2800)}`,
        ['Command: rm⟨U+00A0⟩-rf ~/x⟨U+3000⟩y⟨U+E0100⟩', 'Working directory: /srv⟨U+2800⟩'],
        { command: `rm${c(0xa0)}-rf ~/x${c(0x3000)}y${c(0xe0100)}`, cwd: `/srv${c(0x2800)}` },
      ],
    ];
    for (const [command, cwd, shown, sent] of cases) {
      const decided: ToolDecision[] = [];
      const approval = { toolName: 'bash_exec' as const, toolCallId: 't1', command, cwd, timeoutMs: 30_000, decision: () => {} };
      const { target, done } = show(ApprovalCard, { approval, onDecide: (d: ToolDecision) => void decided.push(d), onAbort: () => {} });
      expect([warning(target), marked(target)], command).toEqual([shown.length > 0, shown]);
      button(target, 'Approve & run').click();
      expect(decided).toEqual([{ approved: true, ...sent, timeoutMs: 30_000 }]);
      done();
    }
  });

  it('mark an address with such characters, and leave a plain one alone', () => {
    const target = `https://example.com/${c(0x202e)}gpj.exe?q=${c(0xfeff)}`;
    const card = show(SendApprovalCard, {
      approval: { toolName: 'web_fetch', toolCallId: 't1', target, decision: () => {} },
      onDecide: () => {},
      onAbort: () => {},
    });
    expect([warning(card.target), marked(card.target)]).toEqual([true, ['https://example.com/⟨U+202E⟩gpj.exe?q=⟨U+FEFF⟩']]);
    expect(card.target.querySelector('textarea')?.value).toBe(target);
    card.done();
    // Selectors that carry bytes after a visible letter, and blanks that look like a space or nothing.
    const lookalike = show(SendApprovalCard, {
      approval: { toolName: 'web_search', toolCallId: 't3', target: `a${c(0xe0100)}${c(0xfe00)} b${c(0xa0)}c${c(0x2800)}`, decision: () => {} },
      onDecide: () => {},
      onAbort: () => {},
    });
    expect([warning(lookalike.target), marked(lookalike.target)]).toEqual([true, ['a⟨U+E0100⟩⟨U+FE00⟩ b⟨U+00A0⟩c⟨U+2800⟩']]);
    lookalike.done();
    const plain = show(SendApprovalCard, {
      approval: { toolName: 'web_search', toolCallId: 't2', target: 'weather in\tOslo\n', decision: () => {} },
      onDecide: () => {},
      onAbort: () => {},
    });
    expect([warning(plain.target), marked(plain.target)]).toEqual([false, []]);
    plain.done();
  });
});
