"""The server under hostile clients: for a bounded time many connections send random bytes,
truncated messages, messages whose keys and values hold the protocol's markers or zero bytes,
oversized messages, reset their connections, send without ever reading, or read only after
a pause (some after half-closing). Meanwhile a probe client checks that well-formed requests
keep getting correct answers in time.

Every hostile connection writes a token of its own (see hostile_harness.TOKEN) into every key
and value it sends, and each one that reads checks that every token in what it gets is its
own: no connection may see another connection's data. The server must stay alive, keep its
resident memory within a bound, and at the end stop by itself with status 0 and no sanitizer
report. The figures measured (memory, latencies, actions) are printed on standard error.

Set KV_HOSTILE_SEED to replay the choices of a run (not its timing): the seed of each run
is printed.
"""

import os
import random
import selectors
import socket
import threading
import time
import unittest

from hostile_harness import (
    BUILD, MIB, SANITIZER_REPORT, SLOWDOWN, Probe, RssSampler, foreign_tokens, new_token, note,
    raise_nofile, summary, vm_rss)
from server_harness import (
    DECLARATION, END_TAG, NOT_FOUND, OVERSIZED_KEY, OVERSIZED_VALUE, SUCCESS, ServerTestCase,
    delete, describe, get, kv_message, mismatch, put, read_to_close, reset, response)

DURATION = 15.0                 # seconds of hostile load
HOSTILE_THREADS = 40            # hostile connections at once (one per thread at a time)
SOCKET_TIMEOUT = 10.0 * SLOWDOWN
PROBE_DEADLINE = 5.0 * SLOWDOWN  # one probe round trip
IDLE_STOP_TIMEOUT = 30.0 + 15.0 * SLOWDOWN  # the server stops 30 s after the last event

# Resident memory the server may gain over its start-up figure during the run. Measured on
# the development machine (15 cores, 40 hostile threads, 15 s, other tests running beside):
# plain build +11 to +14 MiB, TSan +60 to +115 MiB (it grows slowly with its history), ASan
# +350 to +510 MiB, almost all of it ASan's quarantine of freed blocks (256 MiB by default)
# with their red zones. The bounds leave wide room; an unbounded buffer grows past them
# within seconds.
RSS_GROWTH_BOUND = {"plain": 256 * MIB, "thread": 512 * MIB, "address": 1536 * MIB}[BUILD]

# Markers of the protocol, put inside keys and values. Each one stands between two tokens, so
# whatever element the server cuts out of such a text still holds the sender's token.
MARKERS = [
    b"<Key>", b"</Key>", b"<Value>", b"</Value>", b"<Message>", b"</Message>",
    b"</KVMessage>", b"</KVMessage> ", b"</KVMessage>\n", b"</KVMessage><?xml", b"<?xml",
    DECLARATION, b'<KVMessage type="putreq">', b'<KVMessage type="getreq">', b"<", b">",
    b'"', b"<!--", b"]]>", b"&amp;", b",", b"\r\n",
]


class HostileRun:
    """The hostile threads of one run and what they found."""

    def __init__(self, port, seed, end):
        self.port = port
        self.seed = seed
        self.end = end
        self.faults = []
        self.counts = {}
        self._lock = threading.Lock()

    def fault(self, text):
        with self._lock:
            self.faults.append(text)

    def count(self, name):
        with self._lock:
            self.counts[name] = self.counts.get(name, 0) + 1

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=SOCKET_TIMEOUT)
        sock.settimeout(SOCKET_TIMEOUT)
        return sock

    # -- what a hostile connection does; each gets a fresh connection and a fresh token --

    def check_tokens(self, kind, token, data):
        others = foreign_tokens(data, token)
        if others:
            self.fault("%s connection %r received the data of %r: %s" %
                       (kind, token, others[:5], describe(data)))

    def finish(self, sock, rng, kind, token, expected=None):
        """Ends the connection one of three ways; when it reads the rest, checks it."""
        how = rng.random()
        if how < 0.15:
            reset(sock)
            return
        if how < 0.25:
            sock.close()
            return
        try:
            data = read_to_close(sock)
        except AssertionError as error:
            self.fault("%s connection %r: %s" % (kind, token, error))
            return
        finally:
            sock.close()
        self.check_tokens(kind, token, data)
        if expected is not None:
            problem = mismatch(data, expected)
            if problem:
                self.fault("%s connection %r: %s" % (kind, token, problem))

    def random_bytes(self, sock, rng, token):
        data = rng.randbytes(rng.randint(1, 3000))
        lead = rng.random()
        if lead < 0.3:
            data = DECLARATION[:rng.randint(1, len(DECLARATION))] + data
        elif lead < 0.4:
            data = DECLARATION + data + END_TAG
        sock.sendall(data)
        self.finish(sock, rng, "random-bytes", token)

    def truncated(self, sock, rng, token):
        key, value = token + b"t", token + b"v" * rng.randint(0, 2000)
        whole = put(key, value)
        if rng.random() < 0.5:
            # Whole messages, then a cut one: their answers, and nothing of the cut one. (The
            # cut one holds at least "<?xml", so that the end of the last whole one is known.)
            cut = whole[:rng.randrange(5, len(whole))]
            sock.sendall(put(key, b"whole") + get(key) + cut)
            expected = SUCCESS + response(key, b"whole")
        else:
            sock.sendall(whole[:rng.randrange(1, len(whole))])
            expected = b""
        self.finish(sock, rng, "truncated", token, expected)

    def with_markers(self, rng, token):
        text = token
        for _ in range(rng.randint(1, 4)):
            text += rng.choice(MARKERS) + token
        return text

    def markers(self, sock, rng, token):
        key = self.with_markers(rng, token)
        value = self.with_markers(rng, token)
        requests = [put(key, value), get(key), get(token + b"<Key>" + token)]
        if rng.random() < 0.3:
            requests.append(delete(key))
        if rng.random() < 0.3:
            # A request whose root element and type are themselves spoilt by markers.
            requests.append(kv_message(rng.choice([b"putreq", b"getreq"]) + rng.choice(MARKERS),
                                       b"<Key>" + key + b"</Key><Value>" + value + b"</Value>"))
        sock.sendall(b"".join(requests))
        self.finish(sock, rng, "markers", token)

    def zero_bytes(self, sock, rng, token):
        key = token + b"\0" * rng.randint(0, 2) + token
        value = token + b"\0" + token * rng.randint(1, 5)
        text = put(key, value) + get(key) + get(token)
        spots = sorted(rng.randrange(len(text)) for _ in range(rng.randint(0, 3)))
        for spot in reversed(spots):
            text = text[:spot] + b"\0" + text[spot:]
        sock.sendall(text)
        self.finish(sock, rng, "zero-bytes", token)

    def oversized(self, sock, rng, token):
        which = rng.randrange(4)
        key = token + b"big"
        if which == 0:    # a value past the message bound
            text, answer = put(key, token + b"v" * rng.randint(264001, 300000)), OVERSIZED_VALUE
        elif which == 1:  # a key past 256 bytes in a message within the bound
            text, answer = put(token + b"k" * rng.randint(257, 5000), b"v"), OVERSIZED_KEY
        elif which == 2:  # a key past the message bound: its "</Key>" is dropped
            text, answer = put(token + b"k" * rng.randint(264001, 280000), b"v"), OVERSIZED_KEY
        else:             # a body of 300 kB without any element
            text = DECLARATION + token + b"x" * rng.randint(264001, 300000) + END_TAG
            answer = OVERSIZED_VALUE
        sock.sendall(text + get(key))
        self.finish(sock, rng, "oversized", token, answer + NOT_FOUND)

    def resets(self, sock, rng, token):
        key = token + b"r"
        text = put(key, token + b"r" * rng.randint(1, 100000)) + get(key) * rng.randint(1, 8)
        if rng.random() < 0.3:
            text = text[:rng.randrange(1, len(text))]
        sock.sendall(text)
        if rng.random() < 0.5:
            time.sleep(rng.random() * 0.05)
        reset(sock)

    def never_reads(self, sock, rng, token):
        key = token + b"n"
        if rng.random() < 0.7:   # answers that fit in the socket buffers
            text = put(key, token) + get(key) * rng.randint(1, 200)
        else:                    # answers that fill them: the server's send cannot finish
            text = put(key, token + b"n" * 50000) + get(key) * rng.randint(20, 200)
        sock.setblocking(False)
        view = memoryview(text)
        try:
            while view:
                view = view[sock.send(view):]
        except BlockingIOError:
            pass
        time.sleep(rng.uniform(0.1, 1.5))
        if rng.random() < 0.5:
            reset(sock)
        else:
            sock.close()

    def late_reader(self, sock, rng, token):
        """Sends requests whose answers overfill the socket buffers, waits without reading,
        then reads (maybe after half-closing once everything is sent): every answer must
        come, exact and in order."""
        key = token + b"l"
        value = token + b"l" * rng.randint(1000, 60000)
        count = rng.randint(10, 100)
        view = memoryview(put(key, value) + get(key) * count)
        expected = SUCCESS + response(key, value) * count
        half_close = rng.random() < 0.5
        sock.setblocking(False)
        sel = selectors.DefaultSelector()
        got = bytearray()
        try:
            try:
                while view:
                    view = view[sock.send(view):]
            except BlockingIOError:
                pass
            time.sleep(rng.uniform(0.1, 1.0))
            sel.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE)
            end = time.monotonic() + SOCKET_TIMEOUT
            while len(got) < len(expected) and time.monotonic() < end:
                for _, events in sel.select(0.1):
                    if events & selectors.EVENT_WRITE:
                        try:
                            view = view[sock.send(view):] if view else view
                        except BlockingIOError:
                            pass
                        if not view:
                            sel.modify(sock, selectors.EVENT_READ)
                            if half_close:  # answers are still owed to a half-closed peer
                                sock.shutdown(socket.SHUT_WR)
                    if events & selectors.EVENT_READ:
                        try:
                            chunk = sock.recv(1 << 20)
                        except BlockingIOError:
                            continue
                        if not chunk:
                            end = 0
                            break
                        got += chunk
        finally:
            sel.close()
            sock.close()
        self.check_tokens("late-reader", token, got)
        problem = mismatch(bytes(got), expected)
        if problem:
            self.fault("late-reader connection %r%s: %s" %
                       (token, " (half-closed)" if half_close else "", problem))

    ACTIONS = ("random_bytes", "truncated", "markers", "zero_bytes", "oversized", "resets",
               "never_reads", "late_reader")
    WEIGHTS = (3, 3, 4, 3, 1, 2, 1, 1)

    def thread(self, number):
        rng = random.Random("%s-%d" % (self.seed, number))
        while time.monotonic() < self.end:
            name = rng.choices(self.ACTIONS, self.WEIGHTS)[0]
            token = new_token()
            try:
                sock = self.connect()
            except OSError as error:
                self.fault("connect failed: %s" % error)
                time.sleep(0.1)
                continue
            try:
                getattr(self, name)(sock, rng, token)
                self.count(name)
            except OSError as error:
                # Not even a hostile client sees its connection fail before it resets it: the
                # server closes a connection only after the client has closed or reset it.
                self.fault("%s connection %r: %s: %s" %
                           (name, token, type(error).__name__, error))
                sock.close()


class HostileClientsTest(ServerTestCase):

    def test_hostile_clients_do_not_hurt_the_server_or_each_other(self):
        raise_nofile()
        server = self.start_server()
        seed = os.environ.get("KV_HOSTILE_SEED") or "%d" % random.SystemRandom().getrandbits(32)
        note("seed %s (KV_HOSTILE_SEED replays it)" % seed)
        baseline = vm_rss(server.proc.pid)
        sampler = RssSampler(server.proc.pid).start()
        self.addCleanup(sampler.stop)

        probe = Probe(server.port, PROBE_DEADLINE).start()
        self.addCleanup(probe.stop)
        run = HostileRun(server.port, seed, time.monotonic() + DURATION)
        threads = [threading.Thread(target=run.thread, args=(i,), daemon=True)
                   for i in range(HOSTILE_THREADS)]
        for t in threads:
            t.start()
        # A hostile action takes at most a few socket timeouts: the last ones started before the
        # end must be over soon after it.
        joined_by = run.end + 3 * SOCKET_TIMEOUT
        for t in threads:
            t.join(timeout=max(0.0, joined_by - time.monotonic()))
        stuck = sum(t.is_alive() for t in threads)
        probe.stop()
        sampler.stop()

        peak = sampler.peak()
        note("hostile actions done: %s" % sorted(run.counts.items()))
        note("probe: %d rounds, %s" % (probe.rounds, summary(probe.latencies)))
        note("server VmRSS: %.1f MiB at start, peak %.1f MiB (+%.1f MiB; bound +%d MiB)" %
             (baseline / MIB, peak / MIB, (peak - baseline) / MIB, RSS_GROWTH_BOUND // MIB))

        self.assertTrue(server.running(), "the server died: status %r, stderr %s" %
                        (server.proc.returncode, describe(server.err.data()[-3000:])))
        self.assertEqual(stuck, 0, "hostile threads still running after their deadline")
        self.assertEqual(run.faults[:5], [], "%d faults seen by hostile connections" %
                         len(run.faults))
        self.assertEqual(probe.faults[:5], [], "%d faults seen by the probe" % len(probe.faults))
        self.assertGreater(probe.rounds, 10, "the probe hardly got through")
        self.assertLess(peak - baseline, RSS_GROWTH_BOUND, "the server's memory grew too much")

        # After the storm the server still answers, then stops by itself, cleanly.
        sock = self.open(server)
        key = new_token(b"z")
        self.exchange(sock, put(key, b"after"), SUCCESS)
        self.exchange(sock, get(key), response(key, b"after"))
        sock.close()
        status = server.wait_exit(IDLE_STOP_TIMEOUT)
        errors = server.err.data()
        self.assertIsNone(SANITIZER_REPORT.search(errors),
                          "a sanitizer report: %s" % describe(errors[-5000:], 5000))
        self.assertEqual(status, 0, "exit status; stderr %s" % describe(errors[-3000:]))


if __name__ == "__main__":
    unittest.main()
