#!/usr/bin/env bash
# Sets up what is missing, builds, and runs corvane-client on this terminal,
# with the development server started beside it when no server is running.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh run
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
exec scripts/with-dev-server.sh build "$@"
