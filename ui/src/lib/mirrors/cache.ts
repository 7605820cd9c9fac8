// A value read once per key and kept in memory. Concurrent first reads share one read;
// a read keeps its value only while it is still the latest one, so a read that was under
// way when the key was dropped (a sync rewrote the files) never brings back the old value.

export class ReadCache<K, V> {
  #kept = new Map<K, V>();
  #reading = new Map<K, { token: object; read: Promise<V> }>();

  get(key: K, read: () => Promise<V>): Promise<V> {
    if (this.#kept.has(key)) return Promise.resolve(this.#kept.get(key) as V);
    const running = this.#reading.get(key);
    if (running) return running.read;
    const token = {};
    const latest = () => this.#reading.get(key)?.token === token;
    const p = read().then(
      (value) => {
        if (latest()) {
          this.#reading.delete(key);
          this.#kept.set(key, value);
        }
        return value;
      },
      (e) => {
        if (latest()) this.#reading.delete(key);
        throw e;
      },
    );
    this.#reading.set(key, { token, read: p });
    return p;
  }

  /** Forgets the kept value and any read in flight. */
  drop(key: K): void {
    this.#kept.delete(key);
    this.#reading.delete(key);
  }
}
