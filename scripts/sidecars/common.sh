# Shared by the build-* scripts beside this file (sourced, not run).
# Each builds one helper server from the source that a pinned npm package ships.

say() { echo "[setup] $*"; }

# pin PACKAGE FIELD: the value under FIELD ("dependencies" or "sourceIntegrity") in
# package.json beside this file.
pin() {
  node -e 'const p = require(process.argv[1]); console.log(p[process.argv[3]][process.argv[2]])' \
    "$(dirname "${BASH_SOURCE[0]}")/package.json" "$1" "$2"
}

sha512_of() { node -e '
  const c = require("crypto"), fs = require("fs");
  console.log("sha512-" + c.createHash("sha512").update(fs.readFileSync(process.argv[1])).digest("base64"));
' "$1"; }

# fetch_pinned PACKAGE VERSION INTEGRITY DEST: npm pack (no install scripts run) into DEST
# unless it is there, refusing a tarball whose checksum is not the pinned one.
fetch_pinned() {
  local package=$1 version=$2 integrity=$3 dest=$4
  [ -f "$dest" ] && return 0
  say "fetching $package $version (source only, no install scripts)"
  local tmp
  tmp=$(mktemp -d "$(dirname "$dest")/fetch.XXXXXX")
  (cd "$tmp" && npm pack "$package@$version" --silent --no-audit --no-fund >/dev/null) || { rm -rf "$tmp"; return 1; }
  # npm names a scoped package's tarball without the "@" and with "-" for the "/".
  local packed=${package#@}
  packed="$tmp/${packed//\//-}-$version.tgz"
  local got
  got=$(sha512_of "$packed")
  if [ "$got" != "$integrity" ]; then
    echo "$package $version: integrity mismatch (got $got)" >&2
    rm -rf "$tmp"
    return 1
  fi
  mv "$packed" "$dest"
  rm -rf "$tmp"
}

# The CPU's feature flags, for cache keys of binaries built with -march=native.
cpu_key() { grep -m1 '^flags' /proc/cpuinfo | sha256sum | cut -c1-12; }
