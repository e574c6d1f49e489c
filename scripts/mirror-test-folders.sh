#!/usr/bin/env bash
# One-time tool for the pending house-style pass; remove once applied.
# Moves the unit tests so that tests/ mirrors the source tree: a test of
# internal/X sits in tests/internal/X/, a test of a root file in tests/.
# tests/integration, tests/support and tests/browser stay. Run at the repo
# root on a clean tree, then build and commit ("tests: folders mirror the
# source tree"). Unknown files in tests/unit are reported and left.
set -euo pipefail
declare -A home=(
  [error_test.cc]=internal/errors
  [fs_test.cc]=internal/fs
  [json_test.cc]=internal/log [logger_test.cc]=internal/log
  [timer_test.cc]=internal/timer
  [text_test.cc]=internal/text
  [http_server_test.cc]=internal/http [http_accept_retry_test.cc]=internal/http
  [query_test.cc]=internal/http [router_test.cc]=internal/http
  [strip_prefix_test.cc]=internal/http [request_parser_test.cc]=internal/http
  [header_test.cc]=internal/http [http_split_test.cc]=internal/http [request_memory_test.cc]=internal/http
  [file_server_test.cc]=internal/fileserver [range_test.cc]=internal/fileserver
  [sniff_test.cc]=internal/fileserver [multipart_test.cc]=internal/fileserver
  [api_test.cc]=internal/api
  [store_test.cc]=. [store_stress_test.cc]=. [server_test.cc]=.
  [swaggerui_test.cc]=. [openapi_test.cc]=.
)
for f in tests/unit/*.cc; do
  name=$(basename "$f")
  if [ -z "${home[$name]:-}" ]; then echo "left in tests/unit: $name (no home known)" >&2; continue; fi
  dest="tests/${home[$name]}"
  mkdir -p "$dest"
  git mv "$f" "$dest/$name"
done
rmdir tests/unit 2>/dev/null || true
# tests/CMakeLists.txt: pick the tests up from their new folders.
perl -0pi -e 's{file\(GLOB test_sources CONFIGURE_DEPENDS\n  \$\{CMAKE_CURRENT_SOURCE_DIR\}/unit/\*_test\.cc\n}{file(GLOB test_sources CONFIGURE_DEPENDS\n  \${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc\n  \${CMAKE_CURRENT_SOURCE_DIR}/internal/*/*_test.cc\n  \${CMAKE_CURRENT_SOURCE_DIR}/unit/*_test.cc\n}' tests/CMakeLists.txt
grep -n 'internal/\*/\*_test.cc' tests/CMakeLists.txt >/dev/null || { echo "tests/CMakeLists.txt: glob not updated, edit by hand" >&2; exit 1; }
git add tests/CMakeLists.txt
