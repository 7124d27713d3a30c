#!/usr/bin/env bash
# Keeps the manual pages honest: each renders without a warning, and every
# option and command that a program's --help lists appears in its page.
#   tests/manpage_test.sh BIN_DIR
set -uo pipefail
bin_dir=$1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

for program in corvane-client corvane-dev-server; do
  page="$bin_dir/$program.1"
  [ -f "$page" ] || { fail "$page was not built"; continue; }
  warnings=$(groff -man -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || fail "$program.1: groff warns: $warnings"
  [ -f "$page.gz" ] && zcat "$page.gz" | cmp -s - "$page" || fail "$program.1.gz does not hold the page"
  text=$(groff -man -Tutf8 -P-cbou "$page" 2>/dev/null | sed 's/‐/-/g')
  help=$("$bin_dir/$program" --help)

  # Long and short options, as --help writes them.
  for option in $(grep -oE '(^|[ ,\[|])--?[a-zA-Z][a-zA-Z-]*' <<<"$help" | grep -oE -- '--?[a-zA-Z][a-zA-Z-]*' | sort -u); do
    grep -qF -- "$option" <<<"$text" || fail "$program.1 does not mention $option"
  done
  # Commands: the first word of each line under "Commands:".
  for command in $(sed -n '/^Commands:/,/^$/p' <<<"$help" | awk 'NR > 1 && NF { print $1 }'); do
    grep -qE "^ +$command( |$)" <<<"$text" || fail "$program.1 does not describe the command $command"
  done
  # The version of the build, as --version gives it.
  version=$("$bin_dir/$program" --version | awk '{ print $2 }')
  grep -qF "corvane $version" <<<"$text" || fail "$program.1 is not for version $version"
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" EXAMPLES "SEE ALSO"; do
    grep -qx "$section" <<<"$text" || fail "$program.1 has no $section section"
  done
done
for section in COMMANDS ENVIRONMENT; do
  # Read whole first: grep -q may end before groff does, and pipefail would
  # take groff's SIGPIPE for a missing section.
  client_text=$(groff -man -Tutf8 -P-cbou "$bin_dir/corvane-client.1" 2>/dev/null)
  grep -qx "$section" <<<"$client_text" ||
    fail "corvane-client.1 has no $section section"
done
for variable in $("$bin_dir/corvane-client" --help | grep -oE 'CORVANE_[A-Z_]+' | sort -u); do
  grep -qF "$variable" "$bin_dir/corvane-client.1" || fail "corvane-client.1 does not name $variable"
done

# doc/usage.md, the client's guide, knows every option and command too.
usage="$(dirname "$0")/../doc/usage.md"
client_help=$("$bin_dir/corvane-client" --help)
for word in $(grep -oE -- '--[a-z][a-z-]*' <<<"$client_help" | sort -u) \
  $(sed -n '/^Commands:/,/^$/p' <<<"$client_help" | awk 'NR > 1 && NF { print $1 }'); do
  grep -qF -- "$word" "$usage" || fail "doc/usage.md does not mention $word"
done

[ $failures -eq 0 ] && echo "manual pages: all checks passed"
exit $((failures > 0))
