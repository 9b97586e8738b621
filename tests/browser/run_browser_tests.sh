#!/usr/bin/env bash
# Runs browser_test.mjs: Debian's Chromium, headless and driven by playwright-core, against the
# cobaltine binary serving a fresh folder on port 8080.
#
# Usage: run_browser_tests.sh COBALTINE_BINARY WORK_DIR
#   WORK_DIR keeps the npm install between runs and receives the artifacts (listing.png).
#
# The server and the browser run inside a network namespace of their own (unshare -n) with only
# a loopback interface, so port 8080 is free and nothing can leave the machine. Exits 77 (the
# CTest skip code) when Chromium, ffmpeg, Node.js or network namespaces are missing.
set -euo pipefail

binary=$(realpath "$1")
work=$(mkdir -p "$2" && realpath "$2")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

skip() { echo "SKIP: $*"; exit 77; }
[ -x /usr/bin/chromium ] || skip "/usr/bin/chromium is missing (Debian package chromium)"
command -v ffmpeg >/dev/null || skip "ffmpeg is missing (Debian package ffmpeg)"
command -v node >/dev/null && command -v npm >/dev/null || skip "node and npm are missing"
unshare -n sh -c 'ip link set lo up' 2>/dev/null || skip "cannot make a network namespace"

# playwright-core from the lock file, installed once per lock file; it downloads no browser.
npm_dir="$work/npm"
mkdir -p "$npm_dir"
if ! cmp -s "$here/package-lock.json" "$npm_dir/package-lock.json" ||
   [ ! -d "$npm_dir/node_modules/playwright-core" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$npm_dir/"
  (cd "$npm_dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi
# Beside its node_modules, so that the import of playwright-core resolves.
cp "$here/browser_test.mjs" "$npm_dir/"

run=$(mktemp -d "${TMPDIR:-/tmp}/cobaltine-browser.XXXXXX")
trap 'rm -rf "$run"' EXIT
mkdir -p "$run/site" "$run/bin" "$work/artifacts"
cat >"$run/bin/xdg-open" <<EOF
#!/bin/sh
echo "\$*" >>"$run/xdg-open.log"
EOF
chmod +x "$run/bin/xdg-open"
: >"$run/xdg-open.log"

export BINARY="$binary" RUN="$run" NPM_DIR="$npm_dir" ARTIFACTS="$work/artifacts"
# Inside the namespace: loopback up, the server in the empty site folder (the test fills it),
# the test, then the server is ended whatever the test did.
status=0
unshare -n bash -c '
  set -u
  ip link set lo up
  cd "$RUN/site"
  PATH="$RUN/bin:$PATH" "$BINARY" >"$RUN/server.out" 2>"$RUN/server.err" &
  server=$!
  timeout -k 10 240 node "$NPM_DIR/browser_test.mjs" "$RUN/site" "$ARTIFACTS" "$RUN/xdg-open.log"
  status=$?
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  if [ "$status" != 0 ]; then
    echo "== server standard error"; cat "$RUN/server.err"
    echo "== server standard output"; cat "$RUN/server.out"
  fi
  exit "$status"
' || status=$?
[ -f "$work/artifacts/listing.png" ] && echo "Screenshot of the listing: $work/artifacts/listing.png"
exit "$status"
