#!/usr/bin/env bash
# The digest of an artifact over 4 GiB, end to end: a chunked upload that
# asks for the digest, then a download that asks for it, both compared with
# sha256sum of the bytes sent and received. Too long for the test command
# (it writes the artifact to disk): scripts/large-digest.sh [MiB] (default
# 4200, over 2^32 bytes). Uses build/tolvane.
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-4200}
bin=build/tolvane
[ -x "$bin" ] || { echo "large-digest: build $bin first" >&2; exit 2; }
work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
TOLVANE_ADDR=127.0.0.1:$port TOLVANE_DIR=$work/data "$bin" serve 2>"$work/log" &
pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/openapi.yaml" && break; sleep 0.1; done
url="http://127.0.0.1:$port/artifact?id=large"

# Bytes that are not all alike: a counter pattern from a small program.
generate() { python3 -c '
import sys
block = bytes(range(256)) * 4096
out = sys.stdout.buffer
for i in range('"$mib"'):
    out.write(bytes([i % 251]) + block[1:])
'; }

hexof() { sed -n 's/^[Rr]epr-[Dd]igest: sha-256=:\(.*\):\r\?$/\1/p' "$1" | base64 -d | od -An -tx1 -v | tr -d ' \n'; }

generate | tee >(sha256sum | cut -c1-64 >"$work/sent") |
  curl -sS -f -X POST -T - -H 'Want-Repr-Digest: sha-256=1' -D "$work/up" -o /dev/null "$url"
# tee's process substitution may finish after curl; wait for its result.
for _ in $(seq 100); do [ -s "$work/sent" ] && break; sleep 0.1; done
sent=$(cat "$work/sent")
got=$(curl -sS -f -H 'Want-Repr-Digest: sha-256=1' -D "$work/down" "$url" | sha256sum | cut -c1-64)
up=$(hexof "$work/up")
down=$(hexof "$work/down")
size=$(stat -c %s "$work/data/content/large")
echo "large-digest: $size bytes; sent $sent; received $got; upload answer $up; download answer $down"
[ "$size" -eq $((mib << 20)) ] && [ "$sent" = "$got" ] && [ "$sent" = "$up" ] && [ "$sent" = "$down" ] ||
  { echo "large-digest: FAILED" >&2; exit 1; }
echo "large-digest: ok"
