// The start-up warm-up: once per page, the models the owner needs first are loaded one after
// another (chat model, text-to-speech engine, speech-to-text model), with a small badge in
// the title bar while they load.

export type WarmupId = 'llm' | 'tts' | 'stt';
export type WarmupStatus = 'queued' | 'loading' | 'ready' | 'skipped' | 'error';

export interface WarmupItem {
  id: WarmupId;
  label: string;
  detail: string;
  status: WarmupStatus;
}

export interface WarmResult {
  status: 'ready' | 'skipped';
  detail: string;
}

interface Warmer {
  /** Whether the item is wanted, and its detail while queued. */
  wanted(): { detail: string } | null;
  warm(): Promise<WarmResult>;
}

export interface WarmupDeps {
  /** Resolves once the text-to-speech and speech-to-text selections are read. */
  loaded(): Promise<unknown>;
  llm: Warmer;
  tts: Warmer;
  stt: Warmer;
  log?(line: string, error: unknown): void;
}

export const WARMUP_LINGER_MS = 1200;
export const BADGE_OPEN_MS = 1500;
export const BADGE_CLOSE_MS = 180;

const LABELS: Record<WarmupId, string> = { llm: 'Language model', tts: 'Text-to-speech', stt: 'Speech-to-text' };
const DONE: WarmupStatus[] = ['ready', 'skipped', 'error'];
const messageOf = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));

export class WarmupStore {
  items = $state<WarmupItem[]>([]);
  active = $state(false);
  started = $state(false);
  /** Between the start and the items being known: nothing shows yet, but a model may be about to load. */
  preparing = $state(false);
  /** From the start until the last item settled; hiding the badge does not stop the loads. */
  #running = $state(false);
  #linger: ReturnType<typeof setTimeout> | null = null;
  #deps: WarmupDeps;

  readonly total: number = $derived(this.items.length);
  readonly doneCount: number = $derived(this.items.filter((i) => DONE.includes(i.status)).length);
  readonly percent: number = $derived(this.total ? Math.round((this.doneCount / this.total) * 100) : 0);
  readonly allSettled: boolean = $derived(this.total > 0 && this.doneCount === this.total);
  readonly inFlight: boolean = $derived(this.active && !this.allSettled);
  /** What the scheduler waits for: the run from its start until its last item settled. */
  readonly busy: boolean = $derived(this.#running);

  constructor(deps: WarmupDeps) {
    this.#deps = deps;
  }

  async run(): Promise<void> {
    if (this.started) return;
    this.started = true;
    this.preparing = true;
    this.#running = true;
    try {
      await this.#run();
    } finally {
      this.#running = false;
    }
  }

  async #run(): Promise<void> {
    // A store that failed to load reads as off: its item is left out, the others still warm.
    await this.#deps.loaded().catch((e) => this.#log('model warm-up could not read the selections:', e));
    const order: WarmupId[] = ['llm', 'tts', 'stt'];
    const queued: WarmupItem[] = [];
    for (const id of order) {
      const wanted = this.#deps[id].wanted();
      if (wanted) queued.push({ id, label: LABELS[id], detail: wanted.detail, status: 'queued' });
    }
    this.items = queued;
    this.active = queued.length > 0;
    this.preparing = false;
    if (!queued.length) return;
    for (const item of queued) {
      this.#set(item.id, { status: 'loading' });
      try {
        const r = await this.#deps[item.id].warm();
        this.#set(item.id, { status: r.status, detail: r.detail });
      } catch (e) {
        this.#log(`model warm-up failed for ${item.id}:`, e);
        this.#set(item.id, { status: 'error', detail: messageOf(e) });
      }
    }
    this.#linger = setTimeout(() => this.dismiss(), WARMUP_LINGER_MS);
  }

  #log(line: string, e: unknown): void {
    (this.#deps.log ?? ((l, err) => console.warn(l, err)))(line, e);
  }

  dismiss(): void {
    if (this.#linger) clearTimeout(this.#linger);
    this.#linger = null;
    this.active = false;
  }

  #set(id: WarmupId, change: Partial<WarmupItem>): void {
    this.items = this.items.map((i) => (i.id === id ? { ...i, ...change } : i));
  }
}
