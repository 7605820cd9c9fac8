// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { downloads } from '../downloads/downloads.svelte';
import ModelPicker from '../models/ModelPicker.svelte';
import { picker } from '../models/index.svelte';
import { setTransport } from '../native';
import { fakeTransport } from '../native/fake';
import { ttsPlayer } from '../stores';

/** The picker open on its Text-to-Speech tab, on a core with Chatterbox on disk and the framework engines on. */
function open() {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
  const core = fakeTransport({
    tts_model_status: (a) => ({ downloaded: a.engine === 'chatterbox' }),
    tts_download_model: () => null,
    tts_warm: () => null,
  });
  setTransport(core);
  ttsPlayer.enabled = true;
  ttsPlayer.mlxSupported = true;
  ttsPlayer.selectedEngine = 'chatterbox';
  ttsPlayer.target = null;
  ttsPlayer.statuses = { chatterbox: { downloaded: true } };
  downloads.active = [];
  picker.tab = 'Text-to-Speech';
  const onClose = vi.fn();
  const onOpenSettings = vi.fn();
  const target = document.createElement('div');
  document.body.append(target);
  const app = mount(ModelPicker, { target, props: { onClose, onOpenSettings } });
  flushSync();
  const field = target.querySelector('input[aria-label="Filter models"]') as HTMLInputElement;
  const press = (key: string, on: Element = field) => {
    on.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
    flushSync();
  };
  const highlighted = () => [...target.querySelectorAll('[data-testid=tts-picker-row].highlight')].map((r) => r.getAttribute('data-engine'));
  const downloading = () => core.calls.filter((c) => c.cmd === 'tts_download_model').map((c) => c.args?.engine);
  return {
    target,
    press,
    highlighted,
    downloading,
    onClose,
    onOpenSettings,
    done: () => {
      unmount(app);
      target.remove();
      picker.tab = null;
      vi.useRealTimers();
    },
  };
}

let p: ReturnType<typeof open> | null = null;
afterEach(() => {
  p?.done();
  p = null;
});

describe("the picker's Text-to-Speech keys", () => {
  it('keep the highlight on the engine whose download Enter started', async () => {
    p = open();
    p.press('ArrowDown');
    expect(p.highlighted()).toEqual(['kokoro']);
    p.press('Enter');
    await vi.waitFor(() => expect(p!.downloading()).toEqual(['kokoro']));
    flushSync();
    expect(p.highlighted()).toEqual(['kokoro']);
    // A download is not a choice made: the picker stays open.
    expect(p.onClose).not.toHaveBeenCalled();
    // Enter again does not start the next engine's download.
    p.press('Enter');
    await Promise.resolve();
    expect(p.downloading()).toEqual(['kokoro']);
    // The arrows go on from it, past the downloading row.
    p.press('ArrowDown');
    expect(p.highlighted()).toEqual(['chatterbox']);
    p.press('ArrowUp');
    expect(p.highlighted()).toEqual(['step_audio']);
  });

  it('leave Enter on a focused button to the button', async () => {
    p = open();
    p.press('ArrowDown');
    const button = [...p.target.querySelectorAll('button')].find((b) => b.textContent === 'Voice & speed')!;
    p.press('Enter', button);
    await Promise.resolve();
    expect(p.downloading()).toEqual([]);
    expect(p.onClose).not.toHaveBeenCalled();
    expect(p.highlighted()).toEqual(['kokoro']);
  });
});
