// A device following the assistant through the app's local server with Node's own fetch:
// one stream on session "k" and one on every session, an inbox entry, a message on
// session "other" and then one on "k". Prints what each stream received (type, session,
// run id of every event, the comments left out) and fails on any unexpected answer.
const base = process.env.KORVELITH_BASE_URL;
const auth = { Authorization: `Bearer ${process.env.KORVELITH_KEY}` };
const kMaxLine = 1 << 20;

setTimeout(() => {
  console.error('timed out');
  process.exit(2);
}, 240_000).unref();

async function* lines(body) {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let buffered = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    buffered += decoder.decode(value, { stream: true });
    let nl;
    while ((nl = buffered.indexOf('\n')) >= 0) {
      yield buffered.slice(0, nl);
      buffered = buffered.slice(nl + 1);
    }
    if (buffered.length > kMaxLine) throw new Error('an event line beyond 1 MiB');
  }
}

// Server-sent events as { event, data }, comments skipped.
async function* events(body) {
  let event = null;
  let data = [];
  for await (const line of lines(body)) {
    if (line === '') {
      if (data.length > 0) yield { event, data: data.join('\n') };
      event = null;
      data = [];
    } else if (line.startsWith('event: ')) {
      event = line.slice(7);
    } else if (line.startsWith('data: ')) {
      data.push(line.slice(6));
    }
  }
}

async function follow(query) {
  const controller = new AbortController();
  const response = await fetch(`${base}/assistant/events${query}`, { headers: auth, signal: controller.signal });
  if (response.status !== 200) throw new Error(`events${query}: ${response.status}`);
  const stream = events(response.body);
  const ready = (await stream.next()).value;
  const seen = [];
  return {
    ready,
    seen,
    async until(test) {
      for (;;) {
        const { value, done } = await stream.next();
        if (done) throw new Error(`events${query} ended`);
        const item = JSON.parse(value.data);
        seen.push({ type: item.type, session: item.session ?? null, run_id: item.run_id ?? null });
        if (test(item)) return;
      }
    },
    close: () => controller.abort(),
  };
}

async function post(path, body, want) {
  const response = await fetch(`${base}${path}`, {
    method: 'POST',
    headers: { ...auth, 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  const answer = await response.json();
  if (response.status !== want) throw new Error(`${path}: ${response.status} ${JSON.stringify(answer)}`);
  return answer;
}

const mine = await follow('?session=k');
const all = await follow('');
await post('/assistant/inbox', { title: 'Call mum', watch: { kind: 'commitment' } }, 201);
const other = await post('/assistant/sessions/other/messages', { content: 'hi' }, 202);
await all.until((e) => e.type === 'run_finished' && e.run_id === other.run_id);
const run = await post('/assistant/sessions/k/messages', { content: 'hi' }, 202);
await mine.until((e) => e.type === 'run_finished' && e.run_id === run.run_id);
mine.close();
all.close();
console.log(JSON.stringify({ ready: [mine.ready, all.ready], mine: mine.seen, all: all.seen, run: run.run_id, other: other.run_id }));
