#!/usr/bin/env bash
# Builds the container image from a built tree with scripts/image.sh and
# checks it from outside: its configuration (user, entry point, settings,
# labels), its files (the executable, its libraries, libcurl with its
# libraries, the CA bundle and the loader, nothing else), then the service
# in it: one upload and download, the owner of what it writes to a fresh
# volume, a stop by `podman stop`, a stop by SIGINT with a request in
# progress, a second signal that ends it at once, and an instance that keeps
# its artifacts in a bucket of the tests' object store.
#
#   TOLVANE_TEST_S3_ENV=.../s3.env tests/image/image_test.sh BUILD_DIR VERSION
#
# (ctest sets TOLVANE_TEST_S3_ENV: the test needs the objectstore fixture.)
#
# Podman gets storage, settings and locks of its own under a temporary
# directory, so nothing here meets other containers on the machine; every
# podman call has a time limit.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
version=$2
image="tolvane:$version"

fail() { echo "FAIL: $*" >&2; exit 1; }
[ -f "${TOLVANE_TEST_S3_ENV:-}" ] || fail "TOLVANE_TEST_S3_ENV does not name the object store's s3.env"
command -v podman >/dev/null 2>&1 || fail "podman is not installed (scripts/deps.sh installs it)"
command -v runc >/dev/null 2>&1 || fail "runc is not installed (scripts/deps.sh installs it)"

work=$(mktemp -d)
prefix="tolvane-image-test-$$"
containers=()
volume="$prefix-data"

# The engine's settings: runc and control groups through cgroupfs (no
# systemd needed), logs in files that `podman logs` reads, the process's own
# resource limits (no defaults above what the machine allows), locks and
# state under $work.
cat >"$work/storage.conf" <<EOF
[storage]
driver = "vfs"
graphroot = "$work/storage"
runroot = "$work/run"
EOF
cat >"$work/containers.conf" <<EOF
[containers]
default_ulimits = []
log_driver = "k8s-file"

[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "$work/events.log"
lock_type = "file"
tmp_dir = "$work/tmp"
volume_path = "$work/volumes"
static_dir = "$work/storage/libpod"
EOF
export CONTAINERS_STORAGE_CONF="$work/storage.conf" CONTAINERS_CONF="$work/containers.conf"

pod() { timeout --kill-after=5 60 podman --runtime runc --cgroup-manager cgroupfs "$@"; }

cleanup() {
  exec 3<&- 2>/dev/null || true
  for c in "${containers[@]}"; do pod rm --force --time 0 "$c" >/dev/null 2>&1 || true; done
  pod volume rm --force "$volume" >/dev/null 2>&1 || true
  pod image unmount --all >/dev/null 2>&1 || true
  pod rmi --force "$image" >/dev/null 2>&1 || true
  # Whatever the engine left mounted under $work (a container's /dev/shm)
  # must go before the directory can.
  awk -v w="$work" 'index($2, w) == 1 { print $2 }' /proc/mounts | sort -r |
    while read -r m; do umount -l "$m" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
# A stopped test (ctest's time limit, ^C) still cleans up.
trap 'exit 1' INT TERM HUP

# --- build -------------------------------------------------------------------
built=$("$src/scripts/image.sh" --build-dir "$build" --save "$work/image.oci.tar" 2>"$work/build.log") ||
  { cat "$work/build.log" >&2; fail "scripts/image.sh failed"; }
[ "$(tail -n1 <<<"$built")" = "$image" ] || fail "scripts/image.sh built $built, not $image"
tar -tf "$work/image.oci.tar" >"$work/archive" || fail "the saved image is not a tar archive"
{ grep -qx 'oci-layout' "$work/archive" && grep -qx 'index.json' "$work/archive"; } ||
  fail "the saved image is not an OCI archive: $(cat "$work/archive")"

# --- configuration -----------------------------------------------------------
config() { pod image inspect --format "$1" "$image"; }
size=$(config '{{.Size}}')
echo "image $image: $size bytes ($(du -h "$work/image.oci.tar" | cut -f1) as an OCI archive)"
# libssl and the libcrypto it needs (HTTPS) take about 4.4 MB of the
# executable; libcurl and the 29 libraries it needs (the object store) 16.7 MB,
# the CA bundle 0.2 MB: 39.0 MB in all on Debian 12.
[ "$size" -lt 40000000 ] || fail "the image holds $size bytes, not under 40 MB"
[ "$(config '{{.Config.User}}')" = 65532:65532 ] || fail "user $(config '{{.Config.User}}')"
[ "$(config '{{json .Config.Entrypoint}}')" = '["/usr/bin/tolvane"]' ] ||
  fail "entrypoint $(config '{{json .Config.Entrypoint}}')"
[ "$(config '{{json .Config.Cmd}}')" = '["serve"]' ] || fail "command $(config '{{json .Config.Cmd}}')"
[ "$(config '{{.Config.StopSignal}}')" = SIGTERM ] || fail "stop signal $(config '{{.Config.StopSignal}}')"
[ "$(config '{{json .Config.Volumes}}')" = '{"/data":{}}' ] || fail "volumes $(config '{{json .Config.Volumes}}')"
[ "$(config '{{json .Config.ExposedPorts}}')" = '{"8080/tcp":{}}' ] ||
  fail "ports $(config '{{json .Config.ExposedPorts}}')"
env=$(config '{{range .Config.Env}}{{println .}}{{end}}')
for e in TOLVANE_ADDR=:8080 TOLVANE_DIR=/data; do
  grep -qx "$e" <<<"$env" || fail "environment lacks $e: $env"
done
label() { config "{{index .Config.Labels \"org.opencontainers.image.$1\"}}"; }
[ "$(label version)" = "$version" ] || fail "version label $(label version)"
[ "$(label licenses)" = Apache-2.0 ] || fail "licenses label $(label licenses)"
[[ "$(label source)" =~ ^https:// ]] || fail "source label $(label source)"
[ "$(label description)" = "artifact hand-over service for CI/CD pipelines" ] ||
  fail "description label $(label description)"

# --- files -------------------------------------------------------------------
# Everything but directories is the executable, the libraries and loader
# that ldd names for the build's executable, libcurl (which the object store
# opens at run time) and the libraries ldd names for it, the CA bundle, and
# the user's names: no shell, no package manager, no other program.
root=$(pod image mount "$image") || fail "podman image mount failed"
(cd "$root" && find . -mindepth 1 -printf '%M %U:%G %10s %P\n' | sort -k4) >"$work/files"
echo "files in the image:"
cat "$work/files"
libraries() { ldd "$1" | awk '$2 == "=>" && $3 ~ /^\// { print substr($3, 2) } $1 ~ /^\// { print substr($1, 2) }'; }
curl_lib=/$(libraries "$build/tolvane" | grep '/libc\.so\.6$' | xargs dirname)/libcurl.so.4
{
  echo usr/bin/tolvane
  echo etc/passwd
  echo etc/group
  echo etc/ssl/certs/ca-certificates.crt
  libraries "$build/tolvane"
  echo "${curl_lib#/}"
  libraries "$curl_lib"
} | sort -u >"$work/expected"
awk '$1 !~ /^d/ { print $4 }' "$work/files" | sort >"$work/actual"
diff "$work/expected" "$work/actual" >&2 || fail "the image's files differ from the executable and its libraries"
grep -Eq '^drwxr-xr-x 65532:65532 +[0-9]+ data$' "$work/files" || fail "/data is not a directory of 65532"
grep -Eq '^-rwxr-xr-x 0:0 +[0-9]+ usr/bin/tolvane$' "$work/files" || fail "/usr/bin/tolvane is not root's executable"
readelf -S "$root/usr/bin/tolvane" | grep -q '\.debug_info' && fail "the executable in the image is not stripped"
grep -qx 'tolvane:x:65532:65532:.*' "$root/etc/passwd" || fail "/etc/passwd does not name 65532"
pod image unmount "$image" >/dev/null

# The executable starts with only what the image holds, and nothing else runs.
run=(run --network host --ulimit host)
out=$(pod "${run[@]}" --rm "$image" version 2>&1) || fail "the image's 'version' failed: $out"
[ "$out" = "$version" ] || fail "the image's 'version' printed: $out"
if out=$(pod "${run[@]}" --rm --entrypoint /bin/sh "$image" -c true 2>&1); then
  fail "a shell ran in the image: $out"
fi

# --- the service -------------------------------------------------------------
pod volume create "$volume" >/dev/null
volume_dir=$(pod volume inspect --format '{{.Mountpoint}}' "$volume")

logged() { pod logs "$1" 2>&1 | grep -q "\"msg\":\"$2\""; }
state() { pod inspect --format '{{.State.Status}} {{.State.ExitCode}}' "$1"; }

# Runs the image on a port nothing listens on, with the volume and a
# read-only root (the service writes nothing else), and waits
# until it answers; a port taken in between makes the service exit, and
# another port is tried. Further arguments go to `podman run`. Sets name
# and port.
start_container() {
  for try in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && continue
    name="$prefix-$1-$try"
    containers+=("$name")
    pod "${run[@]}" --detach --read-only --name "$name" -e "TOLVANE_ADDR=127.0.0.1:$port" \
      -v "$volume:/data" "${@:2}" "$image" >/dev/null || fail "podman run failed"
    for _ in $(seq 300); do
      curl -s -o /dev/null "http://127.0.0.1:$port/openapi.yaml" && return 0
      [ "$(state "$name")" = "running 0" ] || break
      sleep 0.1
    done
    if ! logged "$name" "server exited"; then
      pod logs "$name" >&2 || true
      fail "the container did not start serving: $(state "$name")"
    fi
  done
  fail "no free port found"
}

# Opens an upload of 1000 bytes and sends only its first 10; returns once
# the service has begun to store it.
begin_upload() {
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'POST /artifact?id=%s HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n%s' "$1" 0123456789 >&3
  for _ in $(seq 100); do
    compgen -G "$volume_dir/content/$1*" >/dev/null && return 0
    sleep 0.1
  done
  fail "the upload of $1 did not begin"
}

await_msg() {  # container message
  for _ in $(seq 100); do
    logged "$1" "$2" && return 0
    sleep 0.1
  done
  pod logs "$1" >&2 || true
  fail "$1 logged no \"$2\""
}

# Upload and download, the service as PID 1 under 65532, its files on the
# volume owned by 65532, and `podman stop`.
start_container stop
c=$name
[ "$(pod top "$c" pid user | awk 'NR > 1 { print $1, $2 }')" = "1 tolvane" ] ||
  fail "the service is not PID 1 as tolvane: $(pod top "$c" pid user args)"
head -c 100000 /dev/urandom >"$work/artifact"
code=$(curl -s --fail -o /dev/null -w '%{http_code}' --data-binary @"$work/artifact" \
  -H 'Content-Type: application/x-test' "http://127.0.0.1:$port/artifact?id=img-1")
[ "$code" = 201 ] || fail "upload answered $code"
curl -s --fail -D "$work/headers" -o "$work/downloaded" "http://127.0.0.1:$port/artifact?id=img-1" ||
  fail "download failed"
cmp -s "$work/artifact" "$work/downloaded" || fail "downloaded bytes differ"
grep -qi '^content-type: application/x-test' "$work/headers" || fail "content type lost"
for f in "$volume_dir/content" "$volume_dir/content/img-1"; do
  [ "$(stat -c %u:%g "$f")" = 65532:65532 ] || fail "$f belongs to $(stat -c %u:%g "$f")"
done
pod stop --time 20 "$c" >/dev/null || fail "podman stop failed"
pod logs "$c" >"$work/stop.log" 2>&1
echo "log of the stopped container:"
cat "$work/stop.log"
[ "$(state "$c")" = "exited 0" ] || fail "after podman stop: $(state "$c")"
grep -q '"level":"INFO","msg":"tolvane listening","version":"'"$version"'","addr":"127.0.0.1:'"$port"'","dir":"/data/content"' \
  "$work/stop.log" || fail "no start-up record for /data/content"
grep -q '"msg":"shutting down, waiting for active connections to finish","timeout":"30s"' "$work/stop.log" ||
  fail "no shutdown record"
grep -q '"msg":"shutdown complete"' "$work/stop.log" || fail "no \"shutdown complete\" record"

# SIGINT with an upload in progress: the upload finishes, then the service.
start_container int
c=$name
begin_upload slow-1
pod kill --signal INT "$c" >/dev/null
await_msg "$c" "shutting down, waiting for active connections to finish"
printf '%990s' '' >&3
read -r -t 20 status_line <&3 || fail "no answer to the upload in progress"
exec 3<&-
[[ "$status_line" == "HTTP/1.1 201 "* ]] || fail "the upload in progress answered $status_line"
[ "$(pod wait "$c")" = 0 ] || fail "after SIGINT: $(state "$c")"
logged "$c" "shutdown complete" || fail "no \"shutdown complete\" after SIGINT"

# A second signal while the shutdown waits for an upload ends the service at
# once, as a death by that signal is reported (128 + SIGINT); the upload
# would otherwise hold it until the 30-second deadline.
start_container twice
c=$name
begin_upload slow-2
pod kill --signal TERM "$c" >/dev/null
await_msg "$c" "shutting down, waiting for active connections to finish"
pod kill --signal INT "$c" >/dev/null || fail "the second signal could not be sent: $(state "$c")"
code=$(pod wait "$c") || fail "podman wait failed"
exec 3<&-
pod logs "$c" >"$work/twice.log" 2>&1
[ "$code" = 130 ] || { cat "$work/twice.log" >&2; fail "after a second signal the exit status is $code, not 130"; }
if grep -q '"msg":"shutdown complete"\|"msg":"graceful shutdown did not complete in time"' "$work/twice.log"; then
  cat "$work/twice.log" >&2
  fail "the shutdown ran on after a second signal"
fi
# Over a bucket of the tests' object store: the instance in the image opens
# libcurl (a missing library or one of its own would stop it with "object
# store unusable" and say which), checks the bucket, and keeps the artifact
# there, not on the volume. The store's lifecycle day is 20 s here, so the
# object is read back at once.
set -a
. "$TOLVANE_TEST_S3_ENV"
set +a
bucket="image-test-$$"
s3() {
  curl -s -o "$work/s3.body" -w '%{http_code}' --aws-sigv4 "aws:amz:$TOLVANE_S3_REGION:s3" \
    --user "$AWS_ACCESS_KEY_ID:$AWS_SECRET_ACCESS_KEY" -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' "$@"
}
code=$(s3 -X PUT "$TOLVANE_S3_ENDPOINT/$bucket") || true
[ "$code" = 200 ] || fail "creating the bucket answered $code: $(cat "$work/s3.body")"
start_container bucket -e "TOLVANE_S3_ENDPOINT=$TOLVANE_S3_ENDPOINT" -e "TOLVANE_S3_BUCKET=$bucket" \
  -e "TOLVANE_S3_REGION=$TOLVANE_S3_REGION" -e "AWS_ACCESS_KEY_ID=$AWS_ACCESS_KEY_ID" \
  -e "AWS_SECRET_ACCESS_KEY=$AWS_SECRET_ACCESS_KEY"
c=$name
code=$(curl -s --fail -o /dev/null -w '%{http_code}' --data-binary @"$work/artifact" \
  -H 'Content-Type: application/x-test' "http://127.0.0.1:$port/artifact?id=img-bucket") || true
[ "$code" = 201 ] || { pod logs "$c" >&2; fail "upload over the bucket answered $code"; }
curl -s --fail -D "$work/headers" -o "$work/downloaded" "http://127.0.0.1:$port/artifact?id=img-bucket" ||
  fail "download over the bucket failed"
cmp -s "$work/artifact" "$work/downloaded" || fail "downloaded bytes over the bucket differ"
grep -qi '^content-type: application/x-test' "$work/headers" || fail "content type lost over the bucket"
code=$(s3 "$TOLVANE_S3_ENDPOINT/$bucket/img-bucket") || true
[ "$code" = 200 ] || fail "the artifact is not in the bucket: $code"
cmp -s "$work/artifact" "$work/s3.body" || fail "the bucket holds other bytes than were uploaded"
[ ! -e "$volume_dir/content/img-bucket" ] || fail "the artifact over the bucket was also written to the volume"
pod stop --time 20 "$c" >/dev/null || fail "podman stop failed"
pod logs "$c" >"$work/bucket.log" 2>&1
grep -q '"msg":"tolvane listening".*"s3_bucket":"'"$bucket"'"' "$work/bucket.log" ||
  { cat "$work/bucket.log" >&2; fail "no start-up record naming the bucket"; }
[ "$(state "$c")" = "exited 0" ] || fail "after podman stop over the bucket: $(state "$c")"

echo "image ok: $image"
