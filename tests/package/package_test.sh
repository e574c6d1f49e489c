#!/usr/bin/env bash
# Installs a built tree under a temporary prefix, then builds the Debian
# package from it and checks it from outside: its name and control fields,
# a few essential entries, the unpacked executable serving one upload and
# download, and the unit's sandbox as systemd rates it.
#
#   tests/package/package_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$(cd "$1" && pwd)
version=$2

fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# --- install without a package -----------------------------------------------
# Under any prefix but /usr everything stays inside it, the unit included.
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install failed"; }
for f in bin/tolvane share/doc/tolvane/README.md share/doc/tolvane/LICENSE \
  share/doc/tolvane/THIRD_PARTY_NOTICES.md share/doc/tolvane/copyright \
  lib/systemd/system/tolvane.service lib/systemd/system/tolvane.socket lib/systemd/system/tolvane-admin.socket \
  etc/default/tolvane; do
  [ -f "$prefix/$f" ] || fail "cmake --install did not install $f"
done
grep -qx "ExecStart=$prefix/bin/tolvane serve" "$prefix/lib/systemd/system/tolvane.service" ||
  fail "installed unit does not start $prefix/bin/tolvane"
[ "$("$prefix/bin/tolvane" version)" = "$version" ] || fail "installed executable prints another version"

# --- build -------------------------------------------------------------------
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack did not build the package"; }
arch=$(dpkg --print-architecture)
deb="$work/out/tolvane_${version}_${arch}.deb"
[ -f "$deb" ] || fail "expected $(basename "$deb"), got: $(ls "$work/out")"

# --- control fields ----------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tolvane ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
depends=$(field Depends)
# dpkg-shlibdeps found the libraries the executable links, with versions.
for lib in libc6 libstdc++6 libgcc-s1; do
  [[ "$depends" =~ (^|, )"$lib"\ \(\>=\ [0-9] ]] || fail "Depends lacks a versioned $lib: $depends"
done
description=$(field Description)
[ "$(head -n1 <<<"$description")" = "artifact hand-over service for CI/CD pipelines" ] ||
  fail "Description summary: $(head -n1 <<<"$description")"
[ "$(wc -l <<<"$description")" -ge 2 ] || fail "Description has no long text"

# --- contents ----------------------------------------------------------------
dpkg-deb -c "$deb" >"$work/contents"
entry() {  # mode path
  grep -Eq "^$1 root/root +[0-9]+ [0-9-]+ [0-9:]+ \.$2\$" "$work/contents" ||
    fail "no entry $1 $2 in:"$'\n'"$(cat "$work/contents")"
}
entry -rwxr-xr-x /usr/bin/tolvane
entry -rw-r--r-- /lib/systemd/system/tolvane.service
entry -rw-r--r-- /lib/systemd/system/tolvane.socket
entry -rw-r--r-- /lib/systemd/system/tolvane-admin.socket
entry -rw-r--r-- /etc/default/tolvane
entry -rw-r--r-- /usr/share/doc/tolvane/copyright
entry -rw-r--r-- /usr/share/doc/tolvane/LICENSE
entry -rw-r--r-- /usr/share/doc/tolvane/THIRD_PARTY_NOTICES.md
entry -rw-r--r-- /usr/share/doc/tolvane/README.md
if grep -q '/usr/local\|_CPack_Packages' "$work/contents"; then fail "stray paths in the package"; fi

dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = /etc/default/tolvane ] || fail "conffiles: $(cat "$work/control/conffiles")"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "$script missing or not executable"
  sh -n "$work/control/$script" || fail "$script does not parse"
done

# --- unpacked files ----------------------------------------------------------
root="$work/root"
dpkg-deb -x "$deb" "$root"
head -n1 "$root/usr/share/doc/tolvane/copyright" |
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "copyright is not in the machine-readable format"
grep -q '^License: Apache-2.0$' "$root/usr/share/doc/tolvane/copyright" || fail "copyright names no licence"
unit="$root/lib/systemd/system/tolvane.service"
grep -qx 'ExecStart=/usr/bin/tolvane serve' "$unit" || fail "unit does not start /usr/bin/tolvane: $(grep ExecStart "$unit")"
grep -qx 'EnvironmentFile=-/etc/default/tolvane' "$unit" || fail "unit does not read /etc/default/tolvane"
# The environment file sets exactly the two variables.
[ "$(grep -v '^\s*\(#\|$\)' "$root/etc/default/tolvane" | cut -d= -f1 | sort | tr '\n' ' ')" = "TOLVANE_ADDR TOLVANE_DIR " ] ||
  fail "environment file: $(grep -v '^#' "$root/etc/default/tolvane")"
readelf -S "$root/usr/bin/tolvane" | grep -q "\.debug_info" && fail "the executable is not stripped"

# --- the unpacked executable -------------------------------------------------
bin="$root/usr/bin/tolvane"
[ "$("$bin" version)" = "$version" ] || fail "version printed $("$bin" version)"

# Starts serve on a port nothing listens on; a port taken in between makes it
# exit, and another port is tried.
start_server() {
  for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && continue
    TOLVANE_ADDR="127.0.0.1:$port" TOLVANE_DIR="$work/data" "$bin" serve 2>"$work/serve.log" &
    server_pid=$!
    for _ in $(seq 300); do
      curl -s -o /dev/null "http://127.0.0.1:$port/openapi.yaml" && return 0
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  done
  cat "$work/serve.log" >&2
  fail "the unpacked executable did not start serving"
}
start_server
head -c 100000 /dev/urandom >"$work/artifact"
code=$(curl -s --fail -o /dev/null -w '%{http_code}' --data-binary @"$work/artifact" \
  -H 'Content-Type: application/x-test' "http://127.0.0.1:$port/artifact?id=pkg-1")
[ "$code" = 201 ] || fail "upload answered $code"
curl -s --fail -D "$work/headers" -o "$work/downloaded" "http://127.0.0.1:$port/artifact?id=pkg-1" ||
  fail "download failed"
cmp -s "$work/artifact" "$work/downloaded" || fail "downloaded bytes differ"
grep -qi '^content-type: application/x-test' "$work/headers" || fail "content type lost"
kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=""
[ "$status" = 0 ] || fail "serve exited with $status after SIGTERM"

# --- the unit's sandbox ------------------------------------------------------
if command -v systemd-analyze >/dev/null 2>&1; then
  # verify looks for ExecStart's executable on this machine: point it at the
  # unpacked one. Any remark (an unknown key, a bad value) is a failure.
  sed "s|^ExecStart=/usr/bin/tolvane|ExecStart=$bin|" "$unit" >"$work/tolvane.service"
  cp "$root/lib/systemd/system/tolvane.socket" "$root/lib/systemd/system/tolvane-admin.socket" "$work/"
  systemd-analyze verify --man=no "$work/tolvane.service" "$work/tolvane.socket" "$work/tolvane-admin.socket" \
    >"$work/verify.log" 2>&1 ||
    { cat "$work/verify.log" >&2; fail "systemd-analyze verify rejects the unit"; }
  [ ! -s "$work/verify.log" ] || { cat "$work/verify.log" >&2; fail "systemd-analyze verify has remarks"; }
  systemd-analyze security --offline=yes --root="$root" "$unit" >"$work/security.log" 2>&1 ||
    { cat "$work/security.log" >&2; fail "systemd-analyze security failed"; }
  score=$(sed -n 's/.*Overall exposure level for tolvane.service: \([0-9.]*\).*/\1/p' "$work/security.log")
  [ -n "$score" ] || { cat "$work/security.log" >&2; fail "no exposure score"; }
  echo "unit exposure score: $score ($(grep 'Overall exposure' "$work/security.log" | sed 's/.*: [0-9.]* //'))"
  # systemd rates 0 to 10; the unit's sandbox keeps it in the lowest band.
  awk -v s="$score" 'BEGIN { exit !(s < 2.0) }' || { cat "$work/security.log" >&2; fail "exposure $score"; }
else
  echo "SKIP: systemd-analyze is not installed; the unit's exposure was not rated"
fi
echo "package ok: $(basename "$deb")"
