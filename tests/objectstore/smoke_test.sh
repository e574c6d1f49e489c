#!/usr/bin/env bash
# Checks the tests' object store from outside with curl's own request
# signing: the keys in s3.env are accepted and a wrong secret is not, a
# bucket is made, an object goes up and comes back byte for byte, a bucket
# quota refuses an upload with the gateway's quota error (and only while it
# is set), and a gateway stopped and started again by ceph_cluster.sh stops
# answering and answers again on the same port.
#
#   tests/objectstore/smoke_test.sh      (TOLVANE_TEST_S3_ENV names s3.env)
#
# The outage is made on a gateway of its own, so the tests that share the
# cluster keep theirs.
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }
[ -n "${TOLVANE_TEST_S3_ENV:-}" ] || fail "TOLVANE_TEST_S3_ENV is not set (the ctest fixture objectstore sets it)"
[ -r "$TOLVANE_TEST_S3_ENV" ] || fail "cannot read $TOLVANE_TEST_S3_ENV"
# shellcheck disable=SC1090
. "$TOLVANE_TEST_S3_ENV"
for key in TOLVANE_S3_ENDPOINT TOLVANE_S3_REGION AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY \
  CEPH_CONF CEPH_CLUSTER_SCRIPT CEPH_CLUSTER_DIR TOLVANE_S3_LIFECYCLE_DAY_SECONDS; do
  [ -n "${!key:-}" ] || fail "$TOLVANE_TEST_S3_ENV has no $key"
done
cluster() { "$CEPH_CLUSTER_SCRIPT" "$1" "$CEPH_CLUSTER_DIR" "${@:2}"; }

work=$(mktemp -d)
bucket="smoke-$(head -c 6 /dev/urandom | od -An -v -tx1 | tr -d ' \n')"
gateway=smoke
cleanup() {
  cluster stop-gateway "$gateway" || true
  cluster quota "$bucket" off >/dev/null 2>&1 || true
  cluster admin bucket rm --bucket="$bucket" --purge-objects >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# A request signed with the secret given: prints the HTTP status ("000"
# when nothing answered); the answer's body goes to $work/body. The payload
# goes unsigned, which x-amz-content-sha256 says.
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

endpoint=$TOLVANE_S3_ENDPOINT

# The keys are checked: the same request with a wrong secret is refused.
expect "bucket creation with a wrong secret" 403 "$(signed "${AWS_SECRET_ACCESS_KEY}x" -X PUT "$endpoint/$bucket")"
expect "bucket creation" 200 "$(s3 -X PUT "$endpoint/$bucket")"

# An object of an odd size, random bytes, up and back.
head -c $((3 * 1024 * 1024 + 17)) /dev/urandom >"$work/object"
size=$(stat -c %s "$work/object")
expect "upload" 200 "$(s3 -T "$work/object" "$endpoint/$bucket/first")"
expect "download" 200 "$(s3 "$endpoint/$bucket/first")"
cmp -s "$work/object" "$work/body" || fail "the object came back different"
expect "download of an absent object" 404 "$(s3 "$endpoint/$bucket/absent")"
[ "$(error_code)" = NoSuchKey ] || fail "an absent object's error is $(error_code), not NoSuchKey"

# A quota below what the bucket would hold with a second copy refuses it;
# without the quota the same upload goes in.
cluster quota "$bucket" $((size + size / 2))
expect "upload beyond the quota" 403 "$(s3 -T "$work/object" "$endpoint/$bucket/second")"
[ "$(error_code)" = QuotaExceeded ] || fail "the quota's refusal is $(error_code), not QuotaExceeded"
expect "download of the refused object" 404 "$(s3 "$endpoint/$bucket/second")"
cluster quota "$bucket" off
expect "upload without the quota" 200 "$(s3 -T "$work/object" "$endpoint/$bucket/second")"

# A gateway of its own serves the same cluster; stopped, nothing answers on
# its port; started again, it serves on that port what was stored before.
own=$(cluster start-gateway "$gateway")
[[ "$own" =~ ^http://127\.0\.0\.1:[0-9]+$ ]] || fail "start-gateway printed '$own', not an endpoint"
[ "$own" != "$endpoint" ] || fail "the second gateway has the main one's endpoint"
expect "download through the second gateway" 200 "$(s3 "$own/$bucket/first")"
cmp -s "$work/object" "$work/body" || fail "the second gateway sent the object different"
cluster stop-gateway "$gateway"
expect "download through the stopped gateway" 000 "$(s3 "$own/$bucket/first")"
expect "download through the main gateway meanwhile" 200 "$(s3 "$endpoint/$bucket/first")"
again=$(cluster start-gateway "$gateway")
[ "$again" = "$own" ] || fail "the restarted gateway answers on $again, not $own"
expect "download through the restarted gateway" 200 "$(s3 "$own/$bucket/second")"
cmp -s "$work/object" "$work/body" || fail "the restarted gateway sent the object different"

echo "object store smoke test passed"
