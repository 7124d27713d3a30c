#!/usr/bin/env bash
# Keeps the manual pages honest: each renders without a warning, every
# option and command that the dev server's --help lists appears in its page,
# and every row of the client's tables (options, commands, variables, which
# ROWS_PROGRAM, the build's make_completion, prints) has its entry in the
# client's page and a mention in doc/usage.md.
#   tests/manpage_test.sh BIN_DIR ROWS_PROGRAM
set -uo pipefail
bin_dir=$1
rows=$2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# section TEXT NAME: the lines of a rendered page's section NAME.
section() {
  awk -v name="$2" '/^[A-Z]/ { inside = ($0 == name); next } inside' <<<"$1"
}
# entry SECTION_TEXT HEAD: the lines of the entry whose head line is HEAD
# (as the page sets it, seven blanks in), up to the next entry's head.
entry() {
  awk -v head="$2" '/^       [^ ]/ { inside = ($0 == "       " head); next } inside' <<<"$1"
}

for program in corvane-client corvane-dev-server; do
  page="$bin_dir/$program.1"
  [ -f "$page" ] || { fail "$page was not built"; continue; }
  warnings=$(groff -man -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || fail "$program.1: groff warns: $warnings"
  [ -f "$page.gz" ] && zcat "$page.gz" | cmp -s - "$page" || fail "$program.1.gz does not hold the page"
  text=$(groff -man -Tutf8 -P-cbou "$page" 2>/dev/null | sed 's/‐/-/g')
  help=$("$bin_dir/$program" --help)

  if [ "$program" = corvane-dev-server ]; then
    # Long and short options, as --help writes them.
    for option in $(grep -oE '(^|[ ,\[|])--?[a-zA-Z][a-zA-Z-]*' <<<"$help" | grep -oE -- '--?[a-zA-Z][a-zA-Z-]*' | sort -u); do
      grep -qF -- "$option" <<<"$text" || fail "$program.1 does not mention $option"
    done
  else
    option_rows=$("$rows" --rows options) && command_rows=$("$rows" --rows commands) &&
      variable_rows=$("$rows" --rows variables) || fail "$rows cannot print the client's tables"
    [ -n "$option_rows" ] && [ -n "$command_rows" ] && [ -n "$variable_rows" ] ||
      fail "the client's tables are empty"
    # Each option row heads an entry of OPTIONS as --help writes it:
    # "-L, --NAME ARGUMENT".
    options=$(section "$text" OPTIONS)
    while read -r name letter argument _; do
      head=$name
      [ "$letter" = - ] || head="$letter, $head"
      [ "$argument" = - ] || head="$head $argument"
      grep -qxF -- "       $head" <<<"$options" || fail "$program.1 has no entry '$head' in OPTIONS"
    done <<<"$option_rows"
    # Each command row heads an entry of COMMANDS, with its user.
    commands=$(section "$text" COMMANDS)
    while read -r word argument; do
      head=$word
      [ "$argument" = - ] || head="$word $argument"
      grep -qxF -- "       $head" <<<"$commands" || fail "$program.1 has no entry '$head' in COMMANDS"
    done <<<"$command_rows"
    # Each variable heads an entry of ENVIRONMENT that names its option.
    environment=$(section "$text" ENVIRONMENT)
    while read -r variable option; do
      grep -qxF -- "       $variable" <<<"$environment" ||
        fail "$program.1 has no entry $variable in ENVIRONMENT"
      [ "$option" = - ] || grep -qF -- "$option" <<<"$(entry "$environment" "$variable")" ||
        fail "$program.1: the entry $variable does not name $option"
    done <<<"$variable_rows"
  fi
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
# Every variable that --help names is a row's, so that each has its entry.
client_help=$("$bin_dir/corvane-client" --help)
for variable in $(grep -oE 'CORVANE_[A-Z_]+' <<<"$client_help" | sort -u); do
  grep -q "^$variable " <<<"$variable_rows" || fail "--help names $variable, which no row holds"
done

# doc/usage.md, the client's guide, knows every option, command and
# variable of the rows too.
usage="$(dirname "$0")/../doc/usage.md"
for word in $(printf '%s\n' "$option_rows" "$command_rows" "$variable_rows" | awk '{ print $1 }'); do
  grep -qF -- "$word" "$usage" || fail "doc/usage.md does not mention $word"
done

[ $failures -eq 0 ] && echo "manual pages: all checks passed"
exit $((failures > 0))
