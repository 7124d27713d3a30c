#!/usr/bin/env bash
# Sets up what is missing, builds, and runs corvane-client on this terminal,
# with the development server started beside it when no server is running.
# Its arguments go to the client: scripts/run-client.sh list
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -w . ] || { [ -e build ] && [ ! -w build ]; }; then
  echo "corvane: cannot write to $(pwd)/build; clone the repository to a directory of your own" >&2
  exit 1
fi
scripts/setup.sh run
# Configure once; the build step configures again by itself when a CMake file changes.
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
fi
# The first build takes a while (about 15 s on 2 cores): say so.
[ -x build/corvane-client ] || echo "Building corvane-client and corvane-dev-server in build/ ..." >&2
cmake --build build -j "$(nproc)" >/dev/null
exec scripts/with-dev-server.sh build "$@"
