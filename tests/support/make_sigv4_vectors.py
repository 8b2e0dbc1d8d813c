#!/usr/bin/env python3
"""Writes tests/uploader/data/sigv4_vectors.json: canonical requests, strings to sign and
Authorization headers that botocore (the reference signer on this machine) computes for a table
of requests. Run it again only when the table changes; the output is checked in.

    python3 tests/support/make_sigv4_vectors.py
"""
import datetime
import json
import pathlib
from urllib.parse import quote

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials

OUT = pathlib.Path(__file__).resolve().parents[1] / "uploader" / "data" / "sigv4_vectors.json"

EXAMPLE_KEY = "AKIAIOSFODNN7EXAMPLE"
EXAMPLE_SECRET = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"
EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
TOKEN = "FQoGZXIvYXdzEXAMPLE//////////wEaDEXAMPLEtoken+with/slash=="

# name, service, region, method, host, key (S3 object key, or None for a bare path), path (when
# key is None), query pairs, headers, body, payload signed (True) or UNSIGNED-PAYLOAD, token.
ROWS = [
    dict(name="aws_documented_get_object", service="s3", region="us-east-1", method="GET",
         host="examplebucket.s3.amazonaws.com", key="test.txt", query=[],
         headers=[["Range", "bytes=0-9"]], body="", signed=True, token="",
         time="20130524T000000Z"),
    dict(name="put_key_with_spaces_unsigned", service="s3", region="eu-west-1", method="PUT",
         host="qz-bucket.s3.eu-west-1.amazonaws.com", key="projects/p1/ocf/DAY01/A001 card/clip 01.mov",
         query=[], headers=[["Content-Type", "application/octet-stream"],
                            ["x-amz-checksum-crc32", "i9aeUg=="]],
         body="frame data", signed=False, token=""),
    dict(name="put_key_plus_and_non_ascii_with_token", service="s3", region="eu-west-1", method="PUT",
         host="qz-bucket.s3.eu-west-1.amazonaws.com", key="projects/p1/ocf/DAY01/A+B/Escena_ñ/日本 é.wav",
         query=[], headers=[["Content-Type", "audio/wav"], ["x-amz-checksum-crc32", "AAAAAA=="]],
         body="", signed=False, token=TOKEN),
    dict(name="upload_part_query", service="s3", region="us-west-2", method="PUT",
         host="qz-bucket.s3.us-west-2.amazonaws.com", key="day/A001/big.mxf",
         query=[["partNumber", "7"], ["uploadId", "VXBsb2FkIElEIGZvciBlbHZpbmcncyBteS1tb3ZpZS5tMnRzIHVwbG9hZA.x~y_z-/+="]],
         headers=[["Content-Type", "application/octet-stream"], ["x-amz-checksum-crc32", "xdJ+9Q=="]],
         body="part bytes", signed=False, token=TOKEN),
    dict(name="list_parts_with_marker", service="s3", region="us-east-1", method="GET",
         host="qz-bucket.s3.us-east-1.amazonaws.com", key="day/A001/big.mxf",
         query=[["uploadId", "abc.DEF-123"], ["part-number-marker", "1000"], ["max-parts", "1000"]],
         headers=[["Content-Type", "application/octet-stream"]], body="", signed=False, token=""),
    dict(name="create_multipart_bare_query", service="s3", region="us-east-1", method="POST",
         host="qz-bucket.s3.us-east-1.amazonaws.com", key="day/A001/big.mxf", query=[["uploads", ""]],
         headers=[["Content-Type", "video/mxf"], ["x-amz-checksum-algorithm", "CRC32"]],
         body="", signed=False, token=TOKEN),
    dict(name="list_objects_prefix_with_spaces", service="s3", region="eu-central-1", method="GET",
         host="qz-bucket.s3.eu-central-1.amazonaws.com", key="", query=[
             ["list-type", "2"], ["prefix", "projects/p 1/ocf/DAY01/A001 card/ñ+x"], ["max-keys", "1"],
             ["encoding-type", "url"]],
         headers=[["Content-Type", "application/octet-stream"]], body="", signed=False, token=""),
    dict(name="path_style_loopback_dot_segments", service="s3", region="us-east-1", method="GET",
         host="127.0.0.1:5000", key="qz.bucket/a//b/./../c~d", query=[],
         headers=[["Content-Type", "application/octet-stream"], ["Range", "bytes=10-19"],
                  ["x-amz-checksum-mode", "ENABLED"]],
         body="", signed=False, token=""),
    dict(name="header_value_spaces_collapse", service="s3", region="us-east-1", method="HEAD",
         host="qz-bucket.s3.us-east-1.amazonaws.com", key="k", query=[],
         headers=[["Content-Type", "  text/plain;   charset=utf-8  "], ["X-Amz-Meta-Note", "a   b"]],
         body="", signed=False, token=""),
    dict(name="sts_assume_role_form", service="sts", region="eu-west-1", method="POST",
         host="sts.eu-west-1.amazonaws.com", key=None, path="/", query=[],
         headers=[["Content-Type", "application/x-www-form-urlencoded; charset=utf-8"]],
         body="Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Fingest"
              "&RoleSessionName=qz-DAY01&DurationSeconds=43200",
         signed=True, token=""),
]


def vector(row):
    when = datetime.datetime.strptime(row.get("time", "20261001T183000Z"), "%Y%m%dT%H%M%SZ")
    botocore.auth.get_current_datetime = lambda remove_tzinfo=True: when
    path = ("/" + quote(row["key"].encode("utf-8"), safe="/~")) if row["key"] is not None else row["path"]
    query = "&".join(quote(k, safe="-_.~") + ("=" + quote(v, safe="-_.~") if v else "")
                     for k, v in row["query"])
    url = "https://" + row["host"] + path + ("?" + query if query else "")
    headers = {"Host": row["host"]}
    headers.update({k: v for k, v in row["headers"]})
    request = AWSRequest(method=row["method"], url=url, headers=headers, data=row["body"].encode("utf-8"))
    creds = Credentials(EXAMPLE_KEY, EXAMPLE_SECRET, row["token"] or None)
    if row["service"] == "s3":
        signer = botocore.auth.S3SigV4Auth(creds, "s3", row["region"])
        request.context["client_config"] = Config(s3={"payload_signing_enabled": row["signed"]})
    else:
        signer = botocore.auth.SigV4Auth(creds, row["service"], row["region"])
    signer.add_auth(request)
    authorization = request.headers["Authorization"]
    # The intermediate forms are those of the request as it was signed, without its signature.
    del request.headers["Authorization"]
    canonical = signer.canonical_request(request)
    string_to_sign = signer.string_to_sign(request, canonical)
    assert authorization.endswith("Signature=" + signer.signature(string_to_sign, request))
    payload_hash = canonical.rsplit("\n", 1)[1]
    return {
        "name": row["name"],
        "service": row["service"],
        "region": row["region"],
        "method": row["method"],
        "host": row["host"],
        "key": row["key"],
        "path": path,
        "query": row["query"],
        "headers": row["headers"],
        "payload_hash": payload_hash,
        "access_key_id": EXAMPLE_KEY,
        "secret_access_key": EXAMPLE_SECRET,
        "session_token": row["token"],
        "amz_date": request.context["timestamp"],
        "canonical_request": canonical,
        "string_to_sign": string_to_sign,
        "authorization": authorization,
    }


def main():
    vectors = [vector(row) for row in ROWS]
    OUT.parent.mkdir(parents=True, exist_ok=True)
    OUT.write_text(json.dumps(vectors, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")
    print(f"wrote {len(vectors)} vectors to {OUT}")


if __name__ == "__main__":
    main()
