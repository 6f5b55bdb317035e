#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_request and fuzz_container: small valid requests and containers."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "..", "corpus")
JPEG = bytes([0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10]) + b"JFIF\x00" + bytes([0xFF, 0xD9])


def container(count, delay, frames):
    body = b"KXFQ" + struct.pack("<ii", count, delay)
    for frame in frames:
        body += struct.pack("<I", len(frame)) + frame
    return body


def request(ident, tag, kind, payload, extra=b""):
    return struct.pack("<I32sIII", ident, tag, kind, len(payload), 0) + payload + extra


CONTAINERS = {
    "still": container(1, 0, [JPEG]),
    "animation": container(3, 200, [JPEG, b"", JPEG]),
    "no_frames": container(0, 100, []),
    "truncated": container(2, 100, [JPEG])[:-3],
    "short_header": b"KXFQ\x01\x00",
}

REQUESTS = {
    "empty_payload": request(1, b"abc", 0, b""),
    "still_option": request(0x01020304, "标签".encode("gbk"), 1, CONTAINERS["still"]),
    "animation_double": request(7, b"t" * 31, 3, CONTAINERS["animation"], b"extra"),
    "tag_without_nul": request(9, b"x" * 32, 5, CONTAINERS["no_frames"]),
}


def write(target, seeds):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


write("fuzz_container", CONTAINERS)
write("fuzz_request", REQUESTS)
