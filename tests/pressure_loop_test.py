"""The server's connection loop under pressure: more idle clients than the process has
descriptors for, many clients that send big puts faster than the store takes them and read
nothing, and a batch of slow puts sent at once. The figures measured (CPU time, console
lines, resident memory, arrival times) are printed on standard error; the bounds asserted
are the faults' own, generous ones.
"""

import os
import resource
import selectors
import socket
import threading
import time
import unittest

from hostile_harness import (
    BUILD, MIB, SANITIZER, SANITIZER_REPORT, SLOWDOWN, RssSampler, note, raise_nofile, vm_rss)
from server_harness import (
    NEW_CONNECTION, NOT_FOUND, SUCCESS, ServerTestCase, describe, get, put, read_response,
    response)

SOCKET_TIMEOUT = 10.0 * SLOWDOWN


def setUpModule():
    raise_nofile()


class PressureTestCase(ServerTestCase):

    def assertNoSanitizerReport(self, server):
        errors = server.err.data()
        self.assertIsNone(SANITIZER_REPORT.search(errors),
                          "a sanitizer report: %s" % describe(errors[-5000:], 5000))


def cpu_seconds(pid):
    """User and system CPU time of the process so far, from /proc/<pid>/stat."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # After the command come the fields from the third on; utime and stime are 14 and 15.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Knocker:
    """A client that connects without blocking, sends one get once it is connected, and
    waits for the answer; driven by a KnockerLoop."""

    def __init__(self, number, port):
        self.number = number
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setblocking(False)
        self.sock.connect_ex(("127.0.0.1", port))
        self.buf = bytearray()
        self.answered_at = None
        self.problem = None


class KnockerLoop:
    """Completes the knockers' connects, sends their gets, reads and checks their answers."""

    def __init__(self, knockers):
        self.sel = selectors.DefaultSelector()
        for k in knockers:
            self.sel.register(k.sock, selectors.EVENT_WRITE, k)

    def _fail(self, k, problem):
        k.problem = problem
        self.sel.unregister(k.sock)

    def run(self, seconds, until=lambda: False):
        end = time.monotonic() + seconds
        while time.monotonic() < end and self.sel.get_map() and not until():
            for key, events in self.sel.select(0.05):
                k = key.data
                if events & selectors.EVENT_WRITE:
                    code = k.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if code:
                        self._fail(k, "connect failed: %s" % os.strerror(code))
                        continue
                    k.sock.send(get(b"absent-%03d" % k.number))  # small: taken whole
                    self.sel.modify(k.sock, selectors.EVENT_READ, k)
                    continue
                try:
                    chunk = k.sock.recv(4096)
                except BlockingIOError:
                    continue
                except OSError as error:
                    self._fail(k, str(error))
                    continue
                if not chunk:
                    self._fail(k, "closed by the server; got %s" % describe(k.buf))
                    continue
                k.buf += chunk
                if len(k.buf) >= len(NOT_FOUND):
                    if bytes(k.buf) != NOT_FOUND:
                        self._fail(k, "wrong answer %s" % describe(k.buf))
                        continue
                    k.answered_at = time.monotonic()
                    self.sel.unregister(k.sock)

    def close(self):
        self.sel.close()


# Descriptors 0-2, the listening socket, the loop's wake-up descriptor and whatever else the
# process keeps open leave the rest of the 64 for connections: 100 clients are too many.
NOFILE = 64
KNOCKERS = 100
SPIN_WINDOW = 3.0  # seconds over which the server's CPU time is measured
MAX_SPIN_CPU = 0.5


class OutOfDescriptorsTest(PressureTestCase):

    def test_clients_beyond_the_descriptor_limit_wait_without_the_server_spinning(self):
        def limit_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (NOFILE, NOFILE))
        server = self.start_server(preexec_fn=limit_descriptors)
        knockers = [Knocker(i, server.port) for i in range(KNOCKERS)]
        for k in knockers:
            self.addCleanup(k.sock.close)
        loop = KnockerLoop(knockers)
        self.addCleanup(loop.close)

        # Those that get in are answered; the others wait in the backlog.
        loop.run(1.5 * SLOWDOWN)
        accepted_before = sum(bool(NEW_CONNECTION.match(line)) for line in server.out.lines())
        cpu_before = cpu_seconds(server.proc.pid)
        out_before, err_before = len(server.out.data()), len(server.err.data())
        loop.run(SPIN_WINDOW)
        cpu = cpu_seconds(server.proc.pid) - cpu_before
        out_bytes = len(server.out.data()) - out_before
        err_bytes = len(server.err.data()) - err_before
        failed_lines = server.err.data().count(b"  accept() failed")
        answered = [k for k in knockers if k.answered_at is not None]
        note("descriptor limit %d, %d clients: %d accepted (the probe included), %d answered; "
             "over %.1f s: %.2f s of CPU, %d bytes on stdout, %d on stderr; %d "
             "\"accept() failed\" lines in all" %
             (NOFILE, KNOCKERS, accepted_before, len(answered), SPIN_WINDOW, cpu, out_bytes,
              err_bytes, failed_lines))
        self.assertEqual([k.problem for k in knockers if k.problem], [])
        self.assertLess(cpu, MAX_SPIN_CPU * SLOWDOWN, "the server spins while out of descriptors")
        # One line per episode; an episode ends only when an accept succeeds again.
        self.assertLessEqual(failed_lines, 3)
        self.assertGreater(len(answered), 0, "no client was served")
        self.assertEqual(len(answered), accepted_before - 1,
                         "every client that got in (besides the start-up probe) is answered")
        self.assertLess(len(answered), KNOCKERS, "the limit did not bite")

        # As clients leave, the waiting ones are let in and answered.
        leaving = answered[:20]
        for k in leaving:
            k.sock.close()
        waiting = [k for k in knockers if k.answered_at is None]
        wanted = min(len(leaving), len(waiting))
        loop.run(10.0 * SLOWDOWN,
                 until=lambda: sum(k.answered_at is not None for k in waiting) >= wanted)
        let_in = sum(k.answered_at is not None for k in waiting)
        note("%d clients left; %d of the %d waiting ones then got in and were answered" %
             (len(leaving), let_in, len(waiting)))
        self.assertEqual([k.problem for k in waiting if k.problem], [])
        self.assertGreaterEqual(let_in, wanted)
        self.assertNoSanitizerReport(server)


# Clients that each send PUTS puts of 262144-byte values and read nothing until all are sent.
# The puts overwrite a few keys of one set, so each rewrites its record file and the store
# takes them far slower than they arrive: before the byte bounds, the server read about as
# much as the clients sent (peak RSS 556 MiB here).
BIG_CLIENTS = 150
PUTS = 16
VALUE = b"v" * 262144
HELD_TOTAL = 256 * MIB
# Resident memory beyond the total bound and the resident set before the clients came:
# connections that held nothing yet are read up to one message each, every connection may
# hold one incomplete message besides (up to 150 x 2 x 264000 bytes), and the worker's answer
# in the making. Measured here: peak 17 MiB (plain build) and 256 MiB (ASan, which keeps freed
# blocks in a quarantine of 256 MiB) above the bound plus the start.
RSS_OVERHEAD = {"plain": 96 * MIB, "address": 512 * MIB}.get(BUILD)


class HeldBytesTest(PressureTestCase):

    @unittest.skipIf(SANITIZER == "thread",
                     "under TSan the server takes half a minute for this volume, and its "
                     "shadow memory is several times what the server holds; the loop's unit "
                     "tests check the byte bounds in every build")
    def test_clients_that_send_big_puts_and_read_nothing_are_held_to_the_total_bound(self):
        server = self.start_server(args=(1, 8, 1))
        warm = self.open(server)
        self.exchange(warm, put(b"k0", VALUE), SUCCESS)
        baseline = vm_rss(server.proc.pid)
        clients = []
        for _ in range(BIG_CLIENTS):
            sock = server.connect(SOCKET_TIMEOUT * 6)
            self.addCleanup(sock.close)
            clients.append(sock)
        requests = b"".join(put(b"k%d" % (n % 4), VALUE) for n in range(PUTS))

        problems = []

        def send(sock):
            try:
                sock.sendall(requests)
            except OSError as error:
                problems.append(str(error))

        sampler = RssSampler(server.proc.pid, 0.02).start()
        self.addCleanup(sampler.stop)
        started = time.monotonic()
        senders = [threading.Thread(target=send, args=(sock,), daemon=True) for sock in clients]
        for thread in senders:
            thread.start()
        for thread in senders:
            thread.join(timeout=120.0 * SLOWDOWN)
        sent = time.monotonic() - started
        self.assertFalse(any(thread.is_alive() for thread in senders), "sends never completed")
        self.assertEqual(problems, [])

        # Then they read: every answer is there, exact.
        for i, sock in enumerate(clients):
            expected = SUCCESS * PUTS
            self.assertBytes(read_response(sock, expected), expected, "client %d" % i)
        answered = time.monotonic() - started
        sampler.stop()
        peak = sampler.peak()
        note("%d clients x %d puts of 262144 bytes (%.0f MiB), not reading: sent in %.2f s, "
             "answered in %.2f s; server VmRSS %.1f MiB at the start, peak %.1f MiB (bound: "
             "%d MiB held in all + %d MiB overhead)" %
             (BIG_CLIENTS, PUTS, BIG_CLIENTS * len(requests) / MIB, sent, answered,
              baseline / MIB, peak / MIB, HELD_TOTAL // MIB, RSS_OVERHEAD // MIB))
        self.assertLess(peak, baseline + HELD_TOTAL + RSS_OVERHEAD)
        self.exchange(warm, get(b"k1"), response(b"k1", VALUE))
        self.assertNoSanitizerReport(server)


# Puts that overwrite a key of a set whose record file holds FILLER bytes, answered once the
# record file holds them (--write-through): each checkpoint rewrites the whole file. The first
# put is sent alone, the others once its checkpoint has begun (its temporary file is there),
# so they wait for the checkpoint after it, and the first answer must not wait with them.
FILLER_LINES = 192
FILLER = b"f" * (262144 - 12)
BATCH = 8


class PipelinedPutsTest(PressureTestCase):

    @staticmethod
    def prepare(data_dir):
        with open(os.path.join(data_dir, "kvstore_setid_0.csv"), "wb") as f:
            f.write(b"k,old\n")
            for i in range(FILLER_LINES):
                f.write(b"filler%04d," % i + FILLER + b"\n")

    def test_each_answer_of_a_put_batch_goes_out_once_it_is_ready(self):
        server = self.start_server(args=(1, 8, 2, "--write-through"), prepare=self.prepare)
        sock = self.open(server, timeout=60.0 * SLOWDOWN)
        self.exchange(sock, get(b"k"), response(b"k", b"old"))  # the file is indexed now
        values = [b"value-%d" % i for i in range(BATCH)]
        started = time.monotonic()
        sock.sendall(put(b"k", values[0]))
        deadline = started + 10.0 * SLOWDOWN
        while not os.path.exists(server.path("temp_0.csv")) and time.monotonic() < deadline:
            time.sleep(0.001)  # polls for the rewrite to begin; orders nothing
        sock.sendall(b"".join(put(b"k", v) for v in values[1:]))
        arrivals = []  # (seconds since the send, answers complete by then)
        got = bytearray()
        while len(got) < BATCH * len(SUCCESS):
            chunk = sock.recv(1 << 16)
            self.assertTrue(chunk, "closed after %s" % describe(got))
            got += chunk
            arrivals.append((time.monotonic() - started, len(got) // len(SUCCESS)))
        self.assertBytes(bytes(got), SUCCESS * BATCH)
        first, at_first = arrivals[0]
        last = arrivals[-1][0]
        note("%d overwrites of a key in a %d MiB record file, the first alone: its answer "
             "after %.0f ms (%d answer(s) by then), the last after %.0f ms" %
             (BATCH, FILLER_LINES // 4, first * 1e3, at_first, last * 1e3))
        # The others wait for a rewrite of their own; how much later they come is the note's
        # figure, not a check (a loaded machine stretches either).
        self.assertEqual(at_first, 1, "answers were held back for those that followed")
        self.exchange(sock, get(b"k"), response(b"k", values[-1]))
        self.assertNoSanitizerReport(server)


if __name__ == "__main__":
    unittest.main()
