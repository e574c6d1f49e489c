#!/usr/bin/env bash
# Measures the service side by side with the nginx peer (WebDAV PUT upload,
# sendfile download) in one run, with the shared benchmark kit, and prints the
# ratios. Needs curl, wrk and nginx-core (installed on demand).
#
#   bench/run.sh [--parts expect,small,large] [--runs 3] [--big-mib 1024]
#
# Figures land in bench/results/<timestamp>/{peer,service,compare}.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
KIT=${BENCH_KIT:-$(cd .. && pwd)/shared/bench}
[ -x "$KIT/measure.py" ] || [ -f "$KIT/measure.py" ] || { echo "bench: kit not found at $KIT (set BENCH_KIT)" >&2; exit 1; }

for p in nginx-core libnginx-mod-http-dav-ext wrk curl python3; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ -n "${missing[*]:-}" ]; then apt-get install -y -qq --no-install-recommends "${missing[@]}"; fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target tolvane

out="bench/results/$(date +%Y%m%dT%H%M%S)"
mkdir -p "$out"
peer_port=18080
svc_port=18081

peer=$("$KIT/peer-nginx.sh" start "$peer_port")
peer_pid=$(sed -n 's/^PID=//p' <<<"$peer")
peer_prefix=$(sed -n 's/^PREFIX=//p' <<<"$peer")

data=$(mktemp -d)
TOLVANE_ADDR=127.0.0.1:$svc_port TOLVANE_DIR=$data build/tolvane serve 2>"$out/service.log" &
svc_pid=$!
cleanup() {
  kill "$svc_pid" 2>/dev/null || true
  wait "$svc_pid" 2>/dev/null || true
  "$KIT/peer-nginx.sh" stop "$peer_prefix" >/dev/null 2>&1 || true
  rm -rf "$data"
}
trap cleanup EXIT
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$svc_port/openapi.yaml" && break; sleep 0.1; done

python3 "$KIT/measure.py" --preset nginx --base "http://127.0.0.1:$peer_port" --pid "$peer_pid" \
  --label peer --out "$out/peer.txt" "$@"
python3 "$KIT/measure.py" --preset service --base "http://127.0.0.1:$svc_port" --pid "$svc_pid" \
  --label service --out "$out/service.txt" "$@"
python3 "$KIT/measure.py" compare "$out/peer.txt" "$out/service.txt" | tee "$out/compare.txt"
