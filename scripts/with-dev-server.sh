#!/usr/bin/env bash
# Runs corvane-client from BIN_DIR in the foreground, against the server on
# port 5559 of the loopback interface. When nothing listens there, starts
# BIN_DIR/corvane-dev-server in the background first and stops it again when
# the client exits, whichever way it exits.
#   scripts/with-dev-server.sh BIN_DIR [client arguments]
set -uo pipefail

bin_dir=${1:?usage: $0 BIN_DIR [client arguments]}
shift
bin_dir=$(cd "$bin_dir" && pwd) || exit 1
port=5559
log=${CORVANE_DEV_SERVER_LOG:-$bin_dir/corvane-dev-server.log}
case $log in /*) ;; *) log=$(pwd)/$log ;; esac

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }

server_pid=
stop_server() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
    echo "Stopped the development server." >&2
  fi
  server_pid=
}
trap stop_server EXIT
# After Ctrl-C the terminal shows ^C: what follows starts on a line of its own.
trap 'echo >&2; exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

if listening; then
  echo "A server already listens on 127.0.0.1:$port; using it." >&2
else
  echo "Starting the development server (a stand-in for the Corvane server) on 127.0.0.1:$port; its log goes to $log" >&2
  "$bin_dir/corvane-dev-server" >"$log" 2>&1 </dev/null &
  server_pid=$!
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
