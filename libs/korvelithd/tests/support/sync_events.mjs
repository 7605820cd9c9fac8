// A device following a daemon's sync event stream while a second client pushes, then the
// daemon stopped under it. Prints one line per step: the caller compares the transcript.
// Usage: node sync_events.mjs BASE_URL API_KEY DAEMON_PID
const [base, key, pid] = process.argv.slice(2);
const auth = { Authorization: `Bearer ${key}` };

const response = await fetch(`${base}/sync/events`, { headers: auth });
console.log(`status ${response.status} ${response.headers.get('content-type')} ${response.headers.get('cache-control')}`);
const reader = response.body.getReader();
const decoder = new TextDecoder();
let buffered = '';

// The next event as "name seq"; keep-alive comments are skipped; null at the end.
async function nextEvent() {
  for (;;) {
    const end = buffered.indexOf('\n\n');
    if (end >= 0) {
      const block = buffered.slice(0, end);
      buffered = buffered.slice(end + 2);
      if (block.startsWith(':')) continue;
      const fields = Object.fromEntries(block.split('\n').map((line) => {
        const colon = line.indexOf(':');
        return [line.slice(0, colon), line.slice(colon + 1).trim()];
      }));
      return `${fields.event} ${JSON.parse(fields.data).seq}`;
    }
    const { value, done } = await reader.read();
    if (done) return buffered === '' ? null : `partial ${JSON.stringify(buffered)}`;
    buffered += decoder.decode(value, { stream: true });
  }
}

async function push(batchId, id) {
  const body = {
    device_id: 'laptop',
    batch_id: batchId,
    workspaces: [{ id, name: id, created_at: 1 }],
  };
  const answer = await fetch(`${base}/sync/push`, {
    method: 'POST',
    headers: { ...auth, 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  return (await answer.json()).seq;
}

try {
  console.log(await nextEvent());
  console.log(`push ${await push('b1', 'w-one')}`);
  console.log(await nextEvent());
  console.log(`replay ${await push('b1', 'w-one')}`);
  console.log(`push ${await push('b2', 'w-two')}`);
  console.log(await nextEvent());
  process.kill(Number(pid), 'SIGTERM');
  console.log((await nextEvent()) ?? 'ended');
} catch (error) {
  console.log(`error ${error}`);
}
