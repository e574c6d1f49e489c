#!/usr/bin/env bash
# Builds the executable and the libFuzzer targets (Clang, ASan+UBSan, lock
# annotations checked as errors, in build-clang) and runs
# each for a bounded time, starting from its committed seeds and
# regression inputs, then prints executions per target.
#   scripts/fuzz.sh [seconds-per-target] [target...]
# Defaults: 300 seconds, every target. A finding ends that target's run and
# leaves its input in build-clang/findings/; the others still run, and the
# script then exits non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-300}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(conn query range path json_string sniff structured_field tls_handshake)

cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DTOLVANE_FUZZ=ON -DBUILD_TESTING=OFF \
  "-DCMAKE_CXX_FLAGS=-Wthread-safety -Werror=thread-safety" >/dev/null
cmake --build build-clang --target tolvane "${targets[@]/#/fuzz_}"

mkdir -p build-clang/findings
summary=()
failed=()
for t in "${targets[@]}"; do
  work="build-clang/corpus/$t"  # grows across runs; the committed seeds stay as they are
  mkdir -p "$work"
  inputs=("$work" "fuzz/corpus/$t")
  [ -d "fuzz/regressions/$t" ] && inputs+=("fuzz/regressions/$t")
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="build-clang/findings/$t-")
  [ -f "fuzz/$t.dict" ] && args+=(-dict="fuzz/$t.dict")
  log="build-clang/fuzz-$t.log"
  echo "fuzz: $t for ${seconds}s" >&2
  status=0
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build-clang/fuzz/fuzz_$t" "${args[@]}" "${inputs[@]}" >"$log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  summary+=("$(printf '%-12s %10s execs %8s execs/s' "$t" "${execs:-?}" "${rate:-?}")")
  if [ "$status" -ne 0 ]; then
    echo "fuzz: $t FAILED (status $status); the input is in build-clang/findings/, the log in $log:" >&2
    grep -a -m1 -A20 -E 'invariant violated|ERROR: ' "$log" >&2 || tail -n 40 "$log" >&2
    failed+=("$t")
  fi
done
printf '%s\n' "${summary[@]}" >&2
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
