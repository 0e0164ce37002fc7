"""The metrics endpoint (--metrics ADDRESS:PORT): GET /metrics in the text exposition format
and GET /health, over HTTP on 127.0.0.1 beside the KV port.

The page is read by a checker of the format's rules (names, one TYPE per family before its
samples, cumulative histogram buckets ending in +Inf equal to _count, escaped label values);
its counters move by exactly the requests a test sends. /health answers 503 while the server
replays a journal and 200 once it serves. Slow, garbage and oversized HTTP clients stop
neither /metrics nor the KV port, and a slow one is dropped after the endpoint's timeout.
"""

import os
import re
import socket
import time
import unittest
import urllib.error
import urllib.request

from server_harness import (
    SOCKET_TIMEOUT, START_TIMEOUT, Server, ServerTestCase, delete, get, put, read_response,
    request, response)
from storage_failure_test import journal_segment

METRICS_LINE = re.compile(r"Metrics on 127\.0\.0\.1:(\d+)$")
NAME = re.compile(r"[a-zA-Z_:][a-zA-Z0-9_:]*\Z")
LABEL_NAME = re.compile(r"[a-zA-Z_][a-zA-Z0-9_]*\Z")
SAMPLE = re.compile(r"([^{ ]+)(?:\{(.*)\})? (\S+)\Z")
LABEL = re.compile(r'([^=,]+)="((?:[^"\\]|\\.)*)"(,|\Z)')
# How long the endpoint lets a connection make no progress (MetricsEndpoint::kIdleSeconds).
IDLE_SECONDS = 5

SUCCESS = response(text=b"Success")
DOES_NOT_EXIST = response(text=b"Does not exist")


def unescape(value):
    out, i = [], 0
    while i < len(value):
        if value[i] == "\\":
            nxt = value[i + 1]
            if nxt not in 'n"\\':
                raise AssertionError("unknown escape \\%s" % nxt)
            out.append("\n" if nxt == "n" else nxt)
            i += 2
        else:
            out.append(value[i])
            i += 1
    return "".join(out)


def parse_page(text):
    """The samples of a page, {(name, frozenset(labels)): value}, once every rule holds;
    an AssertionError names the first rule broken."""
    types, samples, grouped, current = {}, {}, set(), None
    assert text.endswith("\n"), "the page does not end with a line feed"
    for line in text.split("\n")[:-1]:
        if line.startswith("# HELP "):
            continue
        if line.startswith("# TYPE "):
            name, kind = line[7:].split(" ")
            assert NAME.match(name), line
            assert kind in ("counter", "gauge", "histogram"), line
            assert name not in types, "a second TYPE: " + line
            assert name not in grouped, "a TYPE after its samples: " + line
            types[name], current = kind, name
            continue
        assert not line.startswith("#"), line
        match = SAMPLE.match(line)
        assert match, "not a sample: " + line
        name, label_text, value = match.groups()
        assert NAME.match(name), line
        labels, rest = {}, label_text or ""
        while rest:
            label = LABEL.match(rest)
            assert label, "bad labels: " + line
            assert LABEL_NAME.match(label.group(1)) and label.group(1) not in labels, line
            labels[label.group(1)] = unescape(label.group(2))
            rest = rest[label.end():]
        number = float("inf") if value == "+Inf" else float(value)
        family = name
        for suffix in ("_bucket", "_sum", "_count"):
            if family not in types and family.endswith(suffix):
                family = family[:-len(suffix)]
        assert family in types, "a sample before its TYPE: " + line
        assert family == current, "a sample outside its family: " + line
        if types[family] == "counter":
            assert family.endswith("_total"), line
        key = (name, frozenset(labels.items()))
        assert key not in samples, "a sample twice: " + line
        samples[key] = number
        grouped.add(family)
    for family, kind in types.items():
        if kind != "histogram":
            continue
        series = {}
        for (name, labels), number in samples.items():
            if name == family + "_bucket":
                le = dict(labels)["le"]
                rest = frozenset(item for item in labels if item[0] != "le")
                series.setdefault(rest, []).append(
                    (float("inf") if le == "+Inf" else float(le), number))
        for labels, buckets in series.items():
            buckets.sort()
            counts = [n for _, n in buckets]
            assert counts == sorted(counts), "%s: buckets not cumulative" % family
            assert buckets[-1][0] == float("inf"), "%s: no +Inf bucket" % family
            assert samples[(family + "_count", labels)] == counts[-1], family
            assert (family + "_sum", labels) in samples, family
    return samples


def value(samples, name, **labels):
    return samples[(name, frozenset(labels.items()))]


def fetch(port, path, method="GET"):
    """(status, body text) of one HTTP request to the endpoint."""
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), method=method)
    try:
        with urllib.request.urlopen(req, timeout=SOCKET_TIMEOUT) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


def metrics_port(server):
    """The port of the server's "Metrics on" line, once it has said it."""
    def said(lines):
        for line in lines:
            match = METRICS_LINE.match(line)
            if match:
                return int(match.group(1))
        return None
    return server.err.wait_until(said, "the metrics line", START_TIMEOUT)


class MetricsTestCase(ServerTestCase):

    def start_metrics_server(self, args=(), prepare=None):
        server = Server(["--metrics", "127.0.0.1:0", "--idle-timeout", "0", "--quiet"] +
                        list(args), prepare=prepare)
        self.addCleanup(server.stop)
        server.start()
        return server, metrics_port(server)

    def page(self, port):
        status, text = fetch(port, "/metrics")
        self.assertEqual(status, 200)
        return parse_page(text)


class MetricsPageTest(MetricsTestCase):

    def test_counters_move_by_exactly_the_requests_sent(self):
        server, port = self.start_metrics_server()
        # The harness's own look at the port (one connection, closed at once) is counted
        # before the requests are, however late the loop gets to it.
        deadline = time.monotonic() + SOCKET_TIMEOUT
        before = self.page(port)
        while (value(before, "kv_connections_accepted_total") < 1 or
               value(before, "kv_connections_open") != 0) and time.monotonic() < deadline:
            time.sleep(0.01)  # the interval between two looks; orders nothing
            before = self.page(port)
        # Keys of lengths 1..6 over 4 sets of 8 entries: every put stays cached.
        keys = [b"k" * n for n in range(1, 7)]
        exchanges = [(put(k, b"v"), SUCCESS) for k in keys]
        exchanges += [(get(k), response(k, b"v")) for k in keys[:4]]               # hits
        exchanges += [(get(b"absent%d" % n), DOES_NOT_EXIST) for n in range(3)]   # misses
        exchanges += [(delete(keys[0]), SUCCESS), (delete(b"never"), DOES_NOT_EXIST),
                      (put(b"a,b", b"v"), response(text=b"Invalid key")),
                      (b"<junk/>", response(text=b"XML Error: Received unparseable message"))]
        sock = self.open(server)
        for req, expected in exchanges:
            sock.sendall(req)
            self.assertBytes(read_response(sock, expected), expected)
        after = self.page(port)

        def moved(name, **labels):
            return value(after, name, **labels) - value(before, name, **labels)

        expected_answers = {("put", "ok"): 6, ("get", "ok"): 4, ("get", "not_found"): 3,
                            ("del", "ok"): 1, ("del", "not_found"): 1,
                            ("put", "invalid_key"): 1, ("other", "unparseable"): 1}
        for (name, labels), number in after.items():
            if name == "kv_requests_total":
                labels = dict(labels)
                self.assertEqual(number - before[(name, frozenset(labels.items()))],
                                 expected_answers.get((labels["type"], labels["status"]), 0),
                                 labels)
        for type_, count in (("put", 7), ("get", 7), ("del", 2)):
            self.assertEqual(moved("kv_request_duration_seconds_count", type=type_), count)
            self.assertEqual(moved("kv_request_duration_seconds_bucket", type=type_, le="+Inf"),
                             count)
        self.assertEqual(moved("kv_cache_hits_total"), 4)
        self.assertEqual(moved("kv_cache_misses_total"), 3)
        self.assertEqual(moved("kv_received_bytes_total"), sum(len(r) for r, _ in exchanges))
        # A worker counts the bytes it sent once its send returns, which may be after the
        # answer has arrived here.
        sent = sum(len(e) for _, e in exchanges)
        deadline = time.monotonic() + SOCKET_TIMEOUT
        while moved("kv_sent_bytes_total") < sent and time.monotonic() < deadline:
            time.sleep(0.01)  # the interval between two looks; orders nothing
            after = self.page(port)
        self.assertEqual(moved("kv_sent_bytes_total"), sent)
        self.assertEqual(moved("kv_connections_accepted_total"), 1)
        self.assertEqual(value(after, "kv_connections_open"), 1)
        self.assertEqual(value(after, "kv_health", state="serving"), 1)
        self.assertEqual(value(after, "kv_build_info", version="1.0"), 1)
        self.assertEqual(value(after, "kv_storage_errors_total", kind="write"), 0)
        # The journal took the writes; checkpoints bring them to the record files.
        self.assertGreater(moved("kv_journal_appended_bytes_total"), 0)
        deadline = time.monotonic() + SOCKET_TIMEOUT
        while True:
            settled = self.page(port)
            if (value(settled, "kv_checkpoint_pending_writes") == 0 and
                    value(settled, "kv_record_keys") == 5):
                break
            self.assertLess(time.monotonic(), deadline, "the record files never took the writes")
            time.sleep(0.02)  # the interval between two looks; orders nothing
        self.assertEqual(value(settled, "kv_checkpoint_oldest_lag_seconds"), 0)
        self.assertGreater(value(settled, "kv_checkpoints_total"), 0)
        self.assertEqual(sum(value(settled, "kv_set_record_keys", set=str(s)) for s in range(4)),
                         5)

    def test_clients_kept_waiting_by_the_connection_limit_are_shown(self):
        server, port = self.start_metrics_server(["--max-connections", "1"])
        served = self.open(server)
        self.exchange(served, put(b"k", b"v"), SUCCESS)
        # Reached with this connection, or already with the harness's probe before it.
        reached = value(self.page(port), "kv_connection_limit_reached_total")
        self.assertGreaterEqual(reached, 1)
        for _ in range(3):
            self.open(server)  # accepted by the kernel, left in the backlog by the server
        deadline = time.monotonic() + SOCKET_TIMEOUT
        while True:
            samples = self.page(port)
            if value(samples, "kv_connections_waiting") == 3:
                break
            self.assertLess(time.monotonic(), deadline, "the waiting clients were never shown")
            time.sleep(0.02)  # the interval between two looks; orders nothing
        self.assertEqual(value(samples, "kv_connections_open"), 1)
        self.assertEqual(value(samples, "kv_connections_limit"), 1)
        self.assertEqual(value(samples, "kv_connection_limit_reached_total"), reached,
                         "the limit stayed reached while the clients waited")

    def test_other_paths_and_methods(self):
        _, port = self.start_metrics_server()
        self.assertEqual(fetch(port, "/health"), (200, "serving\n"))
        self.assertEqual(fetch(port, "/nothing")[0], 404)
        self.assertEqual(fetch(port, "/metrics/")[0], 404)
        for method in ("POST", "PUT", "DELETE"):
            self.assertEqual(fetch(port, "/metrics", method)[0], 405, method)

    def test_a_bad_address_is_a_usage_error(self):
        server, status = self.run_until_exit(["--metrics", "localhost:9100"])
        self.assertEqual(status, 255)
        self.assertIn(b"--metrics needs an IPv4 address and a port", server.err.data())
        self.assertIn(b"usage: server", server.err.data())


class HealthDuringReplayTest(MetricsTestCase):

    def test_health_is_503_while_the_journal_replays_and_200_once_serving(self):
        # 1.9 million overwrites of 1000 keys (116 MB): the replay takes a large fraction of a
        # second, during which the endpoint already answers.
        block = journal_segment(4, [(b"key%05d" % i, b"v" * 40) for i in range(1000)])

        def prepare(data_dir):
            with open(os.path.join(data_dir, "journal_1.log"), "wb") as f:
                f.write(block)
                body = block[16:] * 100
                for _ in range(19):
                    f.write(body)

        server = Server(["--metrics", "127.0.0.1:0", "--idle-timeout", "0", "--quiet"],
                        prepare=prepare)
        self.addCleanup(server.stop)
        server.launch(["0"] + server.args)
        port = metrics_port(server)
        self.assertEqual(fetch(port, "/health"), (503, "replaying\n"))
        samples = self.page(port)
        self.assertEqual(value(samples, "kv_health", state="replaying"), 1)
        listening = server.err.wait_aside("the listening line", 60)
        server.port = int(listening.group(2))
        self.assertIn("Journal replayed: 1901000 writes", "\n".join(server.err.lines()))
        self.assertEqual(fetch(port, "/health"), (200, "serving\n"))
        sock = self.open(server)
        self.exchange(sock, get(b"key00007"), response(b"key00007", b"v" * 40))


class HostileHttpClientTest(MetricsTestCase):

    def test_slow_and_garbage_clients_stop_neither_metrics_nor_the_kv_port(self):
        server, port = self.start_metrics_server()
        slow = []
        for _ in range(3):
            sock = socket.create_connection(("127.0.0.1", port), timeout=SOCKET_TIMEOUT)
            self.addCleanup(sock.close)
            sock.sendall(b"GET /metr")  # half a request line, held
            slow.append(sock)
        garbage = socket.create_connection(("127.0.0.1", port), timeout=SOCKET_TIMEOUT)
        self.addCleanup(garbage.close)
        garbage.sendall(bytes(range(256)) * 4 + b"\r\n\r\n")
        # A header larger than a connection's memory is refused, not buffered.
        huge = socket.create_connection(("127.0.0.1", port), timeout=SOCKET_TIMEOUT)
        self.addCleanup(huge.close)
        try:
            huge.sendall(b"GET /metrics HTTP/1.1\r\nX: " + b"x" * (1 << 20))
        except OSError:
            pass  # the endpoint may close it while the bytes still arrive
        try:
            refused = huge.recv(100)
        except OSError:
            refused = b""
        self.assertFalse(refused.startswith(b"HTTP/1.1 200"), refused)

        started = time.monotonic()
        for _ in range(5):
            self.assertEqual(fetch(port, "/health"), (200, "serving\n"))
            self.page(port)
        kv = self.open(server)
        self.exchange(kv, put(b"x", b"1"), SUCCESS)
        self.exchange(kv, get(b"x"), response(b"x", b"1"))
        self.assertLess(time.monotonic() - started, IDLE_SECONDS,
                        "the answers waited for the slow clients")
        # The slow clients are dropped once they make no progress for the endpoint's timeout.
        for sock in slow:
            sock.settimeout(IDLE_SECONDS + 5)
            try:
                self.assertEqual(sock.recv(100), b"")
            except ConnectionResetError:
                pass


if __name__ == "__main__":
    unittest.main()
