#!/usr/bin/env bash
# Drives the bash completion of corvane-client or corvane-dev-server as
# bash would, through COMP_WORDS and COMP_CWORD, for a table of command
# lines, and checks that it knows every command and option that the
# program's --help lists. The client's words come from its own tables,
# which ROWS_PROGRAM (the build's make_completion) prints.
#   tests/completion_test.sh COMPLETION_FILE PROGRAM [ROWS_PROGRAM]
set -uo pipefail
# shellcheck source=/dev/null
source "$1"
program=$(basename "$2")
failures=0
# The function that the completion file registers for the program.
complete_function=$(complete -p "$program" 2>/dev/null | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
if [ -z "$complete_function" ]; then
  echo "FAIL: no completion registered for $program"
  exit 1
fi

# check "LINE" "EXPECTED REPLIES": the cursor is at the end of the line. The
# words are split as bash splits them, at blanks and around ':'.
check() {
  local line=$1 expected=$2
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMP_WORDS=()
  local word
  local -
  set -f  # tcp://[::1]:P is not a file pattern
  for word in $line; do
    while [[ $word == *:* ]]; do
      [ -n "${word%%:*}" ] && COMP_WORDS+=("${word%%:*}")
      COMP_WORDS+=(":")
      word=${word#*:}
    done
    [ -n "$word" ] && COMP_WORDS+=("$word")
  done
  [[ $line == *" " || $line == *: ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  "$complete_function"
  local got="${COMPREPLY[*]}"
  if [ "$got" != "$expected" ]; then
    echo "FAIL: '$line' completes to '$got', expected '$expected'"
    failures=$((failures + 1))
  fi
}

# check_offers "LINE" WORD: WORD is among the replies.
check_offers() {
  local line=$1 word=$2
  [ -z "$word" ] && return 0
  COMP_LINE=$line
  COMP_POINT=${#line}
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  "$complete_function"
  # A loop, not printf into grep -q: grep may end at the first match while
  # printf still writes, and pipefail would take printf's SIGPIPE for a miss.
  local reply found=
  for reply in "${COMPREPLY[@]}"; do
    [ "$reply" = "$word" ] && found=1
  done
  if [ -z "$found" ]; then
    echo "FAIL: the completion does not offer $word after '$line' (it is in --help)"
    failures=$((failures + 1))
  fi
}

# check_one_of "LINE" WORD: the completion offers WORD, whole, and nothing
# else.
check_one_of() {
  local line=$1 word=$2
  COMP_LINE=$line
  COMP_POINT=${#line}
  read -ra COMP_WORDS <<<"$line"
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  "$complete_function"
  if [ ${#COMPREPLY[@]} -ne 1 ] || [ "${COMPREPLY[0]}" != "$word" ]; then
    echo "FAIL: '$line' completes to $(printf "'%s' " "${COMPREPLY[@]}"), expected '$word' alone"
    failures=$((failures + 1))
  fi
}

keys=$(mktemp -d)
trap 'rm -rf "$keys"' EXIT
touch "$keys/a.key" "$keys/a.key_secret" "$keys/b.key" "$keys/c d.key" "$keys/*"
mkdir "$keys/sub"

if [ "$program" = corvane-dev-server ]; then
  check "corvane-dev-server --" "--endpoint --max-accounts --max-memory --key-file --allow-client-key --allow-client-keys --help --version"
  check "corvane-dev-server --allow-client-key" "--allow-client-key --allow-client-keys"
  check "corvane-dev-server --endpoint " "tcp://127.0.0.1:5559 tcp://127.0.0.1:* ipc://"
  check "corvane-dev-server -e tcp://127.0.0.1:6" ""
  check "corvane-dev-server --endpoint tcp://127.0.0.1:*" "*"
  check "corvane-dev-server --max-memory " ""
  check "corvane-dev-server --key-file $keys/" "$keys/a.key_secret $keys/sub"
  check "corvane-dev-server --allow-client-keys $keys/" "$keys/sub"
  check "corvane-dev-server --key-file $keys/a.key_secret --" "--endpoint --max-accounts --max-memory --key-file --allow-client-key --allow-client-keys --help --version"
  check "corvane-dev-server serve" ""
else
  # The client's tables: its options' rows, its command words (those that
  # take a user marked) and its preset users.
  rows=${3:?no program that prints the client tables}
  option_rows=$("$rows" --rows options) && command_rows=$("$rows" --rows commands) &&
    users=$("$rows" --rows users | xargs) || {
    echo "FAIL: $rows cannot print the client's tables"
    exit 1
  }
  options=$(awk '{ print $1 }' <<<"$option_rows" | xargs)
  commands=$(awk '{ print $1 }' <<<"$command_rows" | xargs)
  if [ -z "$options" ] || [ -z "$commands" ] || [ -z "$users" ]; then
    echo "FAIL: the client's tables are empty"
    exit 1
  fi
  # starting_with PREFIX WORDS: the words that start with PREFIX, in order.
  starting_with() {
    local prefix=$1 word found=()
    for word in $2; do
      [[ $word == "$prefix"* ]] && found+=("$word")
    done
    echo "${found[*]}"
  }

  check "corvane-client " "$commands"
  check "corvane-client l" "$(starting_with l "$commands")"
  check "corvane-client re" "$(starting_with re "$commands")"
  check "corvane-client delete user3 lo" "$(starting_with lo "$commands")"
  check "corvane-client --" "$options"
  check "corvane-client --t" "$(starting_with --t "$options")"
  check "corvane-client --server " "tcp://127.0.0.1:5559 ipc://"
  check "corvane-client --server tcp://127.0.0.1:6000 " "$commands"
  check "corvane-client --server tcp://127.0.0.1:6000 --" "$options"
  check "corvane-client -k 0123 l" "$(starting_with l "$commands")"
  check "corvane-client --server-key " ""
  check "corvane-client -s tcp://[::1]:6000 -t 2 l" "$(starting_with l "$commands")"
  check "corvane-client --server tcp://127.0.0.1:55" "5559"
  check "corvane-client --server tcp:" "//127.0.0.1:5559"
  check "corvane-client -t 2 cu" "$(starting_with cu "$commands")"
  check "corvane-client --timeout " ""
  check "corvane-client list --t" "$(starting_with --t "$options")"
  check "corvane-client -- list --" ""
  check "corvane-client -- --server " "$commands"
  check "corvane-client bogus" ""

  # Each command row: a user after those that take one, and the next
  # command after the user or after one that takes none.
  while read -r word argument; do
    if [ "$argument" = USER ]; then
      check "corvane-client $word " "$users"
      check "corvane-client $word user" "$(starting_with user "$users")"
      check "corvane-client $word ${users%% *} " "$commands"
    else
      check "corvane-client $word " "$commands"
    fi
  done <<<"$command_rows"
  # Each option row: one that takes a value gets no command or option for
  # it, long or short, but what its row says its value gets, and the
  # commands after it; one that takes none, the commands right after it.
  while read -r name letter argument _ value; do
    for form in "$name" "$letter"; do
      [ "$form" = - ] && continue
      if [ "$argument" = - ]; then
        check "corvane-client $form " "$commands"
        continue
      fi
      check "corvane-client $form $keys/l" ""
      check "corvane-client $form $keys/l " "$commands"
      check "corvane-client $form $keys/l --" "$options"
      case $value in
      endpoint) check "corvane-client $form " "tcp://127.0.0.1:5559 ipc://" ;;
      secret-key-file) check "corvane-client $form $keys/" "$keys/a.key_secret $keys/sub" ;;
      public-key-file) check "corvane-client $form $keys/a" "$keys/a.key" ;;
      file) check "corvane-client $form $keys/a.key_" "$keys/a.key_secret" ;;
      -) check "corvane-client $form $keys/" "" ;;
      *) echo "FAIL: $name: no check for a value of $value" && failures=$((failures + 1)) ;;
      esac
    done
  done <<<"$option_rows"

  # Key files: a secret key from the secret certificates, a server's key never
  # from one. The files sit in a directory of the test's own.
  check "corvane-client --client-key $keys/" "$keys/a.key_secret $keys/sub"
  check "corvane-client --pubkey $keys/a" "$keys/a.key_secret"
  check "corvane-client --client-key $keys/b" "$keys/b.key"
  check "corvane-client --server-key-file $keys/a" "$keys/a.key"
  check "corvane-client --genkey $keys/b" "$keys/b.key"
  # A name with a blank is one word, and a '*' no pattern of other names.
  check_one_of "corvane-client --server-key-file $keys/c" "$keys/c d.key"
  check_one_of "corvane-client --server-key-file $keys/*" "$keys/*"
fi

# Every command word and long option of --help is offered.
help=$("$2" --help)
if [ "$program" = corvane-client ]; then
  for command in $(sed -n '/^Commands:/,/^$/p' <<<"$help" | awk 'NR > 1 && NF { print $1 }'); do
    check_offers "$program " "$command"
  done
fi
for option in $(grep -oE -- '--[a-z][a-z-]*' <<<"$help" | sort -u); do
  check_offers "$program --" "$option"
done

[ $failures -eq 0 ] && echo "bash completion of $program: all checks passed"
exit $((failures > 0))
