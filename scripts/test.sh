#!/usr/bin/env bash
# Sets up what is missing, builds from scratch and runs the test stages.
#   scripts/test.sh            every stage
#   scripts/test.sh STAGE...   only those stages (scripts/test.sh unit for
#                              daily work)
# Stages:
#   unit      g++ build, warnings as errors (benchmark programs and manual
#             pages too), the whole CTest suite, the benchmark's command
#   asan      clang build with AddressSanitizer and UndefinedBehaviorSanitizer,
#             warnings as errors, the whole CTest suite; any report fails
#   fuzz      the libFuzzer targets, FUZZ_SECONDS each (default 60), from the
#             committed seeds; a crash or a sanitizer report fails
#   memcheck  the client under valgrind through a session with the dev server
#   lint      clang-format differences and clang-tidy warnings in src/ and tools/
#   package   the Debian packages and the source archive: lintian errors fail,
#             and the unpacked programs run and talk to each other
#   source    the source archive, unpacked where there is no git, builds and
#             passes its own unit stage
# Every command of a stage counts: the first one that fails fails the stage,
# and a failed stage makes the run end with status 1.
#
# The stages run in two lanes side by side (on 4 cores or more): one builds
# and runs the tests (unit, asan, memcheck), the other fuzzes, lints and
# packs (fuzz, lint, package, source). A lane stops at its first failed
# stage, and the run fails once both lanes have ended. The CTest runs take the fixed port 5559 in turn, through
# a lock, whichever lane they are in.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -w . ]; then
  echo "corvane: cannot write to $(pwd); the tests build here: clone the repository to a directory of your own" >&2
  exit 1
fi
jobs=$(nproc)
logs=build-logs
# The line that begins the failed tests' own output in a stage's log.
failed_output_mark="=== the failed tests, each with its own output"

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

# Configures and builds DIR from scratch with the given CMake options.
fresh_build() {
  local dir=$1
  shift
  rm -rf "$dir"
  cmake -S . -B "$dir" -DCORVANE_WERROR=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# The unit stage's build, once a run: a stage after it in the same run
# (memcheck) takes it as it is. The stamp names the run (run_id).
build_unit() {
  [ "$(cat build-test/.built-by-run 2>/dev/null)" = "$run_id" ] && return 0
  fresh_build build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ -DCORVANE_BENCH=ON \
    -DCORVANE_DIFFERENTIAL=ON \
    -DCORVANE_DOCS=ON
  echo "$run_id" >build-test/.built-by-run
}

# Runs a command that uses port 5559 when it has the port's turn.
with_port() {
  flock "$CORVANE_PORT_LOCK" "$@"
}

# The whole CTest suite of build DIR, then each test that was skipped with
# its reason, which CTest's own lines leave out, and, when tests failed,
# each failed test's own output once more at the end, where the failure
# report of the stage (run_stage) shows it.
run_ctest() {
  local status=0 last="$1/Testing/Temporary/LastTest.log"
  with_port ctest --test-dir "$1" --output-on-failure -j "$jobs" || status=$?
  [ -f "$last" ] || return $status
  awk '/: Skipped$/ { getline why; next }
       /^\[  SKIPPED \] / && why != "" { print "skipped: " $4 ": " why; why = "" }' \
    "$last" | sort -u
  if [ $status -ne 0 ]; then
    echo "$failed_output_mark (from $last):"
    # A test's block runs from its "Testing:" line to its "time elapsed"
    # line; its result comes after the end of its output.
    awk '/^[0-9]+\/[0-9]+ Testing: / { block = ""; inside = 1; ended = 0; failed = 0 }
         inside { block = block "\n" $0 }
         inside && /^<end of output>$/ { ended = 1 }
         inside && ended && /^Test Failed\.$/ { failed = 1 }
         inside && /^"[^"]*" time elapsed: / { if (failed) print substr(block, 2); inside = 0 }' "$last"
  fi
  return $status
}

stage_unit() {
  build_unit
  run_ctest build-test
  # The benchmark once with small counts, so that its command keeps working.
  with_port bench/run 200 1
}

stage_asan() {
  fresh_build build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DCORVANE_SANITIZE=ON
  # The fault-injection tests preload a library of their own before the
  # sanitizer runtime; the runtime is told that this is intended.
  ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:strict_string_checks=1 \
    UBSAN_OPTIONS=print_stacktrace=1 run_ctest build-asan
}

stage_fuzz() {
  local seconds=${FUZZ_SECONDS:-60}
  fresh_build build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DCORVANE_FUZZ=ON -DBUILD_TESTING=OFF
  # Every target the build made, so that a new one is fuzzed too.
  local targets=() target
  for target in build-fuzz/fuzz/*_fuzz; do
    [ -x "$target" ] && targets+=("$(basename "$target" _fuzz)")
  done
  [ ${#targets[@]} -gt 0 ] || { echo "fuzz: the build made no fuzz targets"; return 1; }
  local work pids=() failed=0
  work=$(mktemp -d)
  # shellcheck disable=SC2064 # the directory of this stage, however it ends
  trap "rm -rf '$work'" EXIT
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
      echo "fuzz ${targets[$i]}: $(grep -E '^Done [0-9]+ runs' "$work/${targets[$i]}/log" || echo "done")"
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
  with_port bash tests/memcheck_session.sh build-test
}

# The C++ sources of the project, found without git so that an unpacked
# source archive is checked the same way.
cpp_files() {
  find "$@" -type f \( -name '*.cpp' -o -name '*.h' \) | sort
}

stage_lint() {
  echo "clang-format: checking the committed formatting"
  cpp_files src tools tests fuzz bench | xargs clang-format --dry-run --Werror
  # clang-tidy needs only the compile commands: the build is configured,
  # not built.
  rm -rf build-lint
  cmake -S . -B build-lint -DCMAKE_CXX_COMPILER=g++ -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DCORVANE_BENCH=ON >/dev/null
  echo "clang-tidy: src/ and tools/"
  local files
  files=$(find src tools -type f -name '*.cpp' | sort)
  # shellcheck disable=SC2086
  if ! run-clang-tidy -p build-lint -j "$jobs" -quiet $files >build-lint/clang-tidy.log 2>&1 ||
    grep -qE '(warning|error):' build-lint/clang-tidy.log; then
    grep -E -A3 '(warning|error):' build-lint/clang-tidy.log || tail -20 build-lint/clang-tidy.log
    echo "clang-tidy found problems"
    return 1
  fi
  echo "clang-tidy: no warnings"
}

stage_package() {
  scripts/package.sh
  bash tests/package_test.sh build-package
  echo "$run_id" >build-package/.built-by-run
}

stage_source() {
  [ "$(cat build-package/.built-by-run 2>/dev/null)" = "$run_id" ] || scripts/package.sh
  local work archive inner=$logs/source-inner
  work=$(mktemp -d)
  rm -rf "$inner"
  # The inner run's logs and its CTest log are kept, however it ends; the
  # unpacked tree goes.
  # shellcheck disable=SC2064 # the directory of this stage, however it ends
  trap "keep_inner_logs '$work' '$inner'; rm -rf '$work'" EXIT
  archive=$(ls build-package/corvane-*.tar.gz)
  tar -xzf "$archive" -C "$work"
  # A git that is not there: any use of it fails the run.
  mkdir "$work/no-git"
  printf '#!/bin/sh\necho "git: command not found" >&2\nexit 127\n' >"$work/no-git/git"
  chmod +x "$work/no-git/git"
  local dir
  dir=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'corvane-*')
  echo "source: testing $(basename "$archive") unpacked in $dir, without git"
  if [ -e "$dir/.git" ]; then
    echo "the source archive holds .git"
    return 1
  fi
  echo "source: the inner run's logs are kept in $inner/"
  (cd "$dir" && PATH="$work/no-git:$PATH" CORVANE_IN_SOURCE_TEST=1 bash scripts/test.sh unit)
}

# Copies the logs of the source archive's own run (under WORK) to INNER.
keep_inner_logs() {
  local work=$1 inner=$2 dir
  dir=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'corvane-*' | head -n 1)
  [ -n "$dir" ] || return 0
  mkdir -p "$inner"
  [ -d "$dir/build-logs" ] && cp -r "$dir/build-logs/." "$inner/"
  [ -f "$dir/build-test/Testing/Temporary/LastTest.log" ] &&
    cp "$dir/build-test/Testing/Temporary/LastTest.log" "$inner/LastTest.log"
  rm -f "$inner/port5559.lock" "$inner"/results.*
  return 0
}

# One stage, in a process of its own, which the run below starts for each
# stage: only there does errexit hold for every command of the stage. In
# the run itself a stage is a condition (of an if, or left of an ||), and
# bash turns errexit off in a condition for every command within it, even
# in a subshell that sets -e again, so that only its last command counts.
if [ "${1:-}" = --stage ]; then
  run_id=$CORVANE_RUN_ID
  # A stop ends the stage through its EXIT traps, which remove what it made.
  trap 'exit 143' TERM
  "stage_$2"
  exit 0
fi

all_stages=(unit asan fuzz memcheck lint package source)
test_lane=(unit asan memcheck)
stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=("${all_stages[@]}")
for stage in "${stages[@]}"; do
  case " ${all_stages[*]} " in
    *" $stage "*) ;;
    *) echo "unknown stage: $stage (stages: ${all_stages[*]})" >&2; exit 2 ;;
  esac
done

# The stages that run the tests of the fixed port need it free: say so at
# once, before anything is built. The source archive's own run is inside
# this one, whose lock it shares.
if [ -z "${CORVANE_PORT_LOCK:-}" ]; then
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
fi

scripts/setup.sh "${stages[@]}"

mkdir -p "$logs"
# What uses the fixed port (the CTest runs, the benchmark, the memcheck
# session) holds this lock while it runs, as they must not run at once.
export CORVANE_PORT_LOCK=${CORVANE_PORT_LOCK:-$PWD/$logs/port5559.lock}
: >>"$CORVANE_PORT_LOCK"

CORVANE_RUN_ID=$$.$(date +%s%N)
export CORVANE_RUN_ID
label=${CORVANE_IN_SOURCE_TEST:+source archive: }
results=$logs/results.$CORVANE_RUN_ID
: >"$results"

# What a failed stage's report shows of its log: the failed tests' own
# output from the last mark on (the source stage's log holds its inner
# run's report, mark and all), or else the end of the log; never the lines
# of the tests that passed.
failure_excerpt() {
  local log=$1 from
  from=$(grep -n "^ *$failed_output_mark" "$log" | tail -n 1 | cut -d: -f1)
  if [ -n "$from" ]; then
    # Before the mark: where an inner run's logs are kept, which of its
    # stages failed, and CTest's list.
    head -n "$((from - 1))" "$log" |
      sed -n -e '/logs are kept in /p' -e '/: FAILED after /p' \
        -e '/^ *The following tests FAILED:/,/^ *Errors while running CTest/p' |
      head -n 40
    tail -n +"$from" "$log" | head -n 400
  else
    grep -vE '^ *([0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec|Start +[0-9]+: .*)$' "$log" |
      tail -n 60
  fi
}

# Runs one stage with its output in its log, and says in one line how it
# went.
run_stage() {
  local stage=$1 log="$logs/$1.log" started=$SECONDS status=0 summary skipped
  bash scripts/test.sh --stage "$stage" >"$log" 2>&1 </dev/null || status=$?
  if [ $status -eq 0 ]; then
    echo "$stage passed" >>"$results"
    summary=$({ grep -E '^(100% tests passed|fuzz |memcheck:|clang-tidy: no|packages:|source archive: all)' "$log" || true; } |
      tr '\n' ' ' | sed 's/ *$//')
    skipped=$(grep -c '^skipped: ' "$log" || true)
    [ "$skipped" -gt 0 ] && summary+=" ($skipped skipped, each with its reason in the log)"
    echo "${label}$stage: passed in $((SECONDS - started)) s${summary:+: $summary} (log: $log)"
  else
    echo "$stage failed" >>"$results"
    {
      echo "${label}$stage: FAILED after $((SECONDS - started)) s; from $log:"
      failure_excerpt "$log" | sed 's/^/    /'
    } >"$logs/$stage.failure"
    cat "$logs/$stage.failure"
    rm -f "$logs/$stage.failure"
  fi
  return $status
}

# Runs the stages given in order, stopping at the first that fails.
run_lane() {
  local stage
  for stage in "$@"; do
    run_stage "$stage" || return 1
  done
}

# The stages asked for, split into the two lanes in the order of all_stages.
lane_a=() lane_b=()
for stage in "${all_stages[@]}"; do
  case " ${stages[*]} " in *" $stage "*) ;; *) continue ;; esac
  case " ${test_lane[*]} " in
    *" $stage "*) lane_a+=("$stage") ;;
    *) lane_b+=("$stage") ;;
  esac
done

# With two lanes, each runs in a process group of its own, so that both can
# be stopped whole when the run is interrupted. A lane that fails stops at
# its failed stage; the other runs to its end, as a test killed half-way
# leaves behind what it made.
declare -A lanes=()
start_lane() {
  set -m
  run_lane "$@" &
  set +m
  lanes[$!]=1
}
# The second lane yields the processors to the first, whose tests wait on
# clocks: a fuzzer or a compiler beside them should not make them late.
start_yielding_lane() {
  start_lane "$@"
  renice -n 10 -p "$!" >/dev/null || true
}
stop_lanes() {
  local pid
  for pid in "${!lanes[@]}"; do
    kill -TERM -- "-$pid" 2>/dev/null || true
  done
  for pid in "${!lanes[@]}"; do
    wait "$pid" 2>/dev/null || true
    unset "lanes[$pid]"
  done
}
finish() {
  stop_lanes
  rm -f "$results"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

status=0
# Below 4 cores the lanes would only compete for them.
if [ ${#lane_a[@]} -gt 0 ] && [ ${#lane_b[@]} -gt 0 ] && [ "$jobs" -ge 4 ]; then
  start_lane "${lane_a[@]}"
  start_yielding_lane "${lane_b[@]}"
  while [ ${#lanes[@]} -gt 0 ]; do
    ended=
    if wait -n -p ended "${!lanes[@]}"; then
      unset "lanes[$ended]"
    else
      [ -n "$ended" ] && unset "lanes[$ended]"
      status=1
    fi
  done
else
  run_lane "${lane_a[@]}" "${lane_b[@]}" || status=1
fi

passed=$(grep -c ' passed$' "$results" || true)
failed=$(grep -c ' failed$' "$results" || true)
if [ $status -eq 0 ] && [ "$failed" -eq 0 ]; then
  echo "${label}all stages passed: ${stages[*]}"
  echo "$passed passed, 0 failed"
else
  [ "$failed" -gt 0 ] || failed=1
  echo "$passed passed, $failed failed"
  exit 1
fi
