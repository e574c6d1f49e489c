#!/usr/bin/env bash
# Measures the service against its peers in one run: nginx (WebDAV PUT,
# sendfile GET) and lighttpd (mod_webdav) for uploads and downloads, h2o and
# caddy for downloads only, served from files written into their roots. Every
# server writes one JSON access-log line per request and is measured alone in
# turn, the order rotating from round to round. Writes under
# bench/results/<time>/ the raw figures, a Markdown table with each server's
# medians and the service's ratio to the best peer on each figure, and a bar
# chart of those ratios. The latest table and chart are copied to
# bench/results/latest.{md,png} and the table into the README's Performance
# section.
#
#   bench/run.sh [measure.py options, e.g. --parts small,download --rounds 5]
#   bench/run.sh --quick     # smoke run: one round, small sizes, a few minutes;
#                            # writes bench/results/quick-<time>/ only
#
# Installs what it needs from Debian on first use. Takes about 45 minutes;
# it is not part of scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=""
for a in "$@"; do [ "$a" = --quick ] && quick=1; done

# command or file that shows it is there, and the package that provides it
need=(
  nginx:nginx
  lighttpd:lighttpd
  /usr/lib/lighttpd/mod_webdav.so:lighttpd-mod-webdav
  h2o:h2o
  caddy:caddy
  wrk:wrk
  curl:curl
  gnuplot:gnuplot-nox
  python3:python3
  cmake:cmake
  ninja:ninja-build
)
missing=()
for n in "${need[@]}"; do
  what=${n%%:*} pkg=${n#*:}
  if [ "${what:0:1}" = / ]; then [ -e "$what" ] && continue
  else command -v "$what" >/dev/null 2>&1 || [ -x "/usr/sbin/$what" ] && continue
  fi
  missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench: installing ${missing[*]}" >&2
  sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # The packages' own services would hold ports and CPU during the run.
  for svc in nginx lighttpd h2o caddy; do
    if [[ " ${missing[*]} " == *" $svc "* ]] && command -v systemctl >/dev/null; then
      $sudo systemctl disable --now "$svc" >/dev/null 2>&1 || true
    fi
  done
fi
# The idle-connection figure holds 10,000 connections on each server.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

build=${BENCH_BUILD:-build-bench}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build "$build" --target tolvane >/dev/null

out="bench/results/${quick:+quick-}$(date -u +%Y%m%dT%H%M%SZ)"
mkdir -p "$out"
# Every server's files, and the list of their process ids: whatever ends the
# run, the trap stops those still running (they also get SIGTERM when
# measure.py dies, and measure.py stops them itself on a normal exit).
work=$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/tolvane-bench.XXXXXX")
cleanup() {
  local pid left
  if [ -f "$work/pids" ]; then
    while read -r pid; do kill -TERM "$pid" 2>/dev/null || true; done <"$work/pids"
    for _ in $(seq 50); do
      left=""
      while read -r pid; do kill -0 "$pid" 2>/dev/null && left=1; done <"$work/pids"
      [ -z "$left" ] && break
      sleep 0.1
    done
    while read -r pid; do kill -KILL "$pid" 2>/dev/null || true; done <"$work/pids"
  fi
  # Many small files take a while to remove on a busy disk: in the
  # background, in a session of its own so that it outlives this one.
  setsid rm -rf "$work" </dev/null >/dev/null 2>&1 &
}
trap cleanup EXIT
# measure.py runs in the background so that a signal reaches this shell at
# once (bash runs a trap only once its foreground command is done); it is
# passed on, and measure.py stops its servers as it exits.
mpid=""
stop_measure() {
  if [ -n "$mpid" ]; then kill -TERM "$mpid" 2>/dev/null || true; wait "$mpid" 2>/dev/null || true; fi
}
trap 'stop_measure; exit 130' INT
trap 'stop_measure; exit 143' TERM HUP

python3 bench/measure.py --service "$build/tolvane" --out "$out" --work "$work" "$@" \
  2> >(tee "$out/progress.log" >&2) &
mpid=$!
wait "$mpid"
mpid=""

# The balancer's cost (straight to an instance against through nginx in
# front of three), when bench/balancer.sh is there: its Markdown rows join
# the table and its ratios the chart. Not in a smoke run.
if [ -z "$quick" ] && [ -x bench/balancer.sh ] && [ -z "${BENCH_NO_BALANCER:-}" ]; then
  if bench/balancer.sh >"$out/balancer.md"; then
    python3 bench/measure.py --service "$build/tolvane" --out "$out" --report-only "$@" >/dev/null
  else
    echo "bench: bench/balancer.sh failed; its rows are missing" >&2
    rm -f "$out/balancer.md"
  fi
fi

gnuplot -e "data='$out/ratios.dat'; out='$out/ratios.png'" bench/ratios.gp
if [ -n "$quick" ]; then
  # A smoke run checks the harness; its figures are not worth keeping.
  echo "bench: smoke run: $out/table.md, $out/ratios.png (latest.* and the README left as they were)"
  exit 0
fi
cp "$out/table.md" bench/results/latest.md
cp "$out/ratios.png" bench/results/latest.png
python3 bench/readme_table.py README.md bench/results/latest.md
echo "bench: $out/table.md, $out/ratios.png (copied to bench/results/latest.*)"
