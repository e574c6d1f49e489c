#!/usr/bin/env bash
# Hunts tests that fail by chance: builds the normal and the ASan+UBSan
# build, then repeats the chosen tests until one fails (ctest --repeat
# until-fail:N) while busy loops keep the CPUs loaded, as on a shared CI
# machine. Not part of scripts/test.sh; a full hunt takes long, so run it in
# the background and read its log.
#
#   scripts/flake-hunt.sh [-n N] [-r REGEX] [-e REGEX] [-t TARGETS] [-b BUILDS] [-l LOOPS] [-j JOBS]
#     -n N       repetitions per test (default 10)
#     -r REGEX   only tests whose ctest name matches (default: all)
#     -e REGEX   leave out tests whose ctest name matches
#     -t TARGETS build only these targets (default: everything); the tests
#                chosen must be among them
#     -b BUILDS  which builds, among "normal" and "asan" (default: "normal asan")
#     -l LOOPS   busy loops beside the tests (default 2)
#     -j JOBS    tests run at once (default: the number of CPUs)
#
# Example, the timing-sensitive tests 30 times each:
#   scripts/flake-hunt.sh -n 30 -r '^(Store|Timer|HttpServer|HttpAcceptRetry)|Lifecycle' \
#     -t "tolvane store_test store_stress_test timer_test http_server_test http_conn_test http_socket_test
#         http_body_reader_test http_response_test http_accept_retry_test lifecycle_test"
set -euo pipefail
cd "$(dirname "$0")/.."

repeat=10
include=""
exclude=""
targets=""
builds="normal asan"
loops=2
jobs=$(nproc)
while getopts "n:r:e:t:b:l:j:h" opt; do
  case "$opt" in
    n) repeat=$OPTARG ;;
    r) include=$OPTARG ;;
    e) exclude=$OPTARG ;;
    t) targets=$OPTARG ;;
    b) builds=$OPTARG ;;
    l) loops=$OPTARG ;;
    j) jobs=$OPTARG ;;
    *) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done

busy=()
stopLoad() {
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy[@]}"; do wait "$pid" 2>/dev/null || true; done
  busy=()
}
trap stopLoad EXIT

startLoad() {
  for ((i = 0; i < loops; i++)); do
    ( while :; do :; done ) &
    busy+=("$!")
  done
}

filters=()
[[ -n "$include" ]] && filters+=(-R "$include")
[[ -n "$exclude" ]] && filters+=(-E "$exclude")

status=0
for build in $builds; do
  case "$build" in
    normal) dir=build sanitize="" extra=() ;;
    asan) dir=build-asan sanitize=address extra=(-LE browser) ;;
    *) echo "unknown build: $build" >&2; exit 2 ;;
  esac
  echo "== $build: building in $dir"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_SANITIZE="$sanitize" >/dev/null
  if [[ -n "$targets" ]]; then
    # shellcheck disable=SC2086 # a list of target names
    cmake --build "$dir" --target $targets
  else
    cmake --build "$dir"
  fi

  echo "== $build: $repeat repetitions each beside $loops busy loops, $jobs at once, filter: ${include:-all}${exclude:+ minus $exclude}"
  startLoad
  start=$(date +%s)
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --test-dir "$dir" --output-on-failure -j "$jobs" --repeat "until-fail:$repeat" \
        "${filters[@]}" "${extra[@]}"; then
    echo "== $build: every test passed $repeat times in a row ($(( $(date +%s) - start ))s)"
  else
    echo "== $build: FAILED (see above)"
    status=1
  fi
  stopLoad
done
exit "$status"
