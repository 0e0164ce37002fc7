"""Helpers shared by the hostile and overload tests: which build of the server runs, its
resident memory, the descriptor limit, connection tokens, and a probe client that keeps
checking well-formed requests while other clients misbehave.

Everything talks to 127.0.0.1 only; every socket has a timeout and every wait a deadline.
"""

import re
import resource
import socket
import statistics
import sys
import threading
import time

from server_harness import (
    SUCCESS, get, mismatch, put, read_response, response, server_binary)

# ---------------------------------------------------------------------------------------
# The build under test


def sanitizer():
    """"thread", "address" or None: the sanitizer the server program was built with, judged
    by the runtime's entry symbol in the program (the CTest entries set no variable for it)."""
    try:
        with open(server_binary(), "rb") as f:
            program = f.read()
    except (AssertionError, OSError):
        return None  # the tests themselves report the missing program
    if b"__tsan_init" in program:
        return "thread"
    if b"__asan_init" in program:
        return "address"
    return None


SANITIZER = sanitizer()
# How much slower than the plain build the server may be: deadlines are multiplied by it.
SLOWDOWN = {"thread": 4.0, "address": 2.0, None: 1.0}[SANITIZER]
BUILD = SANITIZER or "plain"

# Lines that a sanitizer writes on standard error when it finds a fault.
SANITIZER_REPORT = re.compile(
    rb"ERROR: AddressSanitizer|ERROR: LeakSanitizer|WARNING: ThreadSanitizer|"
    rb"runtime error:|ERROR: UndefinedBehaviorSanitizer")


def note(text):
    """A measured figure, for the person who reads the test log."""
    sys.stderr.write("\n  [%s build] %s\n" % (BUILD, text))
    sys.stderr.flush()


def raise_nofile(wanted=4096):
    """Raises this process's soft descriptor limit to `wanted` (at most the hard limit)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if soft != resource.RLIM_INFINITY and soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))


# ---------------------------------------------------------------------------------------
# Resident memory

MIB = 1024 * 1024


def vm_rss(pid):
    """The resident set of the process in bytes, from /proc/<pid>/status; None once gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        return None
    return None


class RssSampler:
    """Samples the resident set of a process every `interval` seconds on a thread of its
    own, from start() until stop()."""

    def __init__(self, pid, interval=0.1):
        self.pid = pid
        self.interval = interval
        self.samples = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def _run(self):
        while not self._stop.is_set():
            rss = vm_rss(self.pid)
            if rss is not None:
                self.samples.append(rss)
            self._stop.wait(self.interval)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=10)
        rss = vm_rss(self.pid)
        if rss is not None:
            self.samples.append(rss)

    def peak(self):
        return max(self.samples) if self.samples else 0


# ---------------------------------------------------------------------------------------
# Tokens: each connection writes its own into every key and value it sends

TOKEN = re.compile(rb"~[a-z]\d{6}~")

_token_lock = threading.Lock()
_token_next = [0]


def new_token(kind=b"c"):
    """A token no other connection of this process has: 9 bytes, "~" kind six digits "~"."""
    with _token_lock:
        _token_next[0] += 1
        return b"~" + kind + b"%06d~" % _token_next[0]


def foreign_tokens(data, own):
    """The tokens in `data` that are not `own`."""
    return sorted({t for t in TOKEN.findall(data) if t != own})


# ---------------------------------------------------------------------------------------
# Latencies


def summary(latencies):
    if not latencies:
        return "no round trips"
    ordered = sorted(latencies)
    p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]
    return ("%d round trips: median %.2f ms, p99 %.2f ms, max %.2f ms" %
            (len(ordered), statistics.median(ordered) * 1e3, p99 * 1e3, ordered[-1] * 1e3))


def timed_exchange(sock, req, expected, deadline):
    """Sends `req` and reads one response; returns (seconds taken, problem or None). A
    response later than `deadline` seconds is a problem too."""
    start = time.monotonic()
    try:
        sock.sendall(req)
        got = read_response(sock, expected)
    except (OSError, AssertionError) as error:
        return time.monotonic() - start, "no answer: %s" % error
    took = time.monotonic() - start
    problem = mismatch(got, expected)
    if problem is None and took > deadline:
        problem = "the answer took %.2f s (deadline %.1f s)" % (took, deadline)
    return took, problem


# ---------------------------------------------------------------------------------------
# The probe


class Probe:
    """A well-behaved client with keys of its own, on a thread of its own: until stop() it
    puts a pair and gets it back, sends four requests at once and checks the four answers in
    order, and now and then does the same on a fresh connection. Every answer must be exact
    and come within `deadline` seconds; each miss is recorded in `faults`."""

    def __init__(self, port, deadline, pause=0.01):
        self.port = port
        self.deadline = deadline
        self.pause = pause
        self.token = new_token(b"p")
        self.latencies = []
        self.faults = []
        self.rounds = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=self.deadline * 4 + 10)
        if self._thread.is_alive():
            self.faults.append("the probe thread did not finish")

    def _connect(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=self.deadline)
        sock.settimeout(self.deadline)
        return sock

    def _round(self, sock, n):
        key = self.token + b"key-%d" % n
        value = self.token + b"value-%d-" % n + b"v" * (n % 50)
        other = self.token + b"other-%d" % n
        steps = [(put(key, value), SUCCESS), (get(key), response(key, value))]
        for req, expected in steps:
            took, problem = timed_exchange(sock, req, expected, self.deadline)
            self.latencies.append(took)
            if problem:
                return "round %d, %r: %s" % (n, req[38:90], problem)
        # Four requests in one send: four answers, in order.
        batch = [(put(other, value), SUCCESS), (get(other), response(other, value)),
                 (put(key, b"second"), SUCCESS), (get(key), response(key, b"second"))]
        expected = b"".join(answer for _, answer in batch)
        took, problem = timed_exchange(sock, b"".join(req for req, _ in batch), expected,
                                       self.deadline)
        self.latencies.append(took)
        if problem:
            return "round %d, four requests at once: %s" % (n, problem)
        return None

    def _run(self):
        sock = None
        n = 0
        while not self._stop.is_set():
            n += 1
            fresh = n % 10 == 0
            try:
                if sock is None or fresh:
                    if sock is not None:
                        sock.close()
                    start = time.monotonic()
                    sock = self._connect()
                    self.latencies.append(time.monotonic() - start)
                problem = self._round(sock, n)
            except OSError as error:
                problem = "round %d: connect failed: %s" % (n, error)
            self.rounds += 1
            if problem:
                self.faults.append(problem)
                if sock is not None:
                    sock.close()
                sock = None
            self._stop.wait(self.pause)
        if sock is not None:
            sock.close()
