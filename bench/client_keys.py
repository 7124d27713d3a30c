#!/usr/bin/python3
"""How long the development server takes to answer while its directory of
client keys changes: ENTRIES public certificates, one of them rewritten in
place every half second, and a CURVE client with an allowed key asking for
the list without pause for SECONDS, once as the kernel tells the server of
changes (inotify) and once where it gives no watch (the fault shim fails
inotify_init1). Prints a Markdown table of the reply times after the first
(which waits for the handshake too); asserts nothing.

  bench/client_keys.py DEV_SERVER SHIM WORK_DIR [ENTRIES [SECONDS]]
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import zmq


def certificate(public_key):
    return 'metadata\ncurve\n    public-key = "%s"\n' % public_key.decode()


def run(server, shim, work, entries, seconds, watched):
    clients = os.path.join(work, "clients")
    os.mkdir(clients)
    pairs = [zmq.curve_keypair() for _ in range(entries)]
    for i, (public, _) in enumerate(pairs):
        with open(os.path.join(clients, "client%05d.key" % i), "w") as out:
            out.write(certificate(public))
    environment = dict(os.environ)
    if not watched:
        environment.update(LD_PRELOAD=shim, ZMQ_FAULT_CALL="inotify_init1", ZMQ_FAULT_ERRNO="24")
    with open(os.path.join(work, "server.log"), "w") as log:
        process = subprocess.Popen(
            [server, "--endpoint", "tcp://127.0.0.1:*", "--key-file",
             os.path.join(work, "server.key_secret"), "--allow-client-keys", clients],
            stdout=subprocess.PIPE, stderr=log, env=environment, text=True)
    try:
        endpoint = process.stdout.readline().split("listening on ")[1].strip()
        server_key = process.stdout.readline().split("public key: ")[1].strip()
        context = zmq.Context()
        client = context.socket(zmq.REQ)
        client.curve_serverkey = server_key.encode()
        client.curve_publickey, client.curve_secretkey = pairs[0]
        client.setsockopt(zmq.RCVTIMEO, 10000)
        client.setsockopt(zmq.LINGER, 0)
        client.connect(endpoint)
        times = []
        rewritten = 0
        start = time.monotonic()
        next_change = start + 0.5
        while time.monotonic() - start < seconds:
            now = time.monotonic()
            if now >= next_change:
                # Rewritten in place, as an editor that keeps the file does.
                rewritten += 1
                name = "client%05d.key" % (1 + rewritten % (entries - 1))
                with open(os.path.join(clients, name), "w") as out:
                    out.write(certificate(zmq.curve_keypair()[0]))
                next_change = now + 0.5
            sent = time.perf_counter()
            client.send(b'{"command": "listAllUsers"}')
            client.recv()
            times.append((time.perf_counter() - sent) * 1000)
        # The first reply waits for the CURVE handshake too.
        del times[0]
        client.close()
        context.term()
        return times, rewritten
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=10)
        shutil.rmtree(clients)


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    server, shim, work_dir = sys.argv[1:4]
    entries = int(sys.argv[4]) if len(sys.argv) > 4 else 10000
    seconds = float(sys.argv[5]) if len(sys.argv) > 5 else 10
    print("\n### Replies while the client keys change (ms)\n")
    print("%d certificates, one rewritten every 0.5 s, %g s of list requests each.\n"
          % (entries, seconds))
    print("| the server learns of changes | replies | keys rewritten | median | 99th percentile | longest |")
    print("|---|---|---|---|---|---|")
    for watched in (True, False):
        work = tempfile.mkdtemp(prefix="client-keys-bench-", dir=work_dir)
        try:
            times, rewritten = run(server, shim, work, entries, seconds, watched)
        finally:
            shutil.rmtree(work)
        times.sort()
        print("| %s | %d | %d | %.3f | %.3f | %.3f |" % (
            "from inotify" if watched else "by looking (no inotify)", len(times), rewritten,
            statistics.median(times), times[int(len(times) * 0.99)], times[-1]))


if __name__ == "__main__":
    main()
