#!/usr/bin/env bash
# Sets up what is missing, builds from scratch and runs the test stages.
#   scripts/test.sh            every stage, in the order below
#   scripts/test.sh STAGE...   only those stages
# Stages:
#   unit      g++ build, warnings as errors (benchmark programs too), the
#             whole CTest suite
#   asan      clang build with AddressSanitizer and UndefinedBehaviorSanitizer,
#             warnings as errors, the whole CTest suite; any report fails
#   fuzz      the libFuzzer targets, FUZZ_SECONDS each (default 60), from the
#             committed seeds; a crash or a sanitizer report fails
#   memcheck  the client under valgrind through a session with the dev server
#   lint      clang-format differences and clang-tidy warnings in src/ and tools/
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
all_stages=(unit asan fuzz memcheck lint)
stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=("${all_stages[@]}")
for stage in "${stages[@]}"; do
  case " ${all_stages[*]} " in
    *" $stage "*) ;;
    *) echo "unknown stage: $stage (stages: ${all_stages[*]})" >&2; exit 2 ;;
  esac
done

scripts/setup.sh test

# Configures and builds DIR from scratch with the given CMake options.
fresh_build() {
  local dir=$1
  shift
  rm -rf "$dir"
  cmake -S . -B "$dir" -DCORVANE_WERROR=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

unit_built=false
build_unit() {
  $unit_built && return 0
  fresh_build build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ -DCORVANE_BENCH=ON
  unit_built=true
}

stage_unit() {
  build_unit
  ctest --test-dir build-test --output-on-failure -j "$jobs"
}

stage_asan() {
  fresh_build build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DCORVANE_SANITIZE=ON
  # The fault-injection tests preload a library of their own before the
  # sanitizer runtime; the runtime is told that this is intended.
  ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:strict_string_checks=1 \
    UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs"
}

stage_fuzz() {
  local seconds=${FUZZ_SECONDS:-60}
  local targets=(number_reader password_escape terminal_text dev_server_request)
  fresh_build build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DCORVANE_FUZZ=ON -DBUILD_TESTING=OFF
  local work pids=() failed=0
  work=$(mktemp -d)
  for target in "${targets[@]}"; do
    mkdir -p "$work/$target/corpus" "$work/$target/artifacts"
    # New inputs go to a scratch corpus; the committed seeds are only read.
    (cd "$work/$target" && "$OLDPWD/build-fuzz/fuzz/${target}_fuzz" -max_total_time="$seconds" \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/$target/artifacts/" \
      corpus "$OLDPWD/fuzz/corpus/$target" >"$work/$target/log" 2>&1) &
    pids+=($!)
  done
  for i in "${!targets[@]}"; do
    if wait "${pids[$i]}"; then
      echo "fuzz ${targets[$i]}: $(grep -E '^Done [0-9]+ runs' "$work/${targets[$i]}/log" || echo done)"
    else
      failed=1
      echo "fuzz ${targets[$i]}: FAILED"
      tail -40 "$work/${targets[$i]}/log"
      ls -l "$work/${targets[$i]}/artifacts"
    fi
  done
  rm -rf "$work"
  return $failed
}

stage_memcheck() {
  build_unit
  bash tests/memcheck_session.sh build-test
}

stage_lint() {
  build_unit  # for its compile_commands.json
  echo "clang-format: checking the committed formatting"
  git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
  echo "clang-tidy: src/ and tools/"
  local files
  files=$(git ls-files 'src/*.cpp' 'tools/*.cpp')
  # shellcheck disable=SC2086
  if ! run-clang-tidy -p build-test -quiet $files >build-test/clang-tidy.log 2>&1 ||
    grep -qE '(warning|error):' build-test/clang-tidy.log; then
    grep -E -A3 '(warning|error):' build-test/clang-tidy.log
    echo "clang-tidy found problems"
    return 1
  fi
  echo "clang-tidy: no warnings"
}

for stage in "${stages[@]}"; do
  echo "== stage: $stage"
  "stage_$stage"
done
echo "all stages passed: ${stages[*]}"
