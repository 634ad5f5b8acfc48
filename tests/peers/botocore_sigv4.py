#!/usr/bin/python3
"""Signs requests with botocore, an independent SigV4 implementation, for comparison.

Reads a JSON list of requests on standard input; each has "method", "url" (without query),
"query" ([[name, value], ...]), "headers" ([[name, value], ...]), "body", "service",
"region", "access_key", "secret_key", "token" (may be empty), "amz_date"
("20150830T123600Z") and, for a pre-signed URL, "presign_expires". Writes a JSON list: the
Authorization header and the signed headers, or the pre-signed URL.
"""
import datetime
import json
import sys

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def frozen_clock(amz_date):
    moment = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ")

    class FrozenDatetime(datetime.datetime):
        @classmethod
        def utcnow(cls):
            return moment

    class Module:
        datetime = FrozenDatetime

    return Module


def sign(case):
    botocore.auth.datetime = frozen_clock(case["amz_date"])
    credentials = Credentials(case["access_key"], case["secret_key"], case["token"] or None)
    request = AWSRequest(
        method=case["method"],
        url=case["url"],
        headers=dict(case["headers"]),
        data=case["body"].encode("utf-8"),
        params=[tuple(pair) for pair in case["query"]],
    )
    s3 = case["service"] == "s3"
    if "presign_expires" in case:
        auth = botocore.auth.S3SigV4QueryAuth(
            credentials, case["service"], case["region"], expires=case["presign_expires"]
        )
        auth.add_auth(request)
        return {"url": request.url}
    signer_class = botocore.auth.S3SigV4Auth if s3 else botocore.auth.SigV4Auth
    signer_class(credentials, case["service"], case["region"]).add_auth(request)
    return {
        "authorization": request.headers["Authorization"],
        "headers": {name.lower(): value for name, value in request.headers.items()},
    }


def main():
    cases = json.load(sys.stdin)
    json.dump([sign(case) for case in cases], sys.stdout)


if __name__ == "__main__":
    main()
