#!/usr/bin/env python3
"""moto's server, keeping request headers whose names hold "_".

Werkzeug's development server drops every such header before moto sees it, so
x-amz-meta-orgin_file never arrives: with signature checks on the request fails
with SignatureDoesNotMatch, with checks off the metadata item is lost. Here the
names are renamed to "-" before Werkzeug builds the environment, and the
original names are put back (per request thread) where moto picks the signed
headers and reads user metadata. Arguments are moto.server's
(-H 127.0.0.1 -p 0 [-c cert -k key]).
"""
import sys
import threading

import moto.iam.access_control as access_control
import moto.s3.responses as s3_responses
import moto.server
import werkzeug.serving as serving

_names = threading.local()  # lower-case dashed name -> name as sent


def _need(owner, name):
    if not hasattr(owner, name):
        sys.exit(f"moto_s3.py: {owner.__name__}.{name} is gone; this moto needs a new shim")
    return getattr(owner, name)


_make_environ = _need(serving.WSGIRequestHandler, "make_environ")
_signed_headers = _need(access_control.IAMRequestBase, "_create_headers_for_aws_request")
_metadata = _need(s3_responses, "metadata_from_headers")


def _original(name):
    return getattr(_names, "map", {}).get(name.lower(), name)


def make_environ(self):
    _names.map = {}
    for name in {n for n in self.headers.keys() if "_" in n}:
        values = self.headers.get_all(name)
        del self.headers[name]
        dashed = name.replace("_", "-")
        _names.map[dashed.lower()] = name
        for v in values:
            self.headers[dashed] = v
    return _make_environ(self)


def create_headers_for_aws_request(signed_headers, original_headers):
    restored = {_original(k): v for k, v in original_headers.items()}
    return _signed_headers(signed_headers, restored)


def metadata_from_headers(headers):
    return _metadata({_original(k) if isinstance(k, str) else k: v for k, v in headers.items()})


serving.WSGIRequestHandler.make_environ = make_environ
access_control.IAMRequestBase._create_headers_for_aws_request = staticmethod(create_headers_for_aws_request)
s3_responses.metadata_from_headers = metadata_from_headers

if __name__ == "__main__":
    moto.server.main()
