#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian's packages and the
# npm registry. Idempotent: when everything is present it only checks.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ pkg-config
  clang-14 libclang-rt-14-dev # fuzz targets and the build that checks lock annotations (the runtime with libFuzzer is only recommended by clang)
  libboost1.81-dev          # Beast's HTTP/1.1 parser (header-only)
  libboost-context1.81-dev  # the stack switch of the requests' fibers (its static library)
  libgtest-dev libgmock-dev # unit and integration tests
  nlohmann-json3-dev        # reading log records in tests
  libssl-dev                # libcrypto's SHA-256 for the digests of artifacts; libssl for HTTPS
  openssl                   # tests: openssl req makes the test CA and certificates at run time
  python3                   # tests: Python's ssl module as a second real HTTPS client
  libcurl4-openssl-dev      # the push and pull commands' HTTP (headers to build; libcurl4 opened at run time)
  curl                      # a real client in tests
  wget                      # a second real client: resuming a cut download (wget -c)
  chromium                  # the browser end-to-end test
  nodejs npm                # web assets and browser-test tools
  dpkg-dev                  # the Debian package's library dependencies
  nginx                     # the balancer in front of several instances
  podman buildah runc       # building and running the container image
  ca-certificates           # the CA bundle the container image carries for an object store over HTTPS (libcurl4 only recommends it)
  nftables                  # the dead-peer test drops a client's packets on loopback
  prometheus                # a real scraper of the admin listener in tests (promtool checks the exposition)
  systemd                   # systemd-socket-activate hands the service its sockets in a test; systemd-analyze checks the units
  ceph-mon ceph-osd radosgw ceph-common # the tests' S3 object store: a one-node cluster (tests/objectstore/ceph_cluster.sh)
  python3-botocore          # the reference signer that the request signing (internal/sigv4) is checked against, byte for byte
  libcurl4-openssl-dev      # the object-store client's HTTP transport (internal/s3)
)

missing=()
for p in "${packages[@]}"; do
  case "$p" in
    nodejs|npm) command -v "${p/nodejs/node}" >/dev/null 2>&1 && continue ;;
  esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}" >&2
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm projects: installed from their lockfiles, skipped when already current.
for dir in web tests/browser; do
  [ -f "$dir/package-lock.json" ] || continue
  stamp="$dir/node_modules/.package-lock.json"
  if [ ! -f "$stamp" ] || [ "$dir/package-lock.json" -nt "$stamp" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
