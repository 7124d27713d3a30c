#!/usr/bin/env bash
# Checks scripts/test.sh itself: every command of every stage counts. The
# script runs in a scratch tree where the tools it calls (cmake, ctest, the
# fuzzers, clang-format, run-clang-tidy, the packaging and session scripts)
# are stand-ins that log each call and fail when told to; each row makes one
# command fail, one that is not the last of its stage, and the stage must
# fail, name what failed, and run nothing after it.
#   tests/test_script_test.sh
set -uo pipefail
script="$(cd "$(dirname "$0")/.." && pwd)/scripts/test.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The stand-in: it logs "NAME ARGS" to STUB_CALLS and fails when that line
# (with " in-source" added inside the source archive's run) matches the glob
# STUB_FAIL. What each stands for it also does, as far as the script needs.
cat >"$work/stub" <<'EOF'
#!/usr/bin/env bash
name=$(basename "$0")
call="$name $*${CORVANE_IN_SOURCE_TEST:+ in-source}"
echo "$call" >>"$STUB_CALLS"
# shellcheck disable=SC2053 # STUB_FAIL is a glob
if [ -n "${STUB_FAIL:-}" ] && [[ $call == $STUB_FAIL ]]; then
  case $name in
    ctest)
      # CTest's log of the run: a test that passed and the one that failed,
      # with its own output; on the terminal, a screenful of passed lines.
      mkdir -p "$2/Testing/Temporary"
      for test in Passing.Test Injected.FailingTest; do
        printf '%s\n' "1/2 Testing: $test" "1/2 Test: $test" "Output:" \
          "----------------------------------------------------------" \
          "$test says: expected 3, got 4" "<end of output>" "Test time =   0.01 sec" \
          "----------------------------------------------------------"
        [ $test = Passing.Test ] && echo "Test Passed." || echo "Test Failed."
        echo "\"$test\" time elapsed: 00:00:00"
      done >"$2/Testing/Temporary/LastTest.log"
      for i in $(seq 100); do
        echo "        Start $i: Passing.Test$i"
        echo "  $i/101 Test  #$i: Passing.Test$i ..........   Passed    0.01 sec"
      done
      printf 'The following tests FAILED:\n\t  7 - Injected.FailingTest (Failed)\nErrors while running CTest\n'
      ;;
    clang-format) echo "src/a.cpp:1:1: error: code should be clang-formatted [-Wclang-format-violations]" ;;
    # clang-tidy's driver ends well even when it warns.
    run-clang-tidy) echo "src/a.cpp:1:1: warning: injected warning [injected-check]"; exit 0 ;;
    *) echo "$name: injected failure" ;;
  esac
  exit 1
fi
case $name in
  cmake)
    for ((i = 1; i <= $#; i++)); do
      if [ "${!i}" = -B ]; then j=$((i + 1)); mkdir -p "${!j}"; fi
      if [ "${!i}" = --build ]; then
        j=$((i + 1))
        case ${!j} in build-fuzz)
          mkdir -p build-fuzz/fuzz
          for target in alpha beta; do cp "$0" "build-fuzz/fuzz/${target}_fuzz"; done
          ;;
        esac
      fi
    done
    ;;
  ctest)
    # One test skipped with its reason, in CTest's log of the run.
    mkdir -p "$2/Testing/Temporary"
    printf '[ RUN      ] Some.Test\nsome_test.cpp:12: Skipped\nthe test needs root\n[  SKIPPED ] Some.Test (0 ms)\n' \
      >"$2/Testing/Temporary/LastTest.log"
    echo "100% tests passed, 0 tests failed out of 3"
    ;;
  *_fuzz) echo "Done 10 runs in 1 second(s)" ;;
  package.sh)
    mkdir -p build-package
    tar --exclude='./build*' -czf "$STUB_WORK/archive.tar.gz" --transform 's,^\.,corvane-1.0.0,' .
    mv "$STUB_WORK/archive.tar.gz" build-package/corvane-1.0.0.tar.gz
    ;;
  package_test.sh) echo "packages: all checks passed" ;;
  memcheck_session.sh) echo "memcheck: no memory errors" ;;
esac
exit 0
EOF
chmod +x "$work/stub"

# The scratch tree: the real test script beside stand-ins for what it runs.
tree=$work/tree
mkdir -p "$tree/scripts" "$tree/bench" "$tree/tests" "$tree/src" "$tree/tools" "$tree/fuzz" "$work/bin"
cp "$script" "$tree/scripts/test.sh"
for file in scripts/setup.sh scripts/package.sh bench/run tests/memcheck_session.sh tests/package_test.sh; do
  cp "$work/stub" "$tree/$file"
done
touch "$tree/src/a.cpp" "$tree/tools/b.cpp"
for tool in cmake ctest clang-format run-clang-tidy; do cp "$work/stub" "$work/bin/$tool"; done

# Runs the script in the tree with STUB_FAIL=$1 and the stages that follow;
# its output is in $work/out, the calls in $work/calls.
run() {
  local inject=$1
  shift
  rm -rf "$tree"/build-* "$work/calls" "$work/scratch"
  mkdir "$work/scratch"
  # Whatever run this test is in (the source stage's, say), the script
  # starts as a run of its own.
  (cd "$tree" && env -u CORVANE_IN_SOURCE_TEST -u CORVANE_RUN_ID PATH="$work/bin:$PATH" \
    STUB_CALLS="$work/calls" STUB_FAIL="$inject" \
    STUB_WORK="$work" TMPDIR="$work/scratch" CORVANE_PORT_LOCK="$work/port.lock" FUZZ_SECONDS=1 \
    timeout 60 bash scripts/test.sh "$@") >"$work/out" 2>&1
}

# Nothing injected: every stage passes, and says so.
run ''
status=$?
[ $status -eq 0 ] || fail "with nothing injected, status $status: $(cat "$work/out")"
grep -q '^7 passed, 0 failed$' "$work/out" || fail "with nothing injected: $(cat "$work/out")"
grep -q 'in-source' "$work/calls" || fail "the source stage did not run the archive's own tests"
grep -q '^unit: passed in .* (1 skipped, each with its reason in the log)' "$work/out" ||
  fail "the unit stage does not count what was skipped: $(cat "$work/out")"
grep -q '^skipped: Some.Test: the test needs root$' "$tree/build-logs/unit.log" ||
  fail "the unit log does not say why a test was skipped"

# stage | the call that fails | what the output must name | a call that must not follow
rows=(
  "unit|ctest *build-test*|Injected.FailingTest|bench/run"
  "asan|ctest *build-asan*|Injected.FailingTest|"
  "fuzz|alpha_fuzz *|alpha: FAILED|"
  "memcheck|memcheck_session.sh *|injected failure|"
  "lint|clang-format *|code should be clang-formatted|cmake -S"
  "lint|run-clang-tidy *|injected warning|"
  "package|package.sh *|package.sh: injected failure|package_test.sh"
  "package|package_test.sh *|package_test.sh: injected failure|"
  "source|ctest * in-source|Injected.FailingTest|"
)
for row in "${rows[@]}"; do
  IFS='|' read -r stage inject names after <<<"$row"
  run "$inject" "$stage"
  status=$?
  [ $status -eq 1 ] || fail "$stage with '$inject' failing: status $status, expected 1"
  grep -q "$stage: FAILED after" "$work/out" || fail "$stage with '$inject' failing: no FAILED line: $(cat "$work/out")"
  grep -qF "$names" "$work/out" || fail "$stage with '$inject' failing: '$names' is not shown: $(cat "$work/out")"
  grep -q '^0 passed, 1 failed$' "$work/out" || fail "$stage with '$inject' failing: no count of the failure"
  if [ -n "$after" ] && grep -q "^$after\\( \\|$\\)" "$work/calls"; then
    fail "$stage with '$inject' failing: '$after' still ran after it"
  fi
  [ -z "$(ls -A "$work/scratch")" ] || fail "$stage with '$inject' failing: left $(ls "$work/scratch")"
  # A failed test is shown with its own output, and without the tests that passed.
  case $inject in
    ctest*)
      grep -qF "Injected.FailingTest says: expected 3, got 4" "$work/out" ||
        fail "$stage with '$inject' failing: the failed test's own output is not shown: $(cat "$work/out")"
      grep -q "Passing.Test says\|Passed  *[0-9.]* sec" "$work/out" &&
        fail "$stage with '$inject' failing: tests that passed are shown: $(cat "$work/out")"
      ;;
  esac
done
# The source archive's own run keeps its logs, and CTest's, when it fails.
for kept in unit.log LastTest.log; do
  [ -f "$tree/build-logs/source-inner/$kept" ] || fail "the source stage did not keep the inner run's $kept"
done

# On 2 cores the stages run one after the other, and the first failure
# ends the run.
printf '#!/bin/sh\necho 2\n' >"$work/bin/nproc"
chmod +x "$work/bin/nproc"
run 'clang-format *'
status=$?
[ $status -eq 1 ] || fail "on 2 cores with lint failing: status $status"
grep -q '^4 passed, 1 failed$' "$work/out" || fail "on 2 cores with lint failing: $(cat "$work/out")"
grep -q '^package.sh' "$work/calls" && fail "on 2 cores, package ran after lint failed"
rm "$work/bin/nproc"

# A failure in one lane stops that lane; the other runs to its end (a test
# killed half-way leaves what it made), and then the run fails.
run 'clang-format *'
status=$?
[ $status -eq 1 ] || fail "a whole run with lint failing: status $status: $(cat "$work/out")"
grep -q 'lint: FAILED after' "$work/out" || fail "a whole run with lint failing: $(cat "$work/out")"
grep -q '^memcheck: passed' "$work/out" || fail "the test lane did not run to its end: $(cat "$work/out")"
grep -q '^package.sh' "$work/calls" && fail "the failed lane went on after lint"
grep -q '^4 passed, 1 failed$' "$work/out" || fail "a whole run with lint failing: $(cat "$work/out")"

if [ $failures -eq 0 ]; then echo "test script: all checks passed (${#rows[@]} injected failures)"; fi
exit $((failures > 0))
