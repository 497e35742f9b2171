#!/usr/bin/env python3
"""Writes the seed corpus of the tunnel fuzz target (corpus/tunnel/): frame
sequences the cloud may send, each frame a 2-byte little-endian length and a
serialized ClientToServer. Run it again after changing a seed."""
import os
import struct


def varint(n):
    n &= (1 << 64) - 1
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def field(num, value):
    if isinstance(value, int):
        return varint(num << 3) + varint(value)
    if isinstance(value, str):
        value = value.encode()
    return varint(num << 3 | 2) + varint(len(value)) + value


def metadata(pairs):
    out = b""
    for key, vals in pairs.items():
        values = b"".join(field(1, v) for v in vals)
        out += field(1, field(1, key) + field(2, values))
    return out


def new_stream(sid, method, headers=None):
    body = field(1, method) + (field(2, metadata(headers)) if headers else b"")
    return field(1, sid) + field(2, body)


def message(sid, data, size=None):
    size = len(data) if size is None else size
    return field(1, sid) + field(3, field(1, size) + field(2, data))


def more(sid, data):
    return field(1, sid) + field(4, data)


def half_close(sid):
    return field(1, sid) + field(5, b"")


def cancel(sid):
    return field(1, sid) + field(6, b"")


def empty(sid):
    return field(1, sid)


def probe(value):  # google.protobuf.BytesValue
    return field(1, value)


def reflection(**member):  # grpc.reflection.v1.ServerReflectionRequest
    numbers = {"file_by_filename": 3, "file_containing_symbol": 4, "all_extension_numbers_of_type": 6,
               "list_services": 7}
    out = field(1, "robot")
    for name, value in member.items():
        out += field(numbers[name], value)
    return out


REFLECT = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo"
big = probe(b"x" * 17000)

SEEDS = {
    "unary": [new_stream(1, "/test.Probe/Unary", {"x-trace": ["1"]}), message(1, probe(b"hello")), half_close(1)],
    "unary_split": [new_stream(1, "test.Probe/Unary"), message(1, big[:16384], len(big)),
                     more(1, big[16384:16400]), more(1, big[16400:]), half_close(1)],
    "client_stream": [new_stream(3, "/test.Probe/ClientStream"), message(3, probe(b"a")), message(3, probe(b"bb")),
                      half_close(3)],
    "server_stream": [new_stream(5, "/test.Probe/ServerStream"), message(5, probe(b"one")), half_close(5)],
    "bidi_interleaved": [new_stream(1, "/test.Probe/Bidi"), new_stream(2, "/test.Probe/Bidi"),
                         message(1, probe(b"1")), message(2, probe(b"2")), half_close(2), message(1, probe(b"3"))],
    "reflection": [new_stream(7, REFLECT), message(7, reflection(list_services="*")),
                   message(7, reflection(file_containing_symbol="grpc.reflection.v1.ServerReflection")),
                   message(7, reflection(file_by_filename="google/protobuf/empty.proto")),
                   message(7, reflection(all_extension_numbers_of_type="google.protobuf.Empty")),
                   message(7, reflection(file_by_filename="none.proto")), half_close(7)],
    "cancel": [new_stream(1, "/test.Probe/Bidi"), message(1, probe(b"x")), cancel(1), message(1, probe(b"late"))],
    "id_reused_while_live": [new_stream(9, "/test.Probe/Bidi"), new_stream(9, "/test.Probe/Unary")],
    "id_reused_after_close": [new_stream(4, "/test.Probe/Unary"), message(4, probe(b"a")), half_close(4), cancel(4),
                              new_stream(4, "/test.Probe/Unary"), message(4, probe(b"b"))],
    "continuation_first": [new_stream(1, "/test.Probe/Bidi"), more(1, b"orphan")],
    "beyond_size": [new_stream(1, "/test.Probe/Bidi"), message(1, probe(b"abc"), 2)],
    "second_envelope": [new_stream(1, "/test.Probe/Bidi"), message(1, b"ab", 4), message(1, b"cd", 2)],
    "empty_frame": [new_stream(1, "/test.Probe/Bidi"), empty(1)],
    "too_large": [new_stream(1, "/test.Probe/Unary"), message(1, b"x", 4 * 1024 * 1024 + 1)],
    "negative_size": [new_stream(1, "/test.Probe/Unary"), message(1, b"", -1)],
    "bad_names": [new_stream(1, "noslash"), new_stream(2, "/test.Probe/Missing"), new_stream(3, "/no.Such/Method"),
                  new_stream(-1, "/"), new_stream(0, "")],
    "unknown_ids": [message(42, probe(b"x")), half_close(42), cancel(43), more(44, b"y")],
}


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "tunnel")
    os.makedirs(out, exist_ok=True)
    for name, frames in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            for frame in frames:
                f.write(struct.pack("<H", len(frame)) + frame)


if __name__ == "__main__":
    main()
