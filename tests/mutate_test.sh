#!/usr/bin/env bash
# Checks scripts/mutate.sh, the mutation testing script:
#  - its mutant maker, on a fixture file written here: each kind of mutant
#    is made where it should be, exactly those, and none in comments,
#    strings, directives, templates, arrows, shifts, references or
#    declarations; every mutant it makes of the fixture compiles;
#  - its runs, on a tiny CMake project of its own: the counts of killed,
#    survived and did not build, the survivor printed, a file left mutated
#    by a killed run put back, and a run stopped with SIGINT while a test
#    hangs ends that test and puts the file back.
#   tests/mutate_test.sh SCRATCH_DIR CXX_COMPILER
set -uo pipefail
script=$(cd "$(dirname "$0")/.." && pwd)/scripts/mutate.sh
scratch=$1
cxx=$2
rm -rf "$scratch"
mkdir -p "$scratch/tmp"
export TMPDIR=$scratch/tmp
# The port lock of an outer scripts/test.sh is held while this runs.
unset CORVANE_PORT_LOCK
# The tiny project is built with the compiler of the build that tests.
export CXX=$cxx
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# Whether process $1 runs (a zombie does not).
running() {
  [ -r "/proc/$1/stat" ] && [ "$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)" != Z ]
}
watched=()
cleanup() {
  local pid
  for pid in "${watched[@]}"; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  rm -rf "$scratch"
}
trap cleanup EXIT
# shellcheck source=tests/until_test_ends.sh
. "$(dirname "${BASH_SOURCE[0]}")/until_test_ends.sh"

# --- the mutant maker -------------------------------------------------------

fixture=$scratch/fixture.cpp
cat >"$fixture" <<'EOF'
// What each line gives is in mutate_test.sh; a line that says keep gives
// no mutant: if (a < b && !c) { x = true; } keep
#include <algorithm>  // keep
#include <map>  // keep
#include <string>  // keep
#include <utility>  // keep
#include <vector>  // keep
#define LIMIT 3  // keep

namespace fixture {  // keep
namespace {  // keep

int counter;  // keep
std::vector<int> values;  // keep: a template, a declaration
std::map<std::string, std::vector<int>> table;  // keep: >> closes two templates
int value2 = counter;  // keep: digits in a name
double half = 1.5;  // keep: no integer
const char* raw = R"(x < y; true; !z)";  // keep: a raw string
/* x = true; ++counter; a == b keep */

struct Point {  // keep
    Point() = default;  // keep: no statement in a class
    int x = 0;
    int (*pick)(int);  // keep: nor here
    bool operator==(const Point& other) const  // keep
    {  // keep
        return x == other.x;
    }  // keep
};  // keep

int shifts(int a, int b)  // keep
{  // keep
    return (a << b) + (a >> b);  // keep: shifts
}  // keep

int arrow(const Point* p)  // keep
{  // keep
    return p->x;  // keep: an arrow
}  // keep

int casts(double d)  // keep
{  // keep
    return static_cast<int>(d) + std::max<int>(counter, counter);  // keep: templates
}  // keep

std::string text(std::string&& moved)  // keep: a reference
{  // keep
    std::string s = "a < b && c == d; !e 7";  // keep: a string, a declaration
    s += 'x';
    const char c = '<';  // keep
    return s + moved + c;  // keep
}  // keep

#if LIMIT > 2  // keep
#endif  // keep

bool compare(int a, int b)
{  // keep
    if (a < b) {
        return true;
    }  // keep
    if (a > b) {
        return false;
    }  // keep
    return a <= b && a >= b;
}  // keep

unsigned count(int n)
{  // keep
    unsigned total = 10;
    for (int i = 0; i < n; ++i) {
        ++total;
        counter = 1'000;
    }  // keep
    if (!values.empty() || n == 0x10) {
        values.push_back(n);
    }  // keep
    return total * 2u;
}  // keep

}  // namespace, keep
}  // namespace fixture, keep
EOF
cp "$fixture" "$scratch/fixture.orig"

# Every mutant of the fixture, as "line before -> line after".
expected=(
  "int x = 0; -> int x = 1;"
  "return x == other.x; -> return x != other.x;"
  "s += 'x'; -> ;"
  "if (a < b) { -> if (a >= b) {"
  "return true; -> return false;"
  "if (a > b) { -> if (a <= b) {"
  "return false; -> return true;"
  "return a <= b && a >= b; -> return a > b && a >= b;"
  "return a <= b && a >= b; -> return a <= b || a >= b;"
  "return a <= b && a >= b; -> return a <= b && a < b;"
  "unsigned total = 10; -> unsigned total = 11;"
  "for (int i = 0; i < n; ++i) { -> for (int i = 1; i < n; ++i) {"
  "for (int i = 0; i < n; ++i) { -> for (int i = 0; i >= n; ++i) {"
  "++total; -> ;"
  "counter = 1'000; -> ;"
  "counter = 1'000; -> counter = 1001;"
  "if (!values.empty() || n == 0x10) { -> if (values.empty() || n == 0x10) {"
  "if (!values.empty() || n == 0x10) { -> if (!values.empty() && n == 0x10) {"
  "if (!values.empty() || n == 0x10) { -> if (!values.empty() || n != 0x10) {"
  "values.push_back(n); -> ;"
  "return total * 2u; -> return total * 3u;"
)
listing=$(bash "$script" --list "$fixture" 2>"$scratch/summary")
for row in "${expected[@]}"; do
  found=$(grep -cF -- ": $row" <<<"$listing")
  [ "$found" -eq 1 ] || fail "the mutant \"$row\" was listed $found times, not once"
done
made=$(grep -c . <<<"$listing")
[ "$made" -eq ${#expected[@]} ] || {
  fail "$made mutants listed, not ${#expected[@]}:"
  echo "$listing"
}
if grep -q keep <<<"$listing"; then
  fail "mutants on lines that must give none:"
  grep keep <<<"$listing"
fi
grep -qE "^$fixture:[0-9]+: " <<<"$listing" || fail "the listing does not say FILE:LINE: $listing"
for kind in comparison logical boolean negation constant statement; do
  grep -qE "[ ,]$kind [1-9]" "$scratch/summary" ||
    fail "no $kind mutant counted: $(cat "$scratch/summary")"
done
cmp -s "$fixture" "$scratch/fixture.orig" || fail "--list changed the file"

# The same sample again for the same seed, and as many as asked.
first=$(bash "$script" --list --max 5 --seed 7 "$fixture" 2>/dev/null)
second=$(bash "$script" --list --max 5 --seed 7 "$fixture" 2>/dev/null)
[ "$first" = "$second" ] || fail "--max 5 --seed 7 gave two samples"
[ "$(grep -c . <<<"$first")" -eq 5 ] || fail "--max 5 listed $(grep -c . <<<"$first") mutants"

# Each mutant compiles, as the original does.
if "$cxx" -std=c++17 -fsyntax-only "$fixture" 2>"$scratch/compile.log"; then
  bash "$script" --write-mutants "$scratch/mutants" "$fixture" >/dev/null 2>&1
  written=$(find "$scratch/mutants" -name '*.cpp' | wc -l)
  [ "$written" -eq ${#expected[@]} ] || fail "$written mutants written, not ${#expected[@]}"
  for mutant in "$scratch"/mutants/*.cpp; do
    "$cxx" -std=c++17 -fsyntax-only -w "$mutant" 2>"$scratch/compile.log" ||
      fail "a mutant does not compile: $(head -3 "$scratch/compile.log")"
  done
else
  fail "the fixture does not compile: $(head -5 "$scratch/compile.log")"
fi

# --- runs on a tiny project ---------------------------------------------------

tiny=$scratch/tiny
mkdir -p "$tiny"
cat >"$tiny/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.13)
project(tiny CXX)
enable_testing()
add_executable(check check.cpp lib.cpp)
add_test(NAME check COMMAND check)
# Hangs where clamp_low is wrong, having written its process id.
add_test(NAME hang COMMAND check ${CMAKE_CURRENT_SOURCE_DIR}/hang.pid)
EOF
cat >"$tiny/check.cpp" <<'EOF'
#include <unistd.h>

#include <fstream>

int clamp_low(int x);

int main(int argc, char** argv)
{
    const bool right = clamp_low(-5) == 0 && clamp_low(3) == 3;
    if (argc > 1 && !right) {
        std::ofstream(argv[1]) << getpid() << "\n";
        sleep(120);
    }
    return right ? 0 : 1;
}
EOF
cat >"$tiny/lib.cpp" <<'EOF'
constexpr int kLimit = 3;
static_assert(kLimit == 3, "the limit is three");

int clamp_low(int x)
{
    return x < 0 ? 0 : x;
}
EOF
cp "$tiny/lib.cpp" "$scratch/lib.orig"
# The runs end with the test: on SIGTERM a run ends its tests and puts
# the file back.
run_tiny() {
  (until_test_ends TERM bash "$script" --source-dir "$tiny" --jobs 2 "$@" "$tiny/lib.cpp")
}

# Stopped while the hanging test runs on the first mutant that builds:
# the test ends with the run, and the file is as it was.
# (The script itself in the background, so that the signal goes to it.)
until_test_ends TERM bash "$script" --source-dir "$tiny" --jobs 2 --tests hang --timeout 30 \
  "$tiny/lib.cpp" >"$scratch/stopped.log" 2>&1 &
runner=$!
watched+=("$runner")
for _ in $(seq 1 600); do
  [ -s "$tiny/hang.pid" ] && break
  kill -0 "$runner" 2>/dev/null || break
  sleep 0.1
done
if [ -s "$tiny/hang.pid" ]; then
  hanging=$(cat "$tiny/hang.pid")
  kill -INT "$runner"
  wait "$runner"
  status=$?
  watched=()
  [ "$status" -eq 130 ] || fail "the stopped run ended with status $status, not 130"
  cmp -s "$tiny/lib.cpp" "$scratch/lib.orig" || fail "the stopped run left lib.cpp mutated"
  # Ended with the run's process group; a moment more to be reaped.
  for _ in $(seq 1 50); do
    running "$hanging" || break
    sleep 0.1
  done
  running "$hanging" && fail "the hanging test (pid $hanging) outlived the stopped run"
  grep -q "stopped (SIGINT)" "$scratch/stopped.log" || fail "the stopped run did not say so"
  [ -e "$tiny/build-mutate/mutate-tmp" ] && fail "the stopped run left its scratch directory"
  [ -e "$tiny/build-mutate/mutate-originals" ] &&
    fail "the stopped run left its copies of the originals"
else
  fail "no mutant reached the hanging test within 60 s:"
  cat "$scratch/stopped.log"
fi
rm -f "$tiny/hang.pid"

# A run killed outright leaves its copy of the original: the next run puts
# it back before anything else, then judges every mutant.
mkdir -p "$tiny/build-mutate/mutate-originals"
cp "$scratch/lib.orig" "$tiny/build-mutate/mutate-originals/lib.cpp"
sed -i 's/x < 0/x > 0/' "$tiny/lib.cpp"
if run_tiny --timeout 5 >"$scratch/run.log" 2>&1; then
  grep -q "put back lib.cpp" "$scratch/run.log" ||
    fail "the run did not say that it put back lib.cpp"
  grep -q "made 6, killed 2, survived 1, did not build 3; kill ratio 66.7% (2/3)" \
    "$scratch/run.log" ||
    fail "the run's counts are wrong"
  grep -qF "lib.cpp:6: return x < 0 ? 0 : x; -> return x < 1 ? 0 : x;" "$scratch/run.log" ||
    fail "the survivor is not printed"
  [ "$(grep -c 'SURVIVED' "$scratch/run.log")" -eq 1 ] || fail "not one survivor"
  grep -qE "killed by (check|hang) \(Failed|killed by hang \(Timeout" "$scratch/run.log" ||
    fail "the run does not say which test killed a mutant"
else
  fail "the run failed"
fi
cmp -s "$tiny/lib.cpp" "$scratch/lib.orig" || fail "the run left lib.cpp changed"
[ -e "$tiny/build-mutate/mutate-tmp" ] && fail "the run left its scratch directory"
if [ "$failures" -gt 0 ]; then
  echo "--- the last run's output:"
  cat "$scratch/run.log"
  echo "$failures failures"
  exit 1
fi
echo "mutate.sh: the mutant maker and its runs do as they should"
