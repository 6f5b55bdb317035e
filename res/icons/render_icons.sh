#!/usr/bin/env bash
# Renders the station's icon (kx_faq_server.svg) as PNG files in the sizes of the freedesktop icon
# theme: res/icons/<N>x<N>/kx_faq_server.png. Needs rsvg-convert (Debian librsvg2-bin); run by hand
# after changing the SVG, the build installs the committed files.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
for size in 16 22 24 32 48 64 128 256; do
    mkdir -p "$HERE/${size}x${size}"
    rsvg-convert --width "$size" --height "$size" --format png \
        --output "$HERE/${size}x${size}/kx_faq_server.png" "$HERE/kx_faq_server.svg"
done
