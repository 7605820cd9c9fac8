// Writing a recording's summary with the owner's active chat model: by hand from the
// detail pane, and on its own once a transcription finishes and the recording has none.

import { SvelteSet } from 'svelte/reactivity';
import type { ChatClient, ChatRequest } from '../chat/types';
import type { Connection } from '../storage/connections';
import type { RecordingsStore } from './store.svelte';

export const SUMMARY_PROMPT =
  'Summarize this meeting transcript as concise markdown.\n' +
  'Use a one-line headline (no leading hash), then sections for Decisions, Action Items, Open Questions, and Notable Quotes. Use level-2 headings for each section. Omit any section with no content. Do not wrap the output in a code block.';

/** The most of a transcript the model is given, in characters (code points). */
export const TRANSCRIPT_LIMIT = 80_000;

export const NO_MODEL = 'No active model configured.';
export const EMPTY_TRANSCRIPT = 'Transcript is empty — nothing to summarize.';
export const EMPTY_OUTPUT = 'Summary generation returned empty output.';

export interface SummaryWriterDeps {
  recordings: Pick<RecordingsStore, 'transcripts' | 'loadTranscript' | 'loadSummary' | 'setSummary' | 'onTranscribed'>;
  active(): { connection: Connection | null; model: string | null };
  client(connection: Connection): Promise<ChatClient>;
  /** How the model is loaded when the request has to start it: the owner's context size for a local one. */
  loadOptions(connection: Connection, model: string): Pick<ChatRequest, 'nCtx' | 'flashAttn'>;
}

const messageOf = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));

/** The first `limit` code points of `text`; a surrogate pair is never split. */
export function firstCodePoints(text: string, limit: number): string {
  let end = 0;
  for (let n = 0; n < limit && end < text.length; n++) {
    const code = text.charCodeAt(end);
    const pair = code >= 0xd800 && code <= 0xdbff && end + 1 < text.length;
    end += pair && (text.charCodeAt(end + 1) & 0xfc00) === 0xdc00 ? 2 : 1;
  }
  return text.slice(0, end);
}

export class SummaryWriter {
  readonly generatingIds = new SvelteSet<string>();
  autoErrors = $state<Record<string, string>>({});
  #auto: (() => void) | null = null;
  readonly #deps: SummaryWriterDeps;

  constructor(deps: SummaryWriterDeps) {
    this.#deps = deps;
  }

  /** From now on, each finished transcription gets a summary unless it has one. */
  startAuto(): void {
    this.#auto ??= this.#deps.recordings.onTranscribed((id) => void this.autoGenerate(id));
  }

  isGenerating(id: string): boolean {
    return this.generatingIds.has(id);
  }

  #forgetError(id: string): void {
    if (!(id in this.autoErrors)) return;
    const { [id]: _gone, ...rest } = this.autoErrors;
    this.autoErrors = rest;
  }

  async generate(id: string): Promise<void> {
    if (this.generatingIds.has(id)) return;
    this.#forgetError(id);
    const { connection, model } = this.#deps.active();
    if (!connection || !model) throw new Error(NO_MODEL);
    // Marked before the first wait, so a second call while the transcript loads does nothing.
    this.generatingIds.add(id);
    try {
      const recordings = this.#deps.recordings;
      const transcript = recordings.transcripts[id] ?? (await recordings.loadTranscript(id));
      const text = (transcript?.segments ?? [])
        .map((s) => s.text)
        .join('\n')
        .trim();
      if (!text) throw new Error(EMPTY_TRANSCRIPT);
      const client = await this.#deps.client(connection);
      let answer = '';
      for await (const chunk of client.chat({
        model,
        messages: [
          { role: 'system', content: SUMMARY_PROMPT },
          { role: 'user', content: firstCodePoints(text, TRANSCRIPT_LIMIT) },
        ],
        enableThinking: false,
        ...this.#deps.loadOptions(connection, model),
      })) {
        if ('content' in chunk && typeof chunk.content === 'string') answer += chunk.content;
        if (chunk.done) break;
      }
      const summary = answer.trim();
      if (!summary) throw new Error(EMPTY_OUTPUT);
      await recordings.setSummary(id, summary);
    } finally {
      this.generatingIds.delete(id);
    }
  }

  /** A summary for a recording that has none, when a model is chosen; never throws. */
  async autoGenerate(id: string): Promise<void> {
    try {
      if ((await this.#deps.recordings.loadSummary(id)) !== null) return;
      const { connection, model } = this.#deps.active();
      if (!connection || !model) return;
      await this.#deps.recordings.loadTranscript(id);
      await this.generate(id);
    } catch (e) {
      const message = messageOf(e);
      console.warn(`[recordings] auto-summary of ${id} failed:`, message);
      this.autoErrors = { ...this.autoErrors, [id]: message };
    }
  }
}
