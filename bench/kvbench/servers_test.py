"""kvbench --servers against two real servers: every answer is judged right, and each server
ends up holding exactly the keys that placement gives it.

The programs' paths come from the environment: KV_SERVER, KV_BENCH (kvbench) and KV_EXPORT
(kvexport). Each server runs in a fresh directory on a port of its own choosing, bound to
127.0.0.1; after the run it is stopped and its data directory read back with kvexport.

Where each key belongs is asked of the Python client library (python/kvclient.py), whose
placement is checked against the C++ library's in tests/kvclient_test.py.
"""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
import kvclient  # noqa: E402

DEADLINE = 30  # seconds for any one program


def free_port():
    """A port on 127.0.0.1 that nothing held a moment ago."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_listening(process, port, what):
    """Waits until `port` on 127.0.0.1 takes connections; fails if `process` exits first."""
    deadline = time.monotonic() + DEADLINE
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            pass
        if process.poll() is not None or time.monotonic() > deadline:
            raise AssertionError("%s did not start listening on %d" % (what, port))
        time.sleep(0.02)


class Server:
    """One server process in a fresh directory, listening on 127.0.0.1, started with
    `options` besides."""

    def __init__(self, options=()):
        self.dir = tempfile.mkdtemp(prefix="kvbench-servers-")
        os.mkdir(os.path.join(self.dir, "ServerData"))
        port = free_port()
        self.name = "127.0.0.1:%d" % port
        self.process = subprocess.Popen(
            [os.environ["KV_SERVER"], "--idle-timeout", "0", "--quiet", "--bind", "127.0.0.1",
             *options, str(port)],
            cwd=self.dir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_listening(self.process, port, "the server")
        except AssertionError:
            self.stop()
            raise

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def stored_keys(self):
        """The keys in the server's record files (call after stop)."""
        export = subprocess.run([os.environ["KV_EXPORT"], "--data-dir",
                                 os.path.join(self.dir, "ServerData")],
                                capture_output=True, timeout=DEADLINE, check=True)
        # kvexport starts each key and value with a zero-width space.
        return re.findall(rb"<Key>(?:\xe2\x80\x8b)?(.*?)</Key>", export.stdout)

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class ServersTest(unittest.TestCase):
    def setUp(self):
        self.servers = []
        for _ in range(2):
            server = Server()
            self.servers.append(server)
            self.addCleanup(server.remove)
            self.addCleanup(server.stop)
        self.names = [server.name for server in self.servers]

    def run_bench(self, *args):
        started = time.monotonic()
        bench = subprocess.run(
            [os.environ["KV_BENCH"], "--servers", ",".join(self.names), "--json", "--quiet",
             "--seed", "7", *args],
            capture_output=True, text=True, timeout=DEADLINE)
        self.assertEqual(bench.returncode, 0, bench.stderr)
        report = json.loads(bench.stdout)
        self.assertEqual(report["errors"], 0)
        self.assertEqual([s["name"] for s in report["servers"]], self.names)
        for server in report["servers"]:
            self.assertGreater(server["requests"], 0, server)
            self.assertEqual(server["errors"], 0, server)
        self.assertEqual(sum(s["requests"] for s in report["servers"]), report["requests"])
        self.assertLess(time.monotonic() - started, DEADLINE)
        return report

    def stored_by_server(self):
        stored = []
        for server in self.servers:
            server.stop()
            stored.append(server.stored_keys())
        return stored

    def assert_placed(self, stored):
        for index, keys in enumerate(stored):
            misplaced = [key for key in keys if kvclient.place_key(key, self.names) != index]
            self.assertEqual(misplaced[:5], [], "keys on %s that belong elsewhere (%d of %d)"
                             % (self.names[index], len(misplaced), len(keys)))

    def test_prefill_and_mix_put_every_key_once_on_its_own_server(self):
        # 7 connections: 4 to the first server, 3 to the second, each putting every 4th or
        # 3rd of its server's keys during the prefill; a get of any key must then find it.
        report = self.run_bench("-c", "7", "-k", "500", "--prefill", "-r", "1:3",
                                "-n", "4000")
        self.assertEqual(report["misses"], 0)
        self.assertEqual([s["connections"] for s in report["servers"]], [4, 3])
        stored = self.stored_by_server()
        self.assert_placed(stored)
        self.assertEqual(sum(len(keys) for keys in stored), 500)
        self.assertEqual(len(set(stored[0]) | set(stored[1])), 500)

    def test_new_keys_go_each_to_its_own_server(self):
        self.run_bench("-c", "5", "-k", "0", "-r", "1:0", "-n", "3000", "--one-length")
        stored = self.stored_by_server()
        self.assert_placed(stored)
        self.assertEqual(sum(len(keys) for keys in stored), 3000)
        self.assertEqual(len(set(stored[0]) | set(stored[1])), 3000)

if __name__ == "__main__":
    unittest.main()
