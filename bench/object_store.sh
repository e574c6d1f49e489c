#!/usr/bin/env bash
# Measures what the object store costs through one instance against the
# same transfers made straight to radosgw with curl --aws-sigv4, in one run
# on one one-node Ceph cluster (tests/objectstore/ceph_cluster.sh): 1 GiB
# upload and download, and the latency of 4 KiB uploads and downloads.
# Uploads through the instance go twice: as a plain POST (the body is
# spooled whole before its parts go, since its digest must be on the
# object from its creation) and with the digest claimed in Repr-Digest, as
# `tolvane push` sends it (the parts go while the body arrives). Rounds
# alternate direct and through the instance; every 1 GiB transfer is
# checked for its size, and the downloads of the first round byte for byte.
# Prints Markdown rows of the medians with the ratio (throughput: instance /
# direct; latency: the time the instance adds per request) and the
# instance's CPU seconds per GiB.
#
#   bench/object_store.sh [--build-dir build] [--runs 3] [--mib 1024] [--small 200]
#
# Needs the packages of scripts/deps.sh and a built tolvane. Never part of
# the test command.
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."
build=build
runs=3
mib=1024
small=200
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$(cd "$caller" && realpath -m -- "$2"); shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --mib) mib=$2; shift 2 ;;
    --small) small=$2; shift 2 ;;
    *) echo "usage: $0 [--build-dir DIR] [--runs N] [--mib MiB] [--small N]" >&2; exit 1 ;;
  esac
done
bin=$build/tolvane
[ -x "$bin" ] || { echo "object store bench: $bin is missing; build the tolvane target first" >&2; exit 1; }

work=$(mktemp -d)
cluster=$work/cluster
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  tests/objectstore/ceph_cluster.sh stop "$cluster" >&2 || true
  rm -rf "$work"
}
trap cleanup EXIT

# The instance sets its lifecycle rule on the bucket at start; with the
# tests' 20-second "day" it would remove the objects while they are timed.
CEPH_CLUSTER_LIFECYCLE_DAY_SECONDS=86400 tests/objectstore/ceph_cluster.sh start "$cluster" >&2
set -a
. "$cluster/s3.env"
set +a
bucket=bench
s3() {
  curl -sS --fail-with-body --aws-sigv4 "aws:amz:$TOLVANE_S3_REGION:s3" \
    --user "$AWS_ACCESS_KEY_ID:$AWS_SECRET_ACCESS_KEY" -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$@"
}
s3 -X PUT "$TOLVANE_S3_ENDPOINT/$bucket" -o /dev/null

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/data"
TOLVANE_ADDR=127.0.0.1:$port TOLVANE_DIR=$work/data TOLVANE_S3_BUCKET=$bucket \
  "$bin" serve 2>"$work/service.log" &
pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/openapi.yaml" && break; sleep 0.1; done
curl -s -o /dev/null "http://127.0.0.1:$port/openapi.yaml" || { cat "$work/service.log" >&2; exit 1; }
service="http://127.0.0.1:$port/artifact?id"

bytes=$((mib << 20))
head -c "$bytes" /dev/urandom >"$work/large"
head -c 4096 /dev/urandom >"$work/small"
sum=$(sha256sum "$work/large" | cut -d' ' -f1)
claim="Repr-Digest: sha-256=:$(openssl dgst -sha256 -binary "$work/large" | base64 -w0):"

# CPU seconds (user + system) the instance has used so far.
cpu() { awk -v hz="$(getconf CLK_TCK)" '{sub(/.*\) /, ""); print ($12 + $13) / hz}' "/proc/$pid/stat"; }

# One 1 GiB transfer: "seconds cpu" (cpu: the instance's, for the service),
# after checking the size curl moved. Downloads of round 1 are kept and
# compared byte for byte.
large() {  # direct|service upload|download|claimed round
  local out=/dev/null c0 c1 w
  [ "$2" = download ] && [ "$3" = 1 ] && out=$work/got
  c0=$(cpu)
  case "$1 $2" in
    "direct upload") w=$(s3 -o /dev/null -w '%{time_total} %{size_upload}' -T "$work/large" "$TOLVANE_S3_ENDPOINT/$bucket/direct-large") ;;
    "direct download") w=$(s3 -o "$out" -w '%{time_total} %{size_download}' "$TOLVANE_S3_ENDPOINT/$bucket/direct-large") ;;
    "service upload") w=$(curl -sS --fail -o /dev/null -w '%{time_total} %{size_upload}' -H 'Expect:' \
      -T "$work/large" -X POST "$service=large") ;;
    "service claimed") w=$(curl -sS --fail -o /dev/null -w '%{time_total} %{size_upload}' -H 'Expect:' \
      -H "$claim" -T "$work/large" -X POST "$service=large") ;;
    "service download") w=$(curl -sS --fail -o "$out" -w '%{time_total} %{size_download}' "$service=large") ;;
  esac
  c1=$(cpu)
  [ "${w#* }" = "$bytes" ] || { echo "$1 $2 moved ${w#* } bytes, not $bytes" >&2; exit 1; }
  if [ "$out" != /dev/null ]; then
    [ "$(sha256sum "$out" | cut -d' ' -f1)" = "$sum" ] || { echo "$1 $2: the bytes differ" >&2; exit 1; }
    rm -f "$out"
  fi
  echo "${w% *} $(awk -v a="$c0" -v b="$c1" 'BEGIN {print b - a}')"
  # The OSD keeps everything in memory and radosgw frees a replaced
  # object's bytes only in a garbage-collection pass, hours later by
  # default: without one here a few rounds would fill the OSD.
  [ "$2" = download ] || tests/objectstore/ceph_cluster.sh admin "$cluster" gc process --include-all >/dev/null
}

# The median of the numbers on standard input.
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

# One curl process per series, its connection kept alive across requests:
# the median of the requests' time_total.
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
    s3 -w '%{time_total}\n' "${args[@]}" | median
  else
    curl -sS --fail -w '%{time_total}\n' -H 'Expect:' "${args[@]}" | median
  fi
}

: >"$work/figures"
for round in $(seq "$runs"); do
  echo "round $round, load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
  for way in "direct upload" "service upload" "service claimed" "direct download" "service download"; do
    # shellcheck disable=SC2086
    echo "$way $(large $way "$round")" >>"$work/figures"
  done
  for what in upload download; do
    for way in direct service; do
      echo "$way small_$what $(series "$way" "$what")" >>"$work/figures"
    done
  done
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

figure() { awk -v w="$1" -v f="$2" -v c="${3:-3}" '$1 == w && $2 == f {print $c}' "$work/figures" | median; }
echo "| figure (median of $runs) | straight to radosgw | through one instance | ratio or added | instance CPU s/GiB |"
echo "|---|---|---|---|---|"
for row in "upload upload" "upload claimed" "download download"; do
  set -- $row
  d=$(figure direct "$1")
  s=$(figure service "$2")
  c=$(figure service "$2" 4)
  label="$mib MiB $1"
  [ "$2" = claimed ] && label="$mib MiB upload, digest claimed"
  awk -v d="$d" -v s="$s" -v c="$c" -v b="$bytes" -v l="$label" \
    'BEGIN {printf "| %s | %.0f MB/s | %.0f MB/s | %.2f× | %.2f |\n", l, b/d/1e6, b/s/1e6, d/s, c*1073741824/b}'
done
for what in upload download; do
  d=$(figure direct "small_$what")
  s=$(figure service "small_$what")
  awk -v d="$d" -v s="$s" -v w="$what" \
    'BEGIN {printf "| 4 KiB %s, per request | %.2f ms | %.2f ms | +%.2f ms | |\n", w, d*1e3, s*1e3, (s-d)*1e3}'
done
echo
echo "every round (seconds, instance CPU seconds):"
sed 's/^/    /' "$work/figures"
