#!/usr/bin/env bash
# Builds the container image tolvane:<version> from a finished build: the
# stripped executable, the shared libraries ldd names for it, libcurl with
# its libraries and the CA bundle (for the object store), and the dynamic
# loader, on an empty base (packaging/container/Containerfile). Nothing is
# pulled from a registry.
#
#   scripts/image.sh [--build-dir DIR] [--save FILE] [--source URL]
#
#   --build-dir DIR  where the release executable was built (default: build
#                    in the checkout)
#   --save FILE      also write the image to FILE as an OCI archive
#   --source URL     the org.opencontainers.image.source label
#
# Uses podman (buildah when podman is missing) with their usual
# configuration; CONTAINERS_STORAGE_CONF and CONTAINERS_CONF choose other
# storage and settings. The image's name is the last line of the output.
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."

build=build
save=""
source_url="https://c-seed-82bdb316.example/tolvane"
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$(cd "$caller" && realpath -m -- "$2"); shift 2 ;;
    --save) save=$(cd "$caller" && realpath -m -- "$2"); shift 2 ;;
    --source) source_url=$2; shift 2 ;;
    -h|--help) sed -n '2,17s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "image: unknown argument $1 (--help lists them)" >&2; exit 2 ;;
  esac
done

bin="$build/tolvane"
[ -x "$bin" ] || { echo "image: $bin is missing; build the tolvane target first" >&2; exit 1; }
version=$("$bin" version)
revision=$(git rev-parse HEAD 2>/dev/null || true)
tag="tolvane:$version"

if command -v podman >/dev/null 2>&1; then
  tool=(podman build)
elif command -v buildah >/dev/null 2>&1; then
  tool=(buildah build)
else
  echo "image: neither podman nor buildah is installed (scripts/deps.sh installs them)" >&2
  exit 1
fi

context=$(mktemp -d)
trap 'rm -rf "$context"' EXIT
root="$context/rootfs"
mkdir -p "$root/usr/bin" "$root/etc" "$root/tmp" "$context/data"
chmod 1777 "$root/tmp"
strip --strip-all -o "$root/usr/bin/tolvane" "$bin"
chmod 0755 "$root/usr/bin/tolvane"

# Every library ldd resolves, at the path it resolved it to (where the loader
# looks without a cache), and the loader at the path the executable names.
# A library ldd cannot find would leave an image that cannot start.
all_found() {
  if ldd "$1" | grep -q 'not found'; then
    ldd "$1" >&2
    echo "image: a shared library of $1 is not found" >&2
    exit 1
  fi
}
libraries_of() { ldd "$1" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'; }
all_found "$bin"
# The object store's client opens libcurl at run time (ldd does not name
# it): Debian's libcurl4 and its libraries go in beside the executable's, so
# that an instance in the image can keep its artifacts in a bucket, with
# the CA bundle of ca-certificates for a store reached over HTTPS.
libdir=$(dirname "$(libraries_of "$bin" | grep '/libc\.so\.6$')")
curl_lib=$libdir/libcurl.so.4
[ -e "$curl_lib" ] || { echo "image: $curl_lib is missing (scripts/deps.sh installs libcurl4)" >&2; exit 1; }
all_found "$curl_lib"
ca_bundle=/etc/ssl/certs/ca-certificates.crt
[ -f "$ca_bundle" ] || { echo "image: $ca_bundle is missing (scripts/deps.sh installs ca-certificates)" >&2; exit 1; }
{ libraries_of "$bin"; echo "$curl_lib"; libraries_of "$curl_lib"; } | sort -u | while read -r lib; do
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
  chmod 0755 "$root$lib"
done
mkdir -p "$root$(dirname "$ca_bundle")"
cp -L "$ca_bundle" "$root$ca_bundle"
chmod 0644 "$root$ca_bundle"

# The user's names, for tools that show them; the service itself needs none.
cat >"$root/etc/passwd" <<'PASSWD'
root:x:0:0:root:/root:/sbin/nologin
tolvane:x:65532:65532:tolvane:/data:/sbin/nologin
PASSWD
cat >"$root/etc/group" <<'GROUP'
root:x:0:
tolvane:x:65532:
GROUP
chmod 0644 "$root/etc/passwd" "$root/etc/group"

"${tool[@]}" --pull=never --layers=false --file packaging/container/Containerfile \
  --build-arg VERSION="$version" --build-arg SOURCE="$source_url" --build-arg REVISION="$revision" \
  --tag "$tag" "$context" >&2

if [ -n "$save" ]; then
  if [ "${tool[0]}" = podman ]; then
    podman save --format oci-archive --output "$save" "$tag" >&2
  else
    buildah push "$tag" "oci-archive:$save:$tag" >&2
  fi
  echo "image: saved $tag to $save" >&2
fi
echo "$tag"
