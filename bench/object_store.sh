#!/usr/bin/env bash
# Measures what the object store costs through one instance against the
# same transfers made straight to radosgw with curl --aws-sigv4, in one run
# on one one-node Ceph cluster (tests/objectstore/ceph_cluster.sh): 1 GiB
# upload and download, and the latency of 4 KiB uploads and downloads.
# Rounds alternate direct and through the instance; prints Markdown rows of
# the medians with the ratio (throughput: instance / direct; latency: the
# time the instance adds per request).
#
#   bench/object_store.sh [--runs 3] [--mib 1024] [--small 200]
#
# Needs the packages of scripts/deps.sh. Never part of the test command.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=3
mib=1024
small=200
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --mib) mib=$2; shift 2 ;;
    --small) small=$2; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--mib MiB] [--small N]" >&2; exit 1 ;;
  esac
done

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target tolvane >&2

work=$(mktemp -d)
cluster=$work/cluster
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  tests/objectstore/ceph_cluster.sh stop "$cluster" >&2 || true
  rm -rf "$work"
}
trap cleanup EXIT

tests/objectstore/ceph_cluster.sh start "$cluster" >&2
set -a
. "$cluster/s3.env"
set +a
bucket=bench
s3() {
  curl -sS --fail-with-body --aws-sigv4 "aws:amz:$TOLVANE_S3_REGION:s3" \
    --user "$AWS_ACCESS_KEY_ID:$AWS_SECRET_ACCESS_KEY" -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$@"
}
s3 -X PUT "$TOLVANE_S3_ENDPOINT/$bucket" -o /dev/null

port=${BENCH_PORT:-18290}
mkdir -p "$work/data"
TOLVANE_ADDR=127.0.0.1:$port TOLVANE_DIR=$work/data TOLVANE_S3_BUCKET=$bucket \
  build/tolvane serve 2>"$work/service.log" &
pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/openapi.yaml" && break; sleep 0.1; done
service="http://127.0.0.1:$port/artifact?id"

head -c $((mib << 20)) /dev/urandom >"$work/large"
head -c 4096 /dev/urandom >"$work/small"
bytes=$((mib << 20))

# Seconds one curl transfer took.
timed() { curl -sS --fail -o /dev/null -w '%{time_total}\n' -H 'Expect:' "$@"; }
timed_s3() { s3 -o /dev/null -w '%{time_total}\n' "$@"; }

# The median of the numbers on standard input.
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

# One curl process per series, its connection kept alive across requests:
# each request's time_total, one per line.
series() {  # direct|service upload|download
  local args=()
  for i in $(seq "$small"); do
    if [ "$1" = direct ]; then
      [ "$2" = upload ] && args+=(-T "$work/small")
      args+=(-o /dev/null "$TOLVANE_S3_ENDPOINT/$bucket/small$i")
    else
      [ "$2" = upload ] && args+=(-T "$work/small" -X POST)
      args+=(-o /dev/null "$service=small$i")
    fi
  done
  if [ "$1" = direct ]; then
    s3 -w '%{time_total}\n' "${args[@]}"
  else
    curl -sS --fail -w '%{time_total}\n' -H 'Expect:' "${args[@]}"
  fi
}

: >"$work/figures"
for round in $(seq "$runs"); do
  echo "round $round" >&2
  echo "direct upload $(timed_s3 -T "$work/large" "$TOLVANE_S3_ENDPOINT/$bucket/large")" >>"$work/figures"
  echo "service upload $(timed -T "$work/large" -X POST "$service=large")" >>"$work/figures"
  echo "direct download $(timed_s3 "$TOLVANE_S3_ENDPOINT/$bucket/large")" >>"$work/figures"
  echo "service download $(timed "$service=large")" >>"$work/figures"
  for way in direct service; do
    for what in upload download; do
      echo "$way small_$what $(series "$way" "$what" | median)" >>"$work/figures"
    done
  done
done

figure() { awk -v w="$1" -v f="$2" '$1 == w && $2 == f {print $3}' "$work/figures" | median; }
echo "| figure (median of $runs) | straight to radosgw | through one instance | ratio or added |"
echo "|---|---|---|---|"
for what in upload download; do
  d=$(figure direct "$what")
  s=$(figure service "$what")
  awk -v d="$d" -v s="$s" -v b="$bytes" -v m="$mib" -v w="$what" \
    'BEGIN {printf "| %d MiB %s | %.0f MB/s | %.0f MB/s | %.2f× |\n", m, w, b/d/1e6, b/s/1e6, d/s}'
done
for what in upload download; do
  d=$(figure direct "small_$what")
  s=$(figure service "small_$what")
  awk -v d="$d" -v s="$s" -v w="$what" \
    'BEGIN {printf "| 4 KiB %s, per request | %.2f ms | %.2f ms | +%.2f ms |\n", w, d*1e3, s*1e3, (s-d)*1e3}'
done
