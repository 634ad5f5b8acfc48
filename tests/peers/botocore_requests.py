#!/usr/bin/python3
"""Prints the HTTP requests that botocore (an independent AWS client) builds for calls.

Reads a JSON list of calls from standard input, each
  {"service": "ec2", "operation": "describe_volumes", "params": {...},
   "region": "us-east-1", "addressing_style": "path"}
and writes a JSON list with, for each call, the request botocore would send:
  {"method", "host", "path" (as sent, percent-encoded), "query" ([name, value] pairs,
   decoded, in order), "headers" ({name: value}), "body" (text)}
or {"error": "..."} when botocore refuses the call. Nothing is sent: the request is
caught just before it would leave.
"""
import json
import sys
import urllib.parse

import botocore.config
import botocore.session


class Captured(Exception):
    def __init__(self, request):
        super().__init__("captured")
        self.request = request


def capture(request, **kwargs):
    raise Captured(request)


def build(session, call):
    config = botocore.config.Config(
        s3={"addressing_style": call.get("addressing_style", "path")},
        retries={"max_attempts": 1},
    )
    client = session.create_client(
        call["service"],
        region_name=call.get("region", "us-east-1"),
        aws_access_key_id="AKIDEXAMPLE",
        aws_secret_access_key="wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
        config=config,
    )
    client.meta.events.register("before-send", capture)
    try:
        getattr(client, call["operation"])(**call.get("params", {}))
    except Captured as captured:
        request = captured.request
    except Exception as error:  # botocore refused the call
        return {"error": f"{type(error).__name__}: {error}"}
    url = urllib.parse.urlsplit(request.url)
    body = request.body or b""
    if hasattr(body, "read"):
        body = body.read()
    if isinstance(body, bytes):
        body = body.decode("utf-8", "replace")
    return {
        "method": request.method,
        "host": url.netloc,
        "path": url.path,
        "query": urllib.parse.parse_qsl(url.query, keep_blank_values=True),
        "headers": {k: v.decode() if isinstance(v, bytes) else v for k, v in request.headers.items()},
        "body": body,
    }


def main():
    session = botocore.session.get_session()
    calls = json.load(sys.stdin)
    json.dump([build(session, call) for call in calls], sys.stdout)


if __name__ == "__main__":
    main()
