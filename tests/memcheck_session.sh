#!/usr/bin/env bash
# Runs corvane-client under valgrind memcheck through a scripted session
# against the development server on port 5559: any memory error, and any
# block definitely or indirectly lost, fails.
#   tests/memcheck_session.sh BIN_DIR
set -uo pipefail
bin_dir=$1
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=tests/until_test_ends.sh
. "$(dirname "${BASH_SOURCE[0]}")/until_test_ends.sh"

if (exec 3<>/dev/tcp/127.0.0.1/5559) 2>/dev/null; then
  echo "FAIL: TCP port 5559 is taken by another process; stop it and run the tests again"
  exit 1
fi
until_test_ends KILL "$bin_dir/corvane-dev-server" >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do grep -q listening "$work/server.out" 2>/dev/null && break; sleep 0.05; done

# Every menu row, every user, out-of-range and malformed input, then 7:
# what is typed for each pass, and whether that pass sends a request.
sending=('0' '1 1' '1 2' '3 2' '5' '6' '4' '2 2' '2 1' '8' '-1' '99999999999' '1 0' '6')
silent=('abc' '3\nx')
session=
for input in "${sending[@]}"; do session+="$input\n"; done
for input in "${silent[@]}"; do session+="$input\n"; done
session+='6\n7\n'
exchanges=$((${#sending[@]} + 1))
printf "$session" | CORVANE_PASSWORD=memcheck-pw timeout 120 valgrind --quiet --vgdb=no \
  --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect \
  --errors-for-leak-kinds=definite,indirect "$bin_dir/corvane-client" >"$work/client.out" 2>"$work/valgrind.log"
status=$?
replies=$(grep -c '^Received ZMQ reply as : {"status"' "$work/client.out")
if [ $status -ne 0 ] || [ "$replies" -ne "$exchanges" ]; then
  echo "FAIL: memcheck exit status $status (99: a memory error or leak), $replies replies of $exchanges"
  cat "$work/valgrind.log"
  tail -5 "$work/client.out"
  exit 1
fi

# The one-shot commands, with a time limit so that the waiting path runs too.
commands=('add 3' 'login user3' 'current' 'list' 'logout' 'delete 3' 'report')
# shellcheck disable=SC2046
CORVANE_PASSWORD=memcheck-pw timeout 120 valgrind --quiet --vgdb=no \
  --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect \
  --errors-for-leak-kinds=definite,indirect "$bin_dir/corvane-client" --timeout 60 \
  $(printf '%s ' "${commands[@]}") >"$work/oneshot.out" 2>"$work/valgrind.log"
status=$?
replies=$(grep -c '^{"status"' "$work/oneshot.out")
if [ $status -ne 0 ] || [ "$replies" -ne ${#commands[@]} ]; then
  echo "FAIL: memcheck of one-shot commands: exit status $status (99: a memory error or leak), $replies replies of ${#commands[@]}"
  cat "$work/valgrind.log"
  exit 1
fi
echo "memcheck: $exchanges console exchanges and ${#commands[@]} one-shot ones, no memory errors, nothing definitely or indirectly lost"
