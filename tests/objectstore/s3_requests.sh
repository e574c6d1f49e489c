# Sourced by the object store's own checks: the settings of s3.env, signed
# requests with curl, and the checks of their answers. Sets $work (a
# temporary directory) and $bucket (a fresh bucket's name, not yet made),
# and on exit removes that bucket with what it holds, then $work.
# shellcheck shell=bash

fail() { echo "FAIL: $*" >&2; exit 1; }
[ -n "${TOLVANE_TEST_S3_ENV:-}" ] || fail "TOLVANE_TEST_S3_ENV is not set (the ctest fixture objectstore sets it)"
[ -r "$TOLVANE_TEST_S3_ENV" ] || fail "cannot read $TOLVANE_TEST_S3_ENV"
# shellcheck disable=SC1090
. "$TOLVANE_TEST_S3_ENV"
for key in TOLVANE_S3_ENDPOINT TOLVANE_S3_REGION AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY \
  CEPH_CONF CEPH_CLUSTER_SCRIPT CEPH_CLUSTER_DIR TOLVANE_S3_LIFECYCLE_DAY_SECONDS; do
  [ -n "${!key:-}" ] || fail "$TOLVANE_TEST_S3_ENV has no $key"
done
endpoint=$TOLVANE_S3_ENDPOINT

cluster() { "$CEPH_CLUSTER_SCRIPT" "$1" "$CEPH_CLUSTER_DIR" "${@:2}"; }

work=$(mktemp -d)
bucket="check-$(head -c 6 /dev/urandom | od -An -v -tx1 | tr -d ' \n')"
# More to undo before the bucket goes, for the script that sources this.
extra_cleanup() { :; }
cleanup() {
  extra_cleanup || true
  cluster quota "$bucket" off >/dev/null 2>&1 || true
  cluster admin bucket rm --bucket="$bucket" --purge-objects >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# A request signed with the secret given: prints the HTTP status ("000"
# when nothing answered); the answer's body goes to $work/body. The payload
# goes unsigned, which x-amz-content-sha256 says. A query parameter needs
# its "=" even when it has no value ("?lifecycle="): curl signs the query
# as it is written.
signed() {  # secret curl-args...
  local secret=$1
  shift
  curl -s -m 30 -o "$work/body" -w '%{http_code}' \
    --aws-sigv4 "aws:amz:$TOLVANE_S3_REGION:s3" --user "$AWS_ACCESS_KEY_ID:$secret" \
    -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$@" || true
}
s3() { signed "$AWS_SECRET_ACCESS_KEY" "$@"; }

expect() {  # what wanted got
  [ "$2" = "$3" ] || fail "$1: HTTP $3, wanted $2; body: $(head -c 600 "$work/body" 2>/dev/null)"
}

# The body's S3 error code, if it is an error document.
error_code() { sed -n 's:.*<Code>\([^<]*\)</Code>.*:\1:p' "$work/body"; }
