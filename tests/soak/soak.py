#!/usr/bin/env python3
"""Soak of the server: a long mixed workload under kills, a filling disk and bad clients,
with every answer checked against a model.

What runs, for --minutes (or --seconds):

- The server (`server PORT SETS NWAY THREADS`) in a work directory whose ServerData/ is a
  small tmpfs mounted by this script (root only; otherwise a file-size limit on the server,
  or a plain directory, said on stderr). Its standard output goes to /dev/null, its standard
  error is collected and reported.
- Checked connections (--connections, default 16), each on a thread of its own and owning
  its keys, so that the answers of one connection are the truth for its keys: keys of many
  lengths (1 to 256 bytes) and a group of keys of one length (one set holds them all),
  values of a few bytes up to the 262144-byte limit, puts, overwrites, deletes and gets,
  sometimes several requests in one send, otherwise one at a time. The mix follows the
  disk: while filling, mostly puts of big values, until a put of a new key is refused for
  storage; then mostly deletes, until most of it is free again; and so on.
- Bad clients beside them: ones that stall in the middle of a message and then finish or
  leave, ones that reset the connection (SO_LINGER 0) with requests in flight, and ones that
  send garbage. None may change an answer of the checked connections.
- SIGKILL of the server at random moments (every 20 to 90 s; 5 to 20 s in runs shorter than
  10 minutes), then a restart on the same directory. Optionally (--idle-stops) a clean stop
  by 30 s of silence, after which the cache snapshot must have been written.

What is checked:

- Every answer of a checked connection, byte for byte, against the model of its keys: a put
  answers "Success" (the key then holds the value) or "Storage Error: Could not write
  record" (the key keeps what it held, which the next get of it checks); a get answers the
  key's value or "Does not exist"; a delete answers "Success" or "Does not exist" as the
  model says, or the storage error (nothing changed). Anything else is a failure, reported
  with the key, the operation, what the model expected and what came. A get answered
  "Storage Error: Could not read record" is counted on its own and is a failure too (this
  run never starves the server of descriptors).
- After every restart, before the workload goes on: a get of every key of the model. An
  operation that was sent but not answered when the server died left its key either as it
  was before or as the operation leaves it, and nothing else; the get decides which, and
  the model takes it from there.
- The server answers: a request that waits more than --answer-timeout seconds without any
  byte coming back is a failure (the server is then killed and restarted), as is a server
  that exits by itself, or a disk that cannot be emptied through the server.

Figures: one line on stderr every minute, a summary at the end, and with --report a JSON
file of the same. Exit status 0 only when no failure was found. Every socket has a timeout;
the script unmounts and kills what it started, also on Ctrl-C, SIGTERM or an error of its
own. See README.md beside this file.
"""

import argparse
import collections
import json
import math
import os
import random
import re
import resource
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from server_harness import (  # noqa: E402  (the harness lives one folder up)
    DECLARATION, END_TAG, MAX_KEY, MAX_VALUE, NOT_FOUND, OVERSIZED_VALUE, STORAGE_ERROR,
    SUCCESS, UNPARSEABLE, INVALID_KEY, INVALID_VALUE, delete, describe, get,
    pick_port, put, request, response)

# Lines that a sanitizer build writes on standard error when it finds a fault.
SANITIZER_REPORT = re.compile(r"ERROR: AddressSanitizer|ERROR: LeakSanitizer|WARNING: "
                              r"ThreadSanitizer|runtime error:|ERROR: UndefinedBehaviorSanitizer")

READ_ERROR = response(text=b"Storage Error: Could not read record")
REPO = os.path.dirname(os.path.dirname(HERE))
MIB = 1024 * 1024

# Answers by their status text, for the figures and for failure reports.
STATUS_NAMES = {
    SUCCESS: "Success",
    NOT_FOUND: "Does not exist",
    STORAGE_ERROR: "Storage Error: Could not write record",
    READ_ERROR: "Storage Error: Could not read record",
    UNPARSEABLE: "XML Error: Received unparseable message",
    OVERSIZED_VALUE: "Oversized value",
    INVALID_KEY: "Invalid key",
    INVALID_VALUE: "Invalid value",
}

# The one-length group: every connection has GROUP_KEYS keys of GROUP_LENGTH bytes.
GROUP_LENGTH = 24
GROUP_KEYS = 6
SPREAD_KEYS = 24       # keys of other lengths per connection
SHORT_KEYS = 2         # keys of 1 to 7 bytes per connection (as far as names allow)

# The fill and empty phases of the disk, as fractions of its capacity.
FULL_ENOUGH = 0.5      # a put of a new key refused above this usage ends the filling
FULL = 0.95            # filling ends here in any case
EMPTY_AGAIN = 0.35     # emptying ends at this share of the usage it began at
STUCK_SECONDS = 30     # emptying that frees nothing for this long: a failure

LOW_USE = 0.4          # a storage error below this usage is counted apart
SLOW_ANSWER = 5.0      # a kill waits while an answer is this late (seconds)

VERIFY_CONNECTIONS = 4
VERIFY_BATCH = 48


def text_of(answer):
    """An answer for a report: the status name, or its bytes (shortened)."""
    if answer in STATUS_NAMES:
        return repr(STATUS_NAMES[answer])
    return describe(answer, 200)


def state_text(state):
    if state is None:
        return "absent"
    if isinstance(state, Unsure):
        return state.describe()
    return "a value of %d bytes %s" % (len(state), describe(state[:40]))


def value_of_answer(key, answer):
    """(found, value) of a get's answer: (True, None) for "Does not exist", (True, bytes) for
    the key's value, (False, None) for any other answer."""
    if answer == NOT_FOUND:
        return True, None
    head, tail = response(key, b"\0").split(b"\0")
    if answer.startswith(head) and answer.endswith(tail) and len(answer) > len(head + tail):
        return True, answer[len(head):len(answer) - len(tail)]
    return False, None


# ---------------------------------------------------------------------------------------
# Figures


class Histogram:
    """Latencies in buckets of a quarter octave from 10 us up."""

    def __init__(self):
        self.buckets = collections.Counter()
        self.count = 0

    def add(self, seconds):
        self.count += 1
        us = max(seconds * 1e6, 10.0)
        self.buckets[int(math.log2(us / 10.0) * 4)] += 1

    def percentile(self, p):
        if not self.count:
            return 0.0
        wanted = self.count * p
        seen = 0
        for bucket in sorted(self.buckets):
            seen += self.buckets[bucket]
            if seen >= wanted:
                return 10.0 * 2 ** ((bucket + 1) / 4) / 1e6
        return 0.0


class Figures:
    """Every count of the run. Thread-safe: one lock guards all of it."""

    MAX_REPORTED = 200

    def __init__(self):
        self.lock = threading.Lock()
        self.started = time.monotonic()
        self.answers = collections.Counter()      # "op: answer" -> count
        self.bytes_written = 0                     # value bytes acknowledged stored
        self.bytes_sent = 0
        self.kills = 0
        self.forced_restarts = 0
        self.restarts = 0
        self.idle_stops = 0
        self.fills = 0
        self.cycles = 0
        self.storage_errors = collections.Counter()  # op -> count
        self.spurious_errors = collections.Counter()
        self.roomy_errors = collections.Counter()
        self.spurious_examples = []
        self.read_errors = 0
        self.ambiguous_ops = 0
        self.resolved = collections.Counter()     # "old" / "new"
        self.restart_checks = 0
        self.failures = []
        self.failure_kinds = collections.Counter()
        self.peak_rss = 0
        self.latency = Histogram()
        self.longest = (0.0, "")
        self.chaos = collections.Counter()
        self.usage_peak = 0.0
        self.disk_grown = 0
        self.idle_stops_without_room = 0
        self.temps_left = 0         # kills after which a temporary file was there
        self.temps_left_peak = 0    # the most bytes they held

    def answer(self, op, what, latency=None, description=None):
        with self.lock:
            self.answers["%s: %s" % (op, what)] += 1
            if latency is not None:
                self.latency.add(latency)
                if latency > self.longest[0]:
                    self.longest = (latency, description or op)

    def add(self, name, amount=1):
        with self.lock:
            setattr(self, name, getattr(self, name) + amount)

    def count_chaos(self, what, amount=1):
        self.bump("chaos", what, amount)

    def bump(self, counter, what, amount=1):
        with self.lock:
            getattr(self, counter)[what] += amount

    def fail(self, kind, text):
        with self.lock:
            self.failure_kinds[kind] += 1
            if len(self.failures) < self.MAX_REPORTED:
                self.failures.append("[%7.1f s] %s: %s" %
                                     (time.monotonic() - self.started, kind, text))
        sys.stderr.write("soak: FAILURE %s: %s\n" % (kind, text))
        sys.stderr.flush()

    def failure_count(self):
        with self.lock:
            return sum(self.failure_kinds.values())

    def operations(self):
        with self.lock:
            return sum(self.answers.values())


# ---------------------------------------------------------------------------------------
# The data directory and its small filesystem


class DataDir:
    """ServerData/ of the work directory, on a tmpfs of `size` bytes ("tmpfs"), or a plain
    directory whose files the server may not grow beyond `size / 2` bytes each ("fsize"), or
    a plain directory without limit ("plain")."""

    def __init__(self, workdir, size, wanted):
        self.path = os.path.join(workdir, "ServerData")
        self.size = size
        self.mounted = False
        os.mkdir(self.path)
        self.kind = wanted
        if wanted == "tmpfs":
            problem = self._mount()
            if problem:
                self.kind = "fsize"
                sys.stderr.write("soak: no tmpfs (%s): the server's files are limited to %d "
                                 "bytes each instead (RLIMIT_FSIZE)\n" % (problem, size // 2))
        if self.kind == "plain":
            sys.stderr.write("soak: ServerData/ is a plain directory without limit: the disk "
                             "never fills, the fill and empty phases follow the bytes stored\n")
        self.file_limit = size // 2 if self.kind == "fsize" else None

    def _mount(self):
        if os.geteuid() != 0:
            return "not root"
        if not shutil.which("mount"):
            return "no mount program"
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0755" % self.size,
                               "kv-soak", self.path], capture_output=True, text=True)
        if done.returncode != 0:
            return "mount failed: %s" % done.stderr.strip()
        self.mounted = True
        return None

    def preexec(self):
        """For the server's child process: the file-size limit of the "fsize" kind."""
        if self.file_limit is None:
            return None
        limit = self.file_limit

        def limit_files():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        return limit_files

    def stored_bytes(self):
        total = 0
        for name in os.listdir(self.path):
            try:
                total += os.stat(os.path.join(self.path, name)).st_size
            except OSError:
                pass
        return total

    def usage(self):
        """(used bytes, capacity in bytes)."""
        if self.kind == "tmpfs":
            st = os.statvfs(self.path)
            return (st.f_blocks - st.f_bfree) * st.f_frsize, st.f_blocks * st.f_frsize
        return self.stored_bytes(), self.size

    def free(self):
        if self.kind == "tmpfs":
            st = os.statvfs(self.path)
            return st.f_bavail * st.f_frsize
        return None

    def file_size(self, name):
        try:
            return os.stat(os.path.join(self.path, name)).st_size
        except OSError:
            return 0

    def resize(self, size):
        """Gives the tmpfs another size (its content stays); False if that failed."""
        if not self.mounted:
            return False
        done = subprocess.run(["mount", "-o", "remount,size=%d" % size, self.path],
                              capture_output=True, text=True)
        return done.returncode == 0

    def listing(self):
        """"name size, ..." of the files in the directory, largest first."""
        sizes = [(self.file_size(name), name) for name in os.listdir(self.path)]
        return ", ".join("%s %d" % (name, size) for size, name in sorted(sizes, reverse=True))

    def temp_files(self):
        """Sizes of the temporary record files in the directory."""
        return [self.file_size(name) for name in os.listdir(self.path)
                if name.startswith("temp_")]

    def keep_copy(self, dest):
        shutil.copytree(self.path, dest, symlinks=True, dirs_exist_ok=True)

    def release(self):
        if not self.mounted:
            return
        done = subprocess.run(["umount", self.path], capture_output=True, text=True)
        if done.returncode != 0:
            done = subprocess.run(["umount", "-l", self.path], capture_output=True, text=True)
        if done.returncode != 0:
            sys.stderr.write("soak: could not unmount %s: %s\n" % (self.path, done.stderr))
        else:
            self.mounted = False


# ---------------------------------------------------------------------------------------
# The server process


def vm_status(pid, field):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
    except OSError:
        return None
    return None


class ServerProcess:
    """One run of the server after another, in the work directory. Its standard error lines
    are collected on a thread of their own over all runs."""

    def __init__(self, program, args, workdir, preexec, figures, sync_modes=("everysec",)):
        self.program = program
        self.args = [str(a) for a in args]
        # Each start takes the next of these in turn: a directory left in one mode starts in
        # the next.
        self.sync_modes = list(sync_modes)
        self.starts = 0
        self.workdir = workdir
        self.preexec = preexec
        self.proc = None
        self.port = None
        self.stderr_lines = collections.Counter()
        self.stderr_first = []
        self.stderr_total = 0
        self.lock = threading.Lock()
        self.pump = None
        self.figures = figures

    def _collect(self, pipe):
        for raw in iter(pipe.readline, b""):
            text = raw.decode("utf-8", "replace").rstrip("\n")
            if SANITIZER_REPORT.search(text):
                self.figures.fail("sanitizer report", text)
            with self.lock:
                self.stderr_total += 1
                self.stderr_lines[text] += 1
                if len(self.stderr_first) < 50:
                    self.stderr_first.append(text)
        pipe.close()

    def start(self, port):
        """Starts the server and waits until it accepts connections; returns an error text, or
        None. A port that another program took is replaced."""
        sync = self.sync_modes[self.starts % len(self.sync_modes)]
        self.starts += 1
        for attempt in range(5):
            self.port = port if attempt == 0 else pick_port()
            with self.lock:
                lines_before = len(self.stderr_first)
                bind_failures_before = sum(n for line, n in self.stderr_lines.items()
                                           if "bind() failed" in line)
            self.proc = subprocess.Popen(
                [self.program, "--sync", sync, str(self.port)] + self.args, cwd=self.workdir,
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                preexec_fn=self.preexec, start_new_session=True)
            self.pump = threading.Thread(target=self._collect, args=(self.proc.stderr,),
                                         daemon=True)
            self.pump.start()
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline and self.proc.poll() is None:
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    return None
                except OSError:
                    time.sleep(0.02)
            if self.proc.poll() is None:
                self.kill()
                return "the server did not accept connections within 15 s"
            self.pump.join(5)
            with self.lock:
                bind_failed = sum(n for line, n in self.stderr_lines.items()
                                  if "bind() failed" in line) > bind_failures_before
                said = self.stderr_first[lines_before:]
            if not bind_failed:
                if said:
                    return "the server exited at start-up with status %s: %s" % (
                        self.proc.returncode, said)
                return "the server exited at start-up with status %s" % self.proc.returncode
        return "no free port found"

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def peak_rss(self):
        return vm_status(self.proc.pid, "VmHWM") if self.alive() else None

    def kill(self):
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.kill()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            pass
        if self.pump:
            self.pump.join(5)
        return self.proc.returncode

    def wait_exit(self, timeout):
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        if self.pump:
            self.pump.join(5)
        return status


# ---------------------------------------------------------------------------------------
# Shared control of the threads


class Control:
    """What the controller tells the client threads: the port, whether the server is being
    killed, whether to park (stop between operations and wait), and the disk's phase. One
    condition variable guards all of it."""

    def __init__(self):
        self.cond = threading.Condition()
        self.port = None
        self.server = None
        self.generation = 0      # one more at every kill or stop of the server
        self.killing = False     # lost connections are expected now
        self.parking = False
        self.parked = 0
        self.stopping = False
        self.trouble = threading.Event()
        self.wake = threading.Event()   # the controller looks at once: trouble, a refusal
        self.mode = "fill"
        self.put_refused = threading.Event()
        self.last_delete_success = time.monotonic()

    def checkpoint(self, before_park=None):
        """Between operations: parks while the controller asks for it. False once the run
        ends."""
        with self.cond:
            if self.parking and not self.stopping:
                if before_park:
                    before_park()
                self.parked += 1
                self.cond.notify_all()
                while self.parking and not self.stopping:
                    self.cond.wait()
                self.parked -= 1
            return not self.stopping

    def nap(self, seconds):
        """Sleeps, but wakes at once when the threads are to park or stop."""
        with self.cond:
            self.cond.wait_for(lambda: self.parking or self.stopping, seconds)

    def loss_expected(self, generation):
        with self.cond:
            return self.killing or generation != self.generation or self.stopping

    def snapshot(self):
        with self.cond:
            return self.port, self.generation

    def server_dead(self):
        return self.server is not None and not self.server.alive()

    def excused(self, generation):
        """True when a lost connection or an odd answer is explained by a kill, a stop, or
        the server's own death (which the controller reports); waits up to 1 s for a dying
        server to be gone."""
        deadline = time.monotonic() + 1.0
        while True:
            if self.loss_expected(generation) or self.server_dead():
                return True
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.05)


def exchange(sock, requests, on_answer, timeout, watch=None):
    """Sends the requests as one stream while it reads the answers, calling
    on_answer(index, answer, seconds) for each whole answer in order; the seconds count from
    the moment the request's last byte was handed to the kernel. Returns (answers, requests
    sent whole, error text or None). An error is a failed send or receive, a close by the
    server, bytes beyond the last answer, or `timeout` seconds without any progress while
    answers are owed. `watch.waiting_since`, if given, holds the time of the last progress
    while answers are owed, and None once they are all in."""
    payload = memoryview(b"".join(requests))
    ends = []
    total = 0
    for req in requests:
        total += len(req)
        ends.append(total)
    sent_at = [None] * len(requests)
    sent = whole = answered = 0
    buf = bytearray()
    timeout_before = sock.gettimeout()
    sock.setblocking(False)
    progress = time.monotonic()
    try:
        while answered < len(requests):
            if watch is not None:
                watch.waiting_since = progress
            writers = [sock] if sent < len(payload) else []
            readable, writable, _ = select.select([sock], writers, [], 0.5)
            now = time.monotonic()
            if writable:
                try:
                    n = sock.send(payload[sent:sent + (1 << 20)])
                except BlockingIOError:
                    n = 0
                except OSError as error:
                    return answered, whole, "send failed: %s" % error
                if n:
                    sent += n
                    progress = now
                    while whole < len(ends) and ends[whole] <= sent:
                        sent_at[whole] = now
                        whole += 1
            if readable:
                try:
                    chunk = sock.recv(1 << 20)
                except BlockingIOError:
                    chunk = None
                except OSError as error:
                    return answered, whole, "receive failed: %s" % error
                if chunk == b"":
                    return answered, whole, "the server closed the connection"
                if chunk:
                    progress = now
                    buf += chunk
                    while True:
                        at = buf.find(END_TAG)
                        if at < 0:
                            break
                        answer = bytes(buf[:at + len(END_TAG)])
                        del buf[:at + len(END_TAG)]
                        if answered >= len(requests):
                            return answered, whole, "an answer more than requests: %s" % \
                                describe(answer)
                        began = sent_at[answered]
                        if began is None:
                            return answered, whole, ("an answer before its request was sent "
                                                     "whole: %s" % describe(answer))
                        on_answer(answered, answer, now - began)
                        answered += 1
            if answered < len(requests) and now - progress > timeout:
                return answered, whole, "no answer for %.0f s (%d of %d answered)" % (
                    now - progress, answered, len(requests))
        if buf:
            return answered, whole, "bytes after the last answer: %s" % describe(bytes(buf))
        return answered, whole, None
    finally:
        if watch is not None:
            watch.waiting_since = None
        try:
            sock.settimeout(timeout_before)
        except OSError:
            pass


# ---------------------------------------------------------------------------------------
# The model of one key


class Unsure:
    """A key that operations without answers may have changed: it holds one of `before`
    (its states before them) or one of `after` (what each of them leaves). With `anything`
    no state is ruled out (after an answer that made no sense)."""

    __slots__ = ("before", "after", "anything")

    def __init__(self, before, after=(), anything=False):
        self.before = set(before)
        self.after = set(after)
        self.anything = anything

    def describe(self):
        if self.anything:
            return "unknown"
        def one(s):
            return "absent" if s is None else "%d bytes %s" % (len(s), describe(s[:24]))
        return "one of before {%s} or after {%s}" % (
            ", ".join(one(s) for s in self.before), ", ".join(one(s) for s in self.after))


def states_of(state):
    return state.before | state.after if isinstance(state, Unsure) else {state}


# ---------------------------------------------------------------------------------------
# Checked connections


def key_name(owner, index, length):
    """A key of `length` bytes (at least 8) that only `owner` uses: "c<owner>.<index>."
    and lower-case letters and digits."""
    head = b"c%02d.%03d." % (owner, index)
    if length >= len(head):
        fill = b"abcdefghijklmnopqrstuvwxyz0123456789"
        return head + (fill * 8)[:length - len(head)]
    return None


def short_key_name(number, length):
    """A key of 1 to 7 bytes for the `number`-th short key: upper-case letters, padded with
    '_' (no other key holds either)."""
    code = b""
    n = number
    while True:
        code = bytes([65 + n % 26]) + code
        n //= 26
        if not n:
            break
    if len(code) > length:
        return None
    return code + b"_" * (length - len(code))


class Op:
    __slots__ = ("kind", "key", "value", "request", "checks")

    def __init__(self, kind, key, value=None, checks=False):
        self.kind = kind
        self.key = key
        self.value = value
        self.checks = checks   # a get that checks what a refused operation left
        self.request = {"put": lambda: put(key, value), "get": lambda: get(key),
                        "delete": lambda: delete(key)}[kind]()


class CheckedClient:
    """One connection and its keys. While it runs only its own thread touches its model;
    the controller reads and writes the model only while the thread is parked."""

    def __init__(self, number, keys, seed, soak):
        self.number = number
        self.keys = keys
        self.rng = random.Random(seed)
        self.soak = soak
        self.control = soak.control
        self.figures = soak.figures
        self.model = {key: None for key in keys}
        self.checks = collections.deque()
        self.sequence = 0
        self.sock = None
        self.waiting_since = None   # see exchange()
        self.thread = threading.Thread(target=self.run, name="client-%d" % number, daemon=True)

    # -- values

    def new_value(self, length):
        """A value of exactly `length` bytes (at least its unique head) that no other put of
        this run sends; some hold commas and spaces."""
        self.sequence += 1
        head = b"%d.%d:" % (self.number, self.sequence)
        length = max(length, len(head))
        kind = self.sequence % 5
        pattern = (b"%x-" % self.sequence) + (b", a,b " if kind == 0 else b"")
        pattern += b"ABCDEFGHIJKLMNOPQRSTUVWXYZ"[self.sequence % 26:]
        body = pattern * ((length - len(head)) // len(pattern) + 1)
        return head + body[:length - len(head)]

    def value_length(self, mode):
        draw = self.rng.random()
        if mode == "fill":
            if draw < 0.04:
                return MAX_VALUE
            if draw < 0.55:
                return self.rng.randrange(32768, MAX_VALUE)
            if draw < 0.80:
                return self.rng.randrange(1024, 32768)
            return self.rng.randrange(3, 1024)
        if draw < 0.75:
            return self.rng.randrange(3, 1024)
        return self.rng.randrange(1024, 32768)

    # -- planning

    def plan_op(self):
        if self.checks:
            return Op("get", self.checks.popleft(), checks=True)
        mode = self.control.mode
        key = self.rng.choice(self.keys)
        if isinstance(self.model[key], Unsure):
            return Op("get", key)
        draw = self.rng.random()
        if mode == "fill":
            kind = "put" if draw < 0.65 else "get" if draw < 0.85 else "delete"
        else:
            kind = "delete" if draw < 0.55 else "get" if draw < 0.80 else "put"
        if kind == "delete" and mode == "empty":
            present = [k for k in self.rng.sample(self.keys, min(6, len(self.keys)))
                       if isinstance(self.model[k], bytes)]
            if present:
                key = max(present, key=lambda k: len(self.model[k]))
        if kind == "put":
            return Op("put", key, self.new_value(self.value_length(mode)))
        return Op(kind, key)

    def plan_batch(self):
        if self.rng.random() < 0.3:
            ops = [self.plan_op() for _ in range(self.rng.randrange(2, 9))]
        else:
            ops = [self.plan_op()]
        # A batch stays under about 1 MiB of requests.
        kept, size = [], 0
        for op in ops:
            if kept and size + len(op.request) > MIB:
                break
            kept.append(op)
            size += len(op.request)
        return kept

    # -- checking

    def where(self, context, op):
        return "%sconnection %d, %s of key %s (%d bytes, set %d)" % (
            context, self.number, op.kind, describe(op.key[:40]), len(op.key),
            len(op.key) % self.soak.sets)

    def settle(self, op, answer, latency, context=""):
        """Checks one answer against the model and moves the model on."""
        state = self.model[op.key]
        unsure = isinstance(state, Unsure)
        if op.kind == "get":
            self.settle_get(op, answer, latency, context)
        elif op.kind == "put":
            if answer == SUCCESS:
                what = "unsure" if unsure else "overwrite" if state is not None else "new"
                self.figures.answer("put " + what, "Success", latency, self.where(context, op))
                self.figures.add("bytes_written", len(op.value))
                self.model[op.key] = op.value
            elif answer == STORAGE_ERROR:
                self.figures.answer("put", "Storage Error", latency, self.where(context, op))
                self.figures.bump("storage_errors", "put")
                self.soak.judge_refusal(op, state)
                if state is None:
                    # A new key needs no more than its line: the disk counts as full.
                    self.control.put_refused.set()
                    self.control.wake.set()
                self.checks.append(op.key)
            else:
                self.figures.answer("put", "wrong", latency)
                self.figures.fail("wrong answer", "%s: expected 'Success' or a storage error, "
                                  "got %s" % (self.where(context, op), text_of(answer)))
                self.model[op.key] = Unsure((), anything=True)
        else:
            may_be_present = any(s is not None for s in states_of(state)) or \
                (unsure and state.anything)
            may_be_absent = None in states_of(state) or (unsure and state.anything)
            if answer == SUCCESS and may_be_present:
                self.figures.answer("delete", "Success", latency, self.where(context, op))
                self.model[op.key] = None
                self.control.last_delete_success = time.monotonic()
            elif answer == NOT_FOUND and may_be_absent:
                self.figures.answer("delete", "Does not exist", latency, self.where(context, op))
                self.model[op.key] = None
            elif answer == STORAGE_ERROR:
                self.figures.answer("delete", "Storage Error", latency, self.where(context, op))
                self.figures.bump("storage_errors", "delete")
                self.soak.judge_refusal(op, state)
                self.checks.append(op.key)
            else:
                self.figures.answer("delete", "wrong", latency)
                self.figures.fail("wrong answer", "%s: the key is %s, got %s" % (
                    self.where(context, op), state_text(state), text_of(answer)))
                self.model[op.key] = Unsure((), anything=True)

    def settle_get(self, op, answer, latency, context):
        state = self.model[op.key]
        label = "restart check" if context else "get"
        if answer == READ_ERROR:
            self.figures.answer(label, "Could not read record", latency)
            self.figures.add("read_errors")
            self.figures.fail("read error", "%s: the key is %s, got %s" % (
                self.where(context, op), state_text(state), text_of(answer)))
            return
        parsed, found = value_of_answer(op.key, answer)
        if not parsed:
            self.figures.answer(label, "wrong", latency)
            self.figures.fail("wrong answer", "%s: the key is %s, got %s" % (
                self.where(context, op), state_text(state), text_of(answer)))
            self.model[op.key] = Unsure((), anything=True)
            return
        self.figures.answer(label, "value" if found is not None else "Does not exist",
                            latency, self.where(context, op))
        if isinstance(state, Unsure):
            if state.anything:
                pass
            elif found in state.before and found not in state.after:
                self.figures.bump("resolved", "old")
            elif found in state.after and found not in state.before:
                self.figures.bump("resolved", "new")
            elif found in state.before:
                self.figures.bump("resolved", "either")
            else:
                self.figures.fail("lost or invented state", "%s: the key is %s, got %s" % (
                    self.where(context, op), state_text(state), text_of(answer)))
                found = Unsure((), anything=True)
        elif found != state:
            kind = "lost acknowledged operation" if context else "wrong answer"
            self.figures.fail(kind, "%s%s: the key is %s, got %s" % (
                self.where(context, op), " (checking a refused operation)" if op.checks else "",
                state_text(state), text_of(answer)))
            # Which of the two is the truth is not known: the next get decides.
            found = Unsure((), anything=True)
        self.model[op.key] = found

    def unanswered(self, ops, whole):
        """The ops of a batch that got no answer: those sent whole may have been done."""
        for op in ops[:whole]:
            if op.kind == "get":
                continue
            effect = op.value if op.kind == "put" else None
            state = self.model[op.key]
            if isinstance(state, Unsure):
                if not state.anything:
                    state.after.add(effect)
            elif effect != state:
                self.model[op.key] = Unsure({state}, {effect})
            else:
                continue
            self.figures.add("ambiguous_ops")

    # -- the thread

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def run(self):
        try:
            while self.control.checkpoint(self.close):
                self.step()
        except Exception:
            self.figures.fail("soak error", "connection %d: %s" % (self.number,
                                                                    traceback.format_exc()))
        finally:
            self.close()

    def step(self):
        port, generation = self.control.snapshot()
        if self.sock is None:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port),
                                                     timeout=self.soak.answer_timeout)
            except OSError as error:
                if not self.control.excused(generation):
                    self.figures.fail("connect failed", "connection %d: %s" % (self.number,
                                                                               error))
                    self.control.trouble.set()
                    self.control.wake.set()
                self.control.nap(0.2)
                return
        ops = self.plan_batch()
        self.figures.add("bytes_sent", sum(len(op.request) for op in ops))
        answered, whole, error = exchange(
            self.sock, [op.request for op in ops],
            lambda i, answer, latency: self.settle(ops[i], answer, latency),
            self.soak.answer_timeout, self)
        if error is None:
            if self.rng.random() < 0.01:
                self.close()   # now and then a fresh connection
            return
        self.close()
        self.unanswered(ops[answered:], max(0, whole - answered))
        if self.control.excused(generation):
            return
        self.figures.fail("hang" if error.startswith("no answer") else "connection lost",
                          "connection %d, %d requests in one send: %s (next: %s of key %s)" %
                          (self.number, len(ops), error, ops[answered].kind if answered <
                           len(ops) else "-", describe(ops[min(answered, len(ops) - 1)].key[:40])))
        self.control.trouble.set()
        self.control.wake.set()
        self.control.nap(1.0)


# ---------------------------------------------------------------------------------------
# Clients that misbehave


class Chaos:
    """Base of the misbehaving clients: a thread that repeats `act` until the run ends,
    parking with the others. Answers are judged only while the server ran the whole act."""

    kind = "chaos"

    def __init__(self, number, seed, soak):
        self.number = number
        self.rng = random.Random(seed)
        self.soak = soak
        self.control = soak.control
        self.figures = soak.figures
        self.sock = None
        self.thread = threading.Thread(target=self.run, name="%s-%d" % (self.kind, number),
                                       daemon=True)

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def run(self):
        try:
            while self.control.checkpoint(self.close):
                port, generation = self.control.snapshot()
                try:
                    self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
                    self.sock.settimeout(self.soak.answer_timeout)
                    self.act(generation)
                except OSError:
                    pass   # a kill or a reset of our own; the checked clients judge the server
                finally:
                    self.close()
                self.control.nap(self.rng.uniform(0.05, 0.5))
        except Exception:
            self.figures.fail("soak error", "%s %d: %s" % (self.kind, self.number,
                                                            traceback.format_exc()))

    def key(self, index):
        return b"%s%d.%d" % (self.kind[0].encode(), self.number, index)

    def judge(self, generation, answer, allowed, what):
        if answer in allowed or self.control.excused(generation):
            return
        self.figures.fail("wrong answer", "%s %d, %s: got %s, expected %s" % (
            self.kind, self.number, what, text_of(answer),
            " or ".join(text_of(a) for a in allowed)))

    def read_answers(self, count):
        buf = bytearray()
        answers = []
        while len(answers) < count:
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                break
            buf += chunk
            while END_TAG in buf:
                at = buf.find(END_TAG) + len(END_TAG)
                answers.append(bytes(buf[:at]))
                del buf[:at]
        return answers


class Staller(Chaos):
    """Sends part of a put, stalls for 1 to 20 s, then sends the rest and checks the answer,
    or leaves (closing or resetting)."""

    kind = "staller"

    def act(self, generation):
        value = b"s" * self.rng.randrange(1, 20000)
        req = put(self.key(self.rng.randrange(4)), value)
        cut = self.rng.randrange(1, len(req))
        self.sock.sendall(req[:cut])
        self.control.nap(self.rng.uniform(1.0, 20.0))
        if self.control.parking or self.control.stopping:
            return
        if self.rng.random() < 0.5:
            self.sock.sendall(req[cut:])
            answers = self.read_answers(1)
            self.judge(generation, answers[0] if answers else b"(closed)",
                       (SUCCESS, STORAGE_ERROR), "the put it finished after a stall")
            self.figures.count_chaos("stalls finished")
        else:
            if self.rng.random() < 0.5:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                     struct.pack("ii", 1, 0))
            self.figures.count_chaos("stalls abandoned")


class Resetter(Chaos):
    """Sends 1 to 6 requests at once (puts of up to 64 KiB, gets, deletes), reads none or
    some of the answers, and resets the connection."""

    kind = "resetter"

    def act(self, generation):
        reqs = []
        for _ in range(self.rng.randrange(1, 7)):
            key = self.key(self.rng.randrange(6))
            draw = self.rng.random()
            if draw < 0.5:
                reqs.append(put(key, b"r" * self.rng.randrange(1, 65536)))
            elif draw < 0.8:
                reqs.append(get(key))
            else:
                reqs.append(delete(key))
        self.sock.sendall(b"".join(reqs))
        if self.rng.random() < 0.3:
            self.read_answers(self.rng.randrange(1, len(reqs) + 1))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.figures.count_chaos("resets with requests in flight")


class Garbage(Chaos):
    """Sends what is no valid request: bytes without any markup, a message that never ends,
    a value over the limit, an unknown type, a key with a comma, a value with a line feed."""

    kind = "garbage"

    def act(self, generation):
        draw = self.rng.randrange(6)
        if draw == 0:
            alphabet = bytes(b for b in range(1, 256) if b not in b"<\t\n\r ")
            junk = bytes(self.rng.choice(alphabet) for _ in range(self.rng.randrange(1, 4000)))
            self.sock.sendall(junk)
            # Taken as it arrives: one answer per piece the server received.
            self.sock.settimeout(0.5)
            buf = bytearray()
            try:
                while True:
                    chunk = self.sock.recv(1 << 16)
                    if not chunk:
                        break
                    buf += chunk
            except socket.timeout:
                pass
            parts = bytes(buf).split(END_TAG)
            answers = [part + END_TAG for part in parts[:-1]]
            if parts[-1]:
                answers.append(parts[-1])   # the start of an answer that never ended
            if not answers:
                self.judge(generation, b"(nothing within 0.5 s)", (UNPARSEABLE,), "junk bytes")
            for answer in answers:
                self.judge(generation, answer, (UNPARSEABLE,), "junk bytes")
            self.figures.count_chaos("junk sends")
        elif draw == 1:
            self.sock.sendall(DECLARATION + b'<KVMessage type="putreq"><Key>g' +
                              b"x" * self.rng.randrange(0, 5000))
            self.sock.settimeout(0.3)
            try:
                answer = self.sock.recv(1 << 16)
                self.judge(generation, answer or b"(closed)", (b"(nothing)",),
                           "a message that never ends")
            except socket.timeout:
                pass
            self.figures.count_chaos("unended messages")
        else:
            req, expected = [
                (put(b"g-oversized", b"o" * (MAX_VALUE + self.rng.randrange(1, 40000))),
                 OVERSIZED_VALUE),
                (request(b"putrequest", b"g-type", b"v"), UNPARSEABLE),
                (put(b"g,comma", b"v"), INVALID_KEY),
                (put(b"g-linefeed", b"line\nfeed"), INVALID_VALUE),
            ][draw - 2]
            answers = []
            _, _, error = exchange(self.sock, [req], lambda i, a, s: answers.append(a),
                                   self.soak.answer_timeout)
            if error is None:
                self.judge(generation, answers[0], (expected,), "a bad request")
            self.figures.count_chaos("bad requests")


# ---------------------------------------------------------------------------------------
# The run


def sync_modes(text):
    modes = text.split(",")
    if not all(mode in ("no", "everysec", "always") for mode in modes):
        raise argparse.ArgumentTypeError("modes are no, everysec and always: %r" % text)
    return text


def parse_size(text):
    units = {"k": 1024, "m": MIB, "g": 1024 * MIB}
    text = text.strip().lower()
    if text and text[-1] in units:
        return int(float(text[:-1]) * units[text[-1]])
    return int(text)


class Soak:

    def __init__(self, args):
        self.args = args
        self.sets = args.sets
        self.answer_timeout = args.answer_timeout
        self.seed = args.seed if args.seed is not None else random.SystemRandom().randrange(
            1 << 32)
        self.rng = random.Random(self.seed)
        self.figures = Figures()
        self.control = Control()
        self.duration = args.seconds if args.seconds is not None else args.minutes * 60
        if args.kill_every:
            low, _, high = args.kill_every.partition(":")
            self.kill_every = (float(low), float(high or low))
        elif self.duration < 600:
            self.kill_every = (5.0, 20.0)
        else:
            self.kill_every = (20.0, 90.0)
        self.workdir = None
        self.data = None
        self.server = None
        self.clients = []
        self.chaos = []
        self.empty_began = None
        self.usage_at_empty = 0
        self.stuck_reported = False
        self.grown = False
        self.resized_at = 0.0
        self.parked_at = 0.0

    # -- the workload's keys

    def make_clients(self):
        short_number = 0
        for c in range(self.args.connections):
            keys = []
            for i in range(SHORT_KEYS):
                key = short_key_name(short_number, self.rng.randrange(1, 8))
                short_number += 1
                if key is not None:
                    keys.append(key)
            for i in range(SPREAD_KEYS):
                draw = self.rng.random()
                length = (self.rng.randrange(9, 21) if draw < 0.5 else
                          self.rng.randrange(21, 65) if draw < 0.8 else
                          self.rng.randrange(65, MAX_KEY + 1))
                if i == 0:
                    length = MAX_KEY
                keys.append(key_name(c, i, length))
            for i in range(SPREAD_KEYS, SPREAD_KEYS + GROUP_KEYS):
                keys.append(key_name(c, i, GROUP_LENGTH))
            self.clients.append(CheckedClient(c, keys, self.rng.randrange(1 << 32), self))
        kinds = ((Staller, self.args.stallers), (Resetter, self.args.resetters),
                 (Garbage, self.args.garbage))
        for cls, count in kinds:
            for n in range(count):
                self.chaos.append(cls(n, self.rng.randrange(1 << 32), self))

    # -- refusals near a full disk

    def judge_refusal(self, op, state):
        """Counts storage errors after which (measured just after the answer) the disk had
        room for the operation: less than LOW_USE of it in use, or more free than the set's
        file and the line, the largest files of as many other sets as the server has other
        workers (each may be rewriting one at the same time), and one MiB besides. Such an
        error came from space held for a moment only (such as replaced files not yet
        closed), not from a full disk or from the other operations running."""
        if self.data.kind != "tmpfs" or time.monotonic() - self.resized_at < 2.0:
            return
        used, capacity = self.data.usage()
        free = self.data.free()
        own = len(op.key) % self.sets
        sizes = [self.data.file_size("kvstore_setid_%d.csv" % n) for n in range(self.sets)]
        size = sizes[own]
        others = sorted(sizes[:own] + sizes[own + 1:], reverse=True)
        needed = size + len(op.key) + len(op.value or b"") + 2
        low = used < LOW_USE * capacity
        roomy = free > needed + sum(others[:max(self.args.threads, 2) - 1]) + MIB
        if not (low or roomy):
            return
        with self.figures.lock:
            if low:
                self.figures.spurious_errors[op.kind] += 1
            if roomy:
                self.figures.roomy_errors[op.kind] += 1
            if len(self.figures.spurious_examples) < 10:
                self.figures.spurious_examples.append(
                    "%s of a key that was %s, set %d: %d of %d bytes used, set file %d bytes" % (
                        op.kind, "present" if state is not None else "absent",
                        len(op.key) % self.sets, used, capacity, size))

    # -- the disk's phases

    def watch_disk(self):
        used, capacity = self.data.usage()
        share = used / capacity if capacity else 0.0
        self.figures.usage_peak = max(self.figures.usage_peak, share)
        now = time.monotonic()
        control = self.control
        if control.mode == "fill":
            if share < FULL_ENOUGH and self.data.kind == "tmpfs":
                control.put_refused.clear()
            refused = control.put_refused.is_set() and (share >= FULL_ENOUGH or
                                                        self.data.kind != "tmpfs")
            if refused or share >= FULL:
                control.mode = "empty"
                self.figures.add("fills")
                self.empty_began = now
                self.usage_at_empty = used
                self.stuck_reported = False
                control.last_delete_success = now
        else:
            control.put_refused.clear()
            if used <= EMPTY_AGAIN * self.usage_at_empty:
                control.mode = "fill"
                self.figures.add("cycles")
                if self.grown and self.data.resize(self.data.size):
                    self.grown = False
                    self.resized_at = time.monotonic()
            elif (not self.stuck_reported and now - self.empty_began > STUCK_SECONDS and
                  now - control.last_delete_success > STUCK_SECONDS):
                self.stuck_reported = True
                self.figures.fail("disk stays full", "no delete succeeded for %d s while "
                                  "emptying: %d of %d bytes used (the checked keys hold %d; "
                                  "files: %s), %d deletes answered a storage error so far" % (
                                      now - control.last_delete_success, used, capacity,
                                      self.model_bytes(), self.data.listing(),
                                      self.figures.storage_errors["delete"]))
                # So that the run goes on: twice the room lets any set's file be rewritten;
                # the filesystem shrinks back once emptied. The model is not touched.
                if not self.grown and self.data.resize(2 * self.data.size):
                    self.grown = True
                    self.resized_at = time.monotonic()
                    self.figures.add("disk_grown")
                    sys.stderr.write("soak: the tmpfs grows to %d bytes until it is emptied\n"
                                     % (2 * self.data.size))

    def model_bytes(self):
        """The bytes of the record lines that the checked keys hold by the model (read
        without stopping the threads: a figure for a report only)."""
        return sum(len(key) + len(state) + 2 for client in self.clients
                   for key, state in list(client.model.items()) if isinstance(state, bytes))

    def progress_line(self):
        f = self.figures
        used, capacity = self.data.usage()
        elapsed = time.monotonic() - f.started
        ops = f.operations()
        with f.lock:
            storage = sum(f.storage_errors.values())
        sys.stderr.write(
            "soak %5.1f min: %d ops (%.0f/s), %.1f MiB written, %d kills, %d fill/empty "
            "cycles, disk %d%% (%s), %d storage errors, %d ambiguous, peak RSS %.1f MiB, "
            "longest answer %.2f s, %d failures\n" % (
                elapsed / 60, ops, ops / max(elapsed, 1e-9), f.bytes_written / MIB, f.kills,
                f.cycles, 100 * used / capacity if capacity else 0, self.control.mode, storage,
                f.ambiguous_ops, f.peak_rss / MIB, f.longest[0], f.failure_count()))
        sys.stderr.flush()

    def note_rss(self):
        rss = self.server.peak_rss() if self.server else None
        if rss:
            with self.figures.lock:
                self.figures.peak_rss = max(self.figures.peak_rss, rss)

    # -- stops and restarts

    def all_threads(self):
        return self.clients + self.chaos

    def park_all(self):
        self.parked_at = time.monotonic()
        with self.control.cond:
            self.control.parking = True
            self.control.cond.notify_all()
            ok = self.control.cond.wait_for(
                lambda: self.control.parked >= sum(t.thread.is_alive()
                                                   for t in self.all_threads()),
                self.answer_timeout + 30)
        if not ok:
            alive = [t.thread.name for t in self.all_threads() if t.thread.is_alive()]
            self.figures.fail("soak error", "threads did not stop in time (%s)" %
                              ", ".join(alive[:10]))

    def resume_all(self):
        # Time spent parked does not count toward an emptying that frees nothing.
        paused = time.monotonic() - self.parked_at
        self.control.last_delete_success += paused
        if self.empty_began is not None:
            self.empty_began += paused
        with self.control.cond:
            self.control.parking = False
            self.control.killing = False
            self.control.cond.notify_all()

    def start_server(self, port):
        problem = self.server.start(port)
        if problem:
            raise RuntimeError(problem)
        self.control.port = self.server.port
        self.figures.add("restarts")

    def check_exit(self):
        """A server that exited without being killed is a failure."""
        if self.server.proc is not None and self.server.proc.poll() is not None:
            with self.server.lock:
                tail = self.server.stderr_first[-5:]
            self.figures.fail("server exited", "status %s without a kill; stderr: %s" % (
                self.server.proc.returncode, tail))
            return True
        return False

    def hold_kill_for_slow_answers(self):
        """A kill would hide a server that stopped answering: while a checked connection has
        waited more than SLOW_ANSWER seconds, the kill waits until the answer comes or the
        wait counts as a hang."""
        deadline = time.monotonic() + self.answer_timeout + 5
        while time.monotonic() < deadline and not self.control.trouble.is_set():
            now = time.monotonic()
            if not any(c.waiting_since is not None and now - c.waiting_since > SLOW_ANSWER
                       for c in self.clients):
                return
            self.control.trouble.wait(0.1)

    def kill_and_restart(self, reason, resume=True):
        control = self.control
        if reason == "kill":
            self.hold_kill_for_slow_answers()
        with control.cond:
            control.killing = True
            control.generation += 1
        self.check_exit()
        self.note_rss()
        self.server.kill()
        self.figures.add("kills" if reason == "kill" else "forced_restarts")
        left = self.data.temp_files()
        if left:
            with self.figures.lock:
                self.figures.temps_left += 1
                self.figures.temps_left_peak = max(self.figures.temps_left_peak, sum(left))
        self.park_all()
        control.trouble.clear()
        self.start_server(self.server.port)
        self.verify_all("after restart %d: " % self.figures.restarts)
        if resume:
            self.resume_all()

    def idle_stop(self):
        """Lets the server stop by itself after 30 s of silence; its exit status must be 0
        and the cache snapshot must have been written."""
        control = self.control
        self.park_all()
        with control.cond:
            control.generation += 1
        snapshot = os.path.join(self.data.path, "CacheXML.xml")
        if os.path.exists(snapshot):
            os.remove(snapshot)
        self.note_rss()
        status = self.server.wait_exit(60)
        if status is None:
            self.figures.fail("idle stop", "the server did not stop within 60 s of silence")
            self.server.kill()
        elif status != 0:
            self.figures.fail("idle stop", "exit status %s" % status)
        else:
            # The snapshot holds at most every entry of the cache whole.
            bound = self.sets * self.args.nway * (MAX_KEY + MAX_VALUE + 200) + 4096
            free = self.data.free()
            try:
                with open(snapshot, "rb") as f:
                    data = f.read()
            except OSError as error:
                data = None
                if free is not None and free < bound:
                    self.figures.add("idle_stops_without_room")
                    sys.stderr.write("soak: no cache snapshot after the idle stop, with %d "
                                     "bytes free (it may need %d)\n" % (free, bound))
                else:
                    self.figures.fail("idle stop", "no cache snapshot (%s); %s bytes free" % (
                        error, free))
            if os.path.exists(snapshot + ".tmp"):
                self.figures.fail("idle stop", "CacheXML.xml.tmp was left behind")
            if data is not None and not (data.startswith(DECLARATION + b"\n\t<KVCache>\n") and
                                         data.endswith(b"\t</KVCache>")):
                self.figures.fail("idle stop", "the cache snapshot is not whole: %s" %
                                  describe(data))
        self.figures.add("idle_stops")
        control.trouble.clear()
        self.start_server(self.server.port)
        self.verify_all("after idle stop %d: " % self.figures.idle_stops)
        self.resume_all()

    def verify_all(self, context):
        """A get of every key of every checked connection, on a few connections with many
        gets in each send; each answer must be the key's state in the model (an unsure key:
        one of the states it may hold), which it then is."""
        pairs = [(client, key) for client in self.clients for key in client.keys]
        self.rng.shuffle(pairs)
        parts = [pairs[i::VERIFY_CONNECTIONS] for i in range(VERIFY_CONNECTIONS)]
        failures = []

        def check(part):
            try:
                sock = socket.create_connection(("127.0.0.1", self.server.port),
                                                timeout=self.answer_timeout)
            except OSError as error:
                failures.append("connect: %s" % error)
                return
            with sock:
                for at in range(0, len(part), VERIFY_BATCH):
                    batch = part[at:at + VERIFY_BATCH]
                    ops = [Op("get", key) for _, key in batch]

                    def settle(i, answer, latency):
                        batch[i][0].settle(ops[i], answer, None, context)
                    answered, _, error = exchange(sock, [op.request for op in ops], settle,
                                                  self.answer_timeout)
                    self.figures.add("restart_checks", answered)
                    if error:
                        failures.append(error)
                        return

        threads = [threading.Thread(target=check, args=(part,), daemon=True) for part in parts]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(self.answer_timeout * 4 + 30)
        for problem in failures:
            self.figures.fail("restart check", "%s%s" % (context, problem))

    # -- the whole run

    def next_kill(self):
        if self.kill_every[1] <= 0:
            return float("inf")
        return time.monotonic() + self.rng.uniform(*self.kill_every)

    def run(self):
        args = self.args
        self.workdir = tempfile.mkdtemp(prefix="kv-soak-", dir=args.workdir)
        self.data = DataDir(self.workdir, args.fs_size, args.fs)
        self.server = ServerProcess(args.server, (args.sets, args.nway, args.threads),
                                    self.workdir, self.data.preexec(), self.figures,
                                    args.sync.split(","))
        self.control.server = self.server
        sys.stderr.write("soak: seed %d, %s s, server %s %d %d %d (--sync %s), %d connections, "
                         "ServerData/ on %s of %d bytes, kills every %g-%g s, work dir %s\n" % (
                             self.seed, self.duration, args.server, args.sets, args.nway,
                             args.threads, args.sync, args.connections, self.data.kind,
                             args.fs_size, self.kill_every[0], self.kill_every[1], self.workdir))
        self.make_clients()
        self.start_server(pick_port())
        for thread in self.all_threads():
            thread.thread.start()

        start = time.monotonic()
        end = start + self.duration
        next_kill = self.next_kill()
        idle_at = [start + self.duration * (i + 1) / (args.idle_stops + 1)
                   for i in range(args.idle_stops)]
        next_line = start + 60
        while True:
            now = time.monotonic()
            if now >= end:
                break
            self.control.wake.wait(0.25)
            self.control.wake.clear()
            self.watch_disk()
            self.note_rss()
            now = time.monotonic()
            if self.control.trouble.is_set() or not self.server.alive():
                self.kill_and_restart("forced")
                next_kill = self.next_kill()
            elif idle_at and now >= idle_at[0]:
                idle_at.pop(0)
                self.idle_stop()
            elif now >= next_kill:
                self.kill_and_restart("kill")
                next_kill = self.next_kill()
            if now >= next_line:
                self.progress_line()
                next_line += 60
        # The last check: every acknowledged operation must survive one more kill.
        self.kill_and_restart("kill", resume=False)
        with self.control.cond:
            self.control.stopping = True
            self.control.cond.notify_all()
        for thread in self.all_threads():
            thread.thread.join(self.answer_timeout + 10)
        self.note_rss()
        self.server.kill()

    def cleanup(self, failed):
        with self.control.cond:
            self.control.stopping = True
            self.control.cond.notify_all()
        if self.server is not None:
            self.server.kill()
        if self.data is None:
            return
        if failed and self.args.keep:
            try:
                self.data.keep_copy(os.path.join(self.workdir, "ServerData-kept"))
            except OSError as error:
                sys.stderr.write("soak: could not keep ServerData/: %s\n" % error)
        self.data.release()
        if failed and self.args.keep:
            with open(os.path.join(self.workdir, "failures.txt"), "w") as f:
                f.write("\n".join(self.figures.failures) + "\n")
            if self.server is not None:
                with open(os.path.join(self.workdir, "server-stderr.txt"), "w") as f:
                    for line, count in self.server.stderr_lines.most_common():
                        f.write("%8d  %s\n" % (count, line))
            sys.stderr.write("soak: work dir kept: %s\n" % self.workdir)
        else:
            shutil.rmtree(self.workdir, ignore_errors=True)

    # -- the figures

    def report(self):
        f = self.figures
        elapsed = time.monotonic() - f.started
        ops = f.operations()
        stderr_lines = dict(self.server.stderr_lines.most_common(20)) if self.server else {}
        figures = {
            "seed": self.seed,
            "elapsed_s": round(elapsed, 1),
            "server": "%s %d %d %d" % (self.args.server, self.args.sets, self.args.nway,
                                        self.args.threads),
            "data_dir": "%s of %d bytes" % (self.data.kind if self.data else "?",
                                            self.args.fs_size),
            "connections": self.args.connections,
            "keys": sum(len(c.keys) for c in self.clients),
            "operations": ops,
            "operations_per_s": round(ops / max(elapsed, 1e-9), 1),
            "answers": dict(sorted(f.answers.items())),
            "bytes_sent": f.bytes_sent,
            "bytes_written": f.bytes_written,
            "kills": f.kills,
            "forced_restarts": f.forced_restarts,
            "restarts": f.restarts - 1,
            "idle_stops": f.idle_stops,
            "idle_stops_without_room_for_the_snapshot": f.idle_stops_without_room,
            "kills_that_left_temp_files": f.temps_left,
            "temp_file_bytes_left_peak": f.temps_left_peak,
            "restart_checks": f.restart_checks,
            "fills": f.fills,
            "fill_empty_cycles": f.cycles,
            "disk_usage_peak_pct": round(100 * f.usage_peak, 1),
            "disk_grown_to_go_on": f.disk_grown,
            "storage_errors": dict(f.storage_errors),
            "storage_errors_under_40pct_use": dict(f.spurious_errors),
            "storage_errors_with_room_for_them": dict(f.roomy_errors),
            "storage_errors_with_room_examples": f.spurious_examples,
            "read_errors": f.read_errors,
            "ambiguous_operations": f.ambiguous_ops,
            "ambiguous_resolved": dict(f.resolved),
            "misbehaving_clients": dict(f.chaos),
            "peak_rss_mib": round(f.peak_rss / MIB, 1),
            "latency_p50_ms": round(f.latency.percentile(0.5) * 1e3, 2),
            "latency_p99_ms": round(f.latency.percentile(0.99) * 1e3, 2),
            "longest_answer_s": round(f.longest[0], 3),
            "longest_answer_op": f.longest[1],
            "server_stderr_lines": self.server.stderr_total if self.server else 0,
            "server_stderr": stderr_lines,
            "failures": f.failure_count(),
            "failure_kinds": dict(f.failure_kinds),
            "failure_list": f.failures,
        }
        out = sys.stderr
        out.write("\nsoak figures (seed %d)\n" % self.seed)
        width = max(len(k) for k in figures)
        for key, value in figures.items():
            if key == "failure_list":
                continue
            if isinstance(value, dict):
                out.write("  %-*s\n" % (width, key))
                for k, v in value.items():
                    out.write("      %-40s %s\n" % (k, v))
            elif isinstance(value, list):
                out.write("  %-*s\n" % (width, key))
                for item in value:
                    out.write("      %s\n" % item)
            else:
                out.write("  %-*s %s\n" % (width, key, value))
        if f.failures:
            out.write("\nfailures (first %d of %d):\n" % (len(f.failures), f.failure_count()))
            for line in f.failures:
                out.write("  %s\n" % line)
        out.write("\nsoak: %s\n" % ("PASS: no failure" if not f.failure_count() else
                                     "FAIL: %d failures" % f.failure_count()))
        if self.args.report:
            with open(self.args.report, "w") as fp:
                json.dump(figures, fp, indent=2)
                fp.write("\n")


def main():
    parser = argparse.ArgumentParser(
        description="Soak of the server: mixed checked workload, kills and restarts, a small "
                    "filesystem that fills and empties, misbehaving clients.")
    length = parser.add_mutually_exclusive_group()
    length.add_argument("--minutes", type=float, default=60.0, help="length of the run "
                        "(default 60)")
    length.add_argument("--seconds", type=float, help="length of the run in seconds")
    parser.add_argument("--server", default=os.path.join(REPO, "build", "bin", "server"),
                        help="the server program (default build/bin/server of the repo)")
    parser.add_argument("--seed", type=int, help="random seed (printed; default random)")
    parser.add_argument("--connections", type=int, default=16, help="checked connections")
    parser.add_argument("--sets", type=int, default=8, help="the server's sets (default 8)")
    parser.add_argument("--nway", type=int, default=8, help="the server's ways (default 8)")
    parser.add_argument("--threads", type=int, default=4, help="the server's workers")
    parser.add_argument("--sync", type=sync_modes, default="everysec",
                        help="the server's --sync modes, comma-separated, one per start in "
                        "turn (default everysec)")
    parser.add_argument("--fs-size", type=parse_size, default=parse_size("24m"),
                        help="size of the small filesystem under ServerData/ (default 24m)")
    parser.add_argument("--fs", choices=("tmpfs", "fsize", "plain"), default="tmpfs",
                        help="tmpfs (default; falls back to fsize without root), fsize (a "
                             "file-size limit of fs-size/2 on the server) or plain")
    parser.add_argument("--kill-every", metavar="MIN:MAX",
                        help="seconds between kills (default 20:90; 5:20 for runs under 10 "
                             "minutes; 0 for none)")
    parser.add_argument("--idle-stops", type=int, default=0,
                        help="clean stops by 30 s of silence during the run (default 0)")
    parser.add_argument("--stallers", type=int, default=3)
    parser.add_argument("--resetters", type=int, default=2)
    parser.add_argument("--garbage", type=int, default=1)
    parser.add_argument("--answer-timeout", type=float, default=30.0,
                        help="seconds without progress that count as a hang (default 30)")
    parser.add_argument("--report", help="write the figures as JSON to this file")
    parser.add_argument("--keep", action="store_true",
                        help="keep the work dir (with a copy of ServerData/) on failure")
    parser.add_argument("--workdir", help="where to make the work dir (default the system's "
                        "temporary directory)")
    args = parser.parse_args()
    args.server = os.path.abspath(args.server)
    if not os.access(args.server, os.X_OK):
        parser.error("%s is not an executable program (make build)" % args.server)
    if args.connections < 1 or args.connections > 150:
        parser.error("--connections must be 1 to 150")

    def terminate(signum, frame):
        raise KeyboardInterrupt
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, terminate)

    soak = Soak(args)
    failed = True
    try:
        soak.run()
        failed = soak.figures.failure_count() > 0
    except KeyboardInterrupt:
        soak.figures.fail("interrupted", "the run was interrupted")
    except Exception:
        soak.figures.fail("soak error", traceback.format_exc())
    finally:
        soak.cleanup(failed)
    soak.report()
    return 0 if soak.figures.failure_count() == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
