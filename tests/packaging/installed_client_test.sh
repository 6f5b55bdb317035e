#!/usr/bin/env bash
# A client author's view of an installed tree: installs the build into a DESTDIR under /usr, builds
# a small program against it with pkg-config (shared library) and with find_package (static
# library), and has both and the installed kx_faq_client ask the installed headless station
# kx_faq_mock on 127.0.0.1.
#   installed_client_test.sh BUILD_DIR
set -euo pipefail
build="$1"
work="$(mktemp -d /tmp/kx_installed_XXXXXX)"
server=""
cleanup() {
    if [ -n "$server" ]; then kill -TERM "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

DESTDIR="$work/root" cmake --install "$build" --prefix /usr >/dev/null
root="$work/root/usr"
pc="$(find "$root" -name kxfaq-client.pc)"
[ -n "$pc" ] || fail "no kxfaq-client.pc installed"
libdir="$(cd "$(dirname "$pc")/.." && pwd)"
for f in bin/kx_faq_client bin/kx_faq_mock include/kxfaq/client.h share/kx_faq_server/alarm.mp3 \
    share/man/man1/kx_faq_client.1.gz share/man/man1/kx_faq_mock.1.gz \
    lib/python3/dist-packages/kxfaq.py share/doc/kx_faq_server/protocol.md; do
    [ -e "$root/$f" ] || fail "$f is not installed"
done
for f in libkxfaq_client.so libkxfaq_client.so.1 libkxfaq_client.a cmake/kxfaq_client/kxfaq_clientConfig.cmake; do
    [ -e "$libdir/$f" ] || fail "$f is not installed in $libdir"
done

cat > "$work/ask.cpp" <<'CPP'
#include <kxfaq/client.h>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    kxfaq::Question question;
    question.type = static_cast<std::uint32_t>(kxfaq::RequestType::Coordinate);
    question.frames = {{0xFF, 0xD8, 0xFF, 0xD9}};
    question.id = 0x1234;
    question.tag = "demo";
    const kxfaq::Result result
        = kxfaq::Ask("127.0.0.1", static_cast<std::uint16_t>(std::atoi(argv[1])), question, std::chrono::seconds(10));
    if (!result) {
        std::fprintf(stderr, "%s: %s\n", kxfaq::StatusText(result.status), result.error.c_str());
        return static_cast<int>(result.status);
    }
    std::printf("%s id=0x%x tag=%s version=%s\n", result.answer.text.c_str(), result.answer.id,
        result.answer.tag.c_str(), kxfaq::Version());
    return 0;
}
CPP
# shellcheck disable=SC2046 # pkg-config's words are meant to split
c++ -std=c++17 -Wall -Wextra -Werror "$work/ask.cpp" -o "$work/ask_shared" \
    $(PKG_CONFIG_PATH="$(dirname "$pc")" pkg-config --cflags --libs kxfaq-client)

mkdir -p "$work/project"
cp "$work/ask.cpp" "$work/project/"
cat > "$work/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(ask_static CXX)
find_package(kxfaq_client 24 REQUIRED)
add_executable(ask_static ask.cpp)
target_link_libraries(ask_static PRIVATE kxfaq::kxfaq_client_static)
CMAKE
cmake -S "$work/project" -B "$work/project/build" -DCMAKE_PREFIX_PATH="$root" -DCMAKE_CXX_COMPILER_LAUNCHER= >/dev/null
cmake --build "$work/project/build" >/dev/null
readelf -d "$work/project/build/ask_static" | grep -q kxfaq && fail "the static program needs the shared library"

port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
"$root/bin/kx_faq_mock" --listen "127.0.0.1:$port" --option 2 --answer 12,34 >"$work/mock.out" &
server=$!
timeout 20 bash -c "until grep -qx 'listening on 127.0.0.1:$port' '$work/mock.out'; do sleep 0.05; done" \
    || fail "the mock did not start"

expected="OK:12,34 id=0x1234 tag=demo version=24.0"
got="$(LD_LIBRARY_PATH="$libdir" "$work/ask_shared" "$port")" || fail "the pkg-config program: exit $?"
[ "$got" = "$expected" ] || fail "the pkg-config program printed '$got'"
got="$("$work/project/build/ask_static" "$port")" || fail "the find_package program: exit $?"
[ "$got" = "$expected" ] || fail "the find_package program printed '$got'"
printf '\377\330\377\331' >"$work/a.jpg"
got="$("$root/bin/kx_faq_client" --port "$port" --type option --id 7 --tag t "$work/a.jpg")" || fail "kx_faq_client: exit $?"
[ "$got" = "OK:2" ] || fail "kx_faq_client printed '$got'"
kill -TERM "$server"
wait "$server" || fail "the mock ended with exit $?"
server=""
grep -q "ended: questions=3 answered=3 not_sent=0" "$work/mock.out" || fail "the mock's account: $(tail -1 "$work/mock.out")"
echo "installed tree: the library (shared and static) and kx_faq_client get their answers from kx_faq_mock"
