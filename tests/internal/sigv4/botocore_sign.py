"""Signs each request of a JSON array read from standard input with
botocore's S3 signer at the request's own fixed moment, and writes a JSON
array of what it made: the canonical request, the string to sign and the
headers it added."""
import datetime
import json
import sys
from unittest import mock

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials


class capturingAuth(S3SigV4Auth):
    """Keeps the texts that add_auth signs."""

    def canonical_request(self, request):
        self.canonical = super().canonical_request(request)
        return self.canonical

    def string_to_sign(self, request, canonical_request):
        self.to_sign = super().string_to_sign(request, canonical_request)
        return self.to_sign


def sign(case):
    creds = Credentials(case["access_key"], case["secret_key"], case.get("token") or None)
    request = AWSRequest(
        method=case["method"],
        url=case["url"],
        params=[(p[0], p[1]) for p in case["query"]],
        data=case["body"].encode("latin-1"),
    )
    for name, value in case["headers"]:
        request.headers[name] = value  # adds a header; a repeated name keeps both
    if case["unsigned"]:
        request.context["client_config"] = Config(s3={"payload_signing_enabled": False})
    auth = capturingAuth(creds, "s3", case["region"])
    now = datetime.datetime.utcfromtimestamp(case["time"])
    with mock.patch("botocore.auth.datetime") as clock:
        clock.datetime.utcnow.return_value = now
        auth.add_auth(request)
    wanted = ["X-Amz-Date", "X-Amz-Content-SHA256", "X-Amz-Security-Token", "Authorization"]
    return {
        "canonical_request": auth.canonical,
        "string_to_sign": auth.to_sign,
        "headers": [[n, request.headers[n]] for n in wanted if n in request.headers],
    }


json.dump([sign(c) for c in json.load(sys.stdin)], sys.stdout)
