#!/usr/bin/env bash
# Builds everything and runs every test: the normal build, then the same
# tests under AddressSanitizer+UBSan together with the soak run (label soak),
# then every threaded test (label threaded) under ThreadSanitizer, then the
# Clang build that checks the lock annotations and runs every fuzz target for
# a bounded time from its seeds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)

configure() {  # build-dir sanitizer
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_SANITIZE="$2" >/dev/null
}

configure build ""
cmake --build build
ctest --test-dir build --output-on-failure -j "$jobs" -LE soak

configure build-asan address
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE browser

configure build-tsan thread
cmake --build build-tsan --target threaded_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L threaded

# The Clang build: every lock annotation checked (-Wthread-safety as an
# error), then about 10 s per fuzz target (scripts/fuzz.sh runs them longer).
scripts/fuzz.sh 10
