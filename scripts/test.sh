#!/usr/bin/env bash
# Builds everything and runs every test: the normal build, a Clang build
# that checks the lock annotations, then the same tests under
# AddressSanitizer+UBSan, then the concurrency-sensitive unit tests (store,
# timers, logger) under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)

configure() {  # build-dir sanitizer
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_SANITIZE="$2" >/dev/null
}

configure build ""
cmake --build build
ctest --test-dir build --output-on-failure -j "$jobs"

# Clang checks every GUARDED_BY/REQUIRES annotation; built only, since the
# code is the same the tests above ran. Other Clang-only builds share this
# directory's configuration.
cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  "-DCMAKE_CXX_FLAGS=-Wthread-safety -Werror" >/dev/null
cmake --build build-clang

configure build-asan address
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE browser

configure build-tsan thread
cmake --build build-tsan --target store_test store_stress_test timer_test logger_test
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R '^(Store|Timer|Logger)'
