#!/usr/bin/env bash
# Makes res/alarm.mp3: a rising three-note chime (E5, G5, C6), played twice, about 1.5 s, mono.
# Needs sox and lame; run once by hand, the build only copies the committed file.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT

note() { # name, frequency
    sox -n -r 44100 -c 1 -b 16 "$TMP/$1.wav" synth 0.25 sine "$2" fade h 0.01 0.25 0.03 gain -6
}
note e 659.26
note g 783.99
note c 1046.50
sox "$TMP/e.wav" "$TMP/g.wav" "$TMP/c.wav" "$TMP/e.wav" "$TMP/g.wav" "$TMP/c.wav" "$TMP/chime.wav"
lame --silent -m m -b 64 "$TMP/chime.wav" "$HERE/alarm.mp3"
