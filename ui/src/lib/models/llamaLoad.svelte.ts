// The page's mirror of the core's local model server: which file is loaded, which one is
// loading and how far. Other parts of the system (the assistant, the daemon) may replace
// the loaded model too; the core's load events tell us about every change.

import { invoke, listen, type UnlistenFn } from '../native';

export interface LoadProgressEvent {
  generation: number;
  done: boolean;
  error?: string | null;
  model_path: string;
  requested_path: string;
  progress?: number | null;
}

export class LlamaLoad {
  loadedPath = $state<string | null>(null);
  loadingPath = $state<string | null>(null);
  progress = $state<number | null>(null);
  error = $state<string | null>(null);
  generation = -1;
  #unlisten: UnlistenFn | null = null;
  #started = false;

  async start(): Promise<void> {
    if (this.#started) return;
    this.#started = true;
    this.#unlisten = await listen<LoadProgressEvent>('llama:load-progress', (e) => this.apply(e.payload));
    try {
      const loaded = await invoke<string | null>('llama_loaded_model');
      // An event that came meanwhile is newer than this answer.
      if (this.generation < 0) this.loadedPath = loaded ?? null;
    } catch {
      // the mirror then waits for the next event
    }
  }

  apply(e: LoadProgressEvent): void {
    if (!e || typeof e.generation !== 'number' || e.generation < this.generation) return;
    this.generation = e.generation;
    if (e.done) {
      this.loadingPath = null;
      this.progress = null;
      this.error = e.error ?? null;
      this.loadedPath = e.error ? null : e.model_path;
    } else {
      this.loadingPath = e.requested_path;
      this.progress = typeof e.progress === 'number' ? e.progress : null;
      this.error = null;
    }
  }

  isLoading(path: string | null | undefined): boolean {
    return !!path && this.loadingPath === path;
  }

  isLoaded(path: string | null | undefined): boolean {
    const loaded = this.loadedPath;
    if (!path || !loaded) return false;
    return loaded === path || loaded.endsWith(path) || path.endsWith(loaded);
  }

  async unload(): Promise<void> {
    await invoke('llama_unload');
    this.loadedPath = null;
    this.loadingPath = null;
    this.progress = null;
  }

  stop(): void {
    this.#unlisten?.();
    this.#unlisten = null;
    this.#started = false;
    this.loadedPath = null;
    this.loadingPath = null;
    this.progress = null;
    this.error = null;
    this.generation = -1;
  }
}

export const llamaLoad = new LlamaLoad();
