#!/usr/bin/env bash
# Writes the seed corpus of fuzz_jpeg: tiny JPEGs of each kind the decoder handles (baseline 4:2:0 and
# 4:4:4, progressive, restart markers, arithmetic coding, grayscale, CMYK). Run once by hand; needs
# ImageMagick and cjpeg (Debian libjpeg-turbo-progs).
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
OUT="$HERE/../corpus/fuzz_jpeg"
CONVERT=/usr/bin/convert # the real ImageMagick, not a wrapper earlier on PATH
TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT
mkdir -p "$OUT"
"$CONVERT" -size 16x12 gradient:red-blue -strip "$TMP/src.ppm"
"$CONVERT" -size 16x12 gradient:white-black -strip -colorspace Gray "$TMP/gray.pgm"
cjpeg -quality 90 -sample 2x2 "$TMP/src.ppm" > "$OUT/baseline420.jpg"
cjpeg -quality 90 -sample 1x1 "$TMP/src.ppm" > "$OUT/full444.jpg"
cjpeg -quality 90 -progressive "$TMP/src.ppm" > "$OUT/progressive.jpg"
cjpeg -quality 90 -restart 1B "$TMP/src.ppm" > "$OUT/restarts.jpg"
cjpeg -quality 90 -arithmetic "$TMP/src.ppm" > "$OUT/arithmetic.jpg"
cjpeg -quality 90 -grayscale "$TMP/gray.pgm" > "$OUT/gray.jpg"
"$CONVERT" "$TMP/src.ppm" -colorspace CMYK -quality 90 "$OUT/cmyk.jpg"
