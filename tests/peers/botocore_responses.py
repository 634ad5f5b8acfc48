#!/usr/bin/python3
"""Prints how botocore (an independent AWS client) parses HTTP responses.

Reads a JSON list of responses from standard input, each
  {"service": "ec2", "operation": "describe_volumes", "status": 200,
   "headers": {"name": "value"}, "body": "..."}
and writes a JSON list with botocore's parsed result for each, without its
"ResponseMetadata": timestamps as ISO-8601 text, bytes as text.
"""
import datetime
import json
import sys

import botocore.awsrequest
import botocore.parsers
import botocore.session


def plain(value):
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items() if k != "ResponseMetadata"}
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, datetime.datetime):
        return value.astimezone(datetime.timezone.utc).isoformat()
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    return value


def parse(session, item):
    model = session.get_service_model(item["service"])
    operation = next(
        model.operation_model(name)
        for name in model.operation_names
        if botocore.xform_name(name) == item["operation"]
    )
    parser = botocore.parsers.create_parser(model.metadata["protocol"])
    response = {
        "status_code": item["status"],
        "headers": botocore.awsrequest.HeadersDict(item.get("headers", {})),
        "body": item.get("body", "").encode("utf-8"),
    }
    return plain(parser.parse(response, operation.output_shape))


def main():
    session = botocore.session.get_session()
    json.dump([parse(session, item) for item in json.load(sys.stdin)], sys.stdout)


if __name__ == "__main__":
    main()
