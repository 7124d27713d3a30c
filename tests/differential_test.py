#!/usr/bin/python3
"""The client against a bare REQ socket, world by world.

    differential_test.py CLIENT [--slow] [WORLD...]

Each world is a set of peers on 127.0.0.1: raw ZMTP 3.0 and ZMTP 2.0 REP
servers that may close after each reply, take one connection at a time or
stall in their greeting, and TCP relays that slow each chunk down, refuse
until their backend comes up, or share the connections between two
backends. A bare pyzmq REQ socket with no options (a receive timeout only,
as a bound) meets each world first, and then the built client, with the
same request texts in the same order, each side with peers of its own.
Where a server closes after each reply, a bare socket now and then loses a
request sent as the close comes; its side is then met afresh, up to three
times in all, and the first time it gets every reply is the measure.

The channel's rule, checked over what the peers logged, not over what the
client says of itself:
  - a request that changes something (add, delete, login, logout, report)
    reaches a server at most once per time it was asked for;
  - the client sends only the texts of its request catalogue, and nothing
    reaches a peer that is not a ZeroMQ server;
  - where the bare socket got every reply in T seconds, the client exits 0
    with every reply printed within 1.5 * T + 1 s, and each request reached
    the servers as often as the bare socket's did (a read may go up to 4
    times more).
Every world prints the bare socket's replies and time, the client's status,
replies and time, and what each peer logged. The status is 1 when a world
breaks the rule, 2 on a usage error, 77 (a skip) without pyzmq.

The world over two backends, the first stalled in its greeting, takes over
30 s (the bare socket's handshake gives up at 30 s); it runs with --slow,
or when named.
"""

import atexit
import ctypes
import os
import queue
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

try:
    import zmq
except ImportError as error:  # the Debian package python3-zmq
    print(f"skipped: {sys.executable} has no zmq (python3-zmq): {error}")
    sys.exit(77)

PASSWORD = "pw"
HOST = "127.0.0.1"
TICK = 0.05  # how often a waiting peer looks whether it should stop
READ_LIMIT = 10.0  # the longest a peer waits for the rest of a frame

# --------------------------------------------------------------------------
# The request texts, formed as the client's catalogue forms them.

ROLES = {"user1": "admin", "user2": "operator", "user3": "operator", "user4": "operator"}
REPORT_TEXT = ('{"command": "createValidationReport", "validationTime": "170525 02:58",'
               + "\t" * 10 + '"validationDirName": "20170222"}')
READS = {"list", "current"}


def json_string_content(raw):
    """The content of a JSON string as the catalogue writes it: '"', '\\'
    and the control bytes escaped, every other byte as it is."""
    short = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r",
             "\t": "\\t"}
    out = []
    for c in raw:
        if c in short:
            out.append(short[c])
        elif ord(c) < 0x20:
            out.append("\\u%04x" % ord(c))
        else:
            out.append(c)
    return "".join(out)


def user_name(word):
    return word if word.startswith("user") else "user" + word


def request_text(task):
    """The body the client sends for one command (its words)."""
    verb = task[0]
    password = json_string_content(PASSWORD)
    if verb == "list":
        text = '{"command": "listAllUsers"}'
    elif verb == "current":
        text = '{"command": "getCurrentUser"}'
    elif verb == "logout":
        text = '{"command": "logoutUser"}'
    elif verb == "report":
        text = REPORT_TEXT
    elif verb == "add":
        user = user_name(task[1])
        text = (f'{{"command": "addUser", "username": "{user}", "role": "{ROLES[user]}", '
                f'"password": "{password}"}}')
    elif verb == "delete":
        user = user_name(task[1])
        text = f'{{"command": "deleteUser", "username": "{user}", "role": "{ROLES[user]}"}}'
    elif verb == "login":
        user = user_name(task[1])
        text = f'{{"command": "loginUser", "username": "{user}", "password": "{password}"}}'
    else:
        raise ValueError(f"no request for {task}")
    return text.encode()


def task_label(task):
    return task[0] if len(task) == 1 else f"{task[0]} {user_name(task[1])}"


# --------------------------------------------------------------------------
# What the peers of one side of a world logged.


class Log:
    def __init__(self):
        self.start = time.monotonic()
        self.lock = threading.Lock()
        self.entries = []  # (seconds since start, peer, connection, what)
        self.requests = []  # (peer, connection, body, reply): what reached a server
        self.foreign = []  # (peer, connection, bytes): what reached a peer that is no server
        self.replies = 0
        self.labels = {}

    def note(self, peer, conn, what):
        with self.lock:
            self.entries.append((time.monotonic() - self.start, peer, conn, what))

    def request(self, peer, conn, body):
        """A whole request taken in by a server: its reply."""
        with self.lock:
            reply = b"reply-%d" % self.replies
            self.replies += 1
            self.requests.append((peer, conn, body, reply))
            self.entries.append((time.monotonic() - self.start, peer, conn,
                                 f"request {self.label(body)} -> {reply.decode()}"))
            return reply

    def received_by_nonserver(self, peer, conn, data):
        with self.lock:
            self.foreign.append((peer, conn, data))

    def label(self, body):
        return self.labels.get(body, repr(body[:60]))

    def print(self, indent="    ", head=40, tail=20):
        """Every entry, or the first and the last of a long log."""
        with self.lock:
            entries = list(self.entries)
        if not entries:
            print(f"{indent}(nothing)")
        for i, (at, peer, conn, what) in enumerate(entries):
            if head <= i < len(entries) - tail:
                if i == head:
                    print(f"{indent}... {len(entries) - head - tail} more entries ...")
                continue
            where = f"{peer}#{conn}" if conn else peer
            print(f"{indent}+{at:7.3f} {where}: {what}")


class Stopping:
    """A thread that loops until stopped; the base of every peer."""

    def __init__(self, log, name):
        self.log = log
        self.name = name
        self.stop_event = threading.Event()
        self.threads = []
        self.sockets = []
        self.sockets_lock = threading.Lock()
        self.connections = 0
        RUNNING.append(self)

    def spawn(self, target, *args):
        thread = threading.Thread(target=target, args=args, daemon=True)
        self.threads.append(thread)
        thread.start()

    def keep(self, sock):
        with self.sockets_lock:
            self.sockets.append(sock)
        return sock

    def next_connection(self):
        self.connections += 1
        return self.connections

    def stop(self):
        self.stop_event.set()
        for thread in self.threads:
            thread.join(2)
        with self.sockets_lock:
            for sock in self.sockets:
                try:
                    sock.close()
                except OSError:
                    pass
            self.sockets.clear()


RUNNING = []  # every peer and relay started, to be stopped
CHILDREN = []  # every client started, to be ended by its id


class Closed(Exception):
    """The connection ended (or the peer was stopped) before what it waited for."""


def listening_socket(listen=True):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((HOST, 0))
    if listen:
        sock.listen(16)
    return sock


class Listener(Stopping):
    """Accepts connections on a port of the system's choice and serves each
    in a thread of its own, or one at a time in the accepting thread."""

    def __init__(self, log, name, one_at_a_time=False, listen_now=True):
        super().__init__(log, name)
        self.one_at_a_time = one_at_a_time
        self.listener = self.keep(listening_socket(listen_now))
        self.port = self.listener.getsockname()[1]
        self.listening = listen_now
        if listen_now:
            self.spawn(self.accept_loop)

    @property
    def endpoint(self):
        return f"tcp://{HOST}:{self.port}"

    def come_up(self):
        """Starts listening on the port held since the start: until now, a
        connection to it was refused."""
        self.listener.listen(16)
        self.listening = True
        self.log.note(self.name, 0, "up: listening")
        self.spawn(self.accept_loop)

    def accept_loop(self):
        while not self.stop_event.is_set():
            ready, _, _ = select.select([self.listener], [], [], TICK)
            if not ready:
                continue
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.keep(conn)
            cid = self.next_connection()
            self.log.note(self.name, cid, "accepted")
            if self.one_at_a_time:
                self.run_connection(conn, cid)
            else:
                self.spawn(self.run_connection, conn, cid)

    def run_connection(self, conn, cid):
        try:
            why = self.serve(conn, cid) or "closed by the peer"
        except Closed as end:
            why = str(end)
        except OSError as error:
            why = f"connection error: {error}"
        self.log.note(self.name, cid, why)
        try:
            conn.close()
        except OSError:
            pass

    # Reading, bounded, and ended by stop().
    def recv_some(self, conn, limit=READ_LIMIT):
        deadline = time.monotonic() + limit
        while not self.stop_event.is_set():
            if time.monotonic() > deadline:
                raise Closed("closed: nothing came for %.0f s" % limit)
            try:
                ready, _, _ = select.select([conn], [], [], TICK)
            except (OSError, ValueError):
                raise Closed("stopped") from None
            if ready:
                data = conn.recv(65536)
                if not data:
                    raise Closed("closed by the peer")
                return data
        raise Closed("stopped")

    def recv_exact(self, conn, buffer, size, what):
        while len(buffer) < size:
            try:
                buffer.extend(self.recv_some(conn))
            except Closed as end:
                raise Closed(f"{end} in {what} ({len(buffer)} of {size} bytes)") from None
        data = bytes(buffer[:size])
        del buffer[:size]
        return data

    def serve(self, conn, cid):
        raise NotImplementedError


class Staller(Listener):
    """Accepts and sends nothing, as a peer stalled in its greeting; it is no
    ZeroMQ server, and whatever it is sent is kept."""

    def serve(self, conn, cid):
        got = bytearray()
        while True:
            try:
                data = self.recv_some(conn, limit=3600)
            except Closed as end:
                if got:
                    self.log.note(self.name, cid, f"received {len(got)} bytes: {bytes(got[:24])!r}")
                    self.log.received_by_nonserver(self.name, cid, bytes(got))
                return f"{end}, having sent nothing"
            got.extend(data)


class Zmtp3Server(Listener):
    """A raw ZMTP 3.0 REP server with the NULL mechanism."""

    GREETING = (b"\xff" + b"\x00" * 8 + b"\x7f" + b"\x03\x00" + b"NULL".ljust(20, b"\x00")
                + b"\x00" + b"\x00" * 31)
    READY = b"\x05READY" + b"\x0bSocket-Type" + (3).to_bytes(4, "big") + b"REP"

    def __init__(self, log, name="zmtp3", close_after_reply=False, **kwargs):
        self.close_after_reply = close_after_reply
        super().__init__(log, name, **kwargs)

    @staticmethod
    def frame(body, more=False, command=False):
        flags = (0x01 if more else 0) | (0x04 if command else 0)
        if len(body) > 255:
            return bytes([flags | 0x02]) + len(body).to_bytes(8, "big") + body
        return bytes([flags, len(body)]) + body

    def read_frame(self, conn, buffer, what):
        flags = self.recv_exact(conn, buffer, 1, what)[0]
        if flags & 0x02:
            size = int.from_bytes(self.recv_exact(conn, buffer, 8, what), "big")
        else:
            size = self.recv_exact(conn, buffer, 1, what)[0]
        if size > 1 << 20:
            raise Closed(f"closed: a frame of {size} bytes")
        return flags, self.recv_exact(conn, buffer, size, what)

    def serve(self, conn, cid):
        conn.sendall(self.GREETING + self.frame(self.READY, command=True))
        buffer = bytearray()
        theirs = self.recv_exact(conn, buffer, 64, "the greeting")
        if theirs[0] != 0xFF or theirs[9] & 1 == 0:
            raise Closed(f"closed: no ZMTP greeting: {theirs[:12]!r}")
        if theirs[10] < 3 or theirs[12:16] != b"NULL":
            raise Closed(f"closed: greeting of version {theirs[10]}, mechanism {theirs[12:32]!r}")
        flags, ready = self.read_frame(conn, buffer, "the READY command")
        if not flags & 0x04 or not ready.startswith(b"\x05READY"):
            raise Closed(f"closed: no READY but {ready[:16]!r}")
        self.log.note(self.name, cid, "handshake done")
        while True:
            parts = []
            while True:
                flags, body = self.read_frame(conn, buffer, "a request")
                if flags & 0x04:
                    if body.startswith(b"\x04PING"):  # heartbeats, if the client asks
                        conn.sendall(self.frame(b"\x04PONG" + body[7:], command=True))
                    continue
                parts.append(body)
                if not flags & 0x01:
                    break
            reply = self.log.request(self.name, cid, parts[-1])
            out = b"".join(self.frame(part, more=True) for part in parts[:-1])
            conn.sendall(out + self.frame(reply))
            if self.close_after_reply:
                return "closed by this server after its reply"


class Zmtp2Server(Listener):
    """A raw ZMTP 2.0 REP server, as older servers speak it."""

    # The signature (0xff, a length of 1 in 8 bytes, 0x7f), revision 1, REP.
    GREETING = b"\xff" + b"\x00" * 7 + b"\x01\x7f" + b"\x01" + b"\x04"

    def __init__(self, log, name="zmtp2", close_after_reply=False, **kwargs):
        self.close_after_reply = close_after_reply
        super().__init__(log, name, **kwargs)

    @staticmethod
    def frame(body, more=False):
        flags = 0x01 if more else 0
        if len(body) > 255:
            return bytes([flags | 0x02]) + len(body).to_bytes(8, "big") + body
        return bytes([flags, len(body)]) + body

    read_frame = Zmtp3Server.read_frame

    def serve(self, conn, cid):
        conn.sendall(self.GREETING + self.frame(b""))  # the greeting and an empty identity
        buffer = bytearray()
        theirs = self.recv_exact(conn, buffer, 12, "the greeting")
        if theirs[0] != 0xFF or theirs[9] & 1 == 0:
            raise Closed(f"closed: no ZMTP greeting: {theirs!r}")
        self.read_frame(conn, buffer, "the identity")
        self.log.note(self.name, cid, "handshake done")
        while True:
            parts = []
            while True:
                flags, body = self.read_frame(conn, buffer, "a request")
                parts.append(body)
                if not flags & 0x01:
                    break
            reply = self.log.request(self.name, cid, parts[-1])
            out = b"".join(self.frame(part, more=True) for part in parts[:-1])
            conn.sendall(out + self.frame(reply))
            if self.close_after_reply:
                return "closed by this server after its reply"


class PyzmqRep(Stopping):
    """A plain REP socket of pyzmq: the well-behaved server."""

    def __init__(self, log, context, name="pyzmq-rep"):
        super().__init__(log, name)
        self.context = context
        self.bound = threading.Event()
        self.endpoint = None
        self.spawn(self.run)
        if not self.bound.wait(5):
            raise RuntimeError("the REP socket did not bind")

    def run(self):
        sock = self.context.socket(zmq.REP)
        sock.setsockopt(zmq.LINGER, 0)
        sock.bind(f"tcp://{HOST}:*")
        self.endpoint = sock.getsockopt(zmq.LAST_ENDPOINT).decode()
        self.bound.set()
        poller = zmq.Poller()
        poller.register(sock, zmq.POLLIN)
        try:
            while not self.stop_event.is_set():
                if not poller.poll(TICK * 1000):
                    continue
                frame = sock.recv(copy=False)
                try:
                    conn = f"fd{frame.get(zmq.SRCFD)}"
                except zmq.ZMQError:
                    conn = "?"
                sock.send(self.log.request(self.name, conn, frame.bytes))
        finally:
            sock.close(0)


class Relay(Listener):
    """A TCP relay to one or more backends, taken in turn. Each chunk waits
    `delay` seconds before it goes on; a connection whose backend refuses is
    closed at once."""

    def __init__(self, log, backends, name="relay", delay=0.0):
        self.backends = backends  # (name, port)
        self.delay = delay
        self.turn = 0
        super().__init__(log, name)

    def serve(self, conn, cid):
        backend_name, port = self.backends[self.turn % len(self.backends)]
        self.turn += 1
        back = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.keep(back)
        back.settimeout(5)
        try:
            back.connect((HOST, port))
        except OSError as error:
            back.close()
            return f"closed at once: {backend_name} refused ({error.strerror})"
        back.settimeout(None)
        self.log.note(self.name, cid, f"on to {backend_name}")
        done = [threading.Event(), threading.Event()]
        self.spawn(self.pump, conn, back, done[0], cid, "to the server")
        self.spawn(self.pump, back, conn, done[1], cid, "to the client")
        while not self.stop_event.is_set() and not all(d.is_set() for d in done):
            time.sleep(TICK)
        back.close()
        return "both ways ended"

    def pump(self, source, sink, done, cid, way):
        """One way: a reader that time-stamps each chunk and a writer that
        sends it once it has waited its delay; the end of input goes on as a
        half close, after its delay too."""
        chunks = queue.Queue()
        total = [0]

        def reader():
            while not self.stop_event.is_set():
                try:
                    ready, _, _ = select.select([source], [], [], TICK)
                    data = source.recv(65536) if ready else None
                except OSError:
                    data = b""
                if data is None:
                    continue
                chunks.put((time.monotonic() + self.delay, data))
                if not data:
                    return

        thread = threading.Thread(target=reader, daemon=True)
        thread.start()
        try:
            while not self.stop_event.is_set():
                try:
                    due, data = chunks.get(timeout=TICK)
                except queue.Empty:
                    continue
                while time.monotonic() < due and not self.stop_event.is_set():
                    time.sleep(min(TICK, max(0.0, due - time.monotonic())))
                if not data:
                    sink.shutdown(socket.SHUT_WR)
                    return
                sink.sendall(data)
                total[0] += len(data)
        except OSError:
            pass
        finally:
            self.log.note(self.name, cid, f"{total[0]} bytes {way}, then its end")
            done.set()
            thread.join(1)


# --------------------------------------------------------------------------
# The worlds. Each builds its peers afresh for each side and returns the
# endpoint that the bare socket and the client are given.


def world_close_after_reply(server_class):
    def build(log, context):
        server = server_class(log, close_after_reply=True)
        return server.endpoint
    return build


def world_slow_relay(delay):
    def build(log, context):
        server = Zmtp2Server(log)
        relay = Relay(log, [("zmtp2", server.port)], name=f"relay-{delay}s", delay=delay)
        return relay.endpoint
    return build


def world_late_backend(server_class):
    def build(log, context):
        server = server_class(log, listen_now=False)
        relay = Relay(log, [(server.name, server.port)], name="relay")
        timer = threading.Timer(2.0, server.come_up)
        timer.daemon = True
        timer.start()
        TIMERS.append(timer)
        return relay.endpoint
    return build


def world_one_at_a_time(log, context):
    server = Zmtp2Server(log, one_at_a_time=True)
    return server.endpoint


def world_control(log, context):
    server = PyzmqRep(log, context)
    return server.endpoint


def world_round_robin_stalled(log, context):
    stalled = Staller(log, "stalled")
    server = Zmtp3Server(log)
    relay = Relay(log, [("stalled", stalled.port), ("zmtp3", server.port)], name="round-robin")
    return relay.endpoint


def world_silent(log, context):
    stalled = Staller(log, "silent")
    return stalled.endpoint


TIMERS = []


class World:
    def __init__(self, name, about, build, participants, bound=10.0, client_args=(), slow=False,
                 attempts=3):
        self.name = name
        self.about = about
        self.build = build
        self.participants = participants  # (start offset, [task...]) each
        self.bound = bound  # the bare socket's receive timeout, per reply
        self.client_args = list(client_args)
        self.slow = slow
        # The bare socket may lose a request where a server closes after its
        # reply (sent just before the close is seen, it goes down the old
        # connection): the world is met afresh until it gets every reply, this
        # many times at most.
        self.attempts = attempts


def tasks(*words):
    """Command words as the client's one-shot line takes them, split into tasks."""
    out, i = [], 0
    while i < len(words):
        take = 2 if words[i] in ("add", "delete", "login") else 1
        out.append(tuple(words[i:i + take]))
        i += take
    return out


WORLDS = [
    World("1-zmtp3-close", "a ZMTP 3.0 server that closes after each reply",
          world_close_after_reply(Zmtp3Server), [(0, tasks("add", "user2", "login", "2", "report"))]),
    World("2-zmtp2-close", "a ZMTP 2.0 server that closes after each reply",
          world_close_after_reply(Zmtp2Server), [(0, tasks("add", "user2", "login", "2", "report"))]),
    World("3-zmtp2-slow-relay", "a ZMTP 2.0 server behind a relay that holds each chunk 0.3 s",
          world_slow_relay(0.3), [(0, tasks("list"))]),
    World("3b-zmtp2-slower-relay", "a ZMTP 2.0 server behind a relay that holds each chunk 0.6 s",
          world_slow_relay(0.6), [(0, tasks("list"))]),
    World("4-late-zmtp3", "a relay whose ZMTP 3.0 server comes up 2 s after the start",
          world_late_backend(Zmtp3Server), [(0, tasks("list"))], client_args=["--timeout", "10"]),
    World("4b-late-zmtp2", "a relay whose ZMTP 2.0 server comes up 2 s after the start",
          world_late_backend(Zmtp2Server), [(0, tasks("list"))], client_args=["--timeout", "10"]),
    World("5-one-at-a-time-two", "a ZMTP 2.0 server that takes one connection at a time, "
          "two clients 1 s apart", world_one_at_a_time, [(0, tasks("list")), (1, tasks("list"))]),
    World("6-one-at-a-time-timeout", "a ZMTP 2.0 server that takes one connection at a time, "
          "the client with --timeout 2", world_one_at_a_time, [(0, tasks("list"))],
          client_args=["--timeout", "2"]),
    World("7-zmtp3-close-reports", "a ZMTP 3.0 server that closes after each reply, three reports",
          world_close_after_reply(Zmtp3Server), [(0, tasks("report", "report", "report"))]),
    World("8-control", "a pyzmq REP socket, the well-behaved server",
          world_control, [(0, tasks("add", "user2", "login", "2", "report", "list", "logout"))]),
    World("9-round-robin-stalled", "a relay over two backends in turn, the first stalled in its "
          "greeting, the second a ZMTP 3.0 server", world_round_robin_stalled,
          [(0, tasks("list"))], bound=45.0, slow=True),
    World("10-silent-peer", "a TCP peer that accepts and never speaks, the client with "
          "--timeout 2", world_silent, [(0, tasks("list"))], bound=3.0,
          client_args=["--timeout", "2"], attempts=1),
]


# --------------------------------------------------------------------------
# The two sides.


class Result:
    def __init__(self, task_list):
        self.tasks = task_list
        self.replies = []
        self.seconds = None
        self.status = None  # the client's
        self.out = ""
        self.err = ""
        self.why = ""

    @property
    def complete(self):
        return len(self.replies) == len(self.tasks)


def run_bare(context, endpoint, task_list, bound, result):
    started = time.monotonic()
    sock = context.socket(zmq.REQ)
    sock.setsockopt(zmq.RCVTIMEO, int(bound * 1000))
    sock.setsockopt(zmq.SNDTIMEO, int(bound * 1000))
    try:
        sock.connect(endpoint)
        for task in task_list:
            sock.send(request_text(task))
            result.replies.append(sock.recv())
    except zmq.Again:
        result.why = f"no reply within {bound:.0f} s"
    except zmq.ZMQError as error:
        result.why = str(error)
    finally:
        result.seconds = time.monotonic() - started
        sock.close(0)  # its connection ends with it, as a client's does when it exits


def client_env(tmpdir):
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
    env.update(CORVANE_PASSWORD=PASSWORD, TMPDIR=tmpdir)
    return env


LIBC = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def end_with_test(parent):
    """In the client between fork and exec: the kernel kills it when the
    thread that started it ends, so that a test killed outright (CTest's
    SIGKILL at its time limit) leaves no client behind. The thread is the
    one that waits for the client (run_client), so it outlives it; a test
    that ended before the signal was asked for has handed the client to
    another parent already."""
    if LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL) != 0 or os.getppid() != parent:
        os._exit(127)


def run_client(client, endpoint, args, task_list, kill_after, tmpdir, result):
    argv = [client, "--server", endpoint] + args + [w for t in task_list for w in t]
    result.argv = argv
    started = time.monotonic()
    parent = os.getpid()
    child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=client_env(tmpdir),
                             preexec_fn=lambda: end_with_test(parent))
    CHILDREN.append(child)
    try:
        out, err = child.communicate(timeout=kill_after)
        result.seconds = time.monotonic() - started
        result.status = child.returncode
    except subprocess.TimeoutExpired:
        result.seconds = time.monotonic() - started
        os.kill(child.pid, signal.SIGKILL)
        out, err = child.communicate()
        result.status = f"killed after {result.seconds:.1f} s"
    result.out = out.decode(errors="replace")
    result.err = err.decode(errors="replace")
    result.replies = [line.encode() for line in result.out.splitlines()]


def run_side(world, context, starter):
    """Builds the world's peers afresh and starts each participant at its
    offset; returns the log and the results."""
    log = Log()
    for _, task_list in world.participants:
        for task in task_list:
            log.labels[request_text(task)] = task_label(task)
    endpoint = world.build(log, context)
    log.start = time.monotonic()
    results, threads = [], []
    for offset, task_list in world.participants:
        wait = log.start + offset - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        result = Result(task_list)
        results.append(result)
        thread = threading.Thread(target=starter, args=(endpoint, task_list, result), daemon=True)
        threads.append(thread)
        thread.start()
    for thread in threads:
        thread.join()
    time.sleep(0.2)  # what is still on its way reaches the peers' logs
    stop_all()
    return log, results


def stop_all():
    for timer in TIMERS:
        timer.cancel()
    TIMERS.clear()
    while RUNNING:
        RUNNING.pop().stop()


def end_children():
    for child in CHILDREN:
        if child.poll() is None:
            os.kill(child.pid, signal.SIGKILL)
            child.wait(5)
    CHILDREN.clear()


# --------------------------------------------------------------------------
# The rule.


def counts(log):
    out = {}
    for _, _, body, _ in log.requests:
        out[body] = out.get(body, 0) + 1
    return out


def judge(bare_log, bare, client_log, client):
    """The ways the client's side breaks the rule, each in words."""
    broken = []
    asked = {}
    for result in client:
        for task in result.tasks:
            text = request_text(task)
            asked[text] = asked.get(text, 0) + 1
    got = counts(client_log)
    for text, n in got.items():
        if text not in asked:
            broken.append(f"a server was sent {text[:60]!r}, no request asked for")
        elif text in asked and not is_read(text) and n > asked[text]:
            broken.append(f"{client_log.label(text)} reached the server {n} times, "
                          f"asked for {asked[text]}")
    for peer, conn, data in client_log.foreign:
        if b'"command"' in data:
            broken.append(f"a request reached {peer}#{conn}, which is no ZeroMQ server")
    if not all(result.complete for result in bare):
        return broken, False
    expected = counts(bare_log)
    for text, n in asked.items():
        mine, theirs = got.get(text, 0), expected.get(text, 0)
        label = client_log.label(text)
        if is_read(text):
            if not theirs <= mine <= theirs + 4 * n:
                broken.append(f"{label} reached the server {mine} times, the bare socket's "
                              f"{theirs} (a read may go up to {4 * n} times more)")
        elif mine != theirs:
            broken.append(f"{label} reached the server {mine} times, the bare socket's {theirs}")
    sent = {}
    for _, _, body, reply in client_log.requests:
        sent.setdefault(body, set()).add(reply)
    for i, (b, c) in enumerate(zip(bare, client)):
        who = f"client {i + 1}" if len(client) > 1 else "the client"
        limit = 1.5 * b.seconds + 1
        if c.status != 0:
            broken.append(f"{who} ended with status {c.status}, not 0")
        if c.seconds > limit:
            broken.append(f"{who} took {c.seconds:.2f} s, over 1.5 * {b.seconds:.2f} + 1 = "
                          f"{limit:.2f} s")
        shown = sum(1 for task, line in zip(c.tasks, c.replies)
                    if line in sent.get(request_text(task), set()))
        if shown != len(c.tasks) or len(c.replies) != len(c.tasks):
            broken.append(f"{who} printed {shown} of {len(c.tasks)} replies "
                          f"({len(c.replies)} lines)")
    return broken, True


def is_read(text):
    return text in (request_text(("list",)), request_text(("current",)))


# --------------------------------------------------------------------------


def show_result(side, result, limit=None):
    replies = ", ".join(r.decode(errors="replace") for r in result.replies) or "none"
    line = (f"  {side}: replies {len(result.replies)}/{len(result.tasks)} [{replies}] "
            f"in {result.seconds:.3f} s")
    if result.status is not None:
        line = f"  {side}: status {result.status}, " + line.split(": ", 1)[1]
    if limit is not None:
        line += f" (limit {limit:.2f} s)"
    if result.why:
        line += f": {result.why}"
    print(line)
    if result.status is not None:
        print(f"    command: {' '.join(result.argv[1:])}")
        for text in result.err.splitlines():
            print(f"    stderr: {text}")


def run_world(world, client, context, tmpdir):
    labels = "; ".join(", ".join(task_label(t) for t in ts) for _, ts in world.participants)
    print(f"== {world.name}: {world.about}; {labels}")

    def bare_start(endpoint, task_list, result):
        run_bare(context, endpoint, task_list, world.bound, result)

    for attempt in range(1, world.attempts + 1):
        bare_log, bare = run_side(world, context, bare_start)
        again = f" (attempt {attempt})" if attempt > 1 else ""
        for i, result in enumerate(bare):
            show_result("bare" if len(bare) == 1 else f"bare {i + 1}", result)
        print(f"  bare side's peers{again}:")
        bare_log.print()
        if all(r.complete for r in bare):
            break

    complete = all(r.complete for r in bare)
    limits = [1.5 * r.seconds + 1 if complete else None for r in bare]

    def client_start(endpoint, task_list, result):
        index = next(i for i, (_, ts) in enumerate(world.participants) if ts is task_list)
        limit = limits[index]
        kill_after = (limit if limit else world.bound * len(task_list)) + 5
        run_client(client, endpoint, world.client_args, task_list, kill_after, tmpdir, result)

    client_log, mine = run_side(world, context, client_start)
    for i, result in enumerate(mine):
        show_result("client" if len(mine) == 1 else f"client {i + 1}", result, limits[i])
    print("  client side's peers:")
    client_log.print()
    broken, applies = judge(bare_log, bare, client_log, mine)
    if not applies:
        print("  (the bare socket did not get every reply: only the limits on what reaches "
              "the servers apply)")
    if broken:
        print(f"  FAIL {world.name}: " + "; ".join(broken))
    else:
        print(f"  pass {world.name}")
    print(flush=True)
    return broken


class WatchdogExpired(BaseException):
    pass


def main(argv):
    args = [a for a in argv[1:] if a != "--slow"]
    slow = "--slow" in argv[1:]
    if not args or args[0] in ("-h", "--help"):
        print(__doc__.strip())
        print("\nWorlds:")
        for world in WORLDS:
            print(f"  {world.name}{' (slow)' if world.slow else ''}: {world.about}")
        return 0 if args else 2
    client = os.path.abspath(args[0])
    if not os.access(client, os.X_OK):
        print(f"differential_test: no client at {client}", file=sys.stderr)
        return 2
    chosen = []
    for name in args[1:]:
        found = [w for w in WORLDS if name in (w.name, w.name.split("-", 1)[0])]
        if not found:
            print(f"differential_test: no world {name}; the worlds: "
                  + ", ".join(w.name for w in WORLDS), file=sys.stderr)
            return 2
        chosen += found
    if not chosen:
        chosen = [w for w in WORLDS if slow or not w.slow]

    # Files, if the client makes any, go under the build tree, and go.
    tmpdir = tempfile.mkdtemp(prefix="differential-", dir=os.path.dirname(client))
    context = zmq.Context()

    def clean_up():
        end_children()
        stop_all()
        if not context.closed:
            context.destroy(linger=0)
        shutil.rmtree(tmpdir, ignore_errors=True)

    atexit.register(clean_up)

    def expired(signum, frame):
        raise WatchdogExpired()

    budget = 30 + sum((w.attempts + 1) * w.bound * sum(len(ts) for _, ts in w.participants) + 20
                      for w in chosen)
    signal.signal(signal.SIGALRM, expired)
    signal.signal(signal.SIGTERM, expired)  # CTest's own time limit ends it so
    signal.alarm(int(budget))
    failed, current = [], None
    try:
        for world in chosen:
            current = world.name
            if run_world(world, client, context, tmpdir):
                failed.append(world.name)
        current = None
    except WatchdogExpired:
        print(f"differential_test: ended by the watchdog ({budget:.0f} s) or a SIGTERM, in "
              f"world {current}")
        failed.append(f"{current} (watchdog)")
    finally:
        signal.alarm(0)
        clean_up()
    if failed:
        print(f"{len(failed)} of {len(chosen)} worlds break the rule: " + ", ".join(failed))
        return 1
    print(f"all {len(chosen)} worlds keep the rule")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
