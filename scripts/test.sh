#!/usr/bin/env bash
# Sets up what is missing, builds from scratch and runs the test suite.
#   scripts/test.sh            every stage
#   scripts/test.sh STAGE...   only those stages: unit
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(unit)

scripts/setup.sh test

stage_unit() {
  echo "== unit: g++ build, warnings as errors, the whole test suite"
  rm -rf build-test
  cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_WERROR=ON
  cmake --build build-test -j "$jobs"
  ctest --test-dir build-test --output-on-failure -j "$jobs"
}

for stage in "${stages[@]}"; do
  if ! declare -F "stage_$stage" >/dev/null; then
    echo "unknown stage: $stage" >&2
    exit 2
  fi
  "stage_$stage"
done
echo "all stages passed: ${stages[*]}"
