#!/usr/bin/env bash
# Mutation testing: makes small mutants of the C++ files given, runs the
# tests on each in build-mutate/ and prints those that no test notices.
#   scripts/mutate.sh [--tests REGEX] [--max N] [--seed S] [--jobs J] FILE...
#   scripts/mutate.sh --list FILE...     the mutants, nothing built or run
# See doc/testing.md and scripts/mutate.sh --help.
set -euo pipefail
exec python3 "$(dirname "$0")/mutate.py" "$@"
