"""The server under overload: more clients than its poll set holds, clients that pipeline
100000 requests without reading the answers, several such clients at once, and many
connections that stall in the middle of a message. In each case the other clients must still
be served correctly; the figures measured (latencies, memory, buffered bytes) are printed on
standard error. Timing is asserted only against generous deadlines.
"""

import errno
import selectors
import socket
import time
import unittest

from hostile_harness import (
    BUILD, MIB, SLOWDOWN, RssSampler, new_token, note, raise_nofile, summary, timed_exchange,
    vm_rss)
from server_harness import (
    SUCCESS, ServerTestCase, describe, get, mismatch, put, read_response, reset, response)

SOCKET_TIMEOUT = 10.0 * SLOWDOWN
PROBE_DEADLINE = 5.0 * SLOWDOWN  # one round trip of a client that is not part of the overload
MAX_CONNECTIONS = 199            # the poll set: the listening socket and 199 connections
LISTEN_BACKLOG = 32              # the server's listen backlog; later clients get in on a SYN retry

PIPELINED = 100000
STALL_WINDOW = 2.0               # no byte accepted for this long: the sender is blocked
STALL_DEADLINE = 60.0 * SLOWDOWN
DRAIN_DEADLINE = 120.0 * SLOWDOWN
# Growth of the server's resident memory while clients that do not read are stalled.
# Measured on the development machine, for one such client / for eight: plain build +7 /
# +8 MiB, TSan +31 / +58 MiB, ASan +56 / +320 MiB (ASan keeps freed blocks in a quarantine
# of 256 MiB). What keeps the memory bounded is that the server stops reading: the tests
# check that first; this bound only catches gross growth.
PIPELINE_RSS_BOUND = {"plain": 256 * MIB, "thread": 512 * MIB, "address": 1024 * MIB}[BUILD]


def setUpModule():
    raise_nofile()


def probe_round_trips(port, rounds, token, what):
    """`rounds` put-and-get round trips on a fresh connection; returns (latencies, problems).
    The connect counts as one round trip."""
    latencies, problems = [], []
    start = time.monotonic()
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=PROBE_DEADLINE)
    except OSError as error:
        return latencies, ["%s: connect failed: %s" % (what, error)]
    latencies.append(time.monotonic() - start)
    with sock:
        sock.settimeout(PROBE_DEADLINE)
        for n in range(rounds):
            key, value = token + b"-%d" % n, b"probe value %d" % n
            for req, expected in ((put(key, value), SUCCESS), (get(key), response(key, value))):
                took, problem = timed_exchange(sock, req, expected, PROBE_DEADLINE)
                latencies.append(took)
                if problem:
                    return latencies, ["%s, round %d: %s" % (what, n, problem)]
    return latencies, problems


class Repeated:
    """`count` copies of `unit`, handed out in parts without making the whole."""

    def __init__(self, unit, count):
        self.unit = unit
        self.count = count

    def __len__(self):
        return len(self.unit) * self.count

    def __getitem__(self, part):
        start, stop = max(0, part.start), min(len(self), part.stop)
        if start >= stop:
            return b""
        offset = start % len(self.unit)
        copies = (offset + stop - start + len(self.unit) - 1) // len(self.unit)
        return (self.unit * copies)[offset:offset + stop - start]


class Pipeliner:
    """A client that sends a long run of requests on a non-blocking socket and reads nothing
    until told to; `blob` is the requests (bytes or Repeated), `expected` their answers. Its
    socket buffers are kept small (64 KiB each way), so that the figures show what the server
    holds rather than what the client's kernel does."""

    def __init__(self, port, blob, expected):
        self.blob = memoryview(blob) if isinstance(blob, bytes) else blob
        self.expected = memoryview(expected) if isinstance(expected, bytes) else expected
        self.received = 0
        self.problem = None
        self.sent = 0
        self.last_progress = time.monotonic()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 64 * 1024)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        self.sock.settimeout(SOCKET_TIMEOUT)
        self.sock.connect(("127.0.0.1", port))
        self.sock.setblocking(False)

    def push(self):
        """Sends what the socket takes now; True if it took anything."""
        took = False
        while self.sent < len(self.blob):
            try:
                n = self.sock.send(self.blob[self.sent:self.sent + (1 << 18)])
            except BlockingIOError:
                break
            self.sent += n
            took = True
        if took:
            self.last_progress = time.monotonic()
        return took

    def done(self):
        return self.sent == len(self.blob)

    def stalled(self):
        return not self.done() and time.monotonic() - self.last_progress >= STALL_WINDOW


def push_until_stalled(pipeliners, deadline):
    """Sends on every pipeliner until each is stalled (or has sent everything), or the
    deadline passes."""
    sel = selectors.DefaultSelector()
    for p in pipeliners:
        sel.register(p.sock, selectors.EVENT_WRITE, p)
    end = time.monotonic() + deadline
    try:
        while time.monotonic() < end:
            if all(p.stalled() or p.done() for p in pipeliners):
                return
            for key, _ in sel.select(0.1):
                key.data.push()
    finally:
        sel.close()


class FullSetTest(ServerTestCase):
    """199 connections are held open while 50 more clients try to connect."""

    WAITERS = 50
    FULL_WAIT = 2.5   # the set stays full this long after the 50 have tried to connect

    def hold_full_set(self, server):
        held = [self.open(server) for _ in range(MAX_CONNECTIONS)]
        for i, sock in enumerate(held):
            key = b"held-%03d" % i
            self.exchange(sock, put(key, b"h"), SUCCESS)  # it has been accepted
        return held

    def start_waiters(self, server):
        waiters = []
        for i in range(self.WAITERS):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.addCleanup(sock.close)
            sock.setblocking(False)
            code = sock.connect_ex(("127.0.0.1", server.port))
            if code not in (0, errno.EINPROGRESS):
                self.fail("connect of waiter %d: %s" % (i, errno.errorcode.get(code, code)))
            waiters.append(Waiter(i, sock))
        return waiters

    def test_fifty_clients_wait_while_the_set_is_full_and_are_served_as_entries_free(self):
        server = self.start_server()
        held = self.hold_full_set(server)
        waiters = self.start_waiters(server)
        loop = WaiterLoop(waiters)

        # While the set is full nobody is accepted: no waiter gets an answer.
        loop.run(self.FULL_WAIT, freed=0)
        connected = sum(w.connected_at is not None for w in waiters)
        note("%d of %d waiters completed the handshake while the set was full (listen "
             "backlog %d)" % (connected, self.WAITERS, LISTEN_BACKLOG))
        self.assertEqual(loop.faults, [])
        self.assertEqual([w.number for w in waiters if w.answered], [],
                         "waiters answered while 199 connections were open")

        # Free entries one by one: each lets one more waiter in, never more.
        freed = 0
        freed_at = []
        for sock in held[:self.WAITERS]:
            sock.close()
            freed += 1
            freed_at.append(time.monotonic())
            loop.run(0.1, freed)
        loop.run_until_served(60.0 * SLOWDOWN, freed)
        self.assertEqual(loop.faults[:5], [], "%d faults" % len(loop.faults))
        unserved = [w.number for w in waiters if w.served_at is None]
        self.assertEqual(unserved, [], "waiters never served after %d entries freed" % freed)

        # The k-th waiter served came after the k-th entry freed (one every 0.1 s).
        waits = sorted(served - free for served, free in
                       zip(sorted(w.served_at for w in waiters), freed_at))
        note("waiters served after the entry that let them in freed: median %.3f s, max "
             "%.3f s; all %d within %.2f s of the first free" %
             (waits[len(waits) // 2], waits[-1], self.WAITERS,
              max(w.served_at for w in waiters) - freed_at[0]))
        # The held connections that are left still work, and see their own data only.
        for i in (MAX_CONNECTIONS - 1, self.WAITERS):
            key = b"held-%03d" % i
            self.exchange(held[i], get(key), response(key, b"h"))


class Waiter:
    """A client that connects while the set is full, then puts a pair and gets it back."""

    def __init__(self, number, sock):
        self.number = number
        self.sock = sock
        self.key = new_token(b"w") + b"waiter-%d" % number
        self.value = b"waited %d" % number
        self.connected_at = None
        self.served_at = None
        self.answered = False
        self.buf = bytearray()
        self.step = 0
        self.steps = [(put(self.key, self.value), SUCCESS),
                      (get(self.key), response(self.key, self.value))]


class WaiterLoop:
    """Drives the waiters on one selector: completes their connects, sends each step when the
    previous answer has come, checks each answer."""

    def __init__(self, waiters):
        self.waiters = waiters
        self.faults = []
        self.sel = selectors.DefaultSelector()
        for w in waiters:
            self.sel.register(w.sock, selectors.EVENT_WRITE, w)

    def _connected(self, w):
        code = w.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        if code:
            self.faults.append("waiter %d: connect failed: %s" %
                               (w.number, errno.errorcode.get(code, code)))
            self.sel.unregister(w.sock)
            return
        w.connected_at = time.monotonic()
        w.sock.send(w.steps[0][0])  # small: the socket buffer takes it whole
        self.sel.modify(w.sock, selectors.EVENT_READ, w)

    def _readable(self, w, freed):
        try:
            chunk = w.sock.recv(1 << 16)
        except BlockingIOError:
            return
        except OSError as error:
            self.faults.append("waiter %d: %s" % (w.number, error))
            self.sel.unregister(w.sock)
            return
        if not chunk:
            self.faults.append("waiter %d: the server closed the connection; got %s" %
                               (w.number, describe(w.buf)))
            self.sel.unregister(w.sock)
            return
        if not w.answered:
            w.answered = True
            accepted = sum(x.answered for x in self.waiters)
            if accepted > freed:
                self.faults.append("%d waiters answered with only %d entries freed" %
                                   (accepted, freed))
        w.buf += chunk
        expected = w.steps[w.step][1]
        if len(w.buf) < len(expected) and expected.startswith(w.buf):
            return
        problem = mismatch(bytes(w.buf), expected)
        if problem:
            self.faults.append("waiter %d, step %d: %s" % (w.number, w.step, problem))
            self.sel.unregister(w.sock)
            return
        w.buf.clear()
        w.step += 1
        if w.step == len(w.steps):
            w.served_at = time.monotonic()
            self.sel.unregister(w.sock)
        else:
            w.sock.send(w.steps[w.step][0])

    def run(self, seconds, freed):
        end = time.monotonic() + seconds
        while time.monotonic() < end and self.sel.get_map():
            for key, events in self.sel.select(max(0.0, min(0.05, end - time.monotonic()))):
                w = key.data
                if events & selectors.EVENT_WRITE:
                    self._connected(w)
                else:
                    self._readable(w, freed)

    def run_until_served(self, deadline, freed):
        end = time.monotonic() + deadline
        while time.monotonic() < end and self.sel.get_map() and not self.faults:
            self.run(0.2, freed)


class PipelineTest(ServerTestCase):
    """Clients that send a long run of requests and do not read the answers."""

    def test_a_client_that_does_not_read_is_throttled_and_then_served_in_full(self):
        server = self.start_server()
        token = new_token(b"q")

        def key(n):
            return token + b"-%06d" % n

        def value(n):
            return b"value-%06d-small" % n

        # Request 2n puts pair n, request 2n+1 gets it back: the answers show their order.
        requests, answers = [], []
        for n in range(PIPELINED // 2):
            requests += [put(key(n), value(n)), get(key(n))]
            answers += [SUCCESS, response(key(n), value(n))]
        blob, expected = b"".join(requests), b"".join(answers)

        warm_up, problem = timed_exchange(self.open(server), put(b"warm", b"up"), SUCCESS,
                                          PROBE_DEADLINE)
        self.assertIsNone(problem)
        baseline = vm_rss(server.proc.pid)
        sampler = RssSampler(server.proc.pid).start()
        self.addCleanup(sampler.stop)
        p = Pipeliner(server.port, blob, expected)
        self.addCleanup(p.sock.close)
        started = time.monotonic()
        push_until_stalled([p], STALL_DEADLINE)
        note("the pipelining client had sent %d of %d bytes (%d of %d requests) when its "
             "sends blocked, after %.2f s" %
             (p.sent, len(blob), p.sent * PIPELINED // len(blob), PIPELINED,
              p.last_progress - started))
        self.assertFalse(p.done(), "the server read all %d requests without the client "
                         "reading one answer" % PIPELINED)
        self.assertTrue(p.stalled(), "the client's sends never blocked within %.0f s" %
                        STALL_DEADLINE)

        # Another client is served as usual meanwhile.
        latencies, problems = probe_round_trips(server.port, 20, new_token(b"o"),
                                                "the other client")
        note("the other client while the pipelining one is stalled: %s (warm-up %.2f ms)" %
             (summary(latencies), warm_up * 1e3))
        self.assertEqual(problems, [])

        # Still stalled: the server did not resume reading the connection meanwhile.
        sent = p.sent
        p.push()
        note("%d more bytes taken after the other client's round trips" % (p.sent - sent))
        self.assertFalse(p.done(), "the server went on reading the pipelining client")
        sampler.stop()
        peak = sampler.peak()
        note("server VmRSS: %.1f MiB before, peak %.1f MiB while stalled (+%.1f MiB; bound "
             "+%d MiB)" % (baseline / MIB, peak / MIB, (peak - baseline) / MIB,
                           PIPELINE_RSS_BOUND // MIB))
        self.assertLess(peak - baseline, PIPELINE_RSS_BOUND)

        # Now the client reads: every answer comes, exact and in order.
        start = time.monotonic()
        problems = drain([p], DRAIN_DEADLINE)
        note("the pipelining client then read %d of %d answer bytes in %.2f s" %
             (p.received, len(expected), time.monotonic() - start))
        self.assertEqual(problems, [])

    def test_several_clients_that_do_not_read_do_not_starve_the_others(self):
        # More non-reading clients than worker threads (4). Each one must not hold a worker
        # while its answers cannot be sent, or the other clients are no longer served.
        clients = 8
        server = self.start_server()
        pipeliners = []
        for _ in range(clients):
            # Each client gets a pair of its own back, again and again.
            token = new_token(b"s")
            sock = self.open(server)
            self.exchange(sock, put(token, b"small value " + token), SUCCESS)
            sock.close()
            p = Pipeliner(server.port, Repeated(get(token), PIPELINED),
                          Repeated(response(token, b"small value " + token), PIPELINED))
            self.addCleanup(reset, p.sock)  # frees the server whatever happens
            pipeliners.append(p)
        baseline = vm_rss(server.proc.pid)
        sampler = RssSampler(server.proc.pid).start()
        self.addCleanup(sampler.stop)
        push_until_stalled(pipeliners, STALL_DEADLINE)
        note("%d non-reading clients: sent %s requests each when stalled" %
             (clients, [p.sent // len(p.blob.unit) for p in pipeliners]))
        self.assertEqual([p.done() for p in pipeliners], [False] * clients,
                         "the server read every request of a client that reads nothing")
        self.assertEqual([p.stalled() for p in pipeliners], [True] * clients)

        latencies, problems = probe_round_trips(server.port, 20, new_token(b"o"),
                                                "a client beside %d stalled ones" % clients)
        note("a client beside %d stalled ones: %s; problems: %s" %
             (clients, summary(latencies), problems or "none"))
        sampler.stop()
        peak = sampler.peak()
        note("server VmRSS: %.1f MiB before, peak %.1f MiB with %d clients stalled (+%.1f MiB; "
             "bound +%d MiB)" % (baseline / MIB, peak / MIB, clients, (peak - baseline) / MIB,
                                 PIPELINE_RSS_BOUND // MIB))
        self.assertEqual(problems, [])
        self.assertLess(peak - baseline, PIPELINE_RSS_BOUND)

        # Then they all read at once: each gets every answer of its own, in order.
        start = time.monotonic()
        problems = drain(pipeliners, DRAIN_DEADLINE)
        note("the %d clients then read their %d answers each in %.2f s" %
             (clients, PIPELINED, time.monotonic() - start))
        self.assertEqual(problems, [])


def drain(pipeliners, deadline):
    """Sends the rest of each pipeliner's requests while reading its answers, comparing them
    with what it expects as they come; once all its requests are sent it half-closes, and
    after the last answer the server must close. Returns the problems found."""
    sel = selectors.DefaultSelector()
    for p in pipeliners:
        sel.register(p.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, p)
    end = time.monotonic() + deadline
    open_ones = set()
    try:
        while sel.get_map() and time.monotonic() < end:
            for key, events in sel.select(0.5):
                p = key.data
                if events & selectors.EVENT_WRITE:
                    p.push()
                    if p.done():
                        # The answers still owed must come to a half-closed peer too.
                        p.sock.shutdown(socket.SHUT_WR)
                        sel.modify(p.sock, selectors.EVENT_READ, p)
                if not events & selectors.EVENT_READ:
                    continue
                try:
                    chunk = p.sock.recv(1 << 20)
                except BlockingIOError:
                    continue
                except OSError as error:
                    p.problem = "after %d bytes of answers: %s" % (p.received, error)
                    sel.unregister(p.sock)
                    continue
                if not chunk:
                    if p.received < len(p.expected):
                        p.problem = "closed after %d of %d bytes of answers" % (
                            p.received, len(p.expected))
                    sel.unregister(p.sock)
                    continue
                wanted = bytes(p.expected[p.received:p.received + len(chunk)])
                if chunk != wanted:
                    p.problem = "answers differ after %d good bytes: %s" % (
                        p.received, mismatch(chunk, wanted))
                    sel.unregister(p.sock)
                    continue
                p.received += len(chunk)
        open_ones = {key.data for key in sel.get_map().values()}
    finally:
        sel.close()
    problems = []
    for i, p in enumerate(pipeliners):
        if p.problem:
            problems.append("client %d: %s" % (i, p.problem))
        elif p.received < len(p.expected):
            problems.append("client %d: only %d of %d bytes of answers within %.0f s" %
                            (i, p.received, len(p.expected), deadline))
        elif p in open_ones:
            problems.append("client %d: the server did not close the connection after the "
                            "last answer" % i)
    return problems


class StalledHalvesTest(ServerTestCase):

    def test_connections_stalled_in_the_middle_of_a_message_do_not_slow_the_others(self):
        halves = 150
        server = self.start_server()
        token = new_token(b"h")
        before, problems = probe_round_trips(server.port, 10, token + b"before", "before")
        self.assertEqual(problems, [])

        stalled = []
        for i in range(halves):
            key, value = token + b"-%03d" % i, b"half %d " % i + b"x" * (i * 7)
            whole = put(key, value)
            cut = (len(whole) // 2, 20, len(whole) - 1)[i % 3]  # body, declaration, end tag
            sock = self.open(server, timeout=SOCKET_TIMEOUT)
            sock.sendall(whole[:cut])
            stalled.append((sock, key, value, whole[cut:]))

        during, problems = probe_round_trips(server.port, 30, token + b"during", "during")
        note("another client before the %d half messages: %s" % (halves, summary(before)))
        note("another client beside the %d half messages: %s" % (halves, summary(during)))
        self.assertEqual(problems, [])

        # None of the half messages was answered; each is answered once it is complete.
        sel = selectors.DefaultSelector()
        for sock, _, _, _ in stalled:
            sel.register(sock, selectors.EVENT_READ)
        early = sel.select(0.2)
        sel.close()
        self.assertEqual(len(early), 0, "half messages were answered")
        for sock, key, value, rest in stalled:
            sock.sendall(rest)
        for sock, key, value, rest in stalled:
            self.assertBytes(read_response(sock, SUCCESS), SUCCESS, "put of %r" % key)
            self.exchange(sock, get(key), response(key, value))
        for sock, _, _, _ in stalled:
            self.assertNothingMore(sock)


if __name__ == "__main__":
    unittest.main()
