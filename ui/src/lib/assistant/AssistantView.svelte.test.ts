// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import { describe, expect, it, vi } from 'vitest';
import { setTransport } from '../native';
import { fakeTransport } from '../native/fake';
import AssistantView from './AssistantView.svelte';
import type { TranscriptRow } from './client';
import { AssistantStore } from './store.svelte';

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
    setTransport(
      fakeTransport({
        assistant_status: () => ({ running: ['main'] }),
        assistant_sessions: () => ({ sessions: [{ key: 'main' }] }),
        assistant_messages: () => ({ messages: rows, running: true }),
        assistant_approvals: () => ({ pending: [] }),
        assistant_google_list: () => ({ accounts: [], configured: true }),
        assistant_inbox_list: () => ({ items: [], providers: {} }),
        assistant_jobs_list: () => ({ jobs: [] }),
      }),
    );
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
});
