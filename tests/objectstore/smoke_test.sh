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

. "$(dirname "$0")/s3_requests.sh"
gateway=smoke
extra_cleanup() { cluster stop-gateway "$gateway"; }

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
