// @vitest-environment jsdom
import { flushSync, mount, tick, unmount } from 'svelte';
import { describe, expect, it, vi } from 'vitest';
import { setTransport } from '../native';
import { fakeTransport, type FakeTransport } from '../native/fake';
import Composer from '../chatview/Composer.svelte';
import MessageRow from '../chatview/MessageRow.svelte';
import AssistantView from './AssistantView.svelte';
import type { TranscriptRow } from './client';
import { AssistantStore } from './store.svelte';

/** The core as the view's loads read it: "main" holding `rows`, its run going or not. */
function serveMain(rows: TranscriptRow[], running: boolean): FakeTransport {
  const core = fakeTransport({
      assistant_status: () => ({ running: running ? ['main'] : [] }),
      assistant_sessions: () => ({ sessions: [{ key: 'main' }] }),
      assistant_messages: () => ({ messages: rows, running }),
      assistant_approvals: () => ({ pending: [] }),
      assistant_google_list: () => ({ accounts: [], configured: true }),
      assistant_inbox_list: () => ({ items: [], providers: {} }),
      assistant_jobs_list: () => ({ jobs: [] }),
  });
  setTransport(core);
  return core;
}

describe('the assistant view', () => {
  it('shows tool calls whose ids the model server left empty or repeated, stored and live', async () => {
    vi.stubGlobal('ResizeObserver', class { observe() {} disconnect() {} });
    const rows: TranscriptRow[] = [
      { seq: 1, id: 'r1', role: 'user', content: 'look' },
      {
        seq: 2,
        id: 'r2',
        role: 'assistant',
        content: '',
        tool_calls: [
          { id: '', name: 'read_file', arguments: { path: 'a' } },
          { id: '', name: 'read_file', arguments: { path: 'b' } },
        ],
      },
    ];
    serveMain(rows, true);
    const store = new AssistantStore({ phase: () => 'open', toast: () => {} });
    store.messages = rows;
    store.handle({ type: 'run_started', session: 'main', origin: { kind: 'app' } });
    for (const name of ['grep', 'grep']) store.handle({ type: 'tool_call', session: 'main', call: { id: '', name } });
    store.handle({ type: 'tool_result', session: 'main', id: '', content: 'found' });
    const target = document.createElement('div');
    document.body.append(target);
    const app = mount(AssistantView, { target, props: { store, verbose: true, embeddingNotice: null, onOpenSettings: () => {} } });
    flushSync();
    const calls = () =>
      [...target.querySelectorAll('details.chip')].filter((d) => d.querySelector('summary')?.textContent === 'read_file') as HTMLDetailsElement[];
    expect(calls()).toHaveLength(2);
    expect([...target.querySelectorAll('[data-testid=assistant-live-tool]')].map((t) => t.textContent)).toEqual(['grep ✓', 'grep …']);
    // One call's arguments open at a time, though both calls have the same id.
    for (const [at, open] of [
      [0, [true, false]],
      [1, [false, true]],
    ] as const) {
      calls()[at].open = true;
      calls()[at].dispatchEvent(new Event('toggle'));
      flushSync();
      expect(calls().map((d) => d.open)).toEqual(open);
    }
    unmount(app);
    target.remove();
    vi.unstubAllGlobals();
  });

  it('speaks an answer, drafts a reply to it and keeps voice mode on the assistant across tabs', async () => {
    vi.stubGlobal('ResizeObserver', class { observe() {} disconnect() {} });
    vi.stubGlobal('requestAnimationFrame', () => 0);
    vi.stubGlobal('cancelAnimationFrame', () => {});
    // Longer than the organizer form's seed keeps: the reply's prompt carries all of it.
    const answer = `Bob asks to meet on Friday.\n\n${'He lists the agenda. '.repeat(900)}The end.`;
    // An answer of a run that read mail is offered "Draft reply"; the one before is not.
    const rows: TranscriptRow[] = [
      { seq: 1, id: 'u0', role: 'user', content: 'Hello', run_id: 'run-0' },
      { seq: 2, id: 'a0', role: 'assistant', content: 'Hello! How can I help?', run_id: 'run-0' },
      { seq: 3, id: 'u1', role: 'user', content: 'Can we meet?', run_id: 'run-1' },
      { seq: 4, id: 'c1', role: 'assistant', content: '', run_id: 'run-1', tool_calls: [{ id: 'm1', name: 'search_emails', arguments: { query: 'Bob' } }] },
      { seq: 5, id: 't1', role: 'tool', content: 'one thread', tool_call_id: 'm1', run_id: 'run-1' },
      { seq: 6, id: 'a1', role: 'assistant', content: answer, run_id: 'run-1' },
    ];
    serveMain(rows, false);
    const store = new AssistantStore({ phase: () => 'open', toast: () => {} });
    store.messages = rows;
    const readAloud = $state({ enabled: true, playing: null as string | null, loading: null, warming: false, warmingAny: false, toggle: vi.fn(async () => {}) });
    const mode = $state({
      surface: null as string | null,
      blocker: null,
      phase: 'listening',
      muted: false,
      level: 0,
      start: vi.fn(async (kind: string) => void (mode.surface = kind)),
      stop: vi.fn(async () => void (mode.surface = null)),
      toggleMute: vi.fn(),
    });
    const voice = { kind: 'assistant', mode, ptt: { listening: false, transcribing: false }, player: { outputLevel: () => 0 } };
    const target = document.createElement('div');
    document.body.append(target);
    const app = mount(AssistantView, {
      target,
      props: { store, verbose: false, embeddingNotice: null, onOpenSettings: () => {}, readAloud, voice: voice as never },
    });
    flushSync();
    const q = (sel: string) => target.querySelector(sel) as HTMLElement | null;

    const lastSpeak = () => [...target.querySelectorAll('[data-testid=speak]')].at(-1) as HTMLElement;
    const speak = lastSpeak();
    expect(speak.title).toBe('Speak');
    speak.click();
    expect(readAloud.toggle).toHaveBeenCalledWith('a1', answer);
    readAloud.playing = 'a1';
    flushSync();
    expect(lastSpeak().title).toBe('Stop');

    store.draft = 'My note';
    flushSync();
    expect(target.querySelectorAll('[data-testid=assistant-draft-reply]')).toHaveLength(1);
    q('[data-testid=assistant-draft-reply]')!.click();
    flushSync();
    const [note, , instructions, material] = store.draft.split('\n');
    expect(note).toBe('My note');
    expect(instructions).toMatch(/^Draft a reply for me to review; do not send it\./);
    expect(JSON.parse(material)).toEqual({
      title: 'Reply to this message',
      notes: answer,
      source: 'Conversation main, message a1',
      source_url: null,
    });
    await tick();
    expect(document.activeElement).toBe(q('[data-testid=assistant-composer]'));

    const button = [...target.querySelectorAll('button')].find((b) => b.textContent === 'Voice mode')!;
    expect(button.title).toBe('Voice mode — talk with the assistant');
    button.click();
    flushSync();
    expect(mode.start).toHaveBeenCalledWith('assistant');
    expect(q('[data-testid=voice-bar]')).not.toBeNull();
    // The composer hides on another tab; the conversation by voice goes on, its bar in sight.
    const shown = (el: Element | null) => !!el && !el.closest('[hidden]');
    q('[data-testid=assistant-tab-routines]')!.click();
    flushSync();
    expect(shown(q('[data-testid=assistant-composer]'))).toBe(false);
    expect(shown(q('[aria-label=Send]'))).toBe(false);
    expect(shown(q('[data-testid=voice-bar]'))).toBe(true);
    expect(mode.stop).not.toHaveBeenCalled();
    q('[data-testid=assistant-tab-conversation]')!.click();
    flushSync();
    expect(q('[data-testid=voice-bar]')).not.toBeNull();
    // Ended there, nothing of the composer is left on that tab.
    q('[data-testid=assistant-tab-follow-ups]')!.click();
    flushSync();
    [...target.querySelectorAll('button')].find((b) => b.textContent === 'End')!.click();
    flushSync();
    expect(mode.stop).toHaveBeenCalled();
    expect(q('.composer')!.hidden).toBe(true);

    unmount(app);
    target.remove();
    vi.unstubAllGlobals();
  });

  it('shows the status, approvals and mail accounts it could not read', async () => {
    vi.stubGlobal('ResizeObserver', class { observe() {} disconnect() {} });
    const core = serveMain([], false);
    for (const cmd of ['assistant_status', 'assistant_approvals', 'assistant_google_list'])
      core.handle(cmd, () => {
        throw 'core busy';
      });
    const store = new AssistantStore({ phase: () => 'open', toast: () => {} });
    const target = document.createElement('div');
    document.body.append(target);
    const app = mount(AssistantView, { target, props: { store, verbose: false, embeddingNotice: null, onOpenSettings: () => {} } });
    const alerts = () => [...target.querySelectorAll('[role=alert]')].map((a) => a.textContent?.trim());
    await vi.waitFor(() =>
      expect(alerts()).toEqual([
        "Couldn't read the assistant's status: core busy",
        "Couldn't read the approvals: core busy",
        "Couldn't read the shared mail accounts: core busy",
      ]),
    );
    unmount(app);
    target.remove();
    vi.unstubAllGlobals();
  });

  it('offers the chat’s own speaker button and voice-mode control', () => {
    vi.stubGlobal('ResizeObserver', class { observe() {} disconnect() {} });
    const content = 'Bob asks to meet on Friday.';
    const rows: TranscriptRow[] = [
      { seq: 1, id: 'u1', role: 'user', content: 'Can we meet?' },
      { seq: 2, id: 'a1', role: 'assistant', content },
    ];
    serveMain(rows, false);
    const store = new AssistantStore({ phase: () => 'open', toast: () => {} });
    store.messages = rows;
    const readAloud = $state({ enabled: true, playing: null as string | null, loading: null as string | null, warming: false, warmingAny: false, toggle: async () => {} });
    const mode = $state({ surface: null, blocker: null as { message: string } | null, start: async () => {} });
    const voice = { kind: 'assistant', mode, ptt: { listening: false, transcribing: false }, player: { outputLevel: () => 0 } } as never;
    const targets = [document.createElement('div'), document.createElement('div'), document.createElement('div')];
    for (const t of targets) document.body.append(t);
    const apps = [
      mount(AssistantView, { target: targets[0], props: { store, verbose: false, embeddingNotice: null, onOpenSettings: () => {}, readAloud, voice } }),
      mount(MessageRow, { target: targets[1], props: { message: { id: 'a1', role: 'assistant', content }, readAloud } }),
      mount(Composer, { target: targets[2], props: { onSend: () => {}, onCancel: () => {}, voice } }),
    ];
    const markup = (t: HTMLElement, find: (b: HTMLButtonElement) => boolean) => [...t.querySelectorAll('button')].find(find)?.outerHTML;
    const speaker = (b: HTMLButtonElement) => b.dataset.testid === 'speak';
    const voiceMode = (b: HTMLButtonElement) => b.textContent === 'Voice mode';
    const states: Array<[string, () => void]> = [
      ['idle', () => {}],
      [
        'playing',
        () => {
          readAloud.playing = 'a1';
        },
      ],
      ['loading', () => Object.assign(readAloud, { playing: null, loading: 'a1' })],
      ['warming', () => Object.assign(readAloud, { loading: null, warming: true, warmingAny: true })],
      [
        'blocked',
        () => {
          mode.blocker = { message: 'No microphone' };
        },
      ],
    ];
    for (const [name, set] of states) {
      set();
      flushSync();
      expect(markup(targets[0], speaker), name).toBeDefined();
      expect(markup(targets[0], speaker), name).toBe(markup(targets[1], speaker));
      expect(markup(targets[0], voiceMode), name).toBeDefined();
      expect(markup(targets[0], voiceMode), name).toBe(markup(targets[2], voiceMode));
    }
    for (const app of apps) unmount(app);
    for (const t of targets) t.remove();
    vi.unstubAllGlobals();
  });

  it('saves an answer as a commitment once, and puts a kept item’s prompts into the composer', async () => {
    vi.stubGlobal('ResizeObserver', class { observe() {} disconnect() {} });
    const rows: TranscriptRow[] = [{ seq: 1, id: 'a1', role: 'assistant', content: 'Send Bob the slides by Friday.\nHe needs them for the board.' }];
    serveMain(rows, false);
    const store = new AssistantStore({ phase: () => 'open', toast: () => {} });
    store.messages = rows;
    const target = document.createElement('div');
    document.body.append(target);
    const app = mount(AssistantView, { target, props: { store, verbose: false, embeddingNotice: null, onOpenSettings: () => {} } });
    flushSync();
    const q = (sel: string) => target.querySelector(sel) as HTMLElement | null;
    const title = () => (q('[data-testid=inbox-form] input') as HTMLInputElement | null)?.value;

    q('[data-testid=assistant-save-commitment]')!.click();
    flushSync();
    expect(q('[data-testid=assistant-tab-inbox]')!.getAttribute('aria-selected')).toBe('true');
    expect(title()).toBe('Send Bob the slides by Friday.');
    expect((q('[data-testid=inbox-form] textarea') as HTMLTextAreaElement).value).toBe(rows[0].content);
    // Leaving the tab and coming back does not fill the form again.
    [...target.querySelectorAll('button')].find((b) => b.textContent === 'Cancel')!.click();
    q('[data-testid=assistant-tab-conversation]')!.click();
    flushSync();
    q('[data-testid=assistant-tab-inbox]')!.click();
    flushSync();
    expect(q('[data-testid=inbox-form]')).toBeNull();

    [...target.querySelectorAll('button')].find((b) => b.textContent === 'Find commitments')!.click();
    flushSync();
    expect(store.draft).toMatch(/^Review my recent shared email and saved notes for explicit unresolved commitments/);
    expect(q('[data-testid=assistant-tab-conversation]')!.getAttribute('aria-selected')).toBe('true');

    unmount(app);
    target.remove();
    vi.unstubAllGlobals();
  });
  it('runs one proposal action at a time under the conversation', async () => {
    vi.stubGlobal('ResizeObserver', class { observe() {} disconnect() {} });
    const core = serveMain([], false);
    const proposal = (id: string) => ({ id, title: id, proposed: true, created_at: '2026-05-01T00:00:00Z', watch: { kind: 'commitment' } });
    core.handle('assistant_inbox_list', () => ({ items: [proposal('p1'), proposal('p2')], providers: {} }));
    let answer = () => {};
    core.handle('assistant_inbox_action', () => new Promise((r) => (answer = () => r({ items: [proposal('p2')], providers: {} }))));
    const store = new AssistantStore({ phase: () => 'open', toast: () => {} });
    const target = document.createElement('div');
    document.body.append(target);
    const app = mount(AssistantView, { target, props: { store, verbose: false, embeddingNotice: null, onOpenSettings: () => {} } });
    const settle = async () => {
      for (let i = 0; i < 10; i++) await Promise.resolve();
      await tick();
      flushSync();
    };
    await settle();
    const add = (id: string) => [...target.querySelectorAll(`[data-testid=proposal-card][data-item-id=${id}] button`)].find((b) => b.textContent === 'Add') as HTMLButtonElement;
    add('p1').click();
    flushSync();
    expect([add('p1').disabled, add('p2').disabled]).toEqual([true, true]);
    answer();
    await settle();
    expect(add('p1')).toBeUndefined();
    expect(add('p2').disabled).toBe(false);
    unmount(app);
    target.remove();
    vi.unstubAllGlobals();
  });
});
