// An HTTPS server that offers HTTP/2 and HTTP/1.1 through ALPN, as file hosts do: it
// serves `size` bytes of a fixed pattern at every path with an entity tag, prints
// "listening <port>" once it listens, then one line "<method> <path> <http version>" for
// every request. Ends when its standard input closes.
//
//   node h2_file_server.mjs <cert.pem> <key.pem> <size>

import { readFileSync } from 'node:fs';
import { createSecureServer } from 'node:http2';

const [certFile, keyFile, sizeText] = process.argv.slice(2);
const size = Number(sizeText);
const body = Buffer.alloc(size);
for (let i = 0; i < size; i++) body[i] = (i * 7 + (i >> 8)) & 0xff;

const server = createSecureServer(
  { cert: readFileSync(certFile), key: readFileSync(keyFile), allowHTTP1: true },
  (req, res) => {
    process.stdout.write(`${req.method} ${req.url} ${req.httpVersion}\n`);
    res.writeHead(200, { 'content-length': String(size), etag: '"v1"', 'content-type': 'application/octet-stream' });
    res.end(req.method === 'HEAD' ? undefined : body);
  },
);
server.listen(0, '127.0.0.1', () => process.stdout.write(`listening ${server.address().port}\n`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
