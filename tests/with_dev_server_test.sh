#!/usr/bin/env bash
# Checks scripts/with-dev-server.sh: it starts the development server only
# when nothing listens on port 5559, and the last session to leave stops the
# one a session started, whichever way the client ends.
#   tests/with_dev_server_test.sh BIN_DIR
set -uo pipefail
bin_dir=$1
script="$(dirname "$0")/../scripts/with-dev-server.sh"
work=$(mktemp -d)
export CORVANE_DEV_SERVER_LOG="$work/server.log"
failures=0
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=tests/until_test_ends.sh
. "$(dirname "${BASH_SOURCE[0]}")/until_test_ends.sh"

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
listening() { (exec 3<>/dev/tcp/127.0.0.1/5559) 2>/dev/null; }

if listening; then
  echo "FAIL: TCP port 5559 is taken by another process; stop it and run the tests again"
  exit 1
fi

# 1. Nothing listens: the script starts a server, the client talks to it, and
#    the server is gone afterwards.
out=$(printf '6\n7\n' | CORVANE_PASSWORD=pw timeout 30 "$script" "$bin_dir" 2>"$work/err")
status=$?
[ $status -eq 0 ] || fail "exit status $status, expected 0"
grep -q 'Received ZMQ reply as : {"status":"ok","message":"0 users","users":\[\]} ' <<<"$out" \
  || fail "no reply from the started server: $out"
grep -q "Starting the development server" "$work/err" || fail "did not say it started a server"
grep -q "$work/server.log" "$work/err" || fail "did not say where the log goes"
grep -q "listAllUsers - ok" "$work/server.log" || fail "the server log has no request line"
listening && fail "the server it started still listens"

# 2. The client ends with an error (input ends at a user prompt): the server
#    is stopped all the same, and the client's status comes through.
printf '1\n' | CORVANE_PASSWORD=pw timeout 30 "$script" "$bin_dir" >/dev/null 2>&1
status=$?
[ $status -eq 1 ] || fail "exit status $status after an error, expected 1"
listening && fail "the server still listens after the client failed"

# 3. The client is killed while it waits for input: the script stops the
#    server it started. The client's input is a FIFO that this test holds
#    open, and the client is found among the script's own children by its
#    process id, so no other process on the machine is touched. It is known
#    by its command line: a client given CORVANE_PASSWORD makes itself
#    non-dumpable, and then its /proc/PID/exe cannot be read even by the
#    user who started it (only root can).
mkfifo "$work/input"
exec 7<>"$work/input"
CORVANE_PASSWORD=pw "$script" "$bin_dir" <"$work/input" >/dev/null 2>&1 &
runner=$!
pids+=("$runner")
client_pid=
for _ in $(seq 100); do
  for child in $(cat /proc/"$runner"/task/*/children 2>/dev/null); do
    if [ "$(tr '\0' '\n' <"/proc/$child/cmdline" 2>/dev/null | head -n 1)" = "$(cd "$bin_dir" && pwd)/corvane-client" ]; then
      client_pid=$child
    fi
  done
  [ -n "$client_pid" ] && break
  sleep 0.05
done
listening || fail "the server did not start for the killed client"
if [ -n "$client_pid" ]; then
  kill -KILL "$client_pid"
else
  fail "no client to kill"
fi
for _ in $(seq 100); do listening || break; sleep 0.05; done
listening && fail "the server still listens after the client was killed"
exec 7>&-
wait "$runner"

# 4. A server already listens: the script uses it and leaves it running.
until_test_ends KILL "$bin_dir/corvane-dev-server" >/dev/null 2>&1 &
own=$!
pids+=("$own")
for _ in $(seq 100); do listening && break; sleep 0.05; done
out=$(printf '6\n7\n' | CORVANE_PASSWORD=pw timeout 30 "$script" "$bin_dir" 2>"$work/err")
grep -q "already listens" "$work/err" || fail "did not say it uses the running server"
grep -q '"users":\[\]' <<<"$out" || fail "no reply from the running server"
kill -0 "$own" 2>/dev/null || fail "the running server was stopped"
kill "$own"; wait "$own" 2>/dev/null

# 5. The log path is told whole, wherever the script was started from.
from_root=$(realpath --relative-to=/ "$bin_dir")
script_path=$(realpath "$script")
out=$(cd / && printf '7\n' | env -u CORVANE_DEV_SERVER_LOG CORVANE_PASSWORD=pw timeout 30 \
  "$script_path" "$from_root" 2>&1 >/dev/null)
grep -q "its log goes to $(cd "$bin_dir" && pwd)/corvane-dev-server.log\$" <<<"$out" ||
  fail "the log path is not told whole: $out"

# 6. Ctrl-C reaches the whole foreground group; what the script says after
#    the terminal's ^C starts on a line of its own.
exec 8<>"$work/input"
# A job started with & would ignore SIGINT, as a non-interactive shell
# starts its background jobs; a terminal's foreground job does not.
CORVANE_PASSWORD=pw env --default-signal=INT setsid "$script" "$bin_dir" <"$work/input" \
  >/dev/null 2>"$work/interrupted" &
group=$!
pids+=("$group")
for _ in $(seq 100); do listening && break; sleep 0.05; done
sleep 0.2
kill -INT -- "-$group"
wait "$group"
status=$?
exec 8>&-
[ $status -eq 130 ] || fail "exit status $status after Ctrl-C, expected 130"
[ "$(tail -c 1 "$work/interrupted" | od -An -c | tr -d ' ')" = '\n' ] || fail "no line feed at the end"
sed -n 2p "$work/interrupted" | grep -q '^$' || fail "no line of its own after ^C: $(cat "$work/interrupted")"
for _ in $(seq 100); do listening || break; sleep 0.05; done
listening && fail "the server still listens after Ctrl-C"

# 7. Two sessions: the second uses the server the first started, and keeps
#    it when the first leaves; the second, last out, stops it.
mkfifo "$work/first" "$work/second"
exec 5<>"$work/first" 6<>"$work/second"
CORVANE_PASSWORD=pw "$script" "$bin_dir" <"$work/first" >/dev/null 2>"$work/first.err" &
first=$!
pids+=("$first")
for _ in $(seq 100); do listening && break; sleep 0.05; done
CORVANE_PASSWORD=pw "$script" "$bin_dir" <"$work/second" >"$work/second.out" 2>"$work/second.err" &
second=$!
pids+=("$second")
sleep 0.3
grep -q "another session started" "$work/second.err" || fail "the second session did not say whose server it uses: $(cat "$work/second.err")"
echo 7 >&5
wait "$first"
grep -q "stays: another session uses it" "$work/first.err" || fail "the first session did not say the server stays"
listening || fail "the server stopped while the second session used it"
printf '6\n7\n' >&6
wait "$second"
# Its output is a file, written out at its end.
grep -q '"users":\[\]' "$work/second.out" || fail "the second session lost its server"
grep -q "Stopped the development server" "$work/second.err" || fail "the last session did not stop the server"
for _ in $(seq 100); do listening || break; sleep 0.05; done
listening && fail "the server still listens after the last session left"
exec 5>&- 6>&-

if [ $failures -eq 0 ]; then echo "with-dev-server: all checks passed"; fi
exit $((failures > 0))
