#!/usr/bin/env bash
# Runs the soak test for longer than the test command does, under
# AddressSanitizer+UBSan: scripts/soak.sh [seconds] (default 600).
# TOLVANE_TEST_SEED repeats an earlier run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_SANITIZE=address >/dev/null
cmake --build build-asan --target tolvane soak_test
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TOLVANE_SOAK_SECONDS="$seconds" build-asan/tests/soak_test
