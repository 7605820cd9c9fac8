// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../native';
import { fakeTransport, type FakeTransport } from '../native/fake';
import type { Provider } from '../storage/connections';
import { decisionModels, localAssistant, modelLists, settings } from '../stores';
import DecisionModelsPane from './DecisionModelsPane.svelte';
import type { DecisionProbe } from './decision';

const scripted: Provider = {
  id: 'scripted',
  name: 'Scripted',
  kind: 'openai_compat',
  base_url: 'http://127.0.0.1:9/v1',
  default_model: null,
  requires_key: 0,
  system_prompt: null,
  created_at: 1,
  model_path: null,
};
const anthropic: Provider = { ...scripted, id: 'claude', name: 'Claude', kind: 'anthropic', base_url: 'https://example.invalid' };
const entry = (provider: Provider, models: string[]) => ({
  provider,
  models,
  embeddingModels: [],
  details: {},
  loading: false,
  error: null,
  offline: false,
  software: null,
});
const answer = (model: string): DecisionProbe => ({
  model,
  dedicated: true,
  question: 'Q?',
  options: ['Yes', 'No'],
  probs: [0.9, 0.1],
  mass: 0.99,
  millis: 5,
});

/** A held answer: the command waits until `release` is called. */
function held<T>() {
  const waiting: Array<(v: T) => void> = [];
  return {
    handler: () => new Promise<T>((resolve) => waiting.push(resolve)),
    release: (v: T) => waiting.shift()!(v),
    get count() {
      return waiting.length;
    },
  };
}

let core: FakeTransport;
let shown: { target: HTMLElement; app: ReturnType<typeof mount> } | null = null;

function show(providers: Provider[], models: Record<string, string[]> = {}) {
  core = fakeTransport({
    assistant_configure: () => null,
    assistant_set_keep_running: () => null,
    assistant_decision_probe: () => answer('judge'),
    hf_token_status: () => ({ source: 'none' }),
  });
  setTransport(core);
  vi.spyOn(modelLists, 'refresh').mockResolvedValue();
  vi.spyOn(settings, 'savePrefs').mockResolvedValue(null);
  localAssistant.lastPushed = null;
  settings.providers = providers;
  settings.activeDecision = null;
  settings.decisionScreen = false;
  modelLists.entries = providers.map((p) => entry(p, models[p.id] ?? []));
  localAssistant.phase = 'open';
  const target = document.createElement('div');
  document.body.append(target);
  shown = { target, app: mount(DecisionModelsPane, { target }) };
  flushSync();
  return target;
}

const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
  flushSync();
};
const sent = (cmd: string) => core.calls.filter((c) => c.cmd === cmd);
const q = (target: HTMLElement, sel: string) => target.querySelector(sel) as HTMLElement | null;
const button = (target: HTMLElement, name: string) => [...target.querySelectorAll('button')].find((b) => b.textContent?.trim() === name) ?? null;
const useJudge = (target: HTMLElement) => q(target, '[data-testid=models-tab-row][data-model=judge]')!.querySelector('button[title^=Ask]') as HTMLButtonElement;

afterEach(() => {
  if (shown) {
    unmount(shown.app);
    shown.target.remove();
    shown = null;
  }
  decisionModels.forget();
  vi.restoreAllMocks();
});

describe('Settings → Decision models', () => {
  it('lists no Anthropic connection, and says nothing of embedding models when only those exist', () => {
    let target = show([anthropic], { claude: ['opus'] });
    expect(target.querySelectorAll('[data-testid=models-card]')).toHaveLength(0);
    expect(target.textContent).not.toContain('Embedding models live');
    unmount(shown!.app);
    shown!.target.remove();
    shown = null;
    target = show([anthropic, scripted], { claude: ['opus'], scripted: ['judge'] });
    expect([...target.querySelectorAll('[data-testid=models-card]')].map((c) => c.getAttribute('data-connection'))).toEqual(['scripted']);
  });

  it('tests the model just chosen only once the assistant holds it', async () => {
    const target = show([scripted], { scripted: ['judge'] });
    const configure = held<null>();
    core.handle('assistant_configure', configure.handler);
    useJudge(target).click();
    await settle();
    expect(configure.count).toBe(1);
    (q(target, '[data-testid=decision-test]') as HTMLButtonElement).click();
    await settle();
    expect(sent('assistant_decision_probe')).toHaveLength(0);
    expect(q(target, '[data-testid=decision-test]')!.textContent).toBe('Testing…');
    configure.release(null);
    await settle();
    expect(sent('assistant_decision_probe')).toHaveLength(1);
    expect(q(target, '[data-testid=decision-probe-result]')!.textContent).toMatch(/^judge answered/);
  });

  it('drops a running test’s answer once another model is chosen, and shows a test still running after the pane comes back', async () => {
    let target = show([scripted], { scripted: ['judge'] });
    settings.activeDecision = { provider_id: 'scripted', model: 'judge' };
    const probe = held<DecisionProbe>();
    core.handle('assistant_decision_probe', probe.handler);
    (q(target, '[data-testid=decision-test]') as HTMLButtonElement).click();
    await settle();
    // Leaving the pane and coming back keeps the test.
    unmount(shown!.app);
    shown!.app = mount(DecisionModelsPane, { target });
    flushSync();
    expect(q(target, '[data-testid=decision-test]')!.textContent).toBe('Testing…');
    expect((q(target, '[data-testid=decision-test]') as HTMLButtonElement).disabled).toBe(true);
    button(target, "Use the assistant's model")!.click();
    await settle();
    probe.release(answer('judge'));
    await settle();
    expect(q(target, '[data-testid=decision-probe-result]')).toBeNull();
    expect(q(target, '[data-testid=decision-test]')!.textContent).toBe('Test');
  });

  it('takes back a choice whose save failed, and shows a refused push', async () => {
    const target = show([scripted], { scripted: ['judge'] });
    const save = vi.spyOn(settings, 'savePrefs').mockRejectedValue(new Error('disk full'));
    useJudge(target).click();
    await settle();
    expect(settings.activeDecision).toBeNull();
    expect(target.textContent).toContain("Could not save the setting: disk full");
    expect(target.textContent).not.toContain('Active');
    const screen = q(target, '[data-testid=decision-screen]') as HTMLInputElement;
    screen.click();
    await settle();
    expect([settings.decisionScreen, screen.checked]).toEqual([false, false]);
    expect(q(target, '[role=alert]')!.textContent).toBe("Could not save the setting: disk full");

    save.mockResolvedValue(null);
    core.handle('assistant_configure', () => {
      throw 'bad_prefs: no such model';
    });
    screen.click();
    await settle();
    expect(settings.decisionScreen).toBe(true);
    expect(q(target, '[role=alert]')!.textContent).toBe('Saved, but the assistant refused it: bad_prefs: no such model');
    (q(target, '[data-testid=decision-test]') as HTMLButtonElement).click();
    await settle();
    expect(sent('assistant_decision_probe')).toHaveLength(0);
    expect(q(target, '[data-testid=decision-probe-error]')!.textContent).toBe('bad_prefs: no such model');
  });
});
