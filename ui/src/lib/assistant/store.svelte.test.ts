import { beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../native';
import { fakeTransport, type FakeTransport } from '../native/fake';
import type { Toast } from '../toasts.svelte';
import { AssistantClient, type AssistantEvent, type TranscriptRow } from './client';
import type { Phase } from './localAssistant.svelte';
import { detectWork, mailWork, memorySize, nextBaseline } from './progress';
import { AssistantStore, deletionText, newThreadKey } from './store.svelte';

const row = (seq: number, role: TranscriptRow['role'], content: string, id = `r${seq}`): TranscriptRow => ({ seq, id, role, content });
const tick = () => new Promise((r) => setTimeout(r, 0));

describe('the assistant store', () => {
  let core: FakeTransport;
  let phase = $state<Phase>('open');
  let toasts: Toast[];
  let store: AssistantStore;
  const fire = (e: AssistantEvent) => core.fire('assistant:event', e);

  beforeEach(() => {
    core = fakeTransport({
      assistant_status: () => ({ running: [] }),
      assistant_sessions: () => ({ sessions: [{ key: 'main' }] }),
      assistant_messages: () => ({ messages: [], running: false }),
      assistant_approvals: () => ({ pending: [] }),
      assistant_google_list: () => ({ accounts: [], configured: true }),
      assistant_inbox_list: () => ({ items: [], providers: {} }),
      assistant_jobs_list: () => ({ jobs: [] }),
      assistant_send: () => null,
      assistant_jobs_run: () => null,
    });
    setTransport(core);
    phase = 'open';
    toasts = [];
    store = new AssistantStore({ phase: () => phase, toast: (t) => toasts.push(t) });
  });

  it("lets another thread's approvals through the feed but not its text", async () => {
    const client = new AssistantClient();
    const seen: string[] = [];
    const ctl = new AbortController();
    let ended = false;
    const feed = client.events('main', (e) => seen.push(`${e.type}:${e.session ?? '-'}`), ctl.signal).then(() => (ended = true));
    await tick();
    core.fire('assistant:event', { type: 'approval_requested', session: 'app-1', approval: { id: 'a' } });
    core.fire('assistant:event', { type: 'delta', session: 'app-1', text: 'x' });
    core.fire('assistant:event', { type: 'delta', session: 'main', text: 'y' });
    core.fire('assistant:event', { type: 'mail_index', busy: true });
    core.fire('assistant:event', 'not an event');
    core.fire('assistant:event', { session: 'main' });
    await tick();
    expect(ended).toBe(false);
    ctl.abort();
    await feed;
    core.fire('assistant:event', { type: 'delta', session: 'main', text: 'late' });
    expect(seen).toEqual(['approval_requested:app-1', 'delta:main', 'mail_index:-']);
  });

  it('sends nothing blank or during a run, and a failed send leaves no trace', async () => {
    await store.send('   ');
    expect(core.calls.filter((c) => c.cmd === 'assistant_send')).toHaveLength(0);
    core.handle('assistant_send', () => {
      throw 'model_unavailable: no model is configured';
    });
    await store.send('  hello ');
    expect(store.messages).toEqual([]);
    expect([store.running, store.streaming, store.error]).toEqual([false, null, 'model_unavailable: no model is configured']);
    core.handle('assistant_send', () => null);
    await store.send('hello');
    await store.send('again');
    expect(core.calls.filter((c) => c.cmd === 'assistant_send').map((c) => c.args)).toEqual([
      { key: 'main', content: 'hello' },
      { key: 'main', content: 'hello' },
    ]);
    // Nothing at all while the assistant is not available here.
    phase = 'held';
    store.running = false;
    await store.send('held');
    expect(core.calls.filter((c) => c.cmd === 'assistant_send')).toHaveLength(2);
  });

  it('replaces the pending row with its echo once, and a run streams into the live run', async () => {
    store.messages = [row(1, 'user', 'earlier'), row(2, 'assistant', 'reply')];
    await store.send('hello');
    expect(store.messages.map((r) => [r.seq, r.content])).toEqual([
      [1, 'earlier'],
      [2, 'reply'],
      [-1, 'hello'],
    ]);
    expect(store.messages[2].id).toMatch(/^pending-\d+$/);
    const echo = { type: 'message', session: 'main', row: row(3, 'user', 'hello') };
    store.handle(echo);
    const after = store.messages;
    expect(after.map((r) => [r.seq, r.content])).toEqual([
      [1, 'earlier'],
      [2, 'reply'],
      [3, 'hello'],
    ]);
    store.handle(echo);
    expect(store.messages).toBe(after);

    const heard: string[] = [];
    store.turn = { hooks: { onContent: (t) => heard.push(t) }, end: () => {} };
    store.handle({ type: 'run_started', session: 'main', origin: { kind: 'app' } });
    store.handle({ type: 'delta', session: 'main', text: 'Hi' });
    store.handle({ type: 'delta', session: 'other', text: 'not mine' });
    store.handle({ type: 'tool_call', session: 'main', call: { id: 't1', name: 'read_file' } });
    store.handle({ type: 'tool_result', session: 'main', id: 't1', content: 'data', is_error: false });
    store.handle({ type: 'delta', session: 'main', text: ' there' });
    expect(store.streaming).toEqual({
      content: 'Hi there',
      thinking: '',
      tools: [{ key: expect.any(Number), id: 't1', name: 'read_file', done: true, result: 'data', is_error: false }],
      origin: 'app',
    });
    expect(heard).toEqual(['Hi', ' there']);
    // The text so far became a stored row: a fresh live run keeps the tools and origin.
    store.handle({ type: 'message', session: 'main', row: row(4, 'assistant', 'Hi there') });
    expect(store.streaming).toMatchObject({ content: '', tools: [{ id: 't1' }], origin: 'app' });
    store.handle({ type: 'run_finished', session: 'main', stop: { kind: 'error', message: 'model_failed: gone' } });
    expect([store.running, store.streaming, store.error]).toEqual([false, null, 'model_failed: gone']);
  });

  it('drops a stale thread load and keeps the rows that came by event meanwhile', async () => {
    const answers: Array<(v: unknown) => void> = [];
    core.handle('assistant_messages', () => new Promise((resolve) => answers.push(resolve)));
    store.messages = [row(1, 'user', 'a'), row(2, 'assistant', 'b')];
    store.syncedThrough = 2;
    const stale = store.refresh();
    const fresh = store.refresh();
    expect(core.calls.filter((c) => c.cmd === 'assistant_messages').map((c) => c.args)).toEqual([
      { key: 'main', after: 2 },
      { key: 'main', after: 2 },
    ]);
    store.handle({ type: 'message', session: 'main', row: row(5, 'assistant', 'by event') });
    answers[1]({ messages: [row(3, 'user', 'c'), row(4, 'assistant', 'd')], running: false });
    await fresh;
    answers[0]({ messages: [row(9, 'user', 'stale')], running: true });
    await stale;
    expect(store.messages.map((r) => r.seq)).toEqual([1, 2, 3, 4, 5]);
    expect([store.syncedThrough, store.running]).toEqual([4, false]);
    // An answer for a thread no longer selected is dropped too.
    const away = store.refresh(true);
    store.selectSession('app-12345678');
    answers[2]({ messages: [row(1, 'user', 'main row')], running: false });
    await away;
    answers[3]?.({ messages: [], running: false });
    expect(store.messages).toEqual([]);
  });

  it('marks one live tool done per result, in call order, whatever the model server made of the ids', () => {
    store.handle({ type: 'run_started', session: 'main', origin: { kind: 'app' } });
    for (const [id, name] of [['', 'a'], ['', 'b'], ['x', 'c'], ['x', 'd']]) store.handle({ type: 'tool_call', session: 'main', call: { id, name } });
    store.handle({ type: 'tool_call', session: 'main', call: { name: 'e' } });
    const done = () => store.streaming!.tools.filter((t) => t.done).map((t) => t.name);
    store.handle({ type: 'tool_result', session: 'main', id: '', content: 'one' });
    expect(done()).toEqual(['a']);
    store.handle({ type: 'tool_result', session: 'main', id: 'x', content: 'two', is_error: true });
    store.handle({ type: 'tool_result', session: 'main', id: '', content: 'three' });
    expect(done()).toEqual(['a', 'b', 'c']);
    store.handle({ type: 'tool_result', session: 'main', content: 'four' });
    store.handle({ type: 'tool_result', session: 'main', id: 'x', content: 'five' });
    store.handle({ type: 'tool_result', session: 'main', id: 'x', content: 'no call left' });
    const tools = store.streaming!.tools;
    expect(tools.map((t) => [t.name, t.result, t.is_error])).toEqual([
      ['a', 'one', false],
      ['b', 'three', false],
      ['c', 'two', true],
      ['d', 'five', false],
      ['e', 'four', false],
    ]);
    expect(new Set(tools.map((t) => t.key)).size).toBe(5);
  });

  it('keeps a run sent or started after a thread load began when that load answers', async () => {
    const answers: Array<(v: unknown) => void> = [];
    core.handle('assistant_messages', () => new Promise((resolve) => answers.push(resolve)));
    const before = store.refresh();
    await store.send('hello');
    answers[0]({ messages: [row(1, 'user', 'older')], running: false });
    await before;
    expect([store.running, store.streaming?.origin]).toEqual([true, 'app']);
    expect(store.messages.map((r) => r.content)).toEqual(['older', 'hello']);
    // The same words sent again wait for their own echo, not an earlier one's.
    store.running = false;
    await store.send('older');
    const again = store.refresh(true);
    answers[1]({ messages: [row(1, 'user', 'older')], running: true });
    await again;
    expect(store.messages.map((r) => [r.seq, r.content])).toEqual([[1, 'older'], [-1, 'hello'], [-2, 'older']]);
    const echo = store.refresh(true);
    answers[2]({ messages: [row(1, 'user', 'older'), row(2, 'user', 'hello'), row(3, 'user', 'older')], running: true });
    await echo;
    expect(store.messages.map((r) => r.seq)).toEqual([1, 2, 3]);

    store.handle({ type: 'run_finished', session: 'main' });
    answers[3]({ messages: [], running: false });
    const started = store.refresh();
    store.handle({ type: 'run_started', session: 'main', origin: { kind: 'heartbeat' } });
    store.handle({ type: 'delta', session: 'main', text: 'Hi' });
    answers[4]({ messages: [], running: false });
    await started;
    expect([store.running, store.streaming?.content]).toEqual([true, 'Hi']);
    // A load begun during the run says how it stands.
    const after = store.refresh();
    answers[5]({ messages: [], running: false });
    await after;
    expect([store.running, store.streaming]).toEqual([false, null]);
  });

  it('reports a failed job change to its caller every time, reads the list again and leaves the thread’s error alone', async () => {
    let jobs = [{ id: 'j1', enabled: true }];
    core.handle('assistant_jobs_list', () => ({ jobs }));
    core.handle('assistant_jobs_patch', () => {
      jobs = [{ id: 'j1', enabled: false }];
      throw 'io: disk full';
    });
    core.handle('assistant_jobs_delete', () => {
      throw 'not_found: no such job';
    });
    const lists = () => core.calls.filter((c) => c.cmd === 'assistant_jobs_list').length;
    for (const attempt of [1, 2]) {
      await expect(store.toggleJob('j1', false)).rejects.toBe('io: disk full');
      expect(lists()).toBe(attempt);
    }
    expect(store.jobs).toEqual([{ id: 'j1', enabled: false }]);
    await expect(store.deleteJob('j1')).rejects.toBe('not_found: no such job');
    await expect(store.runJob('j1')).resolves.toBeUndefined();
    expect([lists(), store.error]).toEqual([4, null]);
  });

  it('reports an unshare or forget of a Google account that left the assistant holding it', async () => {
    let listed = [{ email: 'Ann@x.test' }];
    core.handle('assistant_google_list', () => ({ accounts: listed, configured: true }));
    core.handle('assistant_google_unshare', () => {
      throw 'io: the roster could not be written';
    });
    core.handle('assistant_google_forget', () => ({ forgotten: 'ann@x.test' }));
    await store.loadGoogle();
    await expect(store.unshareGoogle('ann@x.test')).rejects.toBe('io: the roster could not be written');
    // Answered but still listed: not done either.
    await expect(store.forgetGoogle('ann@x.test')).rejects.toThrow('the assistant still holds the sign-in for ann@x.test');
    core.handle('assistant_google_unshare', () => {
      throw 'google_not_shared: ann@x.test is not shared';
    });
    listed = [];
    await expect(store.unshareGoogle('ann@x.test')).resolves.toBeUndefined();
    await expect(store.forgetGoogle('ann@x.test')).resolves.toBeUndefined();
    phase = 'held';
    await expect(store.forgetGoogle('ann@x.test')).rejects.toThrow('assistant not available');
  });

  it('says why a thread could not be deleted, never deletes main, and falls back to main', async () => {
    expect(
      ['run_in_progress: a run is in progress', 'approvals_pending: 2 writes wait', 'io: disk full'].map(deletionText),
    ).toEqual([
      'Stop the run before deleting this thread.',
      'Approve, deny or dismiss the writes waiting on this thread before deleting it.',
      "Couldn't delete the thread: io: disk full",
    ]);
    expect(newThreadKey()).toMatch(/^app-[0-9a-z-]{8}$/);
    let fail: string | null = 'run_in_progress: a run is in progress';
    core.handle('assistant_session_delete', () => {
      if (fail) throw fail;
      return null;
    });
    await store.deleteSession('main');
    expect(core.calls.filter((c) => c.cmd === 'assistant_session_delete')).toHaveLength(0);
    store.sessions = [{ key: 'main' }, { key: 'app-1' }];
    store.selectSession('app-1');
    await store.deleteSession('app-1');
    expect(toasts).toEqual([{ kind: 'error', title: 'Stop the run before deleting this thread.' }]);
    expect(store.sessionKey).toBe('app-1');
    fail = null;
    await store.deleteSession('app-1');
    expect([store.sessionKey, store.sessions.map((s) => s.key)]).toEqual(['main', ['main']]);
  });

  it('handles an activity feed that fails while the status is still loading', async () => {
    const unhandled: unknown[] = [];
    const note = (e: unknown) => unhandled.push(e);
    process.on('unhandledRejection', note);
    let answer: (v: unknown) => void = () => {};
    core.handle('assistant_status', () => new Promise((resolve) => (answer = resolve)));
    const client = new AssistantClient();
    client.events = () => Promise.reject(new Error('cannot listen'));
    store.useClientFactory(() => client);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const stop = store.watchActivity();
    await new Promise((r) => setTimeout(r, 20));
    answer({ running: ['app-1'] });
    await vi.waitFor(() => expect(store.busySessions).toEqual(['app-1']));
    stop();
    await new Promise((r) => setTimeout(r, 20));
    process.off('unhandledRejection', note);
    warn.mockRestore();
    expect(unhandled).toEqual([]);
  });

  it('keeps status answers in order, with what events changed after a request was sent', async () => {
    const answers: Array<(v: unknown) => void> = [];
    core.handle('assistant_status', () => new Promise((resolve) => answers.push(resolve)));
    const first = store.loadStatus();
    const second = store.loadStatus();
    // An activity after the second request: neither answer knows of it.
    store.trackActivity({ type: 'activity', task: 'heartbeat', run: { at: 5, ok: true } });
    answers[1]({ model: 'new', activity: { job: { at: 1, ok: true } }, mail_index: { messages: 2 } });
    await second;
    answers[0]({ model: 'old' });
    await first;
    expect(store.status).toEqual({ model: 'new', activity: { job: { at: 1, ok: true }, heartbeat: { at: 5, ok: true } }, mail_index: { messages: 2 } });
    expect(store.mailIndex).toEqual({ messages: 2 });
    // A failure older than the answer shown is not reported; a newer one is, until the next answer.
    core.handle('assistant_status', () => {
      throw 'busy';
    });
    await store.loadStatus();
    expect([store.statusError, store.error]).toEqual(['busy', null]);
    core.handle('assistant_status', () => ({ model: 'back' }));
    await store.loadStatus();
    expect([store.status, store.statusError]).toEqual([{ model: 'back' }, null]);
  });

  it('keeps a late approvals list from bringing back one resolved meanwhile, and throws a failed decision', async () => {
    const answers: Array<(v: unknown) => void> = [];
    core.handle('assistant_approvals', () => new Promise((resolve) => answers.push(resolve)));
    const loading = store.loadApprovals();
    store.trackActivity({ type: 'approval_resolved', id: 'a1' });
    store.trackActivity({ type: 'approval_requested', approval: { id: 'a3' } });
    answers[0]({ pending: [{ id: 'a1' }, { id: 'a2' }] });
    await loading;
    expect(store.approvals.map((a) => a.id)).toEqual(['a2', 'a3']);
    core.handle('assistant_approve', () => {
      throw 'not_found: gone';
    });
    core.handle('assistant_approvals', () => ({ pending: [] }));
    await expect(store.decide('a2', 'approve')).rejects.toBe('not_found: gone');
    expect([store.approvals, store.error]).toEqual([[], null]);
  });

  it('follows runs on every thread and the background progress', async () => {
    core.handle('assistant_status', () => ({ running: ['app-2'] }));
    const stop = store.watchActivity();
    await vi.waitFor(() => expect(store.busySessions).toEqual(['app-2']));
    fire({ type: 'run_started', session: 'app-3' });
    fire({ type: 'run_finished', session: 'app-2' });
    fire({ type: 'detect', busy: true, status: { pending: 0, done: 0 } });
    fire({ type: 'inbox', id: 'i1', item: { id: 'i1', proposed: true } });
    expect(store.busySessions).toEqual(['app-3']);
    expect(store.detectWork?.caption).toBe('0 of 1 emails checked');
    expect(store.proposalCount()).toBe(1);
    fire({ type: 'inbox', id: 'i1' });
    expect(store.inboxItems).toEqual([]);
    stop();
    fire({ type: 'run_started', session: 'app-4' });
    expect([store.busySessions, store.activity]).toEqual([[], null]);
  });
});

describe('the badges’ numbers', () => {
  it('counts a mail-index batch from its own baseline and clears it when nothing is pending', () => {
    const s = (messages: number, pending: number, target = 0) => ({ enabled: true, messages, pending, target });
    let base = nextBaseline(s(1000, 400, 1200), false, null);
    expect(base).toBe(600);
    expect(mailWork(s(1000, 400, 1200), false, base)).toMatchObject({ title: 'Indexing mail', caption: '0 of 600 summarised', percent: 0 });
    base = nextBaseline(s(1000, 100, 1200), true, base);
    expect(base).toBe(600);
    expect(mailWork(s(1000, 100, 1200), true, base)).toMatchObject({ caption: '300 of 600 summarised', fraction: 0.5, percent: 50 });
    expect(mailWork(s(2000, 1, 0), false, 0)).toMatchObject({ caption: '1,999 of 2,000 summarised', percent: 100 });
    expect(mailWork(s(3, 0, 0), true, 3)).toMatchObject({ caption: '0 of 1 summarised' });
    // Nothing pending and nothing running: no badge, and the next batch starts afresh.
    expect(nextBaseline(s(1000, 0), false, 600)).toBeNull();
    expect(mailWork(s(1000, 0), false, 600)).toBeNull();
    expect(nextBaseline(s(1050, 50), false, null)).toBe(1000);
    expect(mailWork({ ...s(1000, 5), enabled: false }, true, null)).toBeNull();
  });

  it('counts emails checked and writes memory sizes', () => {
    expect(detectWork({ pending: 0, done: 0 }, true)).toMatchObject({ caption: '0 of 1 emails checked', done: 0, total: 1 });
    expect(detectWork({ pending: 3, done: 1 }, false)).toMatchObject({ title: 'Reading mail', caption: '1 of 4 emails checked', percent: 25 });
    expect(detectWork({ pending: 0, done: 7 }, false)).toBeNull();
    expect(detectWork(null, true)).toBeNull();
    const MB = 1_048_576;
    expect(
      [0, 5.25 * MB, 99.94 * MB, 99.96 * MB, 100 * MB, 512.6 * MB, 1023.4 * MB, 1023.6 * MB, 1024 * MB, 2.5 * 1024 * MB].map(memorySize),
    ).toEqual(['0.0 MB', '5.3 MB', '99.9 MB', '100 MB', '100 MB', '513 MB', '1023 MB', '1.00 GB', '1.00 GB', '2.50 GB']);
  });
});
