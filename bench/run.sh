#!/usr/bin/env bash
# Measures the service against an nginx peer (WebDAV PUT upload, sendfile GET
# download, one JSON access-log line per request) in one run, alternating
# between the two, and writes under bench/results/<time>/ the raw figures, a
# Markdown table with ratios and a bar chart of the ratios. The latest table
# and chart are also copied to bench/results/latest.{md,png} and the table
# into the README's Performance section.
#
#   bench/run.sh [measure.py options, e.g. --parts small,download --rounds 5]
#
# Installs what it needs from Debian on first use (nginx, wrk, curl, gnuplot).
# Takes about ten minutes; it is not part of scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
for p in nginx-core libnginx-mod-http-dav-ext wrk curl gnuplot-nox python3 cmake ninja-build; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The idle-connection figure holds 10,000 connections on each side.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

build=${BENCH_BUILD:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target tolvane >/dev/null

out="bench/results/$(date -u +%Y%m%dT%H%M%SZ)"
mkdir -p "$out"
python3 bench/measure.py --service "$build/tolvane" --out "$out" "$@" 2> >(tee "$out/progress.log" >&2)

# The balancer's cost (straight to an instance against through nginx in
# front of three), when bench/balancer.sh is there: its Markdown rows join
# the table and its ratios the chart.
if [ -x bench/balancer.sh ] && [ -z "${BENCH_NO_BALANCER:-}" ]; then
  if bench/balancer.sh >"$out/balancer.md"; then
    python3 bench/measure.py --service "$build/tolvane" --out "$out" --report-only "$@" >/dev/null
  else
    echo "bench: bench/balancer.sh failed; its rows are missing" >&2
    rm -f "$out/balancer.md"
  fi
fi

gnuplot -e "data='$out/ratios.dat'; out='$out/ratios.png'" bench/ratios.gp
cp "$out/table.md" bench/results/latest.md
cp "$out/ratios.png" bench/results/latest.png
python3 bench/readme_table.py README.md bench/results/latest.md
echo "bench: $out/table.md, $out/ratios.png (copied to bench/results/latest.*)"
