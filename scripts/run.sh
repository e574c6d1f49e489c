#!/usr/bin/env bash
# Builds the service and starts it: TOLVANE_ADDR defaults to 127.0.0.1:8080,
# TOLVANE_DIR to ./data under the checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target tolvane
export TOLVANE_ADDR="${TOLVANE_ADDR:-127.0.0.1:8080}"
export TOLVANE_DIR="${TOLVANE_DIR:-$PWD/data}"
exec build/tolvane serve
