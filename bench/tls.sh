#!/usr/bin/env bash
# HTTPS against peers, one run: the service, nginx, h2o and caddy serving
# TLS with the same ECDSA P-256 certificate (made here with openssl req).
# All four stay up for the whole run and each is measured alone in turn,
# the order rotating from round to round. Figures per server and round:
# 1 KiB GETs over keep-alive connections (wrk -t2 -c32 --latency: req/s,
# p99, the server's CPU per request), a 1 GiB download (curl, TLS 1.3 with
# TLS_AES_128_GCM_SHA256 pinned by the client) and a 1 GiB upload where the
# server takes one (the service's POST, nginx's WebDAV PUT), each with the
# server's CPU seconds (user+system, its processes summed) per GiB moved.
# Prints one Markdown table of the medians with the service's ratio to the
# best peer (above 1: the service better), then every round's figures; not
# part of scripts/test.sh.
#
#   bench/tls.sh [--build-dir build] [--rounds 3] [--seconds 10] [--mib 1024]
#
# The peers are Debian's nginx, h2o and caddy, and wrk.
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."
build=build
rounds=3
seconds=10
mib=1024
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$(cd "$caller" && realpath -m -- "$2"); shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --mib) mib=$2; shift 2 ;;
    *) echo "usage: $0 [--build-dir DIR] [--rounds N] [--seconds S] [--mib MiB]" >&2; exit 1 ;;
  esac
done
bytes=$((mib << 20))
bin="$build/tolvane"
[ -x "$bin" ] || { echo "tls bench: $bin is missing; build it first" >&2; exit 1; }
for c in nginx h2o caddy wrk curl openssl python3; do
  command -v "$c" >/dev/null 2>&1 || [ -x "/usr/sbin/$c" ] || { echo "tls bench: $c is missing" >&2; exit 1; }
done
nginx=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

# The certificate every server presents.
cat >"$work/openssl.cnf" <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = localhost
[leaf]
basicConstraints = critical,CA:FALSE
subjectAltName = DNS:localhost,IP:127.0.0.1
CNF
openssl req -config "$work/openssl.cnf" -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 -extensions leaf >/dev/null 2>&1
chmod 644 "$work/key.pem"

root="$work/root"
mkdir -p "$root/artifact"
head -c 1024 /dev/urandom >"$root/artifact/small"
head -c "$bytes" /dev/zero | openssl enc -aes-128-ctr -pass pass:x -nosalt -pbkdf2 2>/dev/null \
  | head -c "$bytes" >"$root/artifact/big"
user=""; [ "$(id -u)" = 0 ] && user="user root;"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# CPU seconds of a process and all its descendants.
cpu_of() {
  python3 - "$1" <<'PY'
import os, sys
root = int(sys.argv[1]); hz = os.sysconf("SC_CLK_TCK")
kids = {}
stats = {}
for d in os.listdir("/proc"):
    if not d.isdigit(): continue
    try: f = open(f"/proc/{d}/stat").read()
    except OSError: continue
    rest = f[f.rindex(")") + 2:].split()
    stats[int(d)] = (int(rest[1]), int(rest[11]) + int(rest[12]))
    kids.setdefault(int(rest[1]), []).append(int(d))
total, todo = 0, [root]
while todo:
    p = todo.pop()
    if p in stats: total += stats[p][1]
    todo += kids.get(p, [])
print(total / hz)
PY
}

wait_port() { for _ in $(seq 200); do curl -sk -o /dev/null "https://127.0.0.1:$1/" && return 0; sleep 0.05; done; return 1; }

not_started() {
  echo "tls bench: $1 does not answer over TLS; its logs:" >&2
  tail -n 20 "$work/$1"/*.log "$work/$1"/*.jsonl >&2 2>/dev/null || true
  exit 1
}

start_server() {  # name port -> sets spid
  local name=$1 port=$2 dir="$work/$1"
  mkdir -p "$dir"
  case "$name" in
    tolvane)
      TOLVANE_ADDR=127.0.0.1:$port TOLVANE_DIR="$dir/data" TOLVANE_TLS_CERT_FILE="$work/cert.pem" \
        TOLVANE_TLS_KEY_FILE="$work/key.pem" "$bin" serve 2>"$dir/log.jsonl" &
      spid=$!
      wait_port "$port" || not_started "$name"
      curl -sk -o /dev/null -X POST --data-binary @"$root/artifact/small" "https://127.0.0.1:$port/artifact?id=small"
      curl -sk -o /dev/null -X POST -T "$root/artifact/big" "https://127.0.0.1:$port/artifact?id=big"
      ;;
    nginx)
      mkdir -p "$dir/body_temp"
      cat >"$dir/nginx.conf" <<CONF
$user
daemon off;
worker_processes auto;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
    access_log $dir/access.log;
    sendfile on;
    client_max_body_size 0;
    keepalive_requests 1000000;
    client_body_temp_path $dir/body_temp;
    server {
        listen 127.0.0.1:$port ssl;
        ssl_certificate $work/cert.pem;
        ssl_certificate_key $work/key.pem;
        ssl_protocols TLSv1.2 TLSv1.3;
        root $root;
        location /artifact/ { dav_methods PUT; create_full_put_path on; }
    }
}
CONF
      "$nginx" -p "$dir" -c "$dir/nginx.conf" &
      spid=$!
      wait_port "$port" || not_started "$name"
      ;;
    h2o)
      cat >"$dir/h2o.conf" <<CONF
pid-file: $dir/h2o.pid
error-log: $dir/error.log
crash-handler: $dir/no-crash-handler
listen:
  host: 127.0.0.1
  port: $port
  ssl:
    certificate-file: $work/cert.pem
    key-file: $work/key.pem
access-log: $dir/access.log
hosts:
  default:
    paths:
      /:
        file.dir: $root
CONF
      [ -n "$user" ] && sed -i '1i user: root' "$dir/h2o.conf"
      h2o -m worker -c "$dir/h2o.conf" >/dev/null 2>&1 &
      spid=$!
      wait_port "$port" || not_started "$name"
      ;;
    caddy)
      cat >"$dir/Caddyfile" <<CONF
{
	admin off
	auto_https disable_redirects
	storage file_system $dir/data
}
https://localhost:$port, https://127.0.0.1:$port {
	bind 127.0.0.1
	tls $work/cert.pem $work/key.pem
	root * $root
	file_server
	log {
		output file $dir/access.log
	}
}
CONF
      HOME="$dir" XDG_DATA_HOME="$dir" XDG_CONFIG_HOME="$dir" caddy run --config "$dir/Caddyfile" --adapter caddyfile \
        >"$dir/out.log" 2>&1 &
      spid=$!
      wait_port "$port" || not_started "$name"
      ;;
  esac
  pids+=("$spid")
}

curl_tls=(curl -sS --fail --cacert "$work/cert.pem" --tlsv1.3 --tls13-ciphers TLS_AES_128_GCM_SHA256)
servers=(tolvane nginx h2o caddy)
declare -A port_of spid_of
for name in "${servers[@]}"; do
  port_of[$name]=$(free_port)
  start_server "$name" "${port_of[$name]}"
  spid_of[$name]=$spid
done

# The 1 KiB body must come back whole over TLS from every server before
# anything is measured.
for name in "${servers[@]}"; do
  case "$name" in tolvane) small="/artifact?id=small" ;; *) small="/artifact/small" ;; esac
  "${curl_tls[@]}" --resolve "localhost:${port_of[$name]}:127.0.0.1" -o "$work/check" "https://localhost:${port_of[$name]}$small"
  cmp -s "$work/check" "$root/artifact/small" || { echo "tls bench: $name sent other bytes" >&2; exit 1; }
done

# wrk's latency in ms.
ms() { awk '{v=$1; u=v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v); print v * (u == "us" ? 1e-3 : u == "s" ? 1e3 : 1)}'; }

: >"$work/figures"
for round in $(seq "$rounds"); do
  echo "round $round, load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
  order=("${servers[@]:$(((round - 1) % 4))}" "${servers[@]:0:$(((round - 1) % 4))}")
  for name in "${order[@]}"; do
    port=${port_of[$name]} spid=${spid_of[$name]}
    base="https://localhost:$port"
    case "$name" in
      tolvane)
        small="/artifact?id=small" big="/artifact?id=big"
        # Artifacts expire 15 minutes after their upload: the small one is
        # put again each round (not measured); the big one is the upload's
        # target below.
        "${curl_tls[@]}" --resolve "localhost:$port:127.0.0.1" -o /dev/null --data-binary @"$root/artifact/small" \
          "$base/artifact?id=small"
        ;;
      *) small="/artifact/small" big="/artifact/big" ;;
    esac
    c0=$(cpu_of "$spid")
    wrk -t2 -c32 -d"${seconds}s" --timeout 5s --latency "https://127.0.0.1:$port$small" >"$work/wrk.out"
    c1=$(cpu_of "$spid")
    requests=$(awk '/requests in/ {print $1}' "$work/wrk.out")
    rps=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.out")
    p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.out" | ms)
    if grep -q 'Non-2xx\|Socket errors' "$work/wrk.out"; then
      echo "tls bench: $name answered wrk with errors:" >&2; cat "$work/wrk.out" >&2
    fi
    echo "$name small_rps $rps $round" >>"$work/figures"
    echo "$name small_p99_ms $p99 $round" >>"$work/figures"
    echo "$name small_cpu_us $(python3 -c "print(($c1 - $c0) / max($requests, 1) * 1e6)") $round" >>"$work/figures"

    w=$("${curl_tls[@]}" --resolve "localhost:$port:127.0.0.1" -o /dev/null -w '%{speed_download} %{size_download}' "$base$big")
    c2=$(cpu_of "$spid")
    [ "${w#* }" = "$bytes" ] || { echo "tls bench: $name sent ${w#* } bytes of $bytes" >&2; exit 1; }
    echo "$name download_MBps $(python3 -c "print(${w% *} / 1e6)") $round" >>"$work/figures"
    echo "$name download_cpu_s_per_GiB $(python3 -c "print(($c2 - $c1) * 1073741824 / $bytes)") $round" >>"$work/figures"

    case "$name" in
      tolvane) method=(-X POST -T "$root/artifact/big") target="/artifact?id=big" ;;
      nginx) method=(-T "$root/artifact/big") target="/artifact/up" ;;
      *) continue ;;
    esac
    w=$("${curl_tls[@]}" --resolve "localhost:$port:127.0.0.1" -o /dev/null -w '%{speed_upload} %{size_upload}' \
      "${method[@]}" "$base$target")
    c3=$(cpu_of "$spid")
    [ "${w#* }" = "$bytes" ] || { echo "tls bench: $name took ${w#* } bytes of $bytes" >&2; exit 1; }
    echo "$name upload_MBps $(python3 -c "print(${w% *} / 1e6)") $round" >>"$work/figures"
    echo "$name upload_cpu_s_per_GiB $(python3 -c "print(($c3 - $c2) * 1073741824 / $bytes)") $round" >>"$work/figures"
  done
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

python3 - "$work/figures" "$rounds" "$mib" <<'PY'
import statistics, sys
figures, rounds, mib = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rows = [l.split() for l in open(figures)]
vals = {}
for server, fig, v, _ in rows:
    vals.setdefault(fig, {}).setdefault(server, []).append(float(v))
shown = [  # figure, label, higher is better
    ("small_rps", "1 KiB GETs, req/s", True),
    ("small_p99_ms", "1 KiB GETs, p99 ms", False),
    ("small_cpu_us", "1 KiB GETs, CPU µs/request", False),
    ("download_MBps", f"{mib} MiB download, MB/s", True),
    ("download_cpu_s_per_GiB", "download, CPU s/GiB", False),
    ("upload_MBps", f"{mib} MiB upload, MB/s", True),
    ("upload_cpu_s_per_GiB", "upload, CPU s/GiB", False),
]
peers = ["nginx", "h2o", "caddy"]
print(f"| figure (median of {rounds}) | tolvane | " + " | ".join(peers) + " | tolvane ÷ best peer |")
print("|---|---|" + "---|" * len(peers) + "---|")
for fig, label, higher in shown:
    med = {s: statistics.median(v) for s, v in vals.get(fig, {}).items()}
    have = [p for p in peers if p in med]
    cells = [f"{med[s]:.1f}" if s in med else "–" for s in ["tolvane"] + peers]
    ratio = "–"
    if "tolvane" in med and have:
        best = (max if higher else min)(have, key=lambda p: med[p])
        r = med["tolvane"] / med[best] if higher else med[best] / med["tolvane"]
        ratio = f"{r:.2f}× ({best})"
    print(f"| {label} | " + " | ".join(cells) + f" | {ratio} |")
print()
print("every round (server figure value round):")
for r in rows:
    print("    " + " ".join(r))
PY
