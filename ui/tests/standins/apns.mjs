// A push service on loopback, HTTP/2 over TLS only, as the real one is. Every push
// (POST /3/device/{token}) is checked as the service checks it: the method and path, the
// apns-* headers, and the provider token (its header and claims written compactly in
// their order, and its ES256 signature in the 64-byte form, verified against the test's
// public key). A push that fails a check is answered as the service would (403
// InvalidProviderToken, 400 BadTopic, ...) and its problems are logged; a good one gets
// the next reply scripted for its token (the last one repeats; none scripted: 200).
//
//   node apns.mjs <cert.pem> <key.pem> <public.pem> <topic> <key id> <team id>
//
// prints {"port": N} once listening. Control routes on the same server:
//   POST /__script  {"<token>": [{"status": 403, "reason": "ExpiredProviderToken"},
//                                {"status": 410}, {"status": 500, "body": "{}"},
//                                {"hang": true}, ...]}   replaces the scripts given
//   GET  /__log     {"connections", "push_connections", "requests": [...]}

import { createSecureServer } from 'node:http2';
import { readFileSync } from 'node:fs';
import { createPublicKey, verify, randomUUID } from 'node:crypto';

const [certFile, keyFile, publicFile, topic, keyId, teamId] = process.argv.slice(2);
const publicKey = createPublicKey(readFileSync(publicFile));

/** @type {Map<string, Array<{status?: number, reason?: string, body?: string, hang?: boolean}>>} */
const scripts = new Map();
const requests = [];
let sessions = 0;

const fromB64url = (part) => Buffer.from(part, 'base64url');
const isB64url = (part) => /^[A-Za-z0-9_-]*$/.test(part);

// The problems of a provider token, none when the service would take it.
function tokenProblems(authorization) {
  const problems = [];
  const m = /^bearer (.+)$/.exec(authorization ?? '');
  if (!m) return { problems: ['authorization is not "bearer <token>"'], jwt: null };
  const parts = m[1].split('.');
  if (parts.length !== 3 || !parts.every(isB64url)) return { problems: ['token is not three base64url parts'], jwt: null };
  const header = fromB64url(parts[0]).toString('utf8');
  const claimsText = fromB64url(parts[1]).toString('utf8');
  if (header !== JSON.stringify({ alg: 'ES256', kid: keyId })) problems.push(`header ${header}`);
  let claims = null;
  try {
    claims = JSON.parse(claimsText);
  } catch {
    problems.push(`claims ${claimsText}`);
  }
  if (claims) {
    if (claimsText !== JSON.stringify({ iat: claims.iat, iss: teamId })) problems.push(`claims ${claimsText}`);
    if (!Number.isInteger(claims.iat) || Math.abs(claims.iat - Date.now() / 1000) > 3600) problems.push(`iat ${claims.iat}`);
  }
  const signature = fromB64url(parts[2]);
  if (signature.length !== 64) problems.push(`signature of ${signature.length} bytes`);
  else if (!verify('sha256', Buffer.from(`${parts[0]}.${parts[1]}`), { key: publicKey, dsaEncoding: 'ieee-p1363' }, signature))
    problems.push('signature does not verify');
  return { problems, jwt: { token: m[1], header, claims: claimsText } };
}

function check(headers, body) {
  const path = headers[':path'];
  if (headers[':method'] !== 'POST') return { status: 405, reason: 'MethodNotAllowed' };
  if (!/^\/3\/device\/[0-9a-f]+$/.test(path)) return { status: 404, reason: 'BadPath' };
  const { problems, jwt } = tokenProblems(headers.authorization);
  if (problems.length) return { status: 403, reason: 'InvalidProviderToken', problems, jwt };
  const more = [];
  const type = headers['apns-push-type'];
  const priority = headers['apns-priority'];
  let answer = null;
  if (headers['apns-topic'] !== topic) answer = { status: 400, reason: 'BadTopic' };
  else if (type !== 'alert' && type !== 'background') answer = { status: 400, reason: 'InvalidPushType' };
  else if (priority !== (type === 'background' ? '5' : '10')) answer = { status: 400, reason: 'BadPriority' };
  if (answer) more.push(answer.reason);
  if (headers['content-type'] !== 'application/json') more.push(`content-type ${headers['content-type']}`);
  for (const name of Object.keys(headers))
    if (name.startsWith('apns-') && !['apns-topic', 'apns-push-type', 'apns-priority', 'apns-collapse-id'].includes(name))
      more.push(`header ${name}`);
  if (typeof body !== 'object' || body === null || typeof body.aps !== 'object') {
    more.push('body without "aps"');
    answer ??= { status: 400, reason: 'PayloadEmpty' };
  }
  return { ...(answer ?? {}), problems: more, jwt };
}

const server = createSecureServer({ cert: readFileSync(certFile), key: readFileSync(keyFile) });
server.on('session', (session) => {
  session.korvelithId = ++sessions;
});
server.on('stream', (stream, headers) => {
  const chunks = [];
  stream.on('data', (c) => chunks.push(c));
  stream.on('end', () => {
    const raw = Buffer.concat(chunks).toString('utf8');
    const path = headers[':path'];
    const json = (status, value) => {
      stream.respond({ ':status': status, 'content-type': 'application/json' });
      stream.end(JSON.stringify(value));
    };
    if (path === '/__log') return json(200, { connections: sessions, push_connections: new Set(requests.map((r) => r.connection)).size, requests });
    if (path === '/__script' && headers[':method'] === 'POST') {
      for (const [token, replies] of Object.entries(JSON.parse(raw))) scripts.set(token, [...replies]);
      return json(200, {});
    }
    let body;
    try {
      body = JSON.parse(raw);
    } catch {
      body = raw;
    }
    const token = /^\/3\/device\/(.*)$/.exec(path)?.[1] ?? '';
    const checked = check(headers, body);
    const record = {
      connection: stream.session.korvelithId,
      method: headers[':method'],
      path,
      token,
      topic: headers['apns-topic'],
      push_type: headers['apns-push-type'],
      priority: headers['apns-priority'],
      collapse_id: headers['apns-collapse-id'] ?? null,
      jwt: checked.jwt ?? null,
      problems: checked.problems ?? [],
      body,
    };
    requests.push(record);
    let reply = checked.status ? { status: checked.status, reason: checked.reason } : null;
    if (!reply) {
      const queue = scripts.get(token);
      reply = queue?.length ? (queue.length > 1 ? queue.shift() : queue[0]) : { status: 200 };
    }
    record.answered = reply.hang ? 'hang' : reply.status;
    if (reply.hang) return; // no answer at all; the client's time limit ends it
    const head = { ':status': reply.status, 'apns-id': randomUUID() };
    if (reply.reason !== undefined) {
      stream.respond({ ...head, 'content-type': 'application/json' });
      stream.end(JSON.stringify({ reason: reply.reason }));
    } else if (reply.body !== undefined) {
      stream.respond({ ...head, 'content-type': 'application/json' });
      stream.end(reply.body);
    } else {
      stream.respond(head, { endStream: true });
    }
  });
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});
