// Formatting helpers shared by the views.

function scaled(n: number, factor: number): string {
  if (!Number.isFinite(n) || n <= 0) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = n;
  let i = 0;
  while (v >= factor && i < units.length - 1) {
    v /= factor;
    i++;
  }
  return `${v >= 100 ? Math.round(v) : v.toFixed(1)} ${units[i]}`;
}

/** Sizes with a factor of 1,000: "1.2 GB", "640 MB". */
export const formatBytes = (n: number) => scaled(n, 1000);
/** Sizes with a factor of 1,024. */
export const formatBytesBinary = (n: number) => scaled(n, 1024);
/** A transfer rate: the size of the rounded bytes per second, "/s". */
export const formatRate = (bytesPerSecond: number) => `${formatBytes(Math.round(bytesPerSecond))}/s`;
