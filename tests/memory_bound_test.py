"""The server's memory under floods: 199 connections that each pipeline requests as fast as
the server takes them. What the server has read and not yet answered stands against one
bound (4 MiB a connection, 256 MiB in all, the cache's pending writes and their checkpoint
copies included), so its resident memory may rise at most FLOOD_CEILING over the idle
server's while the flood runs; what the flood took is given back once the connections have
gone, to within AFTER_CEILING. Every answer is checked byte for byte, in order.

These are ceilings on memory, not timings: the deadlines only keep a stuck server from
hanging the test. RSS figures mean little under a sanitizer's allocator, so the module skips
in those builds.
"""

import selectors
import socket
import time
import unittest

from hostile_harness import MIB, SANITIZER, RssSampler, note, raise_nofile, vm_rss
from server_harness import SUCCESS, Server, describe, get, put, response

CONNECTIONS = 199
FLOOD_CEILING = 320 * MIB
AFTER_CEILING = 64 * MIB
SETTLE = 5.0            # after the last connection closed, before "after" is read
FLOOD_DEADLINE = 120.0  # the whole flood, sent and answered
VALUE = b"v" * 262144   # the longest value a put may carry


def setUpModule():
    raise_nofile()


class Flow:
    """One connection's requests, made as they are sent, and the answers it expects."""

    def __init__(self, sock, requests, expected):
        self.sock = sock
        self.requests = requests  # an iterator of request texts
        self.pending = memoryview(b"")
        self.expected = expected
        self.received = 0
        self.problem = None

    def next_bytes(self):
        if not self.pending:
            self.pending = memoryview(next(self.requests, b""))
        return self.pending

    def done(self):
        return self.problem is not None or self.received == len(self.expected)


def flood(port, flows_of):
    """Opens CONNECTIONS connections, sends each its requests while reading its answers, and
    compares the answers with the expected bytes. Returns the problems found (at most one per
    connection)."""
    selector = selectors.DefaultSelector()
    flows = []
    for index in range(CONNECTIONS):
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        sock.setblocking(False)
        requests, expected = flows_of(index)
        flow = Flow(sock, requests, expected)
        flows.append(flow)
        selector.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE, flow)
    deadline = time.monotonic() + FLOOD_DEADLINE
    open_flows = len(flows)
    try:
        while open_flows and time.monotonic() < deadline:
            for key, events in selector.select(timeout=1.0):
                flow = key.data
                if events & selectors.EVENT_WRITE:
                    data = flow.next_bytes()
                    if not data:
                        selector.modify(flow.sock, selectors.EVENT_READ, flow)
                    else:
                        try:
                            flow.pending = data[flow.sock.send(data):]
                        except BlockingIOError:
                            pass
                if events & selectors.EVENT_READ:
                    try:
                        chunk = flow.sock.recv(1 << 20)
                    except BlockingIOError:
                        continue
                    want = flow.expected[flow.received:flow.received + len(chunk)]
                    if not chunk:
                        flow.problem = "closed after %d of %d answer bytes" % (
                            flow.received, len(flow.expected))
                    elif chunk != want:
                        flow.problem = "answer bytes %d on: got %s, expected %s" % (
                            flow.received, describe(chunk, 120), describe(want, 120))
                    flow.received += len(chunk)
                if flow.done():
                    selector.unregister(flow.sock)
                    open_flows -= 1
        problems = ["connection %d: %s" % (i, f.problem) for i, f in enumerate(flows)
                    if f.problem]
        problems += ["connection %d: %d of %d answer bytes by the deadline" %
                     (i, f.received, len(f.expected))
                     for i, f in enumerate(flows) if not f.done()]
        return problems
    finally:
        selector.close()
        for flow in flows:
            flow.sock.close()


def new_key_puts(index, count=12):
    """`count` puts of the longest value under keys of this connection's own, then a get of
    the first of them."""
    keys = [b"c%03dk%02d" % (index, i) for i in range(count)]

    def generate():
        for key in keys:
            yield put(key, VALUE)
        yield get(keys[0])

    return generate(), SUCCESS * count + response(keys[0], VALUE)


def one_byte_gets(index, count=2000):
    """`count` gets of the one-byte value put before the flood."""
    del index
    batch = get(b"k") * 100
    return iter([batch] * (count // 100)), response(b"k", b"1") * count


@unittest.skipIf(SANITIZER, "RSS under the %s sanitizer's allocator says little" % SANITIZER)
class MemoryBoundTest(unittest.TestCase):
    def test_floods_stay_within_the_bound_and_give_memory_back(self):
        cases = [
            ("new-key puts of 256 KiB values", new_key_puts),
            ("pipelined 1-byte gets", one_byte_gets),
        ]
        for name, flows_of in cases:
            with self.subTest(name):
                server = Server(args=["--quiet", "--idle-timeout", "0"]).start()
                try:
                    with server.connect() as sock:
                        sock.sendall(put(b"k", b"1"))
                        self.assertEqual(sock.recv(len(SUCCESS)), SUCCESS)
                    time.sleep(0.5)
                    base = vm_rss(server.proc.pid)
                    sampler = RssSampler(server.proc.pid, interval=0.01).start()
                    started = time.monotonic()
                    problems = flood(server.port, flows_of)
                    took = time.monotonic() - started
                    sampler.stop()
                    time.sleep(SETTLE)
                    after = vm_rss(server.proc.pid)
                    peak = sampler.peak()
                    note("%s: idle %d MiB, peak +%d MiB, %.0f s after close +%d MiB "
                         "(flood %.1f s)" % (name, base // MIB, (peak - base) // MIB, SETTLE,
                                             (after - base) // MIB, took))
                    self.assertEqual(problems[:5], [])
                    self.assertLessEqual(peak - base, FLOOD_CEILING)
                    self.assertLessEqual(after - base, AFTER_CEILING)
                finally:
                    server.stop()


if __name__ == "__main__":
    unittest.main()
