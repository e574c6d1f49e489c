#!/usr/bin/env bash
# Checks that the tests' object store carries out a bucket's lifecycle rule
# within a test's time: ceph_cluster.sh makes the rule's day last
# TOLVANE_S3_LIFECYCLE_DAY_SECONDS, so an object under a one-day expiry is
# there right after its upload and gone a few such days later, while an
# object outside the rule's prefix stays.
#
#   tests/objectstore/lifecycle_test.sh  (TOLVANE_TEST_S3_ENV names s3.env)
set -euo pipefail
. "$(dirname "$0")/s3_requests.sh"
day=$TOLVANE_S3_LIFECYCLE_DAY_SECONDS

expect "bucket creation" 200 "$(s3 -X PUT "$endpoint/$bucket")"
rule='<LifecycleConfiguration><Rule><ID>expire</ID><Filter><Prefix>old/</Prefix></Filter><Status>Enabled</Status><Expiration><Days>1</Days></Expiration><AbortIncompleteMultipartUpload><DaysAfterInitiation>1</DaysAfterInitiation></AbortIncompleteMultipartUpload></Rule></LifecycleConfiguration>'
md5=$(printf %s "$rule" | python3 -c 'import base64, hashlib, sys; print(base64.b64encode(hashlib.md5(sys.stdin.buffer.read()).digest()).decode())')
expect "setting the lifecycle rule" 200 "$(s3 -X PUT --data-binary "$rule" -H "Content-MD5: $md5" "$endpoint/$bucket?lifecycle=")"
expect "reading the lifecycle rule" 200 "$(s3 "$endpoint/$bucket?lifecycle=")"
grep -q '<Days>1</Days>' "$work/body" || fail "the rule read back has no one-day expiry: $(cat "$work/body")"

printf 'expires\n' >"$work/object"
expect "upload under the rule" 200 "$(s3 -T "$work/object" "$endpoint/$bucket/old/a")"
expect "upload outside the rule" 200 "$(s3 -T "$work/object" "$endpoint/$bucket/kept/a")"
expect "download right after the upload" 200 "$(s3 "$endpoint/$bucket/old/a")"

# Removed once a day has passed and the lifecycle's pass, which also comes
# once a day, has run: within a few days.
deadline=$(($(date +%s) + 6 * day))
while :; do
  code=$(s3 "$endpoint/$bucket/old/a")
  [ "$code" = 404 ] && break
  expect "download of the object under the rule" 200 "$code"
  [ "$(date +%s)" -lt "$deadline" ] || fail "the object under the rule is still there after $((6 * day)) s"
  sleep 1
done
expect "download of the object outside the rule" 200 "$(s3 "$endpoint/$bucket/kept/a")"
echo "object store lifecycle test passed"
