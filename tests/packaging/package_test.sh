#!/usr/bin/env bash
# The Debian package: cpack builds it from the build folder; dpkg-deb -c must list the programs,
# the client library, the desktop entry, the icon, the manual pages and the documents, and its control
# data must declare the libraries the programs need. The packaged kx_faq_stats runs as unpacked.
#   package_test.sh BUILD_DIR LIBDIR
set -euo pipefail
build="$1"
libdir="$2"
work="$(mktemp -d /tmp/kx_package_XXXXXX)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1) \
    || { cat "$work/cpack.log" >&2; fail "cpack"; }
deb="$(ls "$work"/out/*.deb)"
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/contents"
for path in /usr/bin/kx_faq_server /usr/bin/kx_faq_client /usr/bin/kx_faq_mock /usr/bin/kx_faq_stats \
    "/usr/$libdir/libkxfaq_client.so.1" "/usr/$libdir/libkxfaq_client.so" "/usr/$libdir/libkxfaq_client.a" \
    "/usr/$libdir/pkgconfig/kxfaq-client.pc" "/usr/$libdir/cmake/kxfaq_client/kxfaq_clientConfig.cmake" \
    /usr/include/kxfaq/client.h /usr/share/applications/kx_faq_server.desktop \
    /usr/share/icons/hicolor/scalable/apps/kx_faq_server.svg /usr/share/icons/hicolor/48x48/apps/kx_faq_server.png \
    /usr/share/man/man1/kx_faq_server.1.gz /usr/share/man/man1/kx_faq_client.1.gz /usr/share/man/man1/kx_faq_mock.1.gz \
    /usr/share/man/man1/kx_faq_stats.1.gz /usr/share/doc/kx_faq_server/journal.md \
    /usr/share/kx_faq_server/alarm.mp3; do
    grep -qxF -- "$path" "$work/contents" || fail "the package lacks $path"
done
[ "$(dpkg-deb -f "$deb" Package)" = kx-faq-server ] || fail "package name"
depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libqt6widgets6 libqt6gui6 libsdl2-mixer-2.0-0 libjpeg62-turbo libxcb1 libsqlite3-0; do
    grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
# The statistics command as unpacked: its usage, its manual page, and a missing journal's exit code.
dpkg-deb -x "$deb" "$work/root"
stats="$work/root/usr/bin/kx_faq_stats"
usage="$("$stats" --help)" && grep -q "^Usage: kx_faq_stats" <<<"$usage" || fail "kx_faq_stats --help"
page="$(zcat "$work/root/usr/share/man/man1/kx_faq_stats.1.gz")"
grep -q "^\.TH KX_FAQ_STATS 1" <<<"$page" || fail "man page of kx_faq_stats"
status=0
"$stats" "$work/none.sqlite" 2>"$work/stats.err" || status=$?
[ "$status" -eq 3 ] && grep -q "no journal at $work/none.sqlite" "$work/stats.err" \
    || fail "kx_faq_stats on a missing journal: exit $status, $(cat "$work/stats.err")"
echo "package: $(basename "$deb") with every file and its dependencies"
