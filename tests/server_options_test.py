"""The server run by an operator: the stop on SIGINT, SIGTERM and SIGHUP, the options and
positional arguments of its command line, the line that says where it listens, one server per
data directory, and the limit of connections served at once."""

import os
import re
import shutil
import signal
import socket
import tempfile
import threading
import time
import unittest

from server_harness import (
    BYTES_RECEIVED, CONNECTION_CLOSED, DASHES, DECLARATION, IDLE_STOP, JOURNAL, NEW_CONNECTION,
    NOT_FOUND, SIGNAL_STOP, SOCKET_TIMEOUT, STORAGE_ERROR, SUCCESS, Server, ServerTestCase, connect,
    describe, get, pick_port, put, read_exactly, read_response, read_to_close, response, snapshot)

# Deadlines for a stop that should come at once; generous for the sanitizer builds.
EXIT_TIMEOUT = 20
USAGE = (b"usage: server [--help] [--version] [--quiet] [--idle-timeout SECONDS] "
         b"[--bind ADDRESS] [--data-dir DIR] [--sync no|everysec|always] [--write-through] "
         b"[--max-connections N] [--max-memory BYTES] [--rehash] [--metrics ADDRESS:PORT] "
         b"[--allow CIDR[,CIDR...]] [--tls-cert FILE --tls-key FILE [--tls-ca FILE]] "
         b"[port [sets [nway [threads]]]]")


def limit_reached(limit):
    return "connection limit of %d reached; new clients wait" % limit


def hangup_by_default():
    """For preexec_fn: the server starts with SIGHUP's default action, whatever the test
    process has."""
    signal.signal(signal.SIGHUP, signal.SIG_DFL)


def hangup_ignored():
    """For preexec_fn: the server starts with SIGHUP ignored, as nohup starts it."""
    signal.signal(signal.SIGHUP, signal.SIG_IGN)


def record_files(data_dir):
    """Every pair in the record files of `data_dir`: key -> value."""
    pairs = {}
    for name in os.listdir(data_dir):
        if re.fullmatch(r"kvstore_setid_\d+\.csv", name):
            with open(os.path.join(data_dir, name), "rb") as f:
                for line in f.read().split(b"\n")[:-1]:
                    key, _, value = line.partition(b",")
                    pairs[key] = value
    return pairs


def refused(port):
    """True when nothing accepts connections on 127.0.0.1:port."""
    try:
        connect(port, timeout=2).close()
    except ConnectionRefusedError:
        return True
    return False


class Putter:
    """A client on a thread of its own that puts until the server goes away, keeping every
    pair that was answered "Success". With `pipeline` it sends that many puts at once before
    reading their answers; with `overwrite` every put is of one key."""

    def __init__(self, port, name, pipeline=1, overwrite=False):
        self.port = port
        self.name = name
        self.pipeline = pipeline
        self.overwrite = overwrite
        self.answered = []  # (key, value) answered "Success", in order
        self.sent = []      # (key, value) sent, in order
        self.wrong = []     # answers other than "Success"
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def pair(self, i):
        key = self.name if self.overwrite else b"%s-%d" % (self.name, i)
        return key, b"value-%d" % i

    def run(self):
        try:
            sock = connect(self.port)
        except OSError:
            return
        with sock:
            i = 0
            while True:
                batch = [self.pair(i + j) for j in range(self.pipeline)]
                i += self.pipeline
                try:
                    sock.sendall(b"".join(put(k, v) for k, v in batch))
                    self.sent.extend(batch)
                    for pair in batch:
                        got = read_exactly(sock, len(SUCCESS))
                        if got != SUCCESS:
                            self.wrong.append(got)
                            return
                        self.answered.append(pair)
                except (OSError, AssertionError):
                    return  # the server closed the connection at its stop


class SignalStopTest(ServerTestCase):

    def test_stop_under_load(self):
        for number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=number.name):
                self.stop_under_load(number)

    def stop_under_load(self, number):
        server = Server()
        self.addCleanup(server.stop)
        server.start()
        putters = [Putter(server.port, b"seq%d" % i) for i in range(3)]
        putters.append(Putter(server.port, b"pipe", pipeline=16))
        overwriter = Putter(server.port, b"ow", overwrite=True)
        putters.append(overwriter)

        deadline = time.monotonic() + SOCKET_TIMEOUT
        while sum(len(p.answered) for p in putters) < 500 and time.monotonic() < deadline:
            time.sleep(0.01)  # waits for the load to flow; orders nothing
        server.signal(number)
        status = server.wait_exit(EXIT_TIMEOUT)
        for putter in putters:
            putter.thread.join(SOCKET_TIMEOUT)
            self.assertFalse(putter.thread.is_alive(), "a client still talks to the server")
            self.assertEqual(putter.wrong, [], putter.name)

        self.assertEqual(status, 0, describe(server.err.data()))
        self.assertEqual(server.out.lines()[-2:], [DASHES, SIGNAL_STOP])
        self.assertEqual(server.err.data(), b"")
        written = server.read_file("CacheXML.xml")
        self.assertTrue(written.startswith(DECLARATION + b"\n\t<KVCache>\n"), describe(written))
        self.assertTrue(written.endswith(b"\t\t</Set>\n\t</KVCache>"), describe(written))
        self.assertEqual(written.count(b"<Set Id="), 4)

        # Every answered put is in the record files; of the overwritten key, the value of the
        # last answered put or of one sent after it. The stop made the last checkpoints and
        # removed the journal.
        self.assertEqual([name for name in os.listdir(server.data_dir) if JOURNAL.fullmatch(name)],
                         [], "a journal left after the stop")
        stored = record_files(server.data_dir)
        answered = [pair for p in putters if p is not overwriter for pair in p.answered]
        self.assertGreater(len(answered), 0)
        missing = [pair for pair in answered if stored.get(pair[0]) != pair[1]]
        self.assertEqual(missing, [], "answered puts not in the record files")
        last = len(overwriter.answered) - 1
        if last >= 0:
            allowed = [value for _, value in overwriter.sent[last:]]
            self.assertIn(stored.get(b"ow"), allowed)

        # And a server started again on the files answers them.
        server.kill()
        server.start()
        sock = self.open(server)
        for key, value in answered[::max(1, len(answered) // 200)]:
            self.exchange(sock, get(key), response(key, value), key.decode())

    def test_stop_when_idle_writes_the_snapshot(self):
        for number in (signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=number.name):
                server = self.start_server((1, 1), preexec_fn=hangup_by_default)
                sock = self.open(server)
                self.exchange(sock, put(b"k", b"v"), SUCCESS)
                self.exchange(sock, get(b"k"), response(b"k", b"v"))
                server.signal(number)
                self.assertEqual(server.wait_exit(EXIT_TIMEOUT), 0, describe(server.err.data()))
                self.assertEqual(sock.recv(1), b"", "the open connection is closed at the stop")
                self.assertEqual(server.out.lines()[-2:], [DASHES, SIGNAL_STOP])
                self.assertBytes(server.read_file("CacheXML.xml"),
                                 snapshot([[(b"k", b"v", True, True)]]))
                self.assertEqual(record_files(server.data_dir), {b"k": b"v"})
                server.stop()

    def test_hangup_is_left_alone_when_ignored_at_start(self):
        # The server then ends by the idle stop, not by the hang-up.
        server = self.start_server(("--idle-timeout", "1"), preexec_fn=hangup_ignored)
        sock = self.open(server)
        self.exchange(sock, put(b"k", b"v"), SUCCESS)
        server.signal(signal.SIGHUP)
        self.exchange(sock, get(b"k"), response(b"k", b"v"))
        sock.close()
        self.assertEqual(server.wait_exit(EXIT_TIMEOUT), 0, describe(server.err.data()))
        self.assertEqual(server.out.lines()[-2:], [DASHES, IDLE_STOP])
        self.assertNotIn(SIGNAL_STOP, server.out.lines())

    # A value of the largest size, and gets of it that a client sends at once into a small
    # receive buffer: most answers cannot leave the server before the client reads.
    GETS = 60
    BIG = b"b" * 262144

    def client_with_answers_waiting(self, server):
        """A connection whose GETS gets of BIG the server has received, and whose answers
        it cannot send yet."""
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(sock.close)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
        sock.settimeout(SOCKET_TIMEOUT)
        sock.connect(("127.0.0.1", server.port))
        mark = len(server.out.lines())
        requests = get(b"big") * self.GETS
        sock.sendall(requests)

        def all_received(lines):
            matches = (BYTES_RECEIVED.match(line) for line in lines[mark:])
            return sum(int(m.group(1)) for m in matches if m) >= len(requests)
        server.out.wait_until(all_received, "the receipt of every get")
        return sock

    def start_with_big_value(self):
        server = self.start_server()
        sock = self.open(server)
        self.exchange(sock, put(b"big", self.BIG), SUCCESS)
        sock.close()
        return server

    def test_requests_received_before_the_signal_are_answered(self):
        server = self.start_with_big_value()
        sock = self.client_with_answers_waiting(server)
        server.signal(signal.SIGTERM)
        time.sleep(0.2)  # lets the signal arrive before the client reads; orders nothing
        expected = response(b"big", self.BIG)
        for i in range(self.GETS):
            self.assertBytes(read_exactly(sock, len(expected)), expected, "answer %d" % (i + 1))
        self.assertEqual(read_to_close(sock), b"")
        self.assertEqual(server.wait_exit(EXIT_TIMEOUT), 0, describe(server.err.data()))
        self.assertEqual(server.out.lines()[-2:], [DASHES, SIGNAL_STOP])

    def test_a_peer_that_reads_nothing_does_not_hold_the_stop(self):
        server = self.start_with_big_value()
        self.client_with_answers_waiting(server)
        server.signal(signal.SIGTERM)
        self.assertEqual(server.wait_exit(EXIT_TIMEOUT), 0, describe(server.err.data()))
        self.assertEqual(server.out.lines()[-2:], [DASHES, SIGNAL_STOP])
        self.assertTrue(os.path.exists(server.path("CacheXML.xml")))

    def test_a_second_signal_ends_it_at_once(self):
        # The answers that wait for the client keep the stop from ending for a while.
        server = self.start_with_big_value()
        self.client_with_answers_waiting(server)
        server.signal(signal.SIGTERM)
        time.sleep(0.2)  # lets the first signal be taken; orders nothing
        server.signal(signal.SIGINT)
        status = server.wait_exit(EXIT_TIMEOUT)
        self.assertIn(status, (-signal.SIGINT, -signal.SIGTERM), "killed by a signal")
        self.assertFalse(os.path.exists(server.path("CacheXML.xml")), "no snapshot")


class IdleTimeoutTest(ServerTestCase):

    def test_a_short_idle_timeout_is_honoured(self):
        server = self.start_server(("--idle-timeout", "1"))
        sock = self.open(server)
        self.exchange(sock, put(b"k", b"v"), SUCCESS)
        sock.close()
        closed_at = time.monotonic()
        status = server.wait_exit(EXIT_TIMEOUT)
        waited = time.monotonic() - closed_at
        self.assertEqual(status, 0, describe(server.err.data()))
        self.assertEqual(server.out.lines()[-2:], [DASHES, IDLE_STOP])
        self.assertGreaterEqual(waited, 1.0, "stopped before a second without events")
        self.assertTrue(os.path.exists(server.path("CacheXML.xml")))

    def test_idle_timeout_zero_never_stops(self):
        server = self.start_server(("--idle-timeout=0",))
        time.sleep(2.5)  # the time a short timeout would have ended it in
        self.assertTrue(server.running(), "stopped by itself")
        sock = self.open(server)
        self.exchange(sock, put(b"k", b"v"), SUCCESS)
        self.exchange(sock, get(b"k"), response(b"k", b"v"))
        server.signal(signal.SIGTERM)
        self.assertEqual(server.wait_exit(EXIT_TIMEOUT), 0, describe(server.err.data()))
        self.assertEqual(server.out.lines()[-2:], [DASHES, SIGNAL_STOP])
        self.assertNotIn(IDLE_STOP, server.out.lines())


class CommandLineTest(ServerTestCase):

    def run_until_exit(self, argv, data_dir=True, timeout=EXIT_TIMEOUT):
        return super().run_until_exit(argv, data_dir, timeout)

    def test_help(self):
        for argv in (["--help"], ["9000", "--help", "--quiet"], ["-h"], ["--quiet", "-h"]):
            with self.subTest(argv=argv):
                server, status = self.run_until_exit(argv)
                self.assertEqual(status, 0)
                out = server.out.data()
                self.assertTrue(out.startswith(b"usage: server [options] [port [sets [nway "
                                               b"[threads]]]]\n"), describe(out))
                for option in (b"--help", b"--version", b"--idle-timeout", b"--bind",
                               b"--data-dir", b"--quiet", b"--sync", b"--write-through",
                               b"--max-connections", b"--max-memory", b"--rehash", b"-h",
                               b"SIGHUP"):
                    self.assertIn(option, out)
                self.assertEqual(server.err.data(), b"")
                self.assertEqual(os.listdir(server.data_dir), [])

    def test_version(self):
        server, status = self.run_until_exit(["--version"])
        self.assertEqual(status, 0)
        self.assertRegex(server.out.data(), rb"\Aserver \(kvstore\) \d+\.\d+\n\Z")
        self.assertEqual(server.err.data(), b"")

    def test_bad_options_start_nothing(self):
        for name, options, said in (
                ("unknown option", ["--verbose"], b"unknown option --verbose"),
                ("value missing", ["--data-dir"], b"--data-dir needs a value"),
                ("value missing before an option", ["--bind", "--quiet"],
                 b"--bind needs a value"),
                ("value given to a flag", ["--quiet=1"], b"--quiet takes no value"),
                ("idle timeout not a number", ["--idle-timeout", "ten"],
                 b'--idle-timeout needs a number of seconds from 0 to 2147483, not "ten"'),
                ("idle timeout negative", ["--idle-timeout=-1"],
                 b'--idle-timeout needs a number of seconds from 0 to 2147483, not "-1"'),
                ("bind to a name", ["--bind", "localhost"],
                 b'--bind needs an IPv4 address such as 127.0.0.1, not "localhost"'),
                ("bind to a bad address", ["--bind=127.0.0.300"],
                 b'--bind needs an IPv4 address such as 127.0.0.1, not "127.0.0.300"'),
                ("max connections 0", ["--max-connections", "0"],
                 b'--max-connections needs a number from 1 to 100000, not "0"'),
                ("max connections not a number", ["--max-connections=many"],
                 b'--max-connections needs a number from 1 to 100000, not "many"'),
                ("sets not a number", ["abc"], b'sets must be a decimal number, not "abc"'),
                ("nway with trailing text", ["4", "8x"],
                 b'nway must be a decimal number, not "8x"'),
                ("threads beyond an int", ["4", "8", "4294967297"],
                 b'threads is out of range: "4294967297"')):
            with self.subTest(name):
                port = pick_port()
                server, status = self.run_until_exit([str(port)] + options)
                self.assertEqual(status, 255)
                self.assertEqual(server.err.data(), b"server: " + said + b"\n" + USAGE + b"\n")
                self.assertIsNone(server.err.aside(), "a listening line")
                self.assertEqual(server.out.data(), b"")
                self.assertEqual(os.listdir(server.data_dir), [])
                self.assertTrue(refused(port), "something listens")

    def test_bad_ports_start_nothing(self):
        # Numbers with more around them, or out of range: none of them may pick some port.
        for port in ("4x", "-1", "abc", "70000", "", "+8080", "8080 "):
            with self.subTest(port=port):
                server, status = self.run_until_exit([port, "4", "8", "4"])
                self.assertEqual(status, 255)
                self.assertEqual(server.err.data(),
                                 b'server: port must be a decimal number from 0 to 65535, not "'
                                 + port.encode() + b'"\n' + USAGE + b"\n")
                self.assertIsNone(server.err.aside(), "a listening line")
                self.assertEqual(server.out.data(), b"")
                self.assertEqual(os.listdir(server.data_dir), [])

    def test_listening_line_names_what_was_bound(self):
        # Port 0: the system picks one, and the line names it.
        # The journal's sync mode follows the data directory, and ", write-through" it.
        for name, argv, address, settings, sync in (
                ("defaults on port 0", ["0"], b"0.0.0.0", (b"4", b"8", b"4"),
                 (b"everysec", None)),
                ("all four positional", ["0", "2", "3", "5"], b"0.0.0.0", (b"2", b"3", b"5"),
                 (b"everysec", None)),
                ("threads 0 runs the pool's default", ["0", "4", "8", "0"], b"0.0.0.0",
                 (b"4", b"8", b"2"), (b"everysec", None)),
                ("bound to loopback", ["--bind", "127.0.0.1", "0"], b"127.0.0.1",
                 (b"4", b"8", b"4"), (b"everysec", None)),
                ("sync mode and write-through", ["0", "--sync", "always", "--write-through"],
                 b"0.0.0.0", (b"4", b"8", b"4"), (b"always", b", write-through")),
                ("sync mode no", ["--sync=no", "0"], b"0.0.0.0", (b"4", b"8", b"4"),
                 (b"no", None)),
                ("a fifth positional argument is ignored", ["0", "2", "3", "5", "x"],
                 b"0.0.0.0", (b"2", b"3", b"5"), (b"everysec", None)),
                ("leading zeros", ["--bind=127.0.0.1", "00", "02"],
                 b"127.0.0.1", (b"2", b"8", b"4"), (b"everysec", None))):
            with self.subTest(name):
                server = Server()
                self.addCleanup(server.stop)
                listening = server.launch_listening(argv)
                self.assertEqual(listening.group(1), address)
                self.assertNotEqual(server.port, 0)
                self.assertEqual(listening.groups()[2:8], settings + (b"ServerData",) + sync)
                sock = self.open(server)
                self.exchange(sock, put(b"k", b"v"), SUCCESS)
                self.assertEqual(server.err.data(), b"", "nothing else on standard error")
                server.stop()

    def test_bind_to_an_address_that_is_not_local(self):
        # 192.0.2.0/24 is set aside for documentation: no machine has it.
        server, status = self.run_until_exit([str(pick_port()), "--bind", "192.0.2.1"])
        self.assertEqual(status, 255)
        self.assertEqual(server.err.data(), b"bind() failed: Cannot assign requested address\n")
        self.assertEqual(server.out.data(), b"")

    def test_quiet_prints_no_event_line(self):
        server = self.start_server(("--quiet",))
        sock = self.open(server)
        self.exchange(sock, put(b"k", b"v"), SUCCESS)
        self.exchange(sock, get(b"k"), response(b"k", b"v"))
        sock.close()
        server.signal(signal.SIGTERM)
        self.assertEqual(server.wait_exit(EXIT_TIMEOUT), 0)
        self.assertEqual(server.out.data(), b"")
        self.assertEqual(server.err.data(), b"")
        self.assertIsNotNone(server.err.aside(), "the listening line")
        self.assertTrue(os.path.exists(server.path("CacheXML.xml")))

    def test_data_dir_elsewhere(self):
        elsewhere = tempfile.mkdtemp(prefix="kv-server-data-")
        self.addCleanup(shutil.rmtree, elsewhere, ignore_errors=True)
        server = Server(data_dir=False)
        self.addCleanup(server.stop)
        listening = server.launch_listening(["0", "1", "1", "--data-dir", elsewhere])
        self.assertEqual(listening.group(6), elsewhere.encode())
        sock = self.open(server)
        self.exchange(sock, put(b"k", b"v"), SUCCESS)
        self.exchange(sock, get(b"k"), response(b"k", b"v"))
        server.signal(signal.SIGTERM)
        self.assertEqual(server.wait_exit(EXIT_TIMEOUT), 0)
        self.assertEqual(server.err.data(), b"", "no warning")
        self.assertEqual(sorted(os.listdir(elsewhere)), ["CacheXML.xml", "kvstore_setid_0.csv"])
        with open(os.path.join(elsewhere, "kvstore_setid_0.csv"), "rb") as f:
            self.assertEqual(f.read(), b"k,v\n")
        with open(os.path.join(elsewhere, "CacheXML.xml"), "rb") as f:
            self.assertBytes(f.read(), snapshot([[(b"k", b"v", True, True)]]))
        self.assertEqual(os.listdir(server.workdir), [], "nothing in the working directory")

    def test_missing_default_data_dir_is_a_warning(self):
        server = Server(data_dir=False)
        self.addCleanup(server.stop)
        server.launch_listening(["0"])
        self.assertEqual(server.err.data(),
                         b"Warning: ServerData/ does not exist: records cannot be stored\n")
        sock = self.open(server)
        self.exchange(sock, put(b"k", b"v"), STORAGE_ERROR)
        self.exchange(sock, get(b"k"), NOT_FOUND)

    def test_named_data_dir_must_be_a_directory(self):
        server = Server(data_dir=False)
        self.addCleanup(server.stop)
        with open(os.path.join(server.workdir, "afile"), "wb") as f:
            f.write(b"k,v\n")
        os.symlink("nowhere", os.path.join(server.workdir, "dangling"))
        for data_dir, said in (
                ("nowhere", b"Data directory nowhere does not exist"),
                ("ServerData", b"Data directory ServerData does not exist"),  # named, not default
                ("dangling", b"Data directory dangling does not exist"),
                ("afile/sub", b"Data directory afile/sub does not exist"),
                ("afile", b"Data directory afile is not a directory")):
            with self.subTest(data_dir=data_dir):
                port = pick_port()
                server.launch([str(port), "--data-dir", data_dir])
                self.assertEqual(server.wait_exit(EXIT_TIMEOUT), 255)
                self.assertEqual(server.err.data(), said + b"\n")
                self.assertIsNone(server.err.aside(), "a listening line")
                self.assertEqual(server.out.data(), b"")
                self.assertTrue(refused(port), "something listens")
                self.assertEqual(sorted(os.listdir(server.workdir)), ["afile", "dangling"])
                server.kill()


class OneServerPerDirectoryTest(ServerTestCase):

    def test_a_second_server_on_the_directory_is_refused(self):
        first = self.start_server()
        sock = self.open(first)
        self.exchange(sock, put(b"k", b"first"), SUCCESS)
        link = os.path.join(first.workdir, "link")
        os.symlink(first.data_dir, link)
        for name, data_dir in (("the same name", first.data_dir), ("through a symlink", link)):
            with self.subTest(name):
                before = first.data_files()
                second = Server(data_dir=False)
                self.addCleanup(second.stop)
                port = pick_port()
                second.launch([str(port), "--data-dir", data_dir])
                self.assertEqual(second.wait_exit(EXIT_TIMEOUT), 255)
                self.assertEqual(second.err.data(),
                                 b"Data directory %s is in use by another server\n" %
                                 data_dir.encode())
                self.assertIsNone(second.err.aside(), "a listening line")
                self.assertEqual(second.out.data(), b"")
                self.assertTrue(refused(port), "the second server listens")
                self.assertEqual(first.data_files(), before)
                self.exchange(sock, get(b"k"), response(b"k", b"first"), "the first still serves")

        # The lock goes with the process, however it ends.
        first.kill()
        again = Server(data_dir=False)
        self.addCleanup(again.stop)
        again.launch_listening(["0", "--data-dir", first.data_dir])
        sock = self.open(again)
        self.exchange(sock, get(b"k"), response(b"k", b"first"))
        self.exchange(sock, put(b"k", b"again"), SUCCESS)


class ConnectionLimitTest(ServerTestCase):
    """--max-connections 3: a fourth and a fifth client wait in the listen backlog until one
    of the three leaves, and each time the set fills up standard error says so once."""

    LIMIT = 3

    def held_connection(self, server, name):
        sock = self.open(server)
        self.exchange(sock, put(name, b"v"), SUCCESS)
        return sock

    def test_clients_beyond_the_limit_wait_and_are_served_once_others_leave(self):
        server = self.start_server(("--max-connections", str(self.LIMIT)))
        mark = server.settled_mark()
        held = [self.held_connection(server, b"held%d" % i) for i in range(self.LIMIT)]
        server.err.wait_until(lambda lines: limit_reached(self.LIMIT) in lines,
                              "the connection limit line")
        # More requests on the full set: the line stays one.
        for i, sock in enumerate(held):
            self.exchange(sock, get(b"held%d" % i), response(b"held%d" % i, b"v"))

        waiting = []
        for name in (b"fourth", b"fifth"):
            sock = self.open(server)  # completes in the listen backlog
            sock.sendall(put(name, b"late"))
            waiting.append(sock)
        # The set is full, so nothing listens until a connection leaves: the one accepted
        # next follows the first close.
        held[0].close()
        self.assertBytes(read_response(waiting[0], SUCCESS), SUCCESS, "the fourth client")
        held[1].close()
        self.assertBytes(read_response(waiting[1], SUCCESS), SUCCESS, "the fifth client")
        self.exchange(held[2], get(b"fifth"), response(b"fifth", b"late"))

        def all_accepted(lines):
            return sum(bool(NEW_CONNECTION.match(line)) for line in lines[mark:]) >= self.LIMIT + 2
        server.out.wait_until(all_accepted, "the accept of the fifth client")
        lines = server.lines_since(mark)
        accepted = [i for i, line in enumerate(lines) if NEW_CONNECTION.match(line)]
        closed = [i for i, line in enumerate(lines) if line == CONNECTION_CLOSED]
        self.assertEqual(len(accepted), self.LIMIT + 2)
        self.assertLess(accepted[self.LIMIT - 1], closed[0])
        self.assertLess(closed[0], accepted[self.LIMIT])
        self.assertLess(closed[1], accepted[self.LIMIT + 1])

        # Three episodes: the first three, then the fourth and the fifth each filling the set.
        for sock in waiting + [held[2]]:
            sock.close()
        server.signal(signal.SIGTERM)
        self.assertEqual(server.wait_exit(EXIT_TIMEOUT), 0, describe(server.err.data()))
        self.assertEqual(server.err.lines(), [limit_reached(self.LIMIT)] * 3)

    def test_no_line_below_the_limit(self):
        # One connection at a time, each closed before the next comes, under a limit of 3: a
        # connection whose peer has left keeps its place until the job that answered it has
        # ended, which may come just after the next client connects, so two may stand at once.
        server = self.start_server(("--max-connections=3",))
        mark = server.settled_mark()
        for round_ in range(3):
            sock = self.held_connection(server, b"k%d" % round_)
            sock.close()
            server.out.wait_until(
                lambda lines: lines[mark:].count(CONNECTION_CLOSED) == round_ + 1,
                "the close of connection %d" % (round_ + 1))
        server.signal(signal.SIGTERM)
        self.assertEqual(server.wait_exit(EXIT_TIMEOUT), 0, describe(server.err.data()))
        self.assertEqual(server.err.lines(), [])


if __name__ == "__main__":
    unittest.main()
