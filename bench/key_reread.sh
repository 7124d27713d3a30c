#!/usr/bin/env bash
# How long a lone client waits for a reply while the development server reads
# its directory of client keys again: ENTRIES public certificates (default
# 10000), each also linked from a store beside the directory, and a CURVE
# client with one of the keys asking for the list without pause. Changes
# made to every entry at once: touch, chmod, removing the store's links (the
# entries' link counts and change times move), and the certificates taken
# out but the client's. Prints, for each, the longest reply in the 3 s before
# it and in the 3 s after it; asserts nothing. Run as inotify tells the
# server of changes, and again where the kernel gives no watch (the fault
# shim SHIM fails inotify_init1), when there is one.
#   bench/key_reread.sh [SERVER [ENTRIES [SHIM]]]
set -euo pipefail
cd "$(dirname "$0")/.."
server=${1:-build/corvane-dev-server}
entries=${2:-10000}
shim=${3:-}
if [ -z "$shim" ]; then
  for candidate in "$(dirname "$server")/bench/libbench_fault_shim.so" \
    "$(dirname "$server")/tests/libzmq_fault_shim.so"; do
    [ -f "$candidate" ] && shim=$candidate && break
  done
fi
python=/usr/bin/python3  # Debian's, with python3-zmq
[ -x "$server" ] || { echo "key_reread: no server at $server (build it first)" >&2; exit 1; }
"$python" -c 'import zmq' 2>/dev/null ||
  { echo "key_reread: $python with zmq is needed (apt-get install -y python3-zmq)" >&2; exit 1; }
work=$(mktemp -d "$(dirname "$server")/key-reread.XXXXXX")  # beside the build, never in /tmp
server_pid='' client_pid=''
stop_peers() {
  for pid in $client_pid $server_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  client_pid='' server_pid=''
}
cleanup() {
  stop_peers
  rm -rf "$work"
}
trap cleanup EXIT

# The certificates, as pyzmq's zmq.auth writes public ones, each linked
# from the store too; the client's own pair is the first.
make_certificates() {
  "$python" - "$1" "$entries" <<'PY'
import os, sys, zmq
run, entries = sys.argv[1], int(sys.argv[2])
for i in range(entries):
    public, secret = zmq.curve_keypair()
    name = "client%05d.key" % i
    with open(os.path.join(run, "store", name), "w") as out:
        out.write('metadata\ncurve\n    public-key = "%s"\n' % public.decode())
    os.link(os.path.join(run, "store", name), os.path.join(run, "clients", name))
    if i == 0:
        with open(os.path.join(run, "client.pair"), "w") as out:
            out.write(public.decode() + "\n" + secret.decode() + "\n")
PY
}

# The client: each reply's end (wall clock, as date +%s.%N gives it) and
# its time in ms, until the stop file is there.
ask_without_pause() {
  "$python" - "$@" <<'PY'
import os, sys, time, zmq
run, endpoint, server_key = sys.argv[1:4]
public, secret = open(os.path.join(run, "client.pair")).read().split()
context = zmq.Context()
client = context.socket(zmq.REQ)
client.curve_serverkey = server_key.encode()
client.curve_publickey, client.curve_secretkey = public.encode(), secret.encode()
client.rcvtimeo = 10000
client.linger = 0
client.connect(endpoint)
with open(os.path.join(run, "replies"), "w") as replies:
    while not os.path.exists(os.path.join(run, "stop")):
        sent = time.perf_counter()
        client.send(b'{"command": "listAllUsers"}')
        try:
            client.recv()
        except zmq.Again:
            replies.write("%.6f timeout\n" % time.time())
            break
        replies.write("%.6f %.3f\n" % (time.time(), (time.perf_counter() - sent) * 1000))
client.close()
context.term()
PY
}

# The changes are shell commands given to bash -c, their directory as $1.
# shellcheck disable=SC2016
# One run in the directory named run under the work directory, labelled
# label, the server started with the environment given after them.
run() {
  local label=$1
  local run=$work/$2
  shift 2
  mkdir "$run" "$run/clients" "$run/store"
  make_certificates "$run"
  env "$@" "$server" --endpoint 'tcp://127.0.0.1:*' --key-file "$run/server.key_secret" \
    --allow-client-keys "$run/clients" >"$run/out" 2>"$run/err" &
  server_pid=$!
  for _ in $(seq 100); do
    [ "$(grep -c . "$run/out" 2>/dev/null)" -ge 2 ] && break
    sleep 0.1
  done
  local endpoint server_key
  endpoint=$(sed -n 's/.*listening on //p' "$run/out")
  server_key=$(sed -n 's/.*public key: //p' "$run/out")
  if [ -z "$endpoint" ] || [ -z "$server_key" ]; then
    echo "key_reread: the server did not start:" >&2
    cat "$run/err" >&2
    exit 1
  fi
  ask_without_pause "$run" "$endpoint" "$server_key" &
  client_pid=$!
  sleep 1  # past the handshake
  change "$label" "$run" "touch *" bash -c 'cd "$1" && touch -- *' - "$run/clients"
  change "$label" "$run" "chmod 600 *" bash -c 'cd "$1" && chmod 600 -- *' - "$run/clients"
  change "$label" "$run" "removing the store's $entries hard links" rm -rf "$run/store"
  change "$label" "$run" "removing all certificates but the client's" \
    bash -c 'cd "$1" && find . -name "client*.key" ! -name client00000.key -delete' - "$run/clients"
  touch "$run/stop"
  wait "$client_pid"
  client_pid=
  stop_peers
  cat "$run/replies" >>"$work/replies"
  rm -rf "$run"
}

# One change to every entry, between two 3 s windows of replies; how many
# readings the server logged meanwhile.
change() {
  local label=$1 run=$2 what=$3
  shift 3
  sleep 3
  local before start end
  before=$(grep -c "client keys allowed now" "$run/err" || true)
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  sleep 3
  local after
  after=$(grep -c "client keys allowed now" "$run/err" || true)
  echo "$label|$what|$start|$end|$((after - before))" >>"$work/changes"
}

run "from inotify" watched
if [ -n "$shim" ]; then
  run "by looking (no inotify)" looking LD_PRELOAD="$shim" ZMQ_FAULT_CALL=inotify_init1 \
    ZMQ_FAULT_ERRNO=24
fi

"$python" - "$work" "$entries" <<'PY'
import os, sys
work, entries = sys.argv[1], sys.argv[2]
replies = []
for line in open(os.path.join(work, "replies")):
    at, ms = line.split()
    if ms == "timeout":
        sys.exit("key_reread: a reply did not come within 10 s")
    replies.append((float(at), float(ms)))
print("\n### A lone client's replies while %s client keys are read again (ms)\n" % entries)
print("| the server learns of changes | change to every entry | the change took | readings logged | longest reply in the 3 s before | in the 3 s after | more |")
print("|---|---|---|---|---|---|---|")
for line in open(os.path.join(work, "changes")):
    label, what, start, end, readings = line.strip().split("|")
    start, end = float(start), float(end)
    quiet = max(ms for at, ms in replies if start - 3 <= at < start)
    busy = max(ms for at, ms in replies if start <= at < end + 3)
    print("| %s | %s | %.0f ms | %s | %.3f | %.3f | %.3f |" % (
        label, what, (end - start) * 1000, readings, quiet, busy, busy - quiet))
PY
