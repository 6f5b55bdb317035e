#!/usr/bin/env bash
# One entry point for a fresh Debian 12 machine:
#   scripts/kx.sh run    install what building and running need, build, start the station
#   scripts/kx.sh test   install what is missing (test and packaging tools too), build and run the
#                        whole test suite, and build the Debian package
#   scripts/kx.sh build  install what building needs and build (no start)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="${KX_JOBS:-$(nproc)}"

# What building and running the station need.
RUN_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libgl-dev libxcb1-dev libjpeg62-turbo-dev libsdl2-dev libsdl2-mixer-dev
  libsqlite3-dev qt6-charts-dev libqt6opengl6-dev
  libhiredis-dev libsodium-dev libboost1.81-dev
  fonts-wqy-microhei
)
# What the tests, the sanitizer and fuzz builds and the package need on top.
TEST_PACKAGES=(
  git python3
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  xvfb xauth x11-apps imagemagick sox
  redis-server redis-sentinel
  dpkg-dev
  qt6-websockets-dev chromium nodejs
)

install_packages() { # packages...
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return
  fi
  echo "== installing: ${missing[*]}"
  local SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

configure_build() { # dir, extra cmake args...
  local dir="$1"; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

TOTAL_PASSED=0
run_ctest() { # dir, extra ctest args...
  local dir="$1"; shift
  local out="$dir/ctest-summary.txt"
  ctest --test-dir "$dir" --output-on-failure -j "$JOBS" "$@" | tee "$out"
  local rc=${PIPESTATUS[0]}
  [ "$rc" -eq 0 ] || exit "$rc"
  local n
  n=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$out" | tail -n 1)
  TOTAL_PASSED=$((TOTAL_PASSED + ${n:-0}))
}

cmd_build() {
  install_packages "${RUN_PACKAGES[@]}"
  configure_build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX_BUILD_TESTS=OFF -DKX_BUILD_BENCH=OFF
}

cmd_run() {
  cmd_build
  local exe=build/release/bin/kx_faq_server
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    exec "$exe" # without a usable display it says so itself and exits with 1
  fi
  if ! command -v xvfb-run >/dev/null; then
    echo "kx.sh: no display (DISPLAY and WAYLAND_DISPLAY are not set) and no Xvfb to start one" \
      "(install xvfb and xauth, or run on a desktop)" >&2
    exit 1
  fi
  echo "== no display found: starting the station under a virtual X server (xvfb-run)"
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$exe"
}

cmd_test() {
  install_packages "${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
  # Debian's npm, unless the installed nodejs brings its own (builds from elsewhere conflict with it).
  command -v npm >/dev/null || install_packages npm
  # The page's browser tests: playwright-core from the lock file; it drives Debian's chromium and
  # downloads no browser.
  (cd tests/web && npm ci --no-audit --no-fund --loglevel=error)
  export QT_QPA_PLATFORM=offscreen
  export SDL_AUDIODRIVER=dummy
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp:print_suppressions=0"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp"

  echo "== normal build"
  configure_build build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX_WERROR=ON
  run_ctest build/normal

  echo "== Debian package"
  (cd build/normal && cpack -G DEB >/dev/null)
  ls build/normal/kx-faq-server_*.deb

  echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
  configure_build build/asan -DCMAKE_BUILD_TYPE=Debug -DKX_SANITIZE=address -DKX_BUILD_BENCH=OFF
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1" run_ctest build/asan

  echo "== ThreadSanitizer build (engine)"
  configure_build build/tsan -DCMAKE_BUILD_TYPE=Debug -DKX_SANITIZE=thread -DKX_BUILD_GUI=OFF -DKX_BUILD_BENCH=OFF
  run_ctest build/tsan -L engine

  echo "== fuzz targets (libFuzzer, ASan+UBSan)"
  CC=clang CXX=clang++ configure_build build/fuzz -DCMAKE_BUILD_TYPE=Debug -DKX_FUZZ=ON -DKX_BUILD_GUI=OFF -DKX_BUILD_BENCH=OFF
  bash tests/fuzz/run_fuzzers.sh build/fuzz "${KX_FUZZ_SECONDS:-60}"

  echo "total: ${TOTAL_PASSED} passed, 0 failed"
}

case "${1:-}" in
  run) cmd_run ;;
  test) cmd_test ;;
  build) cmd_build ;;
  *) echo "usage: scripts/kx.sh run|test|build" >&2; exit 2 ;;
esac
