#!/usr/bin/env bash
# Runs corvane-client from BIN_DIR in the foreground, against the server on
# port 5559 of the loopback interface. When nothing listens there, starts
# BIN_DIR/corvane-dev-server in the background first. Every session holds a
# shared lock on BIN_DIR/corvane-dev-server.users while it runs; the last
# session to leave, whichever way it leaves, stops the server that one of
# them started, so that no session loses the server it was told it uses. A
# server that no session started is never stopped.
#   scripts/with-dev-server.sh BIN_DIR [client arguments]
set -uo pipefail

bin_dir=${1:?usage: $0 BIN_DIR [client arguments]}
shift
bin_dir=$(cd "$bin_dir" && pwd) || exit 1
port=5559
log=${CORVANE_DEV_SERVER_LOG:-$bin_dir/corvane-dev-server.log}
case $log in /*) ;; *) log=$(pwd)/$log ;; esac

users=$bin_dir/corvane-dev-server.users
pid_file=$bin_dir/corvane-dev-server.pid

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }

# The server a session started, while it is still that program.
started_server() {
  local pid
  pid=$(cat "$pid_file" 2>/dev/null) || return 1
  [ -n "$pid" ] && [ "$(tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | head -n 1)" = "$bin_dir/corvane-dev-server" ] &&
    echo "$pid"
}

# The last session out (the one that gets the lock alone) stops the server.
leave() {
  local pid
  if flock -x -n 9 && pid=$(started_server); then
    kill -TERM "$pid" 2>/dev/null
    # Ours to wait for when this session started it; another's ends soon after.
    wait "$pid" 2>/dev/null || for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    rm -f "$pid_file"
    echo "Stopped the development server." >&2
  elif pid=$(started_server); then
    echo "The development server (pid $pid) stays: another session uses it." >&2
  fi
}

exec 9>>"$users"
flock -s 9
trap leave EXIT
# After Ctrl-C the terminal shows ^C: what follows starts on a line of its own.
trap 'echo >&2; exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

if listening; then
  if started_server >/dev/null; then
    echo "The development server another session started listens on 127.0.0.1:$port; using it (the last session to leave stops it)." >&2
  else
    echo "A server already listens on 127.0.0.1:$port; using it." >&2
  fi
else
  echo "Starting the development server (a stand-in for the Corvane server) on 127.0.0.1:$port; its log goes to $log" >&2
  # Its own process group, so that a Ctrl-C meant for this session's client
  # does not stop the server another session may come to use.
  setsid "$bin_dir/corvane-dev-server" >"$log" 2>&1 </dev/null 9>&- &
  server_pid=$!
  echo "$server_pid" >"$pid_file"
  for _ in $(seq 100); do
    listening && break
    if ! kill -0 "$server_pid" 2>/dev/null; then
      echo "The development server did not start:" >&2
      cat "$log" >&2
      exit 1
    fi
    sleep 0.05
  done
fi

"$bin_dir/corvane-client" "$@"
