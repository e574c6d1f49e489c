#!/usr/bin/env bash
# Measures what the balancer costs: 1 GiB uploads and downloads with curl,
# straight to an instance and through nginx in front of three instances
# (deploy/nginx/), alternating, and prints the medians as Markdown rows with
# the ratio balancer / direct (1.0 = no cost).
#
#   bench/balancer.sh [--runs 3] [--mib 1024]
#
# Needs curl and nginx (installed on demand). Never part of the test command.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=3
mib=1024
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --mib) mib=$2; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--mib MiB]" >&2; exit 1 ;;
  esac
done

for p in nginx curl; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ -n "${missing[*]:-}" ]; then apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2; fi
nginx=$(command -v nginx || echo /usr/sbin/nginx)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target tolvane >&2

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

base=${BENCH_PORT:-18180}
lb_port=$base
instances=()
for i in 1 2 3; do
  port=$((base + i))
  mkdir -p "$work/data$i"
  TOLVANE_ADDR=127.0.0.1:$port TOLVANE_DIR=$work/data$i build/tolvane serve 2>"$work/instance$i.log" &
  pids+=($!)
  instances+=("127.0.0.1:$port")
done
deploy/nginx/render.sh "127.0.0.1:$lb_port" "${instances[@]}" >"$work/tolvane.conf"
mkdir -p "$work/nginx"
cat >"$work/nginx.conf" <<CONF
$([ "$(id -u)" = 0 ] && echo "user root;")
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  include $work/tolvane.conf;
}
CONF
"$nginx" -p "$work/nginx" -c "$work/nginx.conf" -e "$work/nginx-error.log" -g 'daemon off;' &
pids+=($!)
for port in $lb_port $((base + 1)) $((base + 2)) $((base + 3)); do
  for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$port/openapi.yaml" && break; sleep 0.05; done
  curl -s -o /dev/null "http://127.0.0.1:$port/openapi.yaml" ||
    { cat "$work"/*.log >&2; echo "bench: nothing answers on port $port" >&2; exit 1; }
done

head -c "$((mib << 20))" /dev/urandom >"$work/body"

# Prints MB/s (10^6 bytes per second) of one transfer.
upload() {  # port id
  curl -sS --fail -o /dev/null -T "$work/body" -X POST -w '%{speed_upload}' "http://127.0.0.1:$1/artifact?id=$2" |
    awk '{ printf "%.0f\n", $1 / 1e6 }'
}
download() {  # port id
  curl -sS --fail -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$1/artifact?id=$2" |
    awk '{ printf "%.0f\n", $1 / 1e6 }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$work/up.direct"; : >"$work/up.lb"; : >"$work/down.direct"; : >"$work/down.lb"
for _ in $(seq "$runs"); do
  upload $((base + 1)) bench-direct >>"$work/up.direct"
  upload "$lb_port" bench-balanced >>"$work/up.lb"
  download $((base + 1)) bench-direct >>"$work/down.direct"
  download "$lb_port" bench-balanced >>"$work/down.lb"
done

row() {  # figure direct-file lb-file
  local d b
  d=$(median <"$2")
  b=$(median <"$3")
  printf '| %s | %s MB/s | %s MB/s | %s |\n' "$1" "$d" "$b" "$(awk -v d="$d" -v b="$b" 'BEGIN { printf "%.2f", b / d }')"
}
echo "| figure (median of $runs) | direct | through nginx | ratio |"
echo "|---|---|---|---|"
row "$mib MiB upload, curl -T" "$work/up.direct" "$work/up.lb"
row "$mib MiB download, curl" "$work/down.direct" "$work/down.lb"
