#!/usr/bin/env python3
"""A scripted S3 stand-in for what moto cannot do: faults, payload hashes,
keys that need percent-encoding, UTF-8 metadata.

  s3_fake.py --keys AK:SK [--script JSON] [--log FILE] [--cert PEM --key PEM]

Prints its port on stdout, then serves HTTP/1.1 (https with --cert) on
127.0.0.1 until killed. Every request's signature is checked with botocore's
S3SigV4Auth over the raw request target and the raw header bytes, and its
x-amz-content-sha256 against the body; a request failing either gets 403.
Objects live in memory (CreateMultipartUpload, UploadPart,
CompleteMultipartUpload, HeadObject).

Every request is written to the log as one JSON line: method, target, op
("create", "part", "complete", "head"), part, attempt (how often this op and
part were seen), header names as sent, the x-amz-meta-* values, sig_ok, hash_ok,
body_len, status; a failed TLS handshake as {"op": "handshake_failed"}.

The script is a JSON list of rules, each used for the first `times` (default 1)
requests that match its "op" (and "part", when given):
  {"op": "part", "part": 2, "do": "status", "status": 503, "code": "SlowDown"}
                                        "message" sets <Message> (default "scripted")
  {"op": "complete", "do": "error200", "code": "InternalError"}  200 + blanks + <Error>
  {"op": "create", "do": "no_upload_id"}
  {"op": "part", "do": "no_etag"}       also for "head"
  {"op": "head", "do": "no_length"}
  {"op": "part", "do": "stall", "seconds": 5}   takes the body, answers nothing, closes
  {"op": "part", "do": "close"}                 takes half the body, closes
"""
import argparse
import hashlib
import hmac
import http.server
import json
import re
import socket
import ssl
import sys
import threading
import time
import urllib.parse
import uuid
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

AUTH = re.compile(r"AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/s3/aws4_request, "
                  r"SignedHeaders=([^,]+), Signature=([0-9a-f]{64})$")


class State:
    def __init__(self, keys, script, log_path):
        self.lock = threading.Lock()
        self.keys = keys
        self.script = script
        self.log = open(log_path, "a", buffering=1) if log_path else None
        self.seen = {}
        self.uploads = {}
        self.objects = {}

    def rule(self, op, part):
        with self.lock:
            for r in self.script:
                if r.get("op") == op and r.get("part", part) == part and r.get("times", 1) > 0:
                    r["times"] = r.get("times", 1) - 1
                    return r
        return None

    def attempt(self, op, part):
        with self.lock:
            self.seen[(op, part)] = self.seen.get((op, part), 0) + 1
            return self.seen[(op, part)]

    def write(self, entry):
        if self.log:
            with self.lock:
                self.log.write(json.dumps(entry) + "\n")


def error_xml(code, message="scripted"):
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>{code}</Code><Message>{message}</Message>'
            f'<RequestId>fake-req</RequestId></Error>').encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        if isinstance(self.connection, ssl.SSLSocket):
            try:
                self.connection.do_handshake()
            except (ssl.SSLError, OSError) as e:
                self.server.state.write({"op": "handshake_failed", "error": str(e)})
                self.close_connection = True
                raise

    # Raw header values: http.server decodes them as Latin-1.
    def raw_headers(self):
        out = {}
        for name, value in self.headers.items():
            out.setdefault(name.lower(), []).append(value.encode("latin-1").decode("utf-8", "replace"))
        return out

    def signature_ok(self, raw):
        m = AUTH.match(",".join(raw.get("authorization", [""])))
        if not m or m.group(1) not in self.server.state.keys:
            return False
        ak, _, region, signed, sig = m.groups()
        names = signed.split(";")
        if names != sorted(names) or any(n not in raw for n in names) or "host" not in names:
            return False
        headers = {n: ",".join(raw[n]) for n in names}
        req = AWSRequest(method=self.command, url="http://" + headers["host"] + self.path, headers=headers)
        req.context["timestamp"] = headers.get("x-amz-date", "")
        auth = S3SigV4Auth(Credentials(ak, self.server.state.keys[ak]), "s3", region)
        want = auth.signature(auth.string_to_sign(req, auth.canonical_request(req)), req)
        return hmac.compare_digest(want, sig)

    def answer(self, status, body=b"", headers=()):
        # Logged before the answer leaves, so a client that has it finds the log line.
        self.entry["status"] = status
        self.server.state.write(self.entry)
        self.send_response(status)
        self.send_header("x-amz-request-id", "fake-req")
        for k, v in headers:
            if v is not None:
                self.send_header(k, v)
        if "Content-Length" not in [k for k, _ in headers]:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        st = self.server.state
        target = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(target.query, keep_blank_values=True)
        key = urllib.parse.unquote(target.path)
        if self.command == "HEAD":
            op, part = "head", None
        elif self.command == "POST" and "uploads" in query:
            op, part = "create", None
        elif self.command == "PUT" and "partNumber" in query:
            op, part = "part", int(query["partNumber"][0])
        elif self.command == "POST" and "uploadId" in query:
            op, part = "complete", None
        else:
            op, part = self.command.lower(), None
        rule = st.rule(op, part)
        length = int(self.headers.get("Content-Length", "0"))
        entry = {"method": self.command, "target": self.path, "key": key, "op": op, "part": part,
                 "attempt": st.attempt(op, part), "header_names": list(self.headers.keys()),
                 "peer_port": self.client_address[1]}
        raw = self.raw_headers()
        entry["meta"] = {n: raw[n][0] for n in raw if n.startswith("x-amz-meta-")}
        if rule and rule["do"] == "close":
            self.rfile.read(length // 2)
            entry["status"] = "closed"
            st.write(entry)
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        body = self.rfile.read(length)
        entry["body_len"] = len(body)
        entry["sig_ok"] = self.signature_ok(raw)
        entry["hash_ok"] = raw.get("x-amz-content-sha256", [""])[0] == hashlib.sha256(body).hexdigest()
        if rule and rule["do"] == "stall":
            entry["status"] = "stalled"
            st.write(entry)
            time.sleep(rule.get("seconds", 5))
            self.close_connection = True
            return
        self.entry = entry
        self.serve(op, part, key, query, body, raw, rule, entry)

    def serve(self, op, part, key, query, body, raw, rule, entry):
        st = self.server.state
        if not entry["sig_ok"]:
            return self.answer(403, error_xml("SignatureDoesNotMatch") if op != "head" else b"")
        if not entry["hash_ok"]:
            return self.answer(400, error_xml("XAmzContentSHA256Mismatch"))
        do = rule["do"] if rule else None
        if do == "status":
            xml = error_xml(rule.get("code", "Scripted"), rule.get("message", "scripted"))
            return self.answer(rule["status"], xml if op != "head" else b"")
        if op == "create":
            upload_id = f"{uuid.uuid4().hex[:8]}+up/id=="
            with st.lock:
                st.uploads[upload_id] = {"key": key, "meta": entry["meta"], "parts": {}}
            inner = "" if do == "no_upload_id" else f"<UploadId>{escape(upload_id)}</UploadId>"
            xml = f"<InitiateMultipartUploadResult><Key>{escape(key)}</Key>{inner}</InitiateMultipartUploadResult>"
            return self.answer(200, xml.encode())
        if op == "part":
            upload = st.uploads.get(query.get("uploadId", [""])[0])
            if upload is None or upload["key"] != key:
                return self.answer(404, error_xml("NoSuchUpload"))
            etag = '"' + hashlib.md5(body).hexdigest() + '"'
            with st.lock:
                upload["parts"][part] = (etag, body)
            return self.answer(200, b"", [] if do == "no_etag" else [("ETag", etag)])
        if op == "complete":
            upload = st.uploads.get(query.get("uploadId", [""])[0])
            if upload is None or upload["key"] != key:
                return self.answer(404, error_xml("NoSuchUpload"))
            if do == "error200":
                return self.answer(200, b"   \n   " + error_xml(rule.get("code", "InternalError")))
            ns = "{http://s3.amazonaws.com/doc/2006-03-01/}"
            listed = [(int(p.findtext(ns + "PartNumber")), p.findtext(ns + "ETag"))
                      for p in ET.fromstring(body).findall(ns + "Part")]
            entry["parts"] = [n for n, _ in listed]
            if not listed:
                return self.answer(400, error_xml("MalformedXML"))
            if any(upload["parts"].get(n, (None,))[0] != e for n, e in listed):
                return self.answer(400, error_xml("InvalidPart"))
            data = b"".join(upload["parts"][n][1] for n, _ in listed)
            md5s = b"".join(bytes.fromhex(upload["parts"][n][0].strip('"')) for n, _ in listed)
            etag = f'"{hashlib.md5(md5s).hexdigest()}-{len(listed)}"'
            with st.lock:
                st.objects[key] = {"data": data, "etag": etag, "meta": upload["meta"]}
            xml = (f'   \n<?xml version="1.0" encoding="UTF-8"?>\n<CompleteMultipartUploadResult><Key>{escape(key)}'
                   f'</Key><ETag>{escape(etag)}</ETag></CompleteMultipartUploadResult>')
            return self.answer(200, xml.encode(), [("x-amz-version-id", "v-" + etag.strip('"'))])
        if op == "head":
            obj = st.objects.get(key)
            if obj is None:
                return self.answer(404)
            headers = [("Content-Type", "binary/octet-stream")]
            if do != "no_etag":
                headers.append(("ETag", obj["etag"]))
            headers.append(("Content-Length", None if do == "no_length" else str(len(obj["data"]))))
            return self.answer(200, b"", headers)
        return self.answer(405, error_xml("MethodNotAllowed"))

    do_HEAD = do_POST = do_PUT = do_GET = do_DELETE = handle_any


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--keys", action="append", default=[])
    p.add_argument("--script", default="[]")
    p.add_argument("--log")
    p.add_argument("--cert")
    p.add_argument("--key")
    a = p.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.state = State(dict(k.split(":", 1) for k in a.keys), json.loads(a.script), a.log)
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
