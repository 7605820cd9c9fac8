// The decision model's settings as Settings → Decision models changes them: each change is
// saved, then pushed to the assistant, and a failed save is taken back; and the test of the
// model, kept here so it outlives the pane and a result never describes a model no longer chosen.

import { saveThenPush } from '../assistant/prefChange';
import { errorText } from '../chat/turnSupport';
import type { DecisionProbe } from './decision';

export interface DecisionModelsInputs {
  settings: {
    activeDecision: unknown;
    decisionScreen: boolean;
    setActiveDecision(v: unknown): Promise<unknown>;
    setDecisionScreen(on: boolean): Promise<unknown>;
  };
  /** Tells the assistant the current preferences; rejects with its refusal. */
  push(): Promise<void>;
  /** Asks the assistant's decision model the sample question. */
  probe(): Promise<DecisionProbe>;
}

export class DecisionModels {
  testing = $state(false);
  probe = $state<DecisionProbe | null>(null);
  probeError = $state<string | null>(null);
  /** Counts tests and choices, so a test's answer is dropped once another began or the model changed. */
  #run = 0;

  constructor(private readonly inputs: DecisionModelsInputs) {}

  /** Forgets the last test; one still running is dropped when it ends. */
  forget(): void {
    this.#run++;
    this.probe = null;
    this.probeError = null;
    this.testing = false;
  }

  /** Makes `ref` the decision model (null: the assistant's own); the failure's text, or null. */
  choose(ref: { provider_id: string; model: string } | null): Promise<string | null> {
    this.forget();
    return this.#change('activeDecision', () => this.inputs.settings.setActiveDecision(ref));
  }

  setScreen(on: boolean): Promise<string | null> {
    return this.#change('decisionScreen', () => this.inputs.settings.setDecisionScreen(on));
  }

  #change(key: 'activeDecision' | 'decisionScreen', save: () => Promise<unknown>): Promise<string | null> {
    return saveThenPush(this.inputs.settings, [key], save, () => this.inputs.push());
  }

  /** Tells the assistant the current choice, then asks its decision model the sample question. */
  async test(): Promise<void> {
    if (this.testing) return;
    const run = ++this.#run;
    this.testing = true;
    this.probeError = null;
    try {
      // The core tests what it was last told, so it hears the current choice first.
      await this.inputs.push();
      const answer = await this.inputs.probe();
      if (run === this.#run) this.probe = answer;
    } catch (e) {
      if (run !== this.#run) return;
      this.probe = null;
      this.probeError = errorText(e);
    } finally {
      if (run === this.#run) this.testing = false;
    }
  }
}
