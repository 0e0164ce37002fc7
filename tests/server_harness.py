"""Helpers for the black-box tests of the server program.

The tests start the real `server` program (its path is in the environment variable
KV_SERVER) in a fresh temporary working directory, talk to it over TCP on 127.0.0.1 only,
and read what it prints. This module holds:

- the wire format: builders for request and response messages, byte for byte, and for the
  cache snapshot file the server writes when it stops;
- `Server`: one server process in its own working directory, with its console output
  collected on background threads (the line that says where it listens kept apart from the
  rest of standard error), stopped (killed if need be) by `stop()`;
- socket helpers that read one whole response, or everything up to the server's close.

Every socket has a timeout, and every wait has a deadline, so a misbehaving server makes a
test fail instead of hang.
"""

import os
import random
import re
import shutil
import socket
import stat
import struct
import subprocess
import tempfile
import threading
import time
import sys
import unittest

# The client library lives beside the programs' sources; the tests use its request texts.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import kvclient  # noqa: E402

# ---------------------------------------------------------------------------------------
# Wire format

DECLARATION = b'<?xml version="1.0" encoding="UTF-8"?>'
END_TAG = b"</KVMessage>"

MAX_KEY = 256
MAX_VALUE = 262144
MAX_MESSAGE = 264000


def kv_message(type_, body=b""):
    """A message text: declaration, root element with the type attribute, body, end tag."""
    return DECLARATION + b'<KVMessage type="' + type_ + b'">' + body + END_TAG


def element(name, content):
    return b"<" + name + b">" + content + b"</" + name + b">"


def request(type_, key=None, value=None, note=None):
    """A request holding the given elements in the order Key, Value, Message (None: absent)."""
    body = b""
    for name, content in ((b"Key", key), (b"Value", value), (b"Message", note)):
        if content is not None:
            body += element(name, content)
    return kv_message(type_, body)


def put(key, value):
    return request(b"putreq", key, value)


def get(key):
    return request(b"getreq", key)


def delete(key):
    return request(b"delreq", key)


def response(key=b"", value=b"", text=b""):
    """The server's answer: key and value when both are non-empty, the key alone when only
    the key is, otherwise the status text."""
    if key and value:
        body = element(b"Key", key) + element(b"Value", value)
    elif key:
        body = element(b"Key", key)
    else:
        body = element(b"Message", text)
    return kv_message(b"resp", body)


SUCCESS = response(text=b"Success")
NOT_FOUND = response(text=b"Does not exist")
UNPARSEABLE = response(text=b"XML Error: Received unparseable message")
OVERSIZED_KEY = response(text=b"Oversized key")
OVERSIZED_VALUE = response(text=b"Oversized value")
INVALID_KEY = response(text=b"Invalid key")
INVALID_VALUE = response(text=b"Invalid value")
STORAGE_ERROR = response(text=b"Storage Error: Could not write record")
READ_ERROR = response(text=b"Storage Error: Could not read record")

ZWSP = "\u200b".encode()


def snapshot(sets):
    """The cache snapshot file for `sets`: one list per set, in set order, of its entries in
    position order, each (key, value, referenced, valid)."""
    out = DECLARATION + b"\n\t<KVCache>\n"
    for number, entries in enumerate(sets):
        out += b'\t\t<Set Id="%d">\n' % number
        for key, value, referenced, valid in entries:
            out += b'\t\t\t<CacheEntry isReferenced="' + ZWSP + ZWSP
            out += b'true"' if referenced else b'false"'
            out += ZWSP + b'isValid="' + ZWSP
            out += b'true">\n' if valid else b'false">\n'
            out += b"\t\t\t\t<Key>" + key + b"</Key>\n"
            out += b"\t\t\t\t<Value>" + value + b"</Value>\n"
            out += b"\t\t\t</CacheEntry>\n"
        out += b"\t\t</Set>\n"
    return out + b"\t</KVCache>"


EMPTY_ENTRY = (b"", b"", False, False)

# ---------------------------------------------------------------------------------------
# Console lines

DASHES = "-" * 39
IDLE_STOP = "  poll() timed out.  End program."
SIGNAL_STOP = "  Signal received.  End program."
LISTENING_READABLE = "  Listening socket is readable"
CONNECTION_CLOSED = "  Connection closed"
NEW_CONNECTION = re.compile(r"  New incoming connection - (\d+)$")


def bytes_received(n):
    return "  %d bytes received" % n


BYTES_RECEIVED = re.compile(r"  (\d+) bytes received$")

# The line on standard error once the server is ready: the address and port bound, sets, nway,
# threads running, the data directory, the journal's sync mode ("off" without a journal,
# ", write-through" after it with that option) and the cache's fixed size in binary units
# (group "cache": "11.8 KiB"; see cache_bytes), then ", TLS" on a TLS listener (group "tls",
# ", TLS with client certificates" when it asks for them). Server keeps it apart from the rest of standard
# error (see Output), so that what a test reads there is what it read before the line existed.
LISTENING = re.compile(rb"Listening on (\d+\.\d+\.\d+\.\d+):(\d+) "
                       rb"\(sets (-?\d+), nway (-?\d+), threads (\d+), data (.*), "
                       rb"sync (no|everysec|always|off)(, write-through)?, "
                       rb"cache (?P<cache>\d+ B|\d+\.\d (?:KiB|MiB|GiB|TiB|PiB|EiB))"
                       rb"(?P<tls>, TLS(?: with client certificates)?)?\)")

_BINARY_UNITS = {b"B": 1, b"KiB": 1 << 10, b"MiB": 1 << 20, b"GiB": 1 << 30, b"TiB": 1 << 40,
                 b"PiB": 1 << 50, b"EiB": 1 << 60}


def cache_bytes(size):
    """The bytes that a size of the listening line or the geometry refusal ("40.3 KiB")
    stands for, to within its rounding."""
    number, unit = size.split(b" ")
    return float(number) * _BINARY_UNITS[unit]


# ---------------------------------------------------------------------------------------
# Sockets

SOCKET_TIMEOUT = 10.0
START_TIMEOUT = 10.0
# How long a record file may take to hold the answered writes (see Server.wait_for_file).
FILE_TIMEOUT = 10.0

# A segment of the journal of writes, in the data directory while a server runs (and after
# one was killed); a clean stop removes it.
JOURNAL = re.compile(r"journal_\d+\.log")
# The line on standard error of a start that replayed a journal left by a killed server.
JOURNAL_REPLAYED = re.compile(r"Journal replayed: (\d+) writes recovered in \d+\.\d+ s")


def describe(data, limit=300):
    """Bytes for a failure message: short ones whole, long ones by length and both ends."""
    if len(data) <= limit:
        return repr(bytes(data))
    return "%d bytes: %r ... %r" % (len(data), bytes(data[:150]), bytes(data[-150:]))


def mismatch(got, expected):
    """None when the two byte strings are equal, else a message that shows where they part."""
    if got == expected:
        return None
    at = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b),
              min(len(got), len(expected)))
    return ("bytes differ at offset %d (got %d bytes, expected %d)\n  got:      %s\n"
            "  expected: %s" % (at, len(got), len(expected),
                                describe(got[max(0, at - 60):at + 200]),
                                describe(expected[max(0, at - 60):at + 200])))


def connect(port, timeout=SOCKET_TIMEOUT):
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    sock.settimeout(timeout)
    return sock


def read_response(sock, expected=None):
    """Reads one whole response: until the bytes end with the end tag. With `expected`, reads
    until as many bytes as expected have come (so an end tag inside a value does not stop
    it early), or a complete response that differs from it has."""
    buf = bytearray()
    while True:
        if expected is None:
            if buf.endswith(END_TAG):
                break
        elif len(buf) >= len(expected) or (buf.endswith(END_TAG) and
                                           not expected.startswith(buf)):
            break
        try:
            chunk = sock.recv(1 << 20)
        except (socket.timeout, ConnectionError) as error:
            raise AssertionError("no whole response (%s); got %s" % (error, describe(buf)))
        if not chunk:
            raise AssertionError("connection closed before a whole response; got %s" %
                                 describe(buf))
        buf += chunk
    return bytes(buf)


def read_exactly(sock, n):
    """Reads exactly n bytes and nothing beyond them, so that answers that follow one another
    can be taken one by one."""
    buf = bytearray()
    while len(buf) < n:
        try:
            chunk = sock.recv(min(n - len(buf), 1 << 20))
        except (socket.timeout, ConnectionError) as error:
            raise AssertionError("fewer than %d bytes (%s); got %s" % (n, error, describe(buf)))
        if not chunk:
            raise AssertionError("connection closed after %d of %d bytes; got %s" %
                                 (len(buf), n, describe(buf)))
        buf += chunk
    return bytes(buf)


def read_to_close(sock):
    """Ends the sending side and returns every byte the server still sends before it closes
    the connection."""
    sock.shutdown(socket.SHUT_WR)
    buf = bytearray()
    while True:
        try:
            chunk = sock.recv(1 << 20)
        except (socket.timeout, ConnectionError) as error:
            raise AssertionError("the server did not close the connection (%s); got %s" %
                                 (error, describe(buf)))
        if not chunk:
            return bytes(buf)
        buf += chunk


def reset(sock):
    """Closes the socket with a reset instead of an orderly close."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


# ---------------------------------------------------------------------------------------
# Ports

_ports_lock = threading.Lock()
_ports_given = set()


def pick_port():
    """A port that nothing holds right now, below the range the system gives to outgoing
    connections, and not given out before by this process."""
    rng = random.SystemRandom()
    while True:
        port = rng.randrange(20000, 32000)
        with _ports_lock:
            if port in _ports_given:
                continue
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
                try:
                    probe.bind(("0.0.0.0", port))
                except OSError:
                    continue
            _ports_given.add(port)
            return port


# ---------------------------------------------------------------------------------------
# The server process


class Output:
    """Everything one pipe of the server delivers, collected on a thread of its own.

    With `aside` (a compiled bytes pattern), the first whole line that matches it is taken out
    of what data() and lines() give and kept as aside()."""

    def __init__(self, pipe, aside=None):
        self._data = bytearray()
        self._closed = False
        self._cond = threading.Condition()
        self._aside_pattern = aside
        self._aside = None
        self._scanned = 0  # the start of the first line not yet matched against `aside`
        self._thread = threading.Thread(target=self._pump, args=(pipe,), daemon=True)
        self._thread.start()

    def _pump(self, pipe):
        fd = pipe.fileno()
        while True:
            try:
                chunk = os.read(fd, 1 << 16)
            except OSError:
                chunk = b""
            with self._cond:
                if not chunk:
                    self._closed = True
                    self._cond.notify_all()
                    return
                self._data += chunk
                self._set_aside()
                self._cond.notify_all()

    def _set_aside(self):
        while self._aside_pattern is not None:
            end = self._data.find(b"\n", self._scanned)
            if end < 0:
                return
            match = self._aside_pattern.fullmatch(bytes(self._data[self._scanned:end]))
            if match:
                self._aside = match
                self._aside_pattern = None
                del self._data[self._scanned:end + 1]
            else:
                self._scanned = end + 1

    def aside(self):
        """The match of the line set aside, or None."""
        with self._cond:
            return self._aside

    def wait_aside(self, what, timeout=SOCKET_TIMEOUT):
        """Waits for the line to set aside and returns its match; fails when the pipe closes
        or the time is up first."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while self._aside is None:
                remaining = deadline - time.monotonic()
                if self._closed or remaining <= 0:
                    raise AssertionError("%s never appeared; the pipe delivered %s" %
                                         (what, describe(self._data)))
                self._cond.wait(remaining)
            return self._aside

    def _lines(self):
        return self._data.decode("utf-8", "replace").split("\n")[:-1]

    def data(self):
        with self._cond:
            return bytes(self._data)

    def lines(self):
        """The complete lines so far, without their line feeds."""
        with self._cond:
            return self._lines()

    def wait_until(self, predicate, what, timeout=SOCKET_TIMEOUT):
        """Waits until predicate(lines) gives a true value and returns it; fails when the
        pipe closes or the time is up first."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                result = predicate(self._lines())
                if result:
                    return result
                remaining = deadline - time.monotonic()
                if self._closed or remaining <= 0:
                    raise AssertionError("%s never appeared; the last lines were:\n%s" %
                                         (what, "\n".join(self._lines()[-25:])))
                self._cond.wait(remaining)

    def wait_closed(self, timeout=SOCKET_TIMEOUT):
        """Waits until the pipe has delivered everything and closed."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not self._closed:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError("the pipe did not close within %s s" % timeout)
                self._cond.wait(remaining)

    def close(self):
        self._thread.join(timeout=SOCKET_TIMEOUT)


def reachable_by_others(path):
    """True when a user that owns nothing on the way can reach `path` (run it, or enter it)."""
    path = os.path.realpath(path)
    while True:
        if not os.stat(path).st_mode & stat.S_IXOTH:
            return False
        if path == os.path.dirname(path):
            return True
        path = os.path.dirname(path)


def server_binary():
    path = os.environ.get("KV_SERVER")
    if not path:
        raise AssertionError("set KV_SERVER to the path of the server program")
    if not os.access(path, os.X_OK):
        raise AssertionError("KV_SERVER=%s is not an executable program" % path)
    return path


class Server:
    """One server process in a fresh temporary working directory.

    `args` are the command-line arguments after the port. With `data_dir` the working
    directory holds an empty ServerData/; `prepare(data_dir_path)` may then put files in it
    before the server starts.

    `preexec_fn` runs in the child before the program starts (as with subprocess.Popen).
    With `user` (a numeric user id; its group is `group`, by default the same number) the
    program runs as that user with no supplementary groups, and the working directory with
    everything in it is given to that user first; this needs root. `program` replaces the
    path of the program (by default KV_SERVER)."""

    def __init__(self, args=(), data_dir=True, prepare=None, preexec_fn=None, user=None,
                 group=None, program=None):
        self.args = [str(a) for a in args]
        self.program = program
        self.preexec_fn = preexec_fn
        self.user = user
        self.group = group if group is not None or user is None else user
        self.workdir = tempfile.mkdtemp(prefix="kv-server-test-")
        self.data_dir = os.path.join(self.workdir, "ServerData")
        if data_dir:
            os.mkdir(self.data_dir)
            if prepare:
                prepare(self.data_dir)
        if user is not None:
            self.give_to_user()
        self.proc = None
        self.out = None
        self.err = None
        self.port = None

    def give_to_user(self):
        """Gives the working directory and everything in it to `user` (and `group`)."""
        for root, dirs, files in os.walk(self.workdir):
            os.chown(root, self.user, self.group)
            for name in dirs + files:
                os.chown(os.path.join(root, name), self.user, self.group, follow_symlinks=False)

    def launch(self, argv_after_program):
        """Starts the program with exactly these arguments and returns at once."""
        as_user = {}
        if self.user is not None:
            as_user = {"user": self.user, "group": self.group, "extra_groups": []}
        self.proc = subprocess.Popen([self.program or server_binary()] +
                                     list(argv_after_program),
                                     cwd=self.workdir, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=self.preexec_fn, **as_user)
        self.out = Output(self.proc.stdout)
        self.err = Output(self.proc.stderr, aside=LISTENING)

    def start(self, port=None):
        """Starts the server on `port` (or on a port the system picks, read from its
        listening line) and waits until it accepts connections. A port picked in the test
        could be taken by another test's server while this one still replays its journal,
        and the wait would then reach that server instead."""
        if port is None:
            self.launch_listening(["0"] + self.args)
            if not self._wait_listening():
                raise AssertionError("the server did not accept connections: status %r, "
                                     "stderr %s" % (self.proc.poll(), describe(self.err.data())))
            return self
        self.port = port
        self.launch([str(self.port)] + self.args)
        if self._wait_listening():
            return self
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=SOCKET_TIMEOUT)
            self._close_pipes()
            raise AssertionError("the server did not accept connections within %s s" %
                                 START_TIMEOUT)
        self._close_pipes()
        raise AssertionError("the server did not start: status %r, stderr %s" %
                             (self.proc.returncode, describe(self.err.data())))

    def _wait_listening(self):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                connect(self.port, timeout=1.0).close()
                return True
            except OSError:
                time.sleep(0.02)  # only waits for start-up; orders nothing
        return False

    def launch_listening(self, argv_after_program):
        """Starts the program with exactly these arguments, waits for its listening line and
        takes the port from it (so the port may be 0); returns the line's match."""
        self.launch(argv_after_program)
        listening = self.err.wait_aside("the listening line", START_TIMEOUT)
        self.port = int(listening.group(2))
        return listening

    def signal(self, number):
        self.proc.send_signal(number)

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def connect(self, timeout=SOCKET_TIMEOUT):
        return connect(self.port, timeout)

    def wait_exit(self, timeout):
        """Waits for the program to exit and for its output to be collected whole; returns
        its exit status."""
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the server did not exit within %s s" % timeout)
        self.out.wait_closed()
        self.err.wait_closed()
        return status

    def settled_mark(self):
        """Waits until the start-up probe connection has been reported closed and the loop
        is back in poll, and returns the number of console lines so far: lines after this
        mark belong to what the test does next."""
        def settled(lines):
            return CONNECTION_CLOSED in lines and lines[-1] == DASHES
        self.out.wait_until(settled, "the close of the start-up probe connection")
        return len(self.out.lines())

    def lines_since(self, mark):
        return self.out.lines()[mark:]

    def wait_line(self, line, since, timeout=SOCKET_TIMEOUT):
        """Waits for a console line equal to `line` among those after the mark `since`."""
        self.out.wait_until(lambda lines: line in lines[since:], repr(line), timeout)

    def path(self, name):
        return os.path.join(self.data_dir, name)

    def read_file(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def wait_for_file(self, name, predicate, timeout=FILE_TIMEOUT):
        """Reads the file `name` of the data directory until predicate(its bytes) gives a true
        value, and returns those bytes; fails with what the file last held when the time is
        up. A journaled write is answered before its checkpoint brings the record file up to
        date (within milliseconds when the server is idle); this waits for that checkpoint."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                data = self.read_file(name)
            except FileNotFoundError:
                data = None
            if data is not None and predicate(data):
                return data
            if time.monotonic() >= deadline:
                raise AssertionError("%s did not come to the expected content within %s s; it "
                                     "holds %s" % (name, timeout, "nothing (no such file)"
                                                   if data is None else describe(data)))
            time.sleep(0.005)  # the interval between two looks; orders nothing

    def data_files(self):
        """The names in the data directory, without the journal of the running server."""
        return sorted(name for name in os.listdir(self.data_dir) if not JOURNAL.fullmatch(name))

    def _close_pipes(self):
        for output, pipe in ((self.out, self.proc.stdout), (self.err, self.proc.stderr)):
            if output:
                output.close()
            pipe.close()

    def kill(self):
        """Kills the process at once (SIGKILL) and waits for it, keeping the working directory:
        start() may then run the server again on the same files."""
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.wait(timeout=SOCKET_TIMEOUT)
            self._close_pipes()

    def stop(self):
        """Kills the process if it still runs and removes its working directory."""
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.wait(timeout=SOCKET_TIMEOUT)
            self._close_pipes()
        shutil.rmtree(self.workdir, ignore_errors=True)


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


# ---------------------------------------------------------------------------------------
# Test case bases


class ServerTestCase(unittest.TestCase):
    """Assertions and socket helpers shared by the server tests."""

    def assertBytes(self, got, expected, what=""):
        problem = mismatch(got, expected)
        if problem:
            self.fail("%s%s" % (what + ": " if what else "", problem))

    def run_until_exit(self, argv, data_dir=True, timeout=SOCKET_TIMEOUT):
        """Starts a server that is expected to exit by itself; the server and its status."""
        server = Server(data_dir=data_dir)
        self.addCleanup(server.stop)
        server.launch(argv)
        return server, server.wait_exit(timeout)

    def open(self, server, timeout=SOCKET_TIMEOUT):
        sock = server.connect(timeout)
        self.addCleanup(sock.close)
        return sock

    def exchange(self, sock, req, expected, what=""):
        """Sends one request and checks that exactly the expected response comes back."""
        sock.sendall(req)
        self.assertBytes(read_response(sock, expected), expected, what)

    def assertNothingMore(self, sock):
        """The server sends nothing further and closes once the client has closed."""
        self.assertBytes(read_to_close(sock), b"", "bytes after the last response")

    def start_server(self, *args, **kwargs):
        """A server of this test alone, stopped when the test ends."""
        server = Server(*args, **kwargs)
        self.addCleanup(server.stop)
        return server.start()


class SharedServerTestCase(ServerTestCase):
    """Tests of one class share one server; each test uses keys of its own."""

    server_args = ()

    @staticmethod
    def prepare(data_dir):
        """Puts files into the data directory before the shared server starts."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(cls.server_args, prepare=cls.prepare)
        cls.addClassCleanup(cls.server.stop)
        cls.server.start()

    def setUp(self):
        if not self.server.running():
            self.fail("the shared server is no longer running: status %r, stderr %s" %
                      (self.server.proc.returncode, describe(self.server.err.data())))

    def roundtrip(self, steps, what=""):
        """Runs (request, expected response) steps on one fresh connection, then checks that
        nothing else comes."""
        sock = self.open(self.server)
        for i, (req, expected) in enumerate(steps):
            self.exchange(sock, req, expected, "%s step %d" % (what, i + 1))
        self.assertNothingMore(sock)
