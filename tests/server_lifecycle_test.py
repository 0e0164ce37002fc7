"""The server's life: start-up checks, console lines, the stop after 30 s without network
events, what it leaves in ServerData/ when it stops, and a restart under another number of
sets (the warning, and --rehash)."""

import os
import re
import resource
import unittest

from server_harness import (
    CONNECTION_CLOSED, DASHES, EMPTY_ENTRY, IDLE_STOP, LISTENING_READABLE, NEW_CONNECTION,
    NOT_FOUND, SOCKET_TIMEOUT, STORAGE_ERROR, SUCCESS, Server, ServerTestCase,
    bytes_received, cache_bytes, delete, describe, get, pick_port, put, read_response, response,
    snapshot)
from hostile_harness import SANITIZER

# The stop comes 30 s after the last network event; this leaves room for a slow machine.
STOP_TIMEOUT = 90


def machine_memory():
    """The machine's physical memory in bytes, as the server reads it."""
    return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


def resident_bytes(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for process %d" % pid)


# The memory of one entry of a cache set beside its text, as the fixed size counts it (a key
# and a value string and three flags): a lower bound, for a geometry just above the machine.
ENTRY_BYTES = 80

REFUSED_GEOMETRY = re.compile(rb"Cache of (\d+) sets of (\d+) entries needs (more than )?"
                              rb"(\d+(?:\.\d)? [KMGTPE]?i?B); this machine has "
                              rb"(\d+(?:\.\d)? [KMGTPE]?i?B) of memory\n")


class IdleStopTest(ServerTestCase):
    """One run of `server PORT 2 2 2`: a few requests, then an idle connection is left open
    and the server is waited for until it stops by itself. The tests check what it left."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server((2, 2, 2))
        cls.addClassCleanup(cls.server.stop)
        cls.server.start()
        steps = [
            (put(b"ab", b"red"), SUCCESS),               # set 0, position 0
            (get(b"ab"), response(b"ab", b"red")),       # pins it
            (put(b"ab", b"green"), SUCCESS),             # rewritten: no longer referenced
            (put(b"cd", b"gone"), SUCCESS),              # set 0, position 1
            (get(b"cd"), response(b"cd", b"gone")),
            (delete(b"cd"), SUCCESS),                    # invalid, keeps key and value
            (put(b"xyz", b'b<&"lue'), SUCCESS),          # set 1, position 0
            (get(b"xyz"), response(b"xyz", b'b<&"lue')),
        ]
        sock = cls.server.connect()
        cls.answers = []
        for req, expected in steps:
            sock.sendall(req)
            try:
                cls.answers.append(read_response(sock, expected))
            except AssertionError as error:
                cls.answers.append(str(error))
                break
        cls.expected_answers = [answer for _, answer in steps]
        sock.close()
        cls.idle = cls.server.connect(timeout=STOP_TIMEOUT)
        cls.addClassCleanup(cls.idle.close)
        cls.status = cls.server.wait_exit(STOP_TIMEOUT)

    def test_answers_before_the_stop(self):
        self.assertEqual(self.answers, self.expected_answers)

    def test_stops_with_status_zero_after_reporting_the_time_out(self):
        self.assertEqual(self.status, 0, describe(self.server.err.data()))
        self.assertEqual(self.server.out.lines()[-2:], [DASHES, IDLE_STOP])
        self.assertEqual(self.server.err.data(), b"")

    def test_idle_connection_is_closed_at_the_stop(self):
        self.assertEqual(self.idle.recv(1), b"")

    def test_snapshot(self):
        self.assertBytes(self.server.read_file("CacheXML.xml"), snapshot([
            [(b"ab", b"green", False, True), (b"cd", b"gone", False, False)],
            [(b"xyz", b'b<&"lue', True, True), EMPTY_ENTRY],
        ]))

    def test_record_files(self):
        self.assertEqual(sorted(os.listdir(self.server.data_dir)),
                         ["CacheXML.xml", "kvstore_setid_0.csv", "kvstore_setid_1.csv"])
        self.assertEqual(self.server.read_file("kvstore_setid_0.csv"), b"ab,green\n")
        self.assertEqual(self.server.read_file("kvstore_setid_1.csv"), b'xyz,b<&"lue\n')


class ConsoleTest(ServerTestCase):

    def test_lines_of_a_connect_put_and_close(self):
        server = self.start_server()
        mark = server.settled_mark()
        sock = self.open(server)
        self.exchange(sock, put(b"apple", b"red"), SUCCESS)
        sock.close()
        server.out.wait_until(
            lambda lines: CONNECTION_CLOSED in lines[mark:] and lines[-1] == DASHES,
            "the close of the connection")

        # Runs of dashes count as one: the loop may poll more than once between events.
        lines = []
        for line in server.lines_since(mark):
            if not (line == DASHES and lines and lines[-1] == DASHES):
                lines.append(line)
        accepted = NEW_CONNECTION.match(lines[1]) if len(lines) > 1 else None
        self.assertTrue(accepted, lines)
        fd = accepted.group(1)
        self.assertEqual(lines, [
            LISTENING_READABLE,
            "  New incoming connection - " + fd,
            DASHES,
            "  Descriptor %s is readable" % fd,
            bytes_received(109),
            DASHES,
            "  Descriptor %s is readable" % fd,
            CONNECTION_CLOSED,
            DASHES,
        ])
        self.assertEqual(server.err.data(), b"")


class StartupTest(ServerTestCase):

    def test_invalid_settings_are_refused(self):
        for name, args in (("sets 0", ["0"]), ("sets -3", ["-3"]), ("nway 0", ["4", "0"]),
                           ("nway -1", ["4", "-1"]), ("threads 2000", ["4", "8", "2000"]),
                           ("threads 1025", ["4", "8", "1025"]),
                           ("threads -1", ["4", "8", "-1"])):
            with self.subTest(name):
                server, status = self.run_until_exit([str(pick_port())] + args)
                self.assertEqual(status, 255)
                self.assertEqual(server.out.data(), b"")
                error = server.err.data()
                self.assertRegex(error, rb"\A[^\n]+\n\Z", "one error line")
                self.assertEqual(os.listdir(server.data_dir), [])

    def test_settings_at_the_limits_are_accepted(self):
        for name, args in (("one set of one entry", [1, 1]), ("threads 0", [4, 8, 0]),
                           ("threads 1024", [4, 8, 1024])):
            with self.subTest(name):
                server = self.start_server(args)
                sock = self.open(server)
                self.exchange(sock, put(b"k", b"v"), SUCCESS)
                self.exchange(sock, get(b"k"), response(b"k", b"v"))
                self.assertNothingMore(sock)
                server.stop()

    def test_a_geometry_beyond_the_machines_memory_is_refused(self):
        memory = machine_memory()
        # Entries alone past the memory by a tenth, in 1000 sets.
        nway = memory * 11 // 10 // (1000 * ENTRY_BYTES)
        # The address space stays far below what the geometry would take: nothing of it is
        # allocated before the refusal.
        ceiling = 4 << 30

        def limit_address_space():
            resource.setrlimit(resource.RLIMIT_AS, (ceiling, ceiling))
        for name, sets, nway, beyond_64_bits in (
                ("a terabyte of sets", 100000000, 100, False),
                ("just above this machine", 1000, nway, False),
                ("past 64 bits", 2147483647, 2147483647, True)):
            with self.subTest(name):
                server = Server(preexec_fn=None if SANITIZER else limit_address_space)
                self.addCleanup(server.stop)
                server.launch([str(pick_port()), str(sets), str(nway)])
                self.assertEqual(server.wait_exit(SOCKET_TIMEOUT), 255)
                self.assertEqual(server.out.data(), b"")
                error = server.err.data()
                refused = REFUSED_GEOMETRY.fullmatch(error)
                self.assertIsNotNone(refused, describe(error))
                self.assertEqual(refused.group(1, 2), (b"%d" % sets, b"%d" % nway))
                self.assertEqual(refused.group(3) is not None, beyond_64_bits)
                if not beyond_64_bits:
                    self.assertGreater(cache_bytes(refused.group(4)), memory)
                # One decimal of its unit: within 5%.
                self.assertAlmostEqual(cache_bytes(refused.group(5)), memory, delta=memory / 20)
                self.assertEqual(os.listdir(server.data_dir), [])

    def test_max_memory_is_the_bound_in_place_of_the_machines(self):
        server = Server()
        self.addCleanup(server.stop)
        listening = server.launch_listening(["--max-memory", "1M", "0", "4", "8"])
        needs = listening.group("cache")
        self.assertLess(cache_bytes(needs), 1 << 20)
        server.stop()
        for bound, text in (("1K", b"1.0 KiB"), ("1000", b"1000 B")):
            with self.subTest(bound):
                refused, status = self.run_until_exit(
                    ["--max-memory=" + bound, str(pick_port()), "4", "8"])
                self.assertEqual(status, 255)
                self.assertEqual(refused.err.data(), b"Cache of 4 sets of 8 entries needs " +
                                 needs + b"; --max-memory allows " + text + b"\n")
                self.assertEqual(os.listdir(refused.data_dir), [])

    def test_a_geometry_that_fits_touches_only_what_it_uses(self):
        # 100000 sets of 100 entries: about 1 GiB once every set is in use, a few tens of bytes
        # of it a set at start-up (the sets are made on first use).
        server = Server()
        self.addCleanup(server.stop)
        listening = server.launch_listening(["0", "100000", "100"])
        fixed = cache_bytes(listening.group("cache"))
        self.assertGreater(fixed, 100000 * 100 * ENTRY_BYTES)
        if fixed > machine_memory():
            self.skipTest("this machine has less memory than the geometry needs")
        if not SANITIZER:  # whose shadow memory follows every byte the program touches
            self.assertLess(resident_bytes(server.proc.pid), fixed / 8)
        sock = self.open(server)
        self.exchange(sock, put(b"k", b"v"), SUCCESS)
        self.exchange(sock, get(b"k"), response(b"k", b"v"))
        self.assertNothingMore(sock)

    def test_second_server_on_a_busy_port(self):
        first = self.start_server()
        second, status = self.run_until_exit([str(first.port)])
        self.assertEqual(status, 255)
        self.assertEqual(second.err.data(), b"bind() failed: Address already in use\n")
        self.assertEqual(second.out.data(), b"")
        self.assertEqual(os.listdir(second.data_dir), [], "no snapshot")
        sock = self.open(first)
        self.exchange(sock, put(b"still", b"here"), SUCCESS)

    @unittest.skipIf(SANITIZER, "a sanitizer's runtime needs descriptors of its own")
    def test_out_of_descriptors_at_start_up(self):
        # Descriptors 0 to 2 are the standard streams and 3 the listening socket: the loop's
        # wake-up descriptor cannot be had.
        def limit_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (4, 4))
        server = Server(preexec_fn=limit_descriptors)
        self.addCleanup(server.stop)
        server.launch([str(pick_port())])
        self.assertEqual(server.wait_exit(SOCKET_TIMEOUT), 255)
        self.assertEqual(server.err.data(), b"eventfd() failed: Too many open files\n")
        self.assertEqual(server.out.data(), b"")
        self.assertEqual(os.listdir(server.data_dir), [], "no snapshot")

    def test_missing_data_directory(self):
        server = self.start_server(data_dir=False)
        server.err.wait_until(lambda lines: len(lines) >= 1, "a warning line on stderr")
        sock = self.open(server)
        self.exchange(sock, put(b"k", b"v"), STORAGE_ERROR)
        self.exchange(sock, get(b"k"), NOT_FOUND)
        self.exchange(sock, delete(b"k"), NOT_FOUND)
        self.assertNothingMore(sock)
        self.assertFalse(os.path.exists(server.data_dir))


class GeometryChangeTest(ServerTestCase):
    """Keys of lengths 1 to 9 put under 4 sets; then restarts (after kills, so each start
    also replays the journal the last one left, by the geometry it was written under) under 8
    sets, with and without --rehash, and back to 4."""

    KEYS = {b"k" * n: b"v%d" % n for n in range(1, 10)}
    WARNING = re.compile(rb"^Warning: record files in ServerData were written under sets 4, "
                         rb"not 8: kvstore_setid_0\.csv, kvstore_setid_1\.csv, "
                         rb"kvstore_setid_2\.csv, kvstore_setid_3\.csv; keys in them are not "
                         rb"found under sets 8 \(--rehash moves them\)$", re.M)
    REHASHED = re.compile(rb"^Rehashed ServerData under sets (\d+): \d+ lines? moved, (\d+) "
                          rb"duplicate lines? dropped, \d+ files? written, \d+ files? removed$",
                          re.M)

    def restart(self, server, *args):
        server.kill()
        server.args = [str(arg) for arg in args]
        server.start()
        return self.open(server)

    def assertEachKeyOnceInItsFile(self, server, sets, expected):
        lines = {}
        for name in server.data_files():
            match = re.fullmatch(r"kvstore_setid_(\d+)\.csv", name)
            if not match:
                continue
            for entry in server.read_file(name).splitlines():
                key, _, value = entry.partition(b",")
                lines.setdefault(key, []).append((int(match.group(1)), value))
        self.assertEqual(lines, {key: [(len(key) % sets, value)] for key, value in expected.items()})

    def test_a_warning_then_the_lines_moved_and_back(self):
        server = self.start_server((4,))
        sock = self.open(server)
        for key, value in self.KEYS.items():
            self.exchange(sock, put(key, value), SUCCESS)

        # Under 8 sets the keys of lengths 4 to 7 stand in other sets' files.
        sock = self.restart(server, 8)
        self.assertRegex(server.err.data(), self.WARNING)
        self.exchange(sock, get(b"k" * 5), NOT_FOUND)
        self.exchange(sock, get(b"k" * 9), response(b"k" * 9, b"v9"))
        # A put now leaves a second line of the key, in its own file under 8 sets.
        self.exchange(sock, put(b"k" * 6, b"new"), SUCCESS)

        sock = self.restart(server, 8, "--rehash")
        rehashed = self.REHASHED.search(server.err.data())
        self.assertTrue(rehashed, describe(server.err.data()))
        self.assertEqual(rehashed.group(1), b"8")
        self.assertEqual(rehashed.group(2), b"1", "the line of k*6 left under 4 sets")
        expected = dict(self.KEYS)
        expected[b"k" * 6] = b"new"
        for key, value in expected.items():
            self.exchange(sock, get(key), response(key, value))
        server.kill()
        self.assertEachKeyOnceInItsFile(server, 8, expected)

        sock = self.restart(server, 8)
        self.assertNotIn(b"Warning: record files", server.err.data())

        sock = self.restart(server, 4, "--rehash")
        self.assertTrue(self.REHASHED.search(server.err.data()), describe(server.err.data()))
        for key, value in expected.items():
            self.exchange(sock, get(key), response(key, value))
        server.kill()
        self.assertEachKeyOnceInItsFile(server, 4, expected)
        self.assertEqual([name for name in server.data_files() if name.startswith("kvstore_")],
                         ["kvstore_setid_%d.csv" % n for n in range(4)])


if __name__ == "__main__":
    unittest.main()
