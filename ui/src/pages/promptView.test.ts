import { describe, expect, it } from 'vitest';
import { setTransport } from '../lib/native';
import { fakeTransport } from '../lib/native/fake';
import { followPromptView, type PromptView } from './promptView';

const view = (key: string): PromptView => ({
  key,
  head: 'Calendar',
  title: 'Weekly sync',
  neverLabel: null,
  starting: false,
  error: null,
  timeoutMs: null,
});

describe('the meeting prompt page', () => {
  it('shows the current view, then reports ready', async () => {
    const core = fakeTransport({ meeting_prompt_current: () => view('a') });
    setTransport(core);
    const shown: Array<PromptView | null> = [];
    await followPromptView((v) => shown.push(v));
    expect(shown).toEqual([view('a')]);
    expect(core.emitted).toEqual([{ event: 'meeting-prompt:ready', payload: null }]);
    core.fire('meeting-prompt:view', null);
    expect(shown).toEqual([view('a'), null]);
  });

  it('keeps a view sent while the current one was being read', async () => {
    const core = fakeTransport();
    core.handle('meeting_prompt_current', () => {
      core.fire('meeting-prompt:view', view('new'));
      return view('old');
    });
    setTransport(core);
    const shown: Array<PromptView | null> = [];
    await followPromptView((v) => shown.push(v));
    expect(shown).toEqual([view('new')]);
    expect(core.emitted.map((e) => e.event)).toEqual(['meeting-prompt:ready']);
  });
});
