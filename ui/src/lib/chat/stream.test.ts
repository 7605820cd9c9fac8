import { describe, expect, it } from 'vitest';
import { checkResponse, ERROR_BODY_MAX, HttpError, LINE_MAX, readLines } from './stream';

/** A body sent in the given pieces, counting how many were pulled. */
function streamed(pieces: string[]) {
  let pulled = 0;
  const enc = new TextEncoder();
  const body = new ReadableStream<Uint8Array>({
    pull(c) {
      if (pulled < pieces.length) c.enqueue(enc.encode(pieces[pulled++]));
      else c.close();
    },
  });
  return { response: new Response(body, { status: 502 }), pulled: () => pulled };
}

describe('bounded reads', () => {
  it("a failed reply's body is cut at 4 KB and the rest is never read", async () => {
    const page = '<html>' + 'x'.repeat(3000);
    const s = streamed([page, page, page, page, page]);
    const e = (await checkResponse(s.response, 'chat').catch((x) => x)) as HttpError;
    expect(e).toBeInstanceOf(HttpError);
    expect(e.status).toBe(502);
    expect(e.message.length).toBeLessThanOrEqual('chat failed: 502 '.length + ERROR_BODY_MAX);
    expect(e.message.startsWith('chat failed: 502 <html>')).toBe(true);
    expect(s.pulled()).toBeLessThan(5);
  });

  it.each([
    ['one piece', (l: string) => [l + '\n']],
    ['many pieces without a newline', (l: string) => Array.from({ length: 4 }, (_, i) => l.slice((i * l.length) / 4, ((i + 1) * l.length) / 4))],
  ])('a line over 1 MiB fails the stream (%s)', async (_n, split) => {
    const s = streamed(['data: ok\n', ...split('y'.repeat(LINE_MAX + 1))]);
    const seen: string[] = [];
    await expect(
      (async () => {
        for await (const line of readLines(s.response)) seen.push(line);
      })(),
    ).rejects.toThrow('stream failed: a line over 1 MiB');
    expect(seen).toEqual(['data: ok']);
  });
});
