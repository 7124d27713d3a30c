#!/usr/bin/env bash
# Sets up what is missing, builds from scratch and runs the test stages.
#   scripts/test.sh            every stage, in the order below
#   scripts/test.sh STAGE...   only those stages
# Stages:
#   unit      g++ build, warnings as errors (benchmark programs and manual
#             pages too), the whole CTest suite
#   asan      clang build with AddressSanitizer and UndefinedBehaviorSanitizer,
#             warnings as errors, the whole CTest suite; any report fails
#   fuzz      the libFuzzer targets, FUZZ_SECONDS each (default 60), from the
#             committed seeds; a crash or a sanitizer report fails
#   memcheck  the client under valgrind through a session with the dev server
#   lint      clang-format differences and clang-tidy warnings in src/ and tools/
#   package   the Debian packages and the source archive: lintian errors fail,
#             and the unpacked programs run and talk to each other
#   source    the source archive, unpacked where there is no git, passes its
#             own test command (with FUZZ_SECONDS=5)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -w . ]; then
  echo "corvane: cannot write to $(pwd); the tests build here: clone the repository to a directory of your own" >&2
  exit 1
fi
jobs=$(nproc)
all_stages=(unit asan fuzz memcheck lint package source)
stages=("$@")
if [ ${#stages[@]} -eq 0 ]; then
  stages=("${all_stages[@]}")
  # Inside the source archive's own run, the archive is not made again.
  [ -n "${CORVANE_IN_SOURCE_TEST:-}" ] && stages=(unit asan fuzz memcheck lint package)
fi
for stage in "${stages[@]}"; do
  case " ${all_stages[*]} " in
    *" $stage "*) ;;
    *) echo "unknown stage: $stage (stages: ${all_stages[*]})" >&2; exit 2 ;;
  esac
done

# What listens on TCP port $1 of this machine: "COMMAND (pid N)", or a
# note when the process cannot be seen; nothing and status 1 when the port
# is free. Read from /proc, which a minimal Debian has without ss or lsof.
port_holder() {
  local hex inode fd pid
  hex=$(printf ':%04X' "$1")
  inode=$(awk -v port="$hex" '$4 == "0A" && substr($2, length($2) - 4) == port { print $10; exit }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null)
  [ -n "$inode" ] || return 1
  for fd in /proc/[0-9]*/fd/*; do
    if [ "$(readlink "$fd" 2>/dev/null)" = "socket:[$inode]" ]; then
      pid=${fd#/proc/}
      pid=${pid%%/*}
      echo "$(tr '\0' ' ' <"/proc/$pid/cmdline" | sed 's/ *$//') (pid $pid)"
      return 0
    fi
  done
  echo "a process this user cannot see"
}

# The stages that run the tests of the fixed port need it free: say so at
# once, before anything is built.
for stage in "${stages[@]}"; do
  case $stage in
    unit | asan | memcheck | source)
      if holder=$(port_holder 5559); then
        echo "corvane: TCP port 5559 is taken by $holder; the tests need it free: stop it (or wait for it to end) and run again" >&2
        exit 1
      fi
      break
      ;;
  esac
done

scripts/setup.sh "${stages[@]}"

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
  fresh_build build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ -DCORVANE_BENCH=ON \
    -DCORVANE_DOCS=ON
  unit_built=true
}

stage_unit() {
  build_unit
  ctest --test-dir build-test --output-on-failure -j "$jobs"
  # The benchmark once with small counts, so that its command keeps working.
  bench/run 200 1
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

# The C++ sources of the project, found without git so that an unpacked
# source archive is checked the same way.
cpp_files() {
  find "$@" -type f \( -name '*.cpp' -o -name '*.h' \) | sort
}

stage_lint() {
  build_unit  # for its compile_commands.json
  echo "clang-format: checking the committed formatting"
  cpp_files src tools tests fuzz bench | xargs clang-format --dry-run --Werror
  echo "clang-tidy: src/ and tools/"
  local files
  files=$(find src tools -type f -name '*.cpp' | sort)
  # shellcheck disable=SC2086
  if ! run-clang-tidy -p build-test -quiet $files >build-test/clang-tidy.log 2>&1 ||
    grep -qE '(warning|error):' build-test/clang-tidy.log; then
    grep -E -A3 '(warning|error):' build-test/clang-tidy.log
    echo "clang-tidy found problems"
    return 1
  fi
  echo "clang-tidy: no warnings"
}

packaged=false
stage_package() {
  scripts/package.sh
  packaged=true
  bash tests/package_test.sh build-package
}

stage_source() {
  $packaged || scripts/package.sh
  local work archive
  work=$(mktemp -d)
  archive=$(ls build-package/corvane-*.tar.gz)
  tar -xzf "$archive" -C "$work"
  # A git that is not there: any use of it fails the run.
  mkdir "$work/no-git"
  printf '#!/bin/sh\necho "git: command not found" >&2\nexit 127\n' >"$work/no-git/git"
  chmod +x "$work/no-git/git"
  local dir status=0
  dir=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'corvane-*')
  echo "source: testing $(basename "$archive") unpacked in $dir, without git"
  [ -e "$dir/.git" ] && { echo "the source archive holds .git"; status=1; }
  if [ $status -eq 0 ]; then
    (cd "$dir" && PATH="$work/no-git:$PATH" FUZZ_SECONDS=5 CORVANE_IN_SOURCE_TEST=1 \
      bash scripts/test.sh) || status=$?
  fi
  rm -rf "$work"
  return $status
}

# Each stage writes all it says to a log of its own; the terminal gets one
# line a stage and, for a stage that fails, the end of its log.
logs=build-logs
mkdir -p "$logs"
label=${CORVANE_IN_SOURCE_TEST:+source archive: }
passed=0
for stage in "${stages[@]}"; do
  log="$logs/$stage.log"
  started=$SECONDS
  if ("stage_$stage") >"$log" 2>&1; then
    passed=$((passed + 1))
    summary=$({ grep -E '^(100% tests passed|fuzz |memcheck:|clang-tidy: no|packages:|source archive: all)' "$log" || true; } |
      tr '\n' ' ' | sed 's/ *$//')
    echo "${label}$stage: passed in $((SECONDS - started)) s${summary:+: $summary} (log: $log)"
  else
    echo "${label}$stage: FAILED after $((SECONDS - started)) s; the end of $log:"
    tail -n 60 "$log" | sed 's/^/    /'
    echo "$passed passed, 1 failed"
    exit 1
  fi
done
echo "${label}all stages passed: ${stages[*]}"
echo "$passed passed, 0 failed"
