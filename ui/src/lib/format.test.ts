import { expect, it } from 'vitest';
import { formatBytes, formatBytesBinary } from './format';

it.each([
  [0, '0 B', '0 B'],
  [-5, '0 B', '0 B'],
  [999, '999 B', '999 B'],
  [1500, '1.5 KB', '1.5 KB'],
  [470_000, '470 KB', '459 KB'],
  [1_073_741_824, '1.1 GB', '1.0 GB'],
  [99_940_000, '99.9 MB', '95.3 MB'],
])('%d bytes', (n, decimal, binary) => {
  expect(formatBytes(n)).toBe(decimal);
  expect(formatBytesBinary(n)).toBe(binary);
});
