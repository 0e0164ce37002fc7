"""bench/file_lag.py: what counts as a record file holding a probe, and whole probing runs
against a real server (its path in KV_SERVER; those tests are skipped without it)."""

import math
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import file_lag  # noqa: E402

DEADLINE = 30


class FindLinesTest(unittest.TestCase):
    """SetFile.check reports a probe only when its whole line "key,value\\n" stands in the file."""

    KEY, VALUE = "key:000000100000000003...", "p00abcd1xxxxxxxx"

    def check(self, content):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "kvstore_setid_1.csv")
            if content is not None:
                with open(path, "wb") as f:
                    f.write(content)
            f = file_lag.SetFile(path)
            f.pending[self.KEY] = (("%s,%s\n" % (self.KEY, self.VALUE)).encode(), 0.0)
            f.force = True
            found = f.check(time.monotonic())
            return [key for key, _, _ in found], list(f.pending)

    def test_lines(self):
        line = ("%s,%s\n" % (self.KEY, self.VALUE)).encode()
        other = b"key:000000000000000017.,abcdefghabcdefgh\n"
        cases = [
            ("first line", line + other, True),
            ("between others", other + line + other, True),
            ("last line", other + line, True),
            ("last line without its line feed (an append cut short)", other + line[:-1], False),
            ("the key with an older value", other + line.replace(b"p00abcd1", b"p00abcd0"),
             False),
            ("the line inside a longer key's line", other + b"x" + line, False),
            ("an empty file", b"", False),
            ("no file yet", None, False),
        ]
        for name, content, expected in cases:
            with self.subTest(name):
                found, pending = self.check(content)
                self.assertEqual(found, [self.KEY] if expected else [])
                self.assertEqual(pending, [] if expected else [self.KEY])

    def test_unchanged_file_is_not_read_again(self):
        # A stat that shows no change skips the read; a changed file is read at the next check.
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "kvstore_setid_0.csv")
            with open(path, "wb") as f:
                f.write(b"a,b\n")
            f = file_lag.SetFile(path)
            f.pending["k"] = (b"k,v\n", 0.0)
            f.force = True
            now = time.monotonic()
            self.assertEqual(f.check(now), [])
            read_at = f.read_at
            self.assertEqual(f.check(now), [])
            self.assertEqual(f.read_at, read_at)
            with open(path, "ab") as out:
                out.write(b"k,v\n")
            self.assertEqual([key for key, _, _ in f.check(now)], ["k"])


class SummaryTest(unittest.TestCase):
    def test_percentile(self):
        inf = math.inf
        cases = [
            ([], 0.5, None),
            ([7], 0.99, 7),
            ([1, 2, 3, 4], 0.5, 2),
            (list(range(1, 101)), 0.99, 99),
            (list(range(1, 100)) + [inf], 0.99, 99),
            (list(range(1, 99)) + [inf, inf], 0.99, inf),
        ]
        for values, q, expected in cases:
            with self.subTest(n=len(values), q=q):
                self.assertEqual(file_lag.percentile(values, q), expected)

    def test_keys_and_values(self):
        keys = [file_lag.probe_key(j) for j in range(file_lag.PROBE_KEYS)]
        self.assertEqual(len(set(keys)), file_lag.PROBE_KEYS)
        # kvbench's key lengths, 22 to 85 bytes, each of them.
        self.assertEqual({len(k) for k in keys}, set(range(22, 86)))
        values = {file_lag.probe_value(0xabcdef, i, 16) for i in range(1, 5000)}
        self.assertEqual(len(values), 4999)
        self.assertEqual({len(v) for v in values}, {16})
        self.assertFalse(any("," in v for v in values))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@unittest.skipUnless(os.environ.get("KV_SERVER"), "KV_SERVER names no server")
class ProbeTest(unittest.TestCase):
    """file_lag.py against a server of its own: every probe is found in the right set's file."""

    def start(self, sets):
        d = tempfile.mkdtemp(prefix="file-lag-test-")
        os.mkdir(os.path.join(d, "ServerData"))
        port = free_port()
        server = subprocess.Popen(
            [os.environ["KV_SERVER"], "--idle-timeout", "0", "--quiet", "--bind", "127.0.0.1",
             str(port), str(sets)], cwd=d, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(subprocess.run, ["rm", "-rf", d])
        self.addCleanup(server.wait, DEADLINE)
        self.addCleanup(server.terminate)
        deadline = time.monotonic() + DEADLINE
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                self.assertIsNone(server.poll(), "the server exited")
                self.assertLess(time.monotonic(), deadline, "the server did not listen")
                time.sleep(0.02)
        return port, os.path.join(d, "ServerData")

    def probe(self, port, data, sets, *extra):
        run = subprocess.run(
            [sys.executable, os.path.join(HERE, "file_lag.py"), "--port", str(port),
             "--data-dir", data, "--sets", str(sets), "--timeout", "3", *extra],
            capture_output=True, text=True, timeout=DEADLINE)
        lines = run.stdout.splitlines()
        self.assertEqual(lines[0], ",".join(file_lag.COLUMNS), run.stderr)
        return run.returncode, dict(zip(file_lag.COLUMNS, lines[1].split(",")))

    def test_every_probe_found(self):
        for sets in (1, 4, 7):
            with self.subTest(sets=sets):
                port, data = self.start(sets)
                rc, summary = self.probe(port, data, sets, "--seconds", "1", "--rate", "40")
                self.assertEqual(rc, 0)
                probes = int(summary["probes"])
                self.assertGreater(probes, 10)
                self.assertEqual(int(summary["seen"]), probes)
                self.assertEqual(summary["unseen"], "0")
                self.assertEqual(summary["put_errors"], "0")
                self.assertEqual(int(summary["puts"]), probes + file_lag.PROBE_KEYS)
                self.assertLessEqual(float(summary["p50_ms"]), float(summary["p99_ms"]))
                self.assertLessEqual(float(summary["p99_ms"]), float(summary["max_ms"]))

    def test_wrong_sets_leave_probes_unseen(self):
        # Told 3 sets where the server has 4, the probe watches other files than the ones its
        # keys go to, and most probes are never found there.
        port, data = self.start(4)
        rc, summary = self.probe(port, data, 3, "--seconds", "0.5", "--rate", "40")
        self.assertGreater(int(summary["unseen"]), 0)
        self.assertEqual(summary["p99_ms"], "inf")

    def test_stops_with_the_load(self):
        port, data = self.start(4)
        load = subprocess.Popen(["sleep", "0.5"])
        self.addCleanup(load.wait)
        started = time.monotonic()
        rc, summary = self.probe(port, data, 4, "--seconds", "20", "--rate", "20",
                                 "--load-pid", str(load.pid))
        self.assertEqual(rc, 0)
        self.assertLess(time.monotonic() - started, 10)
        self.assertLess(int(summary["probes"]), 100)


if __name__ == "__main__":
    unittest.main()
