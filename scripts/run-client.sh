#!/usr/bin/env bash
# Sets up what is missing, builds, and starts corvane-client on this terminal.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh run
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
exec build/corvane-client "$@"
