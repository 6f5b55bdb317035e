#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_image_decode: small containers whose frames are the tiny JPEGs of
fuzz_jpeg's corpus (run make_seeds.sh in ../media first). Run once by hand."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "..", "corpus")


def jpeg(name):
    with open(os.path.join(CORPUS, "fuzz_jpeg", name), "rb") as f:
        return f.read()


def container(count, delay, frames):
    body = b"KXFQ" + struct.pack("<ii", count, delay)
    for frame in frames:
        body += struct.pack("<I", len(frame)) + frame
    return body


SEEDS = {
    "still": container(1, 0, [jpeg("baseline420.jpg")]),
    "animation": container(3, 200, [jpeg("progressive.jpg"), jpeg("gray.jpg"), jpeg("full444.jpg")]),
    "mixed_frames": container(4, 100, [b"", b"GIF89a", jpeg("cmyk.jpg"), jpeg("arithmetic.jpg")]),
    "truncated": container(2, 100, [jpeg("restarts.jpg"), jpeg("gray.jpg")])[:-40],
}

folder = os.path.join(CORPUS, "fuzz_image_decode")
os.makedirs(folder, exist_ok=True)
for name, body in SEEDS.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(body)
