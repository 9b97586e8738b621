#!/usr/bin/env bash
# Real HTTP clients against the cobaltine binary on port 8080: curl with single and multiple
# ranges, and wget and curl resuming a partial download to a byte-identical file.
#
# Usage: run_client_tests.sh COBALTINE_BINARY [LAUNCHER...]
#   LAUNCHER runs the binary (wine for the Windows build).
#
# Runs inside a network namespace of its own (unshare -n) with only a loopback interface, so
# port 8080 is free and nothing can leave the machine. Exits 77 (the CTest skip code) when
# curl, wget, python3 or network namespaces are missing.
set -euo pipefail

if [ "${1:-}" != --inside ]; then
  binary=$(realpath "$1")
  shift
  skip() { echo "SKIP: $*"; exit 77; }
  for tool in curl wget python3 cmp; do
    command -v "$tool" >/dev/null || skip "$tool is missing"
  done
  if [ $# -gt 0 ]; then
    # Wine's server creates the program's sockets, in the server's own network namespace, so
    # the Windows build is tested on the host's loopback, where port 8080 must be free.
    exec timeout -k 10 120 bash "${BASH_SOURCE[0]}" --inside "$binary" "$@"
  fi
  unshare -n sh -c 'ip link set lo up' 2>/dev/null || skip "cannot make a network namespace"
  exec timeout -k 10 120 unshare -n bash "${BASH_SOURCE[0]}" --inside "$binary"
fi

binary=$2
launcher=("${@:3}")
[ ${#launcher[@]} -gt 0 ] || ip link set lo up
run=$(mktemp -d "${TMPDIR:-/tmp}/cobaltine-clients.XXXXXX")
mkdir -p "$run/site" "$run/bin" "$run/get"
printf '#!/bin/sh\nexit 0\n' >"$run/bin/xdg-open"
chmod +x "$run/bin/xdg-open"

# 5 MiB and 3 bytes of random data, so that resuming crosses many reads and sendfile calls.
head -c $((5 * 1024 * 1024 + 3)) /dev/urandom >"$run/site/big file.bin"
size=$(stat -c %s "$run/site/big file.bin")
url="http://127.0.0.1:8080/big%20file.bin"

(cd "$run/site" && PATH="$run/bin:$PATH" exec "${launcher[@]}" "$binary" >"$run/server.out" 2>"$run/server.err") &
server=$!
cleanup() {
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  rm -rf "$run"
}
trap cleanup EXIT

for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:8080/" && break
  sleep 0.1
done

passed=0
failed=0
check() {  # check NAME COMMAND...: runs the command, counts and reports the outcome
  local name=$1
  shift
  if output=$("$@" 2>&1); then
    echo "ok - $name"
    passed=$((passed + 1))
  else
    echo "not ok - $name"
    printf '%s\n' "$output" | sed 's/^/    /'
    failed=$((failed + 1))
  fi
}

# range_case FIRST LAST: curl -r FIRST-LAST gives 206, the matching Content-Range and exactly
# those bytes of the file. An empty FIRST is the suffix form, an empty LAST runs to the end.
range_case() {
  local spec="$1-$2" from to
  if [ -z "$1" ]; then from=$((size - $2)); to=$((size - 1))
  elif [ -z "$2" ]; then from=$1; to=$((size - 1))
  else from=$1; to=$2; fi
  curl -sS -r "$spec" -D "$run/headers" -o "$run/body" "$url"
  grep -q "^HTTP/1.1 206 " "$run/headers" || { cat "$run/headers"; return 1; }
  grep -qi "^content-range: bytes $from-$to/$size"$'\r'"$" "$run/headers" ||
    { cat "$run/headers"; return 1; }
  [ "$(stat -c %s "$run/body")" = $((to - from + 1)) ] || { echo "body length"; return 1; }
  cmp -i "$from:0" "$run/site/big file.bin" "$run/body" -n $((to - from + 1))
}
check "curl -r 0-99" range_case 0 99
check "curl -r 1000000-1999999" range_case 1000000 1999999
check "curl -r -100 (last 100 bytes)" range_case "" 100
check "curl -r 4194304- (to the end)" range_case 4194304 ""

# Several ranges come back as multipart/byteranges; each part carries its own Content-Range
# and the file's bytes, and the body is exactly Content-Length long.
multi_range() {
  curl -sS -r 0-9,100000-100099,5242880- -D "$run/headers" -o "$run/body" "$url"
  python3 - "$run/headers" "$run/body" "$run/site/big file.bin" <<'EOF'
import re, sys
headers, body, data = (open(p, "rb").read() for p in sys.argv[1:])
status = headers.split(b"\r\n", 1)[0]
assert status.startswith(b"HTTP/1.1 206 "), status
fields = dict(line.split(b": ", 1) for line in headers.split(b"\r\n")[1:] if b": " in line)
fields = {k.lower(): v for k, v in fields.items()}
assert int(fields[b"content-length"]) == len(body), (fields[b"content-length"], len(body))
kind, boundary = fields[b"content-type"].split(b"; boundary=")
assert kind == b"multipart/byteranges" and re.fullmatch(rb"[0-9a-f]{60}", boundary), fields
parts = body.split(b"--" + boundary)
assert parts[0] == b"" and parts[-1] == b"--\r\n", (parts[0], parts[-1])
wanted = [(0, 9), (100000, 100099), (5242880, len(data) - 1)]
assert len(parts) - 2 == len(wanted), len(parts)
for part, (first, last) in zip(parts[1:-1], wanted):
    head, content = part.split(b"\r\n\r\n", 1)
    assert head.startswith(b"\r\n"), head
    assert b"Content-Range: bytes %d-%d/%d" % (first, last, len(data)) in head, head
    assert content.endswith(b"\r\n"), content[-4:]
    assert content[:-2] == data[first:last + 1], (first, last)
EOF
}
check "curl -r with three ranges gives multipart/byteranges" multi_range

beyond_end() {
  local status
  status=$(curl -sS -r "$size-" -o /dev/null -w '%{http_code}' "$url")
  [ "$status" = 416 ] || { echo "status $status"; return 1; }
}
check "curl -r past the end gives 416" beyond_end

# Browsers keep idle connections open (a spare one made in advance, or one kept alive after a
# reply) while they send requests on others; those requests must still be answered.
beside_idle_connections() {
  exec 3<>/dev/tcp/127.0.0.1/8080   # opened and never used
  exec 4<>/dev/tcp/127.0.0.1/8080   # kept alive after one reply
  printf 'GET /big%%20file.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=0-0\r\n\r\n' >&4
  local status
  status=$(curl -sS -m 5 -o /dev/null -w '%{http_code}' "http://127.0.0.1:8080/") || status=none
  exec 3>&- 4>&-
  [ "$status" = 200 ] || { echo "status $status"; return 1; }
}
check "a request is answered while other connections stay idle" beside_idle_connections

# wget -c continues a partial file with a range request and ends byte-identical; run again on
# the complete file it finds nothing left to fetch and leaves the file alone.
wget_resume() {
  cd "$run/get"
  rm -f "big file.bin"
  head -c 1234567 "$run/site/big file.bin" >"big file.bin"
  wget -c -S "$url" -o "$run/wget.log" || { cat "$run/wget.log"; return 1; }
  grep -q "206 Partial Content" "$run/wget.log" || { cat "$run/wget.log"; return 1; }
  cmp "$run/site/big file.bin" "big file.bin"
  wget -c "$url" -o "$run/wget-again.log" || { cat "$run/wget-again.log"; return 1; }
  grep -q "already fully retrieved" "$run/wget-again.log" || { cat "$run/wget-again.log"; return 1; }
  cmp "$run/site/big file.bin" "big file.bin"
}
check "wget -c resumes a partial download to an identical file" wget_resume

curl_resume() {
  cd "$run/get"
  rm -f resumed.bin
  head -c 777 "$run/site/big file.bin" >resumed.bin
  curl -sS -C - -o resumed.bin "$url"
  cmp "$run/site/big file.bin" resumed.bin
}
check "curl -C - resumes a partial download to an identical file" curl_resume

if ((failed)); then
  echo "== server standard error"; cat "$run/server.err"
fi
echo "$passed passed, $failed failed"
((failed == 0))
