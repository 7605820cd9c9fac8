// The program's own daemons among the connections, and the local forwarding address of an
// active remote link to one. The serving pages fill this registry; chat clients only read it.

const daemonIds = new Set<string>();
const forwards = new Map<string, { baseUrl: string; localUrl: string }>();

export const daemons = {
  /** Marks (or unmarks) a connection as one of the program's own daemons. */
  setDaemon(id: string, isDaemon: boolean): void {
    if (isDaemon) daemonIds.add(id);
    else daemonIds.delete(id);
  },
  isDaemon(id: string): boolean {
    return daemonIds.has(id);
  },
  /** Routes `baseUrl` of connection `id` through `localUrl` while a link is up; null ends it. */
  setForward(id: string, baseUrl: string, localUrl: string | null): void {
    if (localUrl) forwards.set(id, { baseUrl, localUrl });
    else forwards.delete(id);
  },
  /** The address to use for `baseUrl`: the link's local address for exactly that base, else itself. */
  reach(id: string, baseUrl: string): string {
    const f = forwards.get(id);
    return f && f.baseUrl === baseUrl ? f.localUrl : baseUrl;
  },
};
