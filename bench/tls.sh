#!/usr/bin/env bash
# HTTPS against peers, one run: the service, nginx, h2o and caddy serving
# TLS with the same ECDSA P-256 certificate (made here with openssl req),
# each measured alone in turn. Figures per server: 1 KiB GETs over
# keep-alive connections (wrk -t2 -c32, 10 s), a 1 GiB download (curl,
# TLS 1.3 with TLS_AES_128_GCM_SHA256 pinned by the client), and a 1 GiB
# upload where the server takes one (the service's POST, nginx's WebDAV
# PUT); for each, the server's CPU seconds (user+system, its processes
# summed) per GiB moved. Prints one Markdown table; not part of
# scripts/test.sh.
#
#   bench/tls.sh [build-dir]     # default: build (a release build of tolvane)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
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
head -c 1073741824 /dev/zero | openssl enc -aes-128-ctr -pass pass:x -nosalt -pbkdf2 2>/dev/null \
  | head -c 1073741824 >"$root/artifact/big"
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

start_server() {  # name port -> sets spid
  local name=$1 port=$2 dir="$work/$1"
  mkdir -p "$dir"
  case "$name" in
    tolvane)
      TOLVANE_ADDR=127.0.0.1:$port TOLVANE_DIR="$dir/data" TOLVANE_TLS_CERT_FILE="$work/cert.pem" \
        TOLVANE_TLS_KEY_FILE="$work/key.pem" "$bin" serve 2>"$dir/log.jsonl" &
      spid=$!
      wait_port "$port"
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
      wait_port "$port"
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
      wait_port "$port"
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
      wait_port "$port"
      ;;
  esac
  pids+=("$spid")
}

curl_tls=(curl -s --cacert "$work/cert.pem" --tlsv1.3 --tls13-ciphers TLS_AES_128_GCM_SHA256)

printf '| server | 1 KiB GETs (req/s) | CPU us/req | 1 GiB download (MB/s) | CPU s/GiB | 1 GiB upload (MB/s) | CPU s/GiB |\n'
printf '|---|---|---|---|---|---|---|\n'
for name in tolvane nginx h2o caddy; do
  port=$(free_port)
  start_server "$name" "$port"
  case "$name" in
    tolvane) small="/artifact?id=small" big="/artifact?id=big" ;;
    *) small="/artifact/small" big="/artifact/big" ;;
  esac
  c0=$(cpu_of "$spid")
  rps=$(wrk -t2 -c32 -d10s "https://127.0.0.1:$port$small" | awk '/Requests\/sec/ {print $2}')
  c1=$(cpu_of "$spid")
  down=$("${curl_tls[@]}" --resolve "localhost:$port:127.0.0.1" -o /dev/null -w '%{speed_download}' "https://localhost:$port$big")
  c2=$(cpu_of "$spid")
  up="" upcpu=""
  if [ "$name" = tolvane ] || [ "$name" = nginx ]; then
    if [ "$name" = tolvane ]; then method=(-X POST -T "$root/artifact/big"); target="/artifact?id=up"; else method=(-T "$root/artifact/big"); target="/artifact/up"; fi
    up=$("${curl_tls[@]}" --resolve "localhost:$port:127.0.0.1" -o /dev/null -w '%{speed_upload}' "${method[@]}" "https://localhost:$port$target")
    c3=$(cpu_of "$spid")
    up=$(python3 -c "print(f'{$up/1e6:.0f}')")
    upcpu=$(python3 -c "print(f'{$c3-$c2:.2f}')")
  fi
  python3 -c "
rps=float('${rps:-0}'); print(f'| $name | {rps:.0f} | {($c1-$c0)/max(rps*10,1)*1e6:.1f} | {$down/1e6:.0f} | {$c2-$c1:.2f} | ${up:--} | ${upcpu:--} |')"
  kill "$spid" 2>/dev/null || true
  wait "$spid" 2>/dev/null || true
done
