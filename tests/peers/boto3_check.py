"""Calls fakeaws with Debian's boto3, an AWS client independent of ours.

usage: boto3_check.py ENDPOINT ACCESS_KEY SECRET_KEY CASES.json

Each case is {"service", "operation" (API name), "params"}. Prints one JSON list with, per
case, {"result": response without ResponseMetadata} or {"error": {"Code", "Message"}}.
Timestamps print as ISO-8601 text, streamed bodies as their text.
"""
import datetime
import json
import sys

import boto3
import botocore
from botocore.config import Config


def plain(value):
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, datetime.datetime):
        return value.astimezone(datetime.timezone.utc).isoformat()
    if isinstance(value, bytes):
        return value.decode()
    if hasattr(value, "read"):
        return value.read().decode()
    return value


def main():
    endpoint, key, secret, cases_path = sys.argv[1:5]
    with open(cases_path) as f:
        cases = json.load(f)
    session = boto3.session.Session(aws_access_key_id=key, aws_secret_access_key=secret,
                                    region_name="us-east-1")
    config = Config(retries={"max_attempts": 1}, s3={"addressing_style": "path"})
    out = []
    for case in cases:
        client = session.client(case["service"], endpoint_url=endpoint, config=config)
        method = getattr(client, botocore.xform_name(case["operation"]))
        try:
            answer = method(**case["params"])
            answer.pop("ResponseMetadata", None)
            out.append({"result": plain(answer)})
        except botocore.exceptions.ClientError as e:
            out.append({"error": {"Code": e.response["Error"]["Code"],
                                  "Message": e.response["Error"].get("Message", "")}})
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
