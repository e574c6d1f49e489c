#!/usr/bin/env bash
# A one-node Ceph cluster for the tests that need an S3 object store: one
# monitor, one OSD on memstore (everything in memory) and radosgw answering
# S3 on a loopback port. Everything it writes (configuration, monitor
# database, sockets, logs, pids) stays in DIR; nothing goes to /etc or /var
# and no service manager is involved. Runs as root or as a normal user.
#
#   ceph_cluster.sh start DIR          a fresh cluster in DIR (empty, absent,
#                                      or one this script made before), then
#                                      DIR/s3.env for the tests
#   ceph_cluster.sh stop DIR           every daemon it started, by its pid;
#                                      does nothing when none runs
#   ceph_cluster.sh stop-gateway DIR [NAME]
#   ceph_cluster.sh start-gateway DIR [NAME]
#                                      stops or (re)starts only a gateway, on
#                                      the port it had, waiting until it
#                                      answers; NAME (default "main") other
#                                      than "main" is a gateway of its own on
#                                      a port of its own, so that a test can
#                                      take its gateway away without taking
#                                      the others' (start-gateway prints its
#                                      endpoint)
#   ceph_cluster.sh quota DIR BUCKET MAXBYTES|off
#                                      the bucket's size quota, enforced at
#                                      once (off removes it)
#   ceph_cluster.sh admin DIR ARGS...  radosgw-admin on this cluster
#
# DIR/s3.env holds KEY=VALUE lines, values without quotes or spaces, so that
# a shell can source it as it is:
#   TOLVANE_S3_ENDPOINT     http://127.0.0.1:PORT of the main gateway
#   TOLVANE_S3_REGION       the region requests are signed for
#   AWS_ACCESS_KEY_ID       an S3 user's key, made for this cluster
#   AWS_SECRET_ACCESS_KEY   and its secret
#   CEPH_CONF               the cluster's configuration file
#   CEPH_CLUSTER_SCRIPT     this script, for stop-gateway, quota and the like
#   CEPH_CLUSTER_DIR        DIR
#   TOLVANE_S3_LIFECYCLE_DAY_SECONDS
#                           how long a lifecycle rule's "day" lasts here
#
# The keys are random for each cluster and live only in DIR.
set -euo pipefail

script=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")

# Bounds, in seconds: how long start may take until S3 answers, how long a
# restarted gateway may take, how long a daemon has to go after SIGTERM.
# The first two are many times what an idle machine needs (about 15 s and
# 2 s), for a machine that builds and tests at the same time.
start_timeout=${CEPH_CLUSTER_START_TIMEOUT:-180}
gateway_timeout=${CEPH_CLUSTER_GATEWAY_TIMEOUT:-90}
stop_grace=10
# A lifecycle rule's day lasts this many seconds, so that the removal of
# expired objects can be seen within a test. An object under a one-day rule
# may go this long after its upload: a test is done with it by then. A
# benchmark that keeps its objects longer sets a real day (86400).
lifecycle_day_seconds=${CEPH_CLUSTER_LIFECYCLE_DAY_SECONDS:-20}
# What the OSD reports as its capacity; memstore takes memory only for what
# is stored, so this is a ceiling, not an allocation.
memstore_bytes=$((8 << 30))
region=us-east-1
s3_user=tolvane-test

usage() {
  sed -n '/^#   ceph_cluster.sh/,/^#$/p' "$script" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

fail() {
  echo "ceph_cluster: $*" >&2
  exit 1
}

# The tails of every daemon's log in $dir, for a failure's report.
show_logs() {
  local f
  for f in "$dir"/log/*; do
    [ -s "$f" ] || continue
    echo "---- last lines of $f" >&2
    tail -n 25 "$f" >&2
  done
}

# During start, what was started is stopped again: a failed start leaves
# nothing running.
starting=false
fail_with_logs() {
  echo "ceph_cluster: $*" >&2
  show_logs
  if $starting; then
    cmd_stop
  fi
  exit 1
}

# A TCP port on 127.0.0.1 that nothing listens on now (the kernel's choice
# for port 0). Another process could take it before the daemon binds it;
# a daemon that cannot bind ends, and the wait for it says so.
free_port() {
  python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

# N random bytes from the kernel, in lower-case hex.
random_hex() {  # n
  head -c "$1" /dev/urandom | od -An -v -tx1 | tr -d ' \n'
}

uuid() { cat /proc/sys/kernel/random/uuid; }

# Whether the process recorded in $dir/NAME.pid runs and is still the one we
# started (its command name is checked, so a reused pid is not taken).
running() {  # name
  local pidfile="$dir/$1.pid" pid comm
  [ -f "$pidfile" ] || return 1
  pid=$(cat "$pidfile")
  [ -n "$pid" ] && [ -r "/proc/$pid/comm" ] || return 1
  comm=$(cat "/proc/$pid/comm" 2>/dev/null) || return 1
  case "$comm" in ceph-mon | ceph-osd | radosgw | setsid) return 0 ;; esac
  return 1
}

# Starts a daemon in the background, detached from the caller's terminal and
# its process group (so that a test runner waiting on its own output is not
# held by it), and records its pid in $dir/NAME.pid.
launch() {  # name command...
  local name=$1
  shift
  setsid "$@" </dev/null >>"$dir/log/$name.out" 2>&1 &
  echo $! >"$dir/$name.pid"
}

# SIGTERM, then SIGKILL once the grace has passed; returns when it is gone.
stop_daemon() {  # name
  local name=$1 pid i
  if running "$name"; then
    pid=$(cat "$dir/$name.pid")
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < stop_grace * 10; i++)); do
      running "$name" || break
      sleep 0.1
    done
    if running "$name"; then
      echo "ceph_cluster: $name (pid $pid) still there after ${stop_grace}s, killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
      for ((i = 0; i < 50; i++)); do
        running "$name" || break
        sleep 0.1
      done
    fi
  fi
  rm -f "$dir/$name.pid"
}

ceph_cli() {
  timeout 30 ceph -c "$dir/ceph.conf" --connect-timeout 10 "$@"
}

rgw_admin() {
  timeout 60 radosgw-admin -c "$dir/ceph.conf" "$@"
}

# Until the deadline (seconds since the epoch): runs the check every 0.2 s
# until it succeeds; fails with the logs when the daemon named ends or the
# deadline passes.
wait_for() {  # deadline daemon what check...
  local deadline=$1 daemon=$2 what=$3
  shift 3
  until "$@" >/dev/null 2>&1; do
    running "$daemon" || fail_with_logs "$daemon ended while waiting for $what"
    [ "$(date +%s)" -lt "$deadline" ] || fail_with_logs "no $what within the time allowed"
    sleep 0.2
  done
}

osd_up() {
  ceph_cli osd dump 2>/dev/null | grep -q '^osd\.0 up'
}

# Any HTTP answer at all: the gateway has finished starting.
gateway_answers() {  # port
  local code
  code=$(curl -s -o /dev/null -m 2 -w '%{http_code}' "http://127.0.0.1:$1/") || return 1
  [ "$code" != 000 ]
}

# A signed ListBuckets that the gateway accepts: the user and its keys work.
user_accepted() {  # port key secret
  local code
  code=$(curl -s -o /dev/null -m 5 -w '%{http_code}' \
    --aws-sigv4 "aws:amz:$region:s3" --user "$2:$3" \
    -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "http://127.0.0.1:$1/") || return 1
  [ "$code" = 200 ]
}

gateway_port_file() { echo "$dir/gateway-$1.port"; }

launch_gateway() {  # name port
  local name=$1 port=$2
  launch "radosgw-$name" radosgw -f -c "$dir/ceph.conf" -n "client.rgw.$name" \
    --rgw-frontends "beast endpoint=127.0.0.1:$port"
}

start_gateway() {  # name
  local name=$1 portfile port deadline
  portfile=$(gateway_port_file "$name")
  if [ -f "$portfile" ]; then
    port=$(cat "$portfile")
  else
    port=$(free_port)
    echo "$port" >"$portfile"
  fi
  if ! running "radosgw-$name"; then
    launch_gateway "$name" "$port"
  fi
  deadline=$(($(date +%s) + gateway_timeout))
  wait_for "$deadline" "radosgw-$name" "S3 answer on port $port" gateway_answers "$port"
  echo "http://127.0.0.1:$port"
}

write_conf() {  # mon_port
  cat >"$dir/ceph.conf" <<EOF
# Written by $(basename "$script") for a throwaway one-node cluster.
[global]
fsid = $fsid
mon host = v2:127.0.0.1:$1
mon initial members = a
public addr = 127.0.0.1
cluster addr = 127.0.0.1
ms bind ipv6 = false

# No authentication on loopback; every connection mode "crc", since a
# secure mode needs keys that auth none does not give, and a client that
# asks for it never connects.
auth cluster required = none
auth service required = none
auth client required = none
ms cluster mode = crc
ms service mode = crc
ms client mode = crc
ms mon cluster mode = crc
ms mon service mode = crc
ms mon client mode = crc

# Everything in this directory.
keyring = $dir/keyring
run dir = $dir/run
admin socket = $dir/run/\$name.asok
log file = $dir/log/\$name.log
mon cluster log file = $dir/log/cluster.log
crash dir = $dir/crash
log to stderr = false
err to stderr = true

# One OSD holds everything: pools of one copy and few placement groups.
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
mon allow pool size one = true
mon max pg per osd = 1000
mon warn on pool no redundancy = false

[mon]
mon data = $dir/mon
mon data avail warn = 1
mon data avail crit = 0

[osd]
osd data = $dir/osd
osd objectstore = memstore
memstore device bytes = $memstore_bytes

[client]
# A lifecycle rule's day in seconds; quotas checked against fresh stats.
rgw lc debug interval = $lifecycle_day_seconds
rgw bucket quota ttl = 0
rgw user quota bucket sync interval = 0
rgw data = $dir/rgw
# Only the main gateway runs the lifecycle and garbage-collection passes:
# the others (for outage tests) do not compete for the passes' locks, and
# stop at once rather than after the pass they are in.
rgw enable lc threads = false
rgw enable gc threads = false

[client.rgw.main]
rgw enable lc threads = true
rgw enable gc threads = true
EOF
}

write_env() {  # port key secret
  local tmp="$dir/s3.env.tmp"
  cat >"$tmp" <<EOF
TOLVANE_S3_ENDPOINT=http://127.0.0.1:$1
TOLVANE_S3_REGION=$region
AWS_ACCESS_KEY_ID=$2
AWS_SECRET_ACCESS_KEY=$3
CEPH_CONF=$dir/ceph.conf
CEPH_CLUSTER_SCRIPT=$script
CEPH_CLUSTER_DIR=$dir
TOLVANE_S3_LIFECYCLE_DAY_SECONDS=$lifecycle_day_seconds
EOF
  chmod 600 "$tmp"
  mv "$tmp" "$dir/s3.env"
}

# Every gateway this directory has a port for.
gateway_names() {
  local f
  for f in "$dir"/gateway-*.port; do
    [ -f "$f" ] || continue
    f=${f##*/gateway-}
    echo "${f%.port}"
  done
}

cmd_stop() {
  local name
  [ -d "$dir" ] || return 0
  for name in $(gateway_names); do
    stop_daemon "radosgw-$name"
  done
  stop_daemon osd
  stop_daemon mon
}

cmd_start() {
  local t0 deadline mon_port osd_uuid key secret port
  t0=$(date +%s)
  deadline=$((t0 + start_timeout))
  for tool in ceph-mon ceph-osd radosgw radosgw-admin ceph monmaptool ceph-authtool curl python3 od; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool is not installed (scripts/deps.sh installs it)"
  done

  # A directory this script made before is stopped and emptied; anything
  # else that is not empty is refused rather than removed.
  if [ -e "$dir/.ceph_cluster" ]; then
    cmd_stop
    find "$dir" -mindepth 1 -delete
  elif [ -d "$dir" ] && [ -n "$(ls -A "$dir")" ]; then
    fail "$dir is not empty and not a cluster made by this script"
  fi
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  touch "$dir/.ceph_cluster"
  starting=true
  mkdir -p "$dir"/{mon,osd,run,log,crash,rgw}

  # The unix sockets' paths must fit in sun_path, and s3.env's values need
  # no quoting.
  [ ${#dir} -le 76 ] || fail "$dir is too long a path for the daemons' sockets (76 characters at most)"
  [[ "$dir" =~ ^[A-Za-z0-9._/+-]+$ ]] || fail "$dir has characters that s3.env could not hold unquoted"

  fsid=$(uuid)
  mon_port=$(free_port)
  write_conf "$mon_port"

  # The monitor: a map with itself alone, a database made from it. Its
  # keyring is required by --mkfs even with authentication off.
  ceph-authtool --create-keyring "$dir/keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null
  monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$mon_port]" "$dir/monmap" >/dev/null
  ceph-mon -c "$dir/ceph.conf" --mkfs -i a --monmap "$dir/monmap" >"$dir/log/mon-mkfs.out" 2>&1 ||
    fail_with_logs "ceph-mon --mkfs failed"
  launch mon ceph-mon -f -c "$dir/ceph.conf" -i a
  wait_for "$deadline" mon "monitor" ceph_cli mon stat

  # The OSD: registered with the monitor, its store made, then started.
  osd_uuid=$(uuid)
  ceph_cli osd new "$osd_uuid" >"$dir/log/osd-new.out" 2>&1 || fail_with_logs "ceph osd new failed"
  ceph-osd -c "$dir/ceph.conf" -i 0 --mkfs --osd-uuid "$osd_uuid" >"$dir/log/osd-mkfs.out" 2>&1 ||
    fail_with_logs "ceph-osd --mkfs failed"
  launch osd ceph-osd -f -c "$dir/ceph.conf" -i 0
  wait_for "$deadline" osd "OSD up" osd_up

  # The gateway makes its pools on its first start, then answers.
  port=$(free_port)
  echo "$port" >"$(gateway_port_file main)"
  launch_gateway main "$port"
  wait_for "$deadline" radosgw-main "S3 answer on port $port" gateway_answers "$port"

  # An S3 user with keys made now.
  key=$(random_hex 10 | tr a-f A-F)
  secret=$(random_hex 20)
  rgw_admin user create --uid="$s3_user" --display-name="$s3_user" \
    --access-key="$key" --secret-key="$secret" >"$dir/log/user-create.out" 2>&1 ||
    fail_with_logs "radosgw-admin user create failed"
  wait_for "$deadline" radosgw-main "signed request accepted" user_accepted "$port" "$key" "$secret"

  write_env "$port" "$key" "$secret"
  starting=false
  echo "ceph_cluster: S3 on http://127.0.0.1:$port after $(($(date +%s) - t0)) s; settings in $dir/s3.env"
}

cmd_quota() {  # bucket maxbytes|off
  local bucket=$1 max=$2
  if [ "$max" = off ]; then
    rgw_admin quota disable --quota-scope=bucket --bucket="$bucket" >/dev/null
    return
  fi
  [[ "$max" =~ ^[0-9]+$ ]] || fail "MAXBYTES must be a number of bytes or off, not $max"
  rgw_admin quota set --quota-scope=bucket --bucket="$bucket" --max-size="$max" >/dev/null
  rgw_admin quota enable --quota-scope=bucket --bucket="$bucket" >/dev/null
}

[ $# -ge 2 ] || usage
command=$1
dir=$2
shift 2
case "$command" in
  start) [ $# -eq 0 ] || usage; cmd_start ;;
  stop) [ $# -eq 0 ] || usage; cmd_stop ;;
  start-gateway | stop-gateway)
    [ $# -le 1 ] || usage
    name=${1:-main}
    [[ "$name" =~ ^[a-z0-9]{1,10}$ ]] || fail "a gateway's name is 1 to 10 lower-case letters and digits, not $name"
    [ -f "$dir/.ceph_cluster" ] || fail "$dir holds no cluster"
    dir=$(cd "$dir" && pwd)
    running mon || fail "the cluster in $dir is not running"
    if [ "$command" = stop-gateway ]; then
      stop_daemon "radosgw-$name"
    else
      start_gateway "$name"
    fi
    ;;
  quota)
    [ $# -eq 2 ] || usage
    dir=$(cd "$dir" && pwd)
    cmd_quota "$1" "$2"
    ;;
  admin)
    dir=$(cd "$dir" && pwd)
    rgw_admin "$@"
    ;;
  *) usage ;;
esac
