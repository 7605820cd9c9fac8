#!/usr/bin/env node
// Answers, for each case line on standard input, what Node's built-in URL and
// URLSearchParams make of it: one JSON line per case, in order. A case line is a JSON
// array [input], [input, base] or [input, base or null, expected], or an object
// {"form": body}; blank lines and lines starting with "#" are no cases.
'use strict';

const lines = require('fs').readFileSync(0, 'utf8').split('\n');
const out = [];
for (const line of lines) {
  if (line.trim() === '' || line.startsWith('#')) continue;
  const c = JSON.parse(line);
  if (!Array.isArray(c)) {
    const params = new URLSearchParams(c.form);
    out.push(JSON.stringify({ pairs: [...params.entries()], serialized: params.toString() }));
    continue;
  }
  try {
    const u = c.length > 1 && c[1] !== null ? new URL(c[0], c[1]) : new URL(c[0]);
    out.push(JSON.stringify({
      ok: true, href: u.href, protocol: u.protocol, username: u.username, password: u.password,
      hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search, hash: u.hash,
    }));
  } catch (e) {
    out.push(JSON.stringify({ ok: false }));
  }
}
process.stdout.write(out.join('\n') + '\n');
