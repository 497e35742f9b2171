#!/usr/bin/env python3
"""boto3 side of the S3 test peers: set a fresh moto up, and read objects back.

  s3_tool.py setup ENDPOINT BUCKET    -> prints "AK SK" of a new IAM user allowed everything,
                                         after making BUCKET (moto's first 4 requests are free)
  s3_tool.py inspect ENDPOINT AK SK BUCKET KEY...
                                      -> one JSON line per key: head_object and the SHA-256
                                         of get_object, or {"error": code}
  s3_tool.py delete ENDPOINT AK SK BUCKET KEY
  s3_tool.py list ENDPOINT AK SK BUCKET PREFIX
                                      -> the keys under PREFIX, one a line, in key order
  s3_tool.py get ENDPOINT AK SK BUCKET KEY FILE
                                      -> the object's bytes written to FILE
"""
import hashlib
import json
import sys

import boto3
import botocore.config
import botocore.exceptions


def client(service, endpoint, ak="x", sk="x"):
    cfg = botocore.config.Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1})
    return boto3.client(service, endpoint_url=endpoint, aws_access_key_id=ak, aws_secret_access_key=sk,
                        region_name="us-east-1", config=cfg)


def setup(endpoint, bucket):
    iam = client("iam", endpoint)
    iam.create_user(UserName="robot")
    policy = {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]}
    iam.put_user_policy(UserName="robot", PolicyName="all", PolicyDocument=json.dumps(policy))
    key = iam.create_access_key(UserName="robot")["AccessKey"]
    client("s3", endpoint).create_bucket(Bucket=bucket)
    print(key["AccessKeyId"], key["SecretAccessKey"])


def inspect(endpoint, ak, sk, bucket, keys):
    s3 = client("s3", endpoint, ak, sk)
    for key in keys:
        try:
            head = s3.head_object(Bucket=bucket, Key=key)
            body = s3.get_object(Bucket=bucket, Key=key)["Body"]
            digest = hashlib.sha256()
            for chunk in iter(lambda: body.read(1 << 20), b""):
                digest.update(chunk)
            out = {"key": key, "length": head["ContentLength"], "etag": head["ETag"],
                   "content_type": head.get("ContentType", ""), "metadata": head.get("Metadata", {}),
                   "sha256": digest.hexdigest()}
        except botocore.exceptions.ClientError as e:
            out = {"key": key, "error": e.response.get("Error", {}).get("Code", "")}
        print(json.dumps(out), flush=True)


def main(argv):
    if argv[1] == "setup":
        setup(argv[2], argv[3])
    elif argv[1] == "inspect":
        inspect(argv[2], argv[3], argv[4], argv[5], argv[6:])
    elif argv[1] == "list":
        s3 = client("s3", argv[2], argv[3], argv[4])
        # moto's signature check fails on an encoded prefix: filter here instead.
        for page in s3.get_paginator("list_objects").paginate(Bucket=argv[5]):
            for obj in page.get("Contents", []):
                if obj["Key"].startswith(argv[6]):
                    print(obj["Key"])
    elif argv[1] == "get":
        client("s3", argv[2], argv[3], argv[4]).download_file(argv[5], argv[6], argv[7])
    elif argv[1] == "delete":
        client("s3", argv[2], argv[3], argv[4]).delete_object(Bucket=argv[5], Key=argv[6])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
