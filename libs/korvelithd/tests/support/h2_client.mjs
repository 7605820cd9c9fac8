// An HTTP/2 client of the daemon's tests, on Node's own http2 module. It trusts the test
// certificate given as PEM and prints what it sees, one line per event, so the test can
// act between events:
//   node h2_client.mjs stream URL CA.pem   GET /stream: "data:<piece>" per DATA, "goaway", "end"
//   node h2_client.mjs reset  URL CA.pem   GET /stream, cancels it after the first piece: "reset"
//   node h2_client.mjs pause  URL CA.pem   GET /stream, stops reading after the first piece: "paused"
//   node h2_client.mjs upload URL CA.pem BYTES   POST /echo with BYTES bytes: "status:<code> length:<n>"
//   node h2_client.mjs many URL CA.pem METHOD PATH STREAMS BYTES [KEY]   STREAMS requests at once,
//     each with a body of BYTES bytes: "status:<code> length:<n>" as each ends, then "done"
import http2 from 'node:http2';
import { readFileSync } from 'node:fs';

const [mode, url, caPath, bytes] = process.argv.slice(2);
const say = (line) => process.stdout.write(line + '\n');
// Many large bodies at once are the point of some tests: Node's own cap (10 MB) must not refuse them.
const session = http2.connect(url, { ca: readFileSync(caPath), servername: 'localhost', maxSessionMemory: 4096 });
session.on('error', (e) => say('error:' + e.code));
session.on('goaway', () => say('goaway'));

if (mode === 'many') {
  const [method, path, streams, size, key] = process.argv.slice(5);
  const body = Buffer.alloc(Number(size), 0x62);
  let left = Number(streams);
  for (let i = 0; i < Number(streams); i++) {
    const headers = { ':method': method, ':path': path };
    if (key) headers.authorization = 'Bearer ' + key;
    const req = session.request(headers, { endStream: false });
    let status = 0;
    let length = 0;
    req.on('response', (h) => { status = h[':status']; });
    req.on('data', (d) => { length += d.length; });
    req.on('error', (e) => say('stream-error:' + e.code + ' ' + e.message));
    req.on('close', () => {
      say(`status:${status} length:${length}`);
      if (--left === 0) {
        say('done');
        session.close();
      }
    });
    req.end(body);
  }
} else if (mode === 'upload') {
  const req = session.request({ ':method': 'POST', ':path': '/echo', 'content-type': 'application/octet-stream' });
  let status = 0;
  let length = 0;
  req.on('response', (h) => { status = h[':status']; });
  req.on('data', (d) => { length += d.length; });
  req.on('close', () => {
    say(`status:${status} length:${length}`);
    session.close();
  });
  req.on('error', () => {});
  req.end(Buffer.alloc(Number(bytes), 0x61));
} else {
  const req = session.request({ ':path': '/stream' });
  req.setEncoding('utf8');
  req.on('error', () => {});
  req.on('data', (piece) => {
    say('data:' + piece);
    if (mode === 'reset') {
      req.close(http2.constants.NGHTTP2_CANCEL);
      say('reset');
      session.close();
    } else if (mode === 'pause') {
      req.pause();
      say('paused');
    }
  });
  req.on('end', () => {
    say('end');
    session.close();
  });
}
