#!/usr/bin/env bash
# The long run: RSS of the service before a burst of small uploads (500,000
# by default) and after all of them have expired, some 15 minutes later, and
# how long after its deadline the burst's last artifact first answered 404
# and the expiry timers had removed every file.
# Writes bench/results/expiry-<time>/{figures.txt,expiry-rss.txt}.
#
#   bench/expiry-rss.sh [--burst N]
set -euo pipefail
cd "$(dirname "$0")/.."
# Only the service runs here; curl and python3 drive it.
for p in curl python3 cmake ninja-build; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ -n "${missing[*]:-}" ]; then apt-get install -y -qq --no-install-recommends "${missing[@]}"; fi
build=${BENCH_BUILD:-build-bench}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build "$build" --target tolvane >/dev/null
out="bench/results/expiry-$(date -u +%Y%m%dT%H%M%SZ)"
python3 bench/measure.py --service "$build/tolvane" --out "$out" --parts expiry "$@" 2> >(tee "$out.log" >&2)
cat "$out/figures.txt"
