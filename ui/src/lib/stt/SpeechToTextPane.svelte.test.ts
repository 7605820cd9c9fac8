// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import { expect, it, vi } from 'vitest';
import { setTransport } from '../native';
import { fakeTransport } from '../native/fake';
import SpeechToTextPane from './SpeechToTextPane.svelte';

it('the pane asks for no permission it does not show, on opening or on focus', async () => {
  const core = fakeTransport({ macos_calendar_status: () => 'denied' });
  setTransport(core);
  const target = document.createElement('div');
  document.body.append(target);
  const pane = mount(SpeechToTextPane, { target });
  try {
    flushSync();
    await vi.waitFor(() => expect(core.calls.map((c) => c.cmd)).toContain('macos_calendar_status'));
    // A refresh records its command before its first await: what focus asked is seen at once.
    window.dispatchEvent(new Event('focus'));
    const asked = core.calls.map((c) => c.cmd).filter((c) => /access_status$/.test(c));
    expect(asked).toEqual([]);
  } finally {
    unmount(pane);
    target.remove();
  }
});
