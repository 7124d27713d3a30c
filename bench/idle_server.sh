#!/usr/bin/env bash
# What an idle development server costs: the system calls it makes and the
# processor time it takes over SECONDS (default 10) with no connection.
# Prints the figures; asserts nothing.
#   bench/idle_server.sh [SERVER [SECONDS]]
set -euo pipefail
cd "$(dirname "$0")/.."
server=${1:-build/corvane-dev-server}
seconds=${2:-10}
command -v strace >/dev/null || { echo "idle_server: strace is needed (apt-get install -y strace)" >&2; exit 1; }
[ -x "$server" ] || { echo "idle_server: no server at $server (build it first)" >&2; exit 1; }
work=$(mktemp -d "$(dirname "$server")/idle-server.XXXXXX")  # beside the build, never in /tmp
pid=
cleanup() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
"$server" --endpoint 'tcp://127.0.0.1:*' >"$work/out" 2>"$work/err" &
pid=$!
sleep 1  # past its start
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
before=$(ticks)
timeout "$seconds" strace -f -c -o "$work/calls" -p "$pid" 2>/dev/null || true
after=$(ticks)
hz=$(getconf CLK_TCK)
calls=$(awk '$NF == "total" {print $(NF-2)}' "$work/calls")
echo "idle development server over $seconds s: ${calls:-0} system calls ($(awk -v c="${calls:-0}" -v s="$seconds" 'BEGIN {printf "%.1f", c / s}') a second), processor time $(awk -v t=$((after - before)) -v hz="$hz" -v s="$seconds" 'BEGIN {printf "%.2f%% of a core", 100 * t / hz / s}') (under strace)"
