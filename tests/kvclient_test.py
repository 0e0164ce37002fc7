"""The Python client library (python/kvclient.py): its request texts and the judging of
answers, the answer framer, its local checks against what the real server answers, network
failures against stand-in servers, pipelining, ShardedClient over real servers and a dead
port, and placement that agrees with the C++ library's (build/bin/kvplace) and with fixed
golden values."""

import errno
import os
import random
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from server_harness import (  # puts python/ on the import path
    MAX_KEY, MAX_VALUE, SOCKET_TIMEOUT, Server, ServerTestCase, bytes_received, kvclient,
    write_file)

Op, Request, Status = kvclient.Op, kvclient.Request, kvclient.Status

ANSWER_HEAD = b'<?xml version="1.0" encoding="UTF-8"?><KVMessage type="resp">'


def status_answer(text):
    return ANSWER_HEAD + b"<Message>" + text + b"</Message></KVMessage>"


def found_answer(key, value):
    if not value:
        return ANSWER_HEAD + b"<Key>" + key + b"</Key></KVMessage>"
    return ANSWER_HEAD + b"<Key>" + key + b"</Key><Value>" + value + b"</Value></KVMessage>"


SUCCESS = status_answer(b"Success")


def read_requests(connection, count):
    """Reads until `count` requests have come in this call (the client sends no more before
    it has their answers); False when the peer closes first."""
    tail, found = bytearray(), 0
    while found < count:
        data = connection.recv(1 << 16)
        if not data:
            return False
        tail += data
        found += take_requests(tail)
    return True


def take_requests(tail):
    """Removes from the bytearray `tail` the requests it completes and returns their number;
    what is left may begin the next one."""
    found = tail.count(kvclient.MESSAGE_END)
    if found:
        del tail[:tail.rfind(kvclient.MESSAGE_END) + len(kvclient.MESSAGE_END)]
    return found


def answer_as_read(connection, answer):
    """Answers each request with `answer` as soon as it is read, until the peer closes (and
    reads no more while an answer cannot be sent, as the server does)."""
    tail = bytearray()
    while True:
        data = connection.recv(1 << 16)
        if not data:
            return
        tail += data
        connection.sendall(answer * take_requests(tail))


def read_answer_from(sock):
    """One whole answer from a plain socket, cut by the library's framer."""
    framer = kvclient.Framer()
    while not framer.ready():
        data = sock.recv(1 << 16)
        if not data:
            raise AssertionError("the server closed before a whole answer")
        framer.feed(data)
    return framer.next()[0]


class StandIn:
    """A listening socket on 127.0.0.1 whose connections are each handed to
    serve(server, connection) on a thread of their own, `connections` counting them. With
    `accept=False` nothing is ever accepted (and with backlog 0 the queue is full after one
    connection)."""

    def __init__(self, serve=None, accept=True, backlog=16, tls=None):
        self.connections = 0
        self._serve = serve
        self._tls = tls  # an ssl.SSLContext of the server side: connections speak TLS
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(backlog)
        self._listener.settimeout(0.05)
        self.port = self._listener.getsockname()[1]
        self._stopping = threading.Event()
        self._threads = []
        if accept:
            self._threads.append(threading.Thread(target=self._accept, daemon=True))
            self._threads[0].start()

    def _accept(self):
        while not self._stopping.is_set():
            try:
                connection, _ = self._listener.accept()
            except (socket.timeout, OSError):
                continue
            self.connections += 1
            thread = threading.Thread(target=self._run, args=(connection,), daemon=True)
            self._threads.append(thread)
            thread.start()

    def _run(self, connection):
        with connection:
            connection.settimeout(SOCKET_TIMEOUT)
            connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            try:
                if self._tls is None:
                    self._serve(self, connection)
                    return
                with self._tls.wrap_socket(connection, server_side=True) as secured:
                    self._serve(self, secured)
            except OSError:
                pass

    def stop(self):
        self._stopping.set()
        for thread in self._threads:
            thread.join(timeout=SOCKET_TIMEOUT)
        self._listener.close()


class StandInTestCase(unittest.TestCase):
    def stand_in(self, serve=None, **kwargs):
        server = StandIn(serve, **kwargs)
        self.addCleanup(server.stop)
        return server

    def client(self, port, **kwargs):
        client = kvclient.Client("127.0.0.1", port, **kwargs)
        self.addCleanup(client.close)
        return client


# ---------------------------------------------------------------------------------------
# Texts, without a server


class TextsTest(unittest.TestCase):
    def test_request_bytes(self):
        declaration = b'<?xml version="1.0" encoding="UTF-8"?>'
        for op, key, value, body in [
                (Op.PUT, "apple", "red", b'"putreq"><Key>apple</Key><Value>red</Value>'),
                (Op.PUT, b"k", b"", b'"putreq"><Key>k</Key>'),
                (Op.GET, "apple", "", b'"getreq"><Key>apple</Key>'),
                (Op.GET, b"k", b"ignored", b'"getreq"><Key>k</Key>'),
                (Op.DEL, "k\xe9", "", b'"delreq"><Key>k\xc3\xa9</Key>'),
                (Op.PUT, b"k\0cut", b"v\0cut", b'"putreq"><Key>k</Key><Value>v</Value>'),
                (Op.PUT, b"", b"v", b'"putreq"><Message></Message>'),
                (Op.GET, "", "", b'"getreq"><Message></Message>')]:
            with self.subTest(op=op, key=key, value=value):
                expected = declaration + b"<KVMessage type=" + body + b"</KVMessage>"
                self.assertEqual(kvclient.request_bytes(op, key, value), expected)
                out = bytearray(b"before")
                kvclient.append_request(op, key, value, out)
                self.assertEqual(out, b"before" + expected)

    def test_read_answer(self):
        texts = [
            (b"Success", Status.SUCCESS), (b"Does not exist", Status.DOES_NOT_EXIST),
            (b"Oversized key", Status.OVERSIZED_KEY), (b"Oversized value", Status.OVERSIZED_VALUE),
            (b"Invalid key", Status.INVALID_KEY), (b"Invalid value", Status.INVALID_VALUE),
            (b"Storage Error: Could not write record", Status.WRITE_ERROR),
            (b"Storage Error: Could not read record", Status.READ_ERROR),
            (b"XML Error: Received unparseable message", Status.UNPARSEABLE)]
        for text, status in texts:
            with self.subTest(text=text):
                self.assertEqual(status.text.encode(), text)
                self.assertEqual(kvclient.status_text(status), status.text)
                for op in (Op.PUT, Op.DEL) + ((Op.GET,) if status is not Status.SUCCESS else ()):
                    self.assertEqual(kvclient.read_answer(op, status_answer(text)),
                                     kvclient.Result(status))
        for value in [b"red", b"", b"v" * MAX_VALUE, b"a</Value>b", b"x</KVMessage>y",
                      b"<Message>Success</Message>", b"</Key><Key>"]:
            with self.subTest(found=value[:30]):
                self.assertEqual(kvclient.read_answer(Op.GET, found_answer(b"k", value)),
                                 kvclient.Result(Status.SUCCESS, value=value))
        for what, op, answer in [
                ("an unknown status text", Op.PUT, status_answer(b"Sucess")),
                ("Success to a get", Op.GET, SUCCESS),
                ("a key to a put", Op.PUT, found_answer(b"k", b"v")),
                ("an empty message", Op.DEL, status_answer(b"")),
                ("another type", Op.PUT, SUCCESS.replace(b'"resp"', b'"putreq"')),
                ("no end tag", Op.PUT, SUCCESS[:-1]),
                ("no declaration", Op.PUT, SUCCESS[38:]),
                ("a key without its end", Op.GET, ANSWER_HEAD + b"<Key>k</KVMessage>"),
                ("something after the key", Op.GET, ANSWER_HEAD + b"<Key>k</Key>x</KVMessage>"),
                ("foreign bytes", Op.GET, b"HTTP/1.0 400 Bad Request\r\n\r\n")]:
            with self.subTest(what):
                result = kvclient.read_answer(op, answer)
                self.assertEqual(result.status, Status.UNEXPECTED_ANSWER)
                self.assertEqual(result.detail, answer.decode("utf-8", "backslashreplace"))
                self.assertFalse(result.ok)

    def test_check_locally(self):
        long_key, too_long_key = b"k" * MAX_KEY, b"k" * (MAX_KEY + 1)
        long_value, too_long_value = b"v" * MAX_VALUE, b"v" * (MAX_VALUE + 1)
        for op, key, value, status in [
                (Op.PUT, long_key, long_value, None),
                (Op.PUT, too_long_key, b"v", Status.OVERSIZED_KEY),
                (Op.GET, too_long_key, b"", Status.OVERSIZED_KEY),
                (Op.DEL, too_long_key, b"", Status.OVERSIZED_KEY),
                (Op.PUT, too_long_key, too_long_value, Status.OVERSIZED_KEY),
                (Op.PUT, b"k", too_long_value, Status.OVERSIZED_VALUE),
                (Op.GET, b"k", too_long_value, None),  # a get sends no value
                (Op.PUT, b"", b"v", Status.INVALID_KEY),
                (Op.PUT, b"a,b", b"v", Status.INVALID_KEY),
                (Op.PUT, b"a\nb", b"v\n", Status.INVALID_KEY),
                (Op.PUT, b"k", b"a\nb", Status.INVALID_VALUE),
                (Op.PUT, b"k", too_long_value[:-2] + b"\n", Status.INVALID_VALUE),
                (Op.PUT, b"k", b"", None),
                (Op.PUT, b"k", b"a,b\r\t", None),
                (Op.GET, b"a,b", b"", None),
                (Op.GET, b"", b"", None),
                (Op.PUT, b"a\0b", b"v", Status.UNSENDABLE),
                (Op.GET, b"a</Key>b", b"", Status.UNSENDABLE),
                (Op.PUT, b"a<Value>", b"v", Status.UNSENDABLE),
                (Op.PUT, b"a</Value>", b"v", Status.UNSENDABLE),
                (Op.GET, b"a<Value>", b"", None),  # a get carries no value to disturb
                (Op.DEL, b"a</Value>", b"", None),
                (Op.PUT, b"", too_long_value + b"\0\n", Status.INVALID_KEY),  # value not sent
                (Op.GET, b"a</KVMessage> ", b"", Status.UNSENDABLE),
                (Op.PUT, b"k", b"a</Value>b", Status.UNSENDABLE),
                (Op.PUT, b"k", b"a</KVMessage>b", Status.UNSENDABLE),
                (Op.PUT, b"k", b"\0", Status.UNSENDABLE),
                (Op.PUT, b"k", b"<Value></Key><Key>", None),
                (Op.PUT, too_long_key + b"\0", b"v", Status.UNSENDABLE)]:
            with self.subTest(op=op, key=key[:20], value=value[:20]):
                result = kvclient.check_locally(op, key, value)
                self.assertEqual(result and result.status, status)


class FramerTest(unittest.TestCase):
    ANSWERS = [SUCCESS, found_answer(b"k", b"a</KVMessage>b"), found_answer(b"k", b""),
               status_answer(b"Does not exist")]

    def frames(self, framer):
        out = []
        while framer.ready():
            out.append(framer.next())
        return out

    def test_every_split(self):
        stream = b"".join(self.ANSWERS)
        expected = [(answer, False) for answer in self.ANSWERS]
        for cut in range(1, len(stream)):
            framer = kvclient.Framer()
            framer.feed(stream[:cut])
            got = self.frames(framer)
            framer.feed(stream[cut:])
            got += self.frames(framer)
            if stream[:cut].endswith(b"a</KVMessage>"):
                # A marker that ends the bytes collected so far ends a message, as it does
                # for the server's framer: a value holding the marker is cut there, which is
                # why the library refuses to send such a value.
                self.assertEqual(got[1], (stream[len(SUCCESS):cut], False))
                continue
            self.assertEqual(got, expected, "cut at %d" % cut)
            self.assertFalse(framer.holds_partial())

    def test_byte_by_byte(self):
        framer = kvclient.Framer()
        for byte in b" \r\n".join(self.ANSWERS[:1] + self.ANSWERS[2:]) + b"\t":
            framer.feed(bytes([byte]))
        self.assertEqual([text for text, _ in self.frames(framer)],
                         self.ANSWERS[:1] + self.ANSWERS[2:])

    def test_foreign_and_oversized(self):
        framer = kvclient.Framer()
        framer.feed(b"  HTTP/1.0 400\r\n" + SUCCESS)
        self.assertEqual(self.frames(framer), [(b"HTTP/1.0 400\r\n" + SUCCESS, False)])
        huge = found_answer(b"k", b"v" * (kvclient.MESSAGE_BOUND + 5000))
        for start in range(0, len(huge), 7000):
            framer.feed(huge[start:start + 7000])
        framer.feed(SUCCESS)
        (text, oversized), after = self.frames(framer)
        self.assertTrue(oversized)
        self.assertEqual(text, huge[:kvclient.MESSAGE_BOUND])
        self.assertEqual(after, (SUCCESS, False))
        framer.feed(SUCCESS[:-3])
        self.assertTrue(framer.holds_partial())
        self.assertEqual(self.frames(framer), [])


# ---------------------------------------------------------------------------------------
# Placement

NAMES = ["127.0.0.1:7001", "127.0.0.1:7002", "127.0.0.1:7003", "127.0.0.1:7004"]
GOLDEN = [("", 0x99bbbc38db6c78f2, [0, 1, 2, 2]), ("a", 0x34661639fbc448d3, [0, 1, 1, 1]),
          ("apple", 0x0b6ed7f42ec7c3be, [0, 1, 1, 1]), ("key0", 0x0e81e11fd00fd602, [0, 1, 1, 3]),
          ("key1", 0x8c0bb2ff3cf67460, [0, 1, 1, 1]),
          ("key99999", 0x4588a5c7c3dec6f0, [0, 1, 1, 1]),
          ("user:1234567890", 0x8950e4b54321bec0, [0, 0, 0, 3])]


def varied_keys(count, seed=14):
    """Keys of 0 to 300 bytes of every byte value but line feed and carriage return (kvplace
    reads one key per line), some of them plain words."""
    rng = random.Random(seed)
    alphabet = bytes(b for b in range(256) if b not in b"\n\r")
    keys = [b""]
    for i in range(count - 1):
        if i % 4 == 0:
            keys.append(b"key%d" % i)
        else:
            length = rng.choice((1, 2, 3, rng.randrange(1, 40), rng.randrange(1, 301)))
            keys.append(bytes(rng.choice(alphabet) for _ in range(length)))
    return keys


class PlacementTest(unittest.TestCase):
    def test_golden_values(self):
        for key, expected_score, placements in GOLDEN:
            with self.subTest(key=key):
                self.assertEqual(kvclient.score(NAMES[0], key), expected_score)
                self.assertEqual(kvclient.score(NAMES[0].encode(), key.encode()), expected_score)
                self.assertEqual([kvclient.place_key(key, NAMES[:n]) for n in (1, 2, 3, 4)],
                                 placements)
                self.assertEqual(kvclient.ShardedClient(NAMES).server_for(key), placements[3])

    def test_ties_go_to_the_name_that_sorts_first(self):
        # The same name twice scores the same: the first of equal names wins, whatever the
        # order of the others.
        for key in ("a", "key0", "user:1234567890"):
            winner = kvclient.place_key(key, NAMES)
            self.assertEqual(kvclient.place_key(key, NAMES + [NAMES[winner]]), winner)
            self.assertEqual(kvclient.place_key(key, [NAMES[winner]] + NAMES), 0)

    def test_adding_a_server_moves_only_its_share(self):
        keys = ["key%d" % i for i in range(20000)]
        for count in (1, 2, 3, 4):
            before = [kvclient.place_key(key, NAMES[:count]) for key in keys]
            names = NAMES[:count] + ["127.0.0.1:%d" % (7001 + count)]
            after = [kvclient.place_key(key, names) for key in keys]
            moved = [b for b, a in zip(before, after) if b != a]
            share = len(moved) / len(keys)
            with self.subTest(servers=count):
                self.assertEqual([a for b, a in zip(before, after) if b != a],
                                 [count] * len(moved), "a key moved between two old servers")
                self.assertAlmostEqual(share, 1 / (count + 1), delta=0.02)

    def test_same_placement_as_the_cxx_library(self):
        program = os.environ.get("KV_PLACE") or os.path.join(
            os.path.dirname(__file__), "..", "build", "bin", "kvplace")
        if not os.access(program, os.X_OK):
            self.skipTest("%s is not built: the C++ side of placement cannot be compared"
                          % program)
        keys = varied_keys(20000)
        names = ["127.0.0.1:7001", "127.0.0.1:7002", "localhost:8080", "10.0.0.1:1",
                 "store-\xe9.example:65535"]
        for count in range(1, len(names) + 1):
            with self.subTest(servers=count):
                done = subprocess.run([program] + names[:count], input=b"\n".join(keys) + b"\n",
                                      capture_output=True, timeout=60, check=True)
                got = [int(line) for line in done.stdout.split()]
                expected = [kvclient.place_key(key, names[:count]) for key in keys]
                self.assertEqual(len(got), len(keys))
                mismatches = [(keys[i], got[i], expected[i]) for i in range(len(keys))
                              if got[i] != expected[i]]
                self.assertEqual(mismatches[:5], [], "%d keys placed differently" %
                                 len(mismatches))


# ---------------------------------------------------------------------------------------
# Against the real server


class AgainstServerTest(ServerTestCase):
    """One real server whose data directory holds a record file that cannot be used (a
    directory in its place, for keys of 2 bytes) and a stored value over the limit."""

    @classmethod
    def setUpClass(cls):
        def prepare(data_dir):
            os.mkdir(os.path.join(data_dir, "kvstore_setid_2.csv"))
            write_file(os.path.join(data_dir, "kvstore_setid_3.csv"),
                       b"big," + b"v" * (MAX_VALUE + 1) + b"\n")
        cls.server = Server(prepare=prepare)
        cls.addClassCleanup(cls.server.stop)
        cls.server.start()

    def test_every_status(self):
        store = kvclient.Client("127.0.0.1", self.server.port)
        self.addCleanup(store.close)
        self.assertEqual(store.connect(), kvclient.Result(Status.SUCCESS))
        for what, call, status, value in [
                ("put", lambda: store.put("s-1", "one"), Status.SUCCESS, b""),
                ("get", lambda: store.get(b"s-1"), Status.SUCCESS, b"one"),
                ("put of an empty value", lambda: store.put("s-2", ""), Status.SUCCESS, b""),
                ("get of an empty value", lambda: store.get("s-2"), Status.SUCCESS, b""),
                ("delete", lambda: store.delete("s-1"), Status.SUCCESS, b""),
                ("get after delete", lambda: store.get("s-1"), Status.DOES_NOT_EXIST, b""),
                ("delete again", lambda: store.delete("s-1"), Status.DOES_NOT_EXIST, b""),
                ("value of every byte but the refused",
                 lambda: store.put("s-3", bytes(b for b in range(1, 256) if b != 10)),
                 Status.SUCCESS, b""),
                ("... comes back whole", lambda: store.get("s-3"), Status.SUCCESS,
                 bytes(b for b in range(1, 256) if b != 10)),
                ("longest value", lambda: store.put("s-4", b"v" * MAX_VALUE), Status.SUCCESS,
                 b""),
                ("... comes back whole", lambda: store.get("s-4"), Status.SUCCESS,
                 b"v" * MAX_VALUE),
                ("stored value over the limit", lambda: store.get("big"),
                 Status.OVERSIZED_VALUE, b""),
                ("unwritable record file", lambda: store.put("ab", "v"), Status.WRITE_ERROR,
                 b""),
                ("unreadable record file", lambda: store.get("ab"), Status.READ_ERROR, b""),
                ("delete in the unwritable file", lambda: store.delete("ab"),
                 Status.WRITE_ERROR, b"")]:
            with self.subTest(what):
                self.assertEqual(call(), kvclient.Result(status, value=value))

    def test_local_checks_give_the_servers_answer(self):
        """Each case sent raw, as the library would send it, is answered as check_locally
        says."""
        cases = [(Op.PUT, b"k" * (MAX_KEY + 1), b"v"), (Op.GET, b"k" * (MAX_KEY + 1), b""),
                 (Op.DEL, b"k" * (MAX_KEY + 1), b""), (Op.PUT, b"lkey", b"v" * (MAX_VALUE + 1)),
                 (Op.PUT, b"a,b", b"v"), (Op.PUT, b"a\nb", b"v"), (Op.PUT, b"lkey", b"a\nb")]
        raw = self.server.connect()
        self.addCleanup(raw.close)
        for op, key, value in cases:
            with self.subTest(op=op, key=key[:20], value=value[:20]):
                local = kvclient.check_locally(op, key, value)
                self.assertIsNotNone(local)
                raw.sendall(kvclient.request_bytes(op, key, value))
                self.assertEqual(kvclient.read_answer(op, read_answer_from(raw)), local)

    def test_local_checks_are_not_sent(self):
        """The console shows every receive of a server of this test alone: only the get that
        follows the locally settled requests is received."""
        cases = [Request(Op.PUT, b"k" * (MAX_KEY + 1), b"v"), Request(Op.PUT, b"lkey", b"a\nb"),
                 Request(Op.GET, b"a</Key>"), Request(Op.PUT, b"", b"v")]
        server = self.start_server()
        with kvclient.Client("127.0.0.1", server.port) as store:
            mark = server.settled_mark()
            self.assertEqual(store.pipeline(cases), [kvclient.check_locally(r.op, r.key, r.value)
                                                     for r in cases])
            self.assertEqual(store.get("lkey").status, Status.DOES_NOT_EXIST)
        received = bytes_received(len(kvclient.request_bytes(Op.GET, "lkey")))
        server.wait_line(received, mark)
        self.assertEqual([line for line in server.lines_since(mark)
                          if line.endswith("bytes received")], [received])

    def test_unparseable_request(self):
        raw = self.server.connect()
        self.addCleanup(raw.close)
        request = kvclient.request_bytes(Op.PUT, "u-1", "v").replace(b"putreq", b"PUTREQ")
        raw.sendall(request)
        self.assertEqual(kvclient.read_answer(Op.PUT, read_answer_from(raw)).status,
                         Status.UNPARSEABLE)

    def test_long_pipeline(self):
        count = 20000
        requests = [Request(Op.PUT, "p-%06d" % i, "value-%d" % i) for i in range(count)]
        requests += [Request(Op.GET, "p-%06d" % i) for i in range(count)]
        requests += [Request(Op.DEL, "p-%06d" % i) for i in range(0, 200, 2)]
        requests += [Request(Op.GET, "p-%06d" % i) for i in range(0, 4)]
        # One timeout for the whole pipeline: generous, for the sanitizer builds.
        with kvclient.Client("127.0.0.1", self.server.port, operation_timeout=60) as store:
            results = store.pipeline(requests)
            self.assertEqual(store.pipeline([]), [])
        self.assertEqual(len(results), len(requests))
        self.assertEqual([r for r in results[:count] if not r.ok][:3], [])
        self.assertEqual([r.value for r in results[count:2 * count]],
                         [b"value-%d" % i for i in range(count)])
        self.assertEqual([r for r in results[2 * count:-4] if not r.ok][:3], [])
        self.assertEqual([r.status for r in results[-4:]],
                         [Status.DOES_NOT_EXIST, Status.SUCCESS] * 2)
        self.assertEqual(results[-3].value, b"value-1")


# ---------------------------------------------------------------------------------------
# Against stand-in servers


class NetworkErrorTest(StandInTestCase):
    def test_nobody_listening(self):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]  # bound, not listening: nobody accepts
            client = self.client(port)
            result = client.connect()
        self.assertEqual((result.status, result.error_number),
                         (Status.NETWORK_ERROR, errno.ECONNREFUSED))
        self.assertEqual(result.detail, "connect to 127.0.0.1:%d: %s" %
                         (port, os.strerror(errno.ECONNREFUSED)))
        self.assertFalse(client.connected())
        self.assertEqual(client.get("k"), result, "a call while not connected")
        with self.assertRaises(ValueError):
            kvclient.Client("127.0.0.1", port + 65536)  # not taken modulo 65536

    def test_host_name(self):
        def answer(server, connection):
            while read_requests(connection, 1):
                connection.sendall(SUCCESS)
        server = self.stand_in(answer)
        with kvclient.Client("localhost", server.port) as client:
            self.assertEqual(client.put("k", "v"), kvclient.Result(Status.SUCCESS))
        result = kvclient.Client("no-such-host.invalid", server.port).connect()
        self.assertEqual((result.status, result.error_number), (Status.NETWORK_ERROR, 0))
        self.assertTrue(result.detail.startswith("resolve no-such-host.invalid: "),
                        result.detail)

    def test_connect_timeout(self):
        server = self.stand_in(accept=False, backlog=0)
        held = [socket.create_connection(("127.0.0.1", server.port), timeout=1)]
        self.addCleanup(held[0].close)
        client = self.client(server.port, connect_timeout=0.3)
        start = time.monotonic()
        result = client.connect()
        took = time.monotonic() - start
        if result.ok:
            self.skipTest("the kernel took a connection beyond a full backlog")
        self.assertEqual((result.status, result.error_number),
                         (Status.NETWORK_ERROR, errno.ETIMEDOUT))
        self.assertLess(took, 5, "the connect timeout was not kept")

    def test_server_never_answers(self):
        server = self.stand_in(lambda server, connection: read_requests(connection, 10**9))
        client = self.client(server.port, operation_timeout=0.3)
        self.assertTrue(client.connect().ok)
        result = client.get("k")
        self.assertEqual((result.status, result.error_number),
                         (Status.NETWORK_ERROR, errno.ETIMEDOUT))
        self.assertFalse(client.connected(), "a timed-out connection is closed")
        self.assertEqual(client.put("k", "v").error_number, errno.ETIMEDOUT)

    def test_server_closes(self):
        """Answers before the close are kept; the rest of the pipeline, and every call after
        it until connect(), give ECONNRESET; connect() then works again."""
        def close_early(server, connection):
            if server.connections == 1:  # two answers and a half, then the close
                read_requests(connection, 4)
                connection.sendall(SUCCESS + found_answer(b"k", b"v") + SUCCESS[:50])
            else:
                read_requests(connection, 1)
        server = self.stand_in(close_early)
        client = self.client(server.port)
        self.assertTrue(client.connect().ok)
        results = client.pipeline([Request(Op.PUT, "k", "v"), Request(Op.GET, "k"),
                                   Request(Op.PUT, "k", "a,b"), Request(Op.DEL, "k"),
                                   Request(Op.PUT, "", "v")])
        self.assertEqual([r.status for r in results],
                         [Status.SUCCESS, Status.SUCCESS, Status.NETWORK_ERROR,
                          Status.NETWORK_ERROR, Status.INVALID_KEY])
        self.assertEqual(results[1].value, b"v")
        self.assertEqual(results[2], results[3])
        self.assertEqual(results[2].error_number, errno.ECONNRESET)
        self.assertEqual(results[2].detail, "receive from 127.0.0.1:%d: connection closed by "
                         "the server" % server.port)
        self.assertFalse(client.connected())
        self.assertEqual(client.get("k"), results[2], "a call after the close")
        self.assertEqual(client.put("", "v").status, Status.INVALID_KEY, "checked locally")
        self.assertTrue(client.connect().ok)
        self.assertEqual(client.get("k").error_number, errno.ECONNRESET)
        self.assertEqual(server.connections, 2)

    def test_reset_by_the_server(self):
        def reset(server, connection):
            read_requests(connection, 1)
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        client = self.client(self.stand_in(reset).port)
        self.assertTrue(client.connect().ok)
        result = client.put("k", "v" * 100000)
        self.assertEqual((result.status, result.error_number),
                         (Status.NETWORK_ERROR, errno.ECONNRESET))

    def test_unexpected_answer(self):
        def foreign(server, connection):
            read_requests(connection, 1)
            connection.sendall(b"HTTP/1.0 400 Bad Request\r\n\r\n")
        client = self.client(self.stand_in(foreign).port)
        client.connect()
        result = client.get("k")
        self.assertEqual(result.status, Status.UNEXPECTED_ANSWER)
        self.assertEqual(result.detail, "HTTP/1.0 400 Bad Request\r\n\r\n")


class AnswerSplitTest(StandInTestCase):
    def test_answer_split_at_every_byte(self):
        """Two pipelined answers sent in two parts, parted at each byte in turn, with a pause
        between the parts so that they arrive apart. The value holds marker texts."""
        answers = found_answer(b"k", b"a</Value>b\t<?xml") + status_answer(b"Does not exist")
        cuts = iter(range(1, len(answers)))

        def split(server, connection):
            while True:
                if not read_requests(connection, 2):
                    return
                cut = next(cuts)
                connection.sendall(answers[:cut])
                time.sleep(0.002)
                connection.sendall(answers[cut:])

        client = self.client(self.stand_in(split).port)
        client.connect()
        for cut in range(1, len(answers)):
            results = client.pipeline([Request(Op.GET, "k"), Request(Op.GET, "x")])
            self.assertEqual(results, [kvclient.Result(Status.SUCCESS, value=b"a</Value>b\t<?xml"),
                                       kvclient.Result(Status.DOES_NOT_EXIST)], "cut at %d" % cut)


class PipelineTest(StandInTestCase):
    def test_more_than_the_buffers_hold(self):
        """The stand-in answers each request as it reads it, and reads no more while its
        answer cannot be sent (as the server does). Requests (8 MB) and answers (48 MB, mostly
        white space between messages) are far beyond what the socket buffers hold, so this
        finishes only if the client reads while it sends."""
        count, value = 2000, b"v" * 4000
        answer = SUCCESS + b" " * 24000

        def answer_each(server, connection):
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 16)
            answer_as_read(connection, answer)
        client = self.client(self.stand_in(answer_each).port, operation_timeout=60)
        client.connect()
        results = client.pipeline([Request(Op.PUT, "k%d" % i, value) for i in range(count)])
        self.assertEqual(len(results), count)
        self.assertEqual([(i, r) for i, r in enumerate(results) if not r.ok][:3], [])


# ---------------------------------------------------------------------------------------
# TLS


def make_certificates(where):
    """An authority, a server certificate for 127.0.0.1 and a client certificate it signed,
    and a certificate of another authority, made with the openssl command in `where`."""
    def run(*args):
        subprocess.run(["openssl"] + list(args), cwd=where, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for ca in ("ca", "other"):
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca + ".key", "-out",
            ca + ".pem", "-days", "2", "-subj", "/CN=" + ca)
    with open(os.path.join(where, "san.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    for name, ca in (("server", "ca"), ("client", "ca"), ("stranger", "other")):
        run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out",
            name + ".csr", "-subj", "/CN=" + name)
        run("x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
            "-CAcreateserial", "-out", name + ".pem", "-days", "2", "-extfile", "san.ext")


@unittest.skipIf(shutil.which("openssl") is None, "no openssl command to make certificates")
class TlsTest(StandInTestCase):
    """The client over TLS (the standard ssl module) against a stand-in speaking TLS: the same
    requests and answers, the server's certificate checked, a client certificate presented."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kvclient-tls-")
        make_certificates(cls.dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def server_context(self, client_ca=None):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.path("server.pem"), self.path("server.key"))
        if client_ca:
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(self.path(client_ca))
        return context

    def client_context(self, ca="ca.pem", certificate=None):
        context = ssl.create_default_context(cafile=self.path(ca))
        if certificate:
            context.load_cert_chain(self.path(certificate + ".pem"), self.path(certificate + ".key"))
        return context

    def test_pipeline_larger_than_the_buffers_over_tls(self):
        count, value = 500, b"v" * 4000
        answer = SUCCESS + b" " * 24000

        def answer_each(server, connection):
            answer_as_read(connection, answer)
        port = self.stand_in(answer_each, tls=self.server_context()).port
        client = self.client(port, operation_timeout=60, tls=self.client_context())
        self.assertTrue(client.connect().ok)
        results = client.pipeline([Request(Op.PUT, "k%d" % i, value) for i in range(count)])
        self.assertEqual([(i, r) for i, r in enumerate(results) if not r.ok][:3], [])
        self.assertEqual(len(results), count)

    def test_handshakes_that_fail_are_network_errors(self):
        def answer_one(server, connection):
            if read_requests(connection, 1):
                connection.sendall(SUCCESS)
        cases = [
            ("a server its authority did not sign", self.server_context(), "other.pem", None),
            ("no client certificate", self.server_context("ca.pem"), "ca.pem", None),
            ("a client certificate of another authority", self.server_context("ca.pem"),
             "ca.pem", "stranger"),
        ]
        for what, server_context, ca, certificate in cases:
            with self.subTest(what):
                port = self.stand_in(answer_one, tls=server_context).port
                client = self.client(port, tls=self.client_context(ca, certificate))
                # TLS 1.3 reports a refused client certificate at the first read, not in the
                # handshake: either way no answer comes.
                result = client.connect()
                if result.ok:
                    result = client.put("k", "v")
                self.assertEqual(result.status, Status.NETWORK_ERROR, result)

    def test_a_client_certificate_of_the_authority_is_let_in(self):
        def answer_one(server, connection):
            if read_requests(connection, 1):
                connection.sendall(SUCCESS)
        port = self.stand_in(answer_one, tls=self.server_context("ca.pem")).port
        client = self.client(port, tls=self.client_context(certificate="client"))
        self.assertTrue(client.connect().ok)
        self.assertTrue(client.put("k", "v").ok)


# ---------------------------------------------------------------------------------------
# ShardedClient


class ShardedClientTest(ServerTestCase):
    def test_two_servers_and_a_dead_port(self):
        servers = [self.start_server(), self.start_server()]
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            dead = probe.getsockname()[1]
        names = ["127.0.0.1:%d" % servers[0].port, ("127.0.0.1", dead),
                 "127.0.0.1:%d" % servers[1].port]
        store = kvclient.ShardedClient(names, connect_timeout=1)
        self.addCleanup(store.close)
        self.assertEqual(store.servers, ["127.0.0.1:%d" % servers[0].port,
                                         "127.0.0.1:%d" % dead,
                                         "127.0.0.1:%d" % servers[1].port])
        keys = ["shard-%d" % i for i in range(300)]
        homes = [store.server_for(key) for key in keys]
        self.assertEqual(homes, [kvclient.place_key(key, store.servers) for key in keys])
        self.assertEqual(set(homes), {0, 1, 2})

        # One by one, then pipelined: the dead server's keys fail, the others' work.
        for key, home in zip(keys[:30], homes):
            result = store.put(key, "one-" + key)
            self.assertEqual(result.status,
                             Status.NETWORK_ERROR if home == 1 else Status.SUCCESS, key)
            if home == 1:
                self.assertEqual(result.error_number, errno.ECONNREFUSED)
        results = store.pipeline([Request(Op.PUT, key, "v-" + key) for key in keys] +
                                 [Request(Op.GET, key) for key in keys] +
                                 [Request(Op.PUT, "bad,key", "v")])
        self.assertEqual(results[-1].status, Status.INVALID_KEY)
        for i, (key, home) in enumerate(zip(keys, homes)):
            put, got = results[i], results[len(keys) + i]
            if home == 1:
                self.assertEqual((put.status, got.status),
                                 (Status.NETWORK_ERROR, Status.NETWORK_ERROR), key)
            else:
                self.assertEqual((put.status, got.status, got.value),
                                 (Status.SUCCESS, Status.SUCCESS, b"v-" + key.encode()), key)

        # Each key is on its own server only.
        for index, server in ((0, servers[0]), (2, servers[1])):
            with kvclient.Client("127.0.0.1", server.port) as direct:
                found = [direct.get(key).ok for key in keys]
            self.assertEqual(found, [home == index for home in homes], "server %d" % index)

        empty = kvclient.ShardedClient([])
        self.assertEqual([r.error_number for r in empty.pipeline([Request(Op.GET, "k")] * 2)],
                         [errno.ENOTCONN] * 2)
        self.assertEqual(empty.put("", "v").status, Status.INVALID_KEY)

        # A server that comes back is used at the next request for one of its keys.
        revived = Server()
        self.addCleanup(revived.stop)
        revived.start(port=dead)
        key = keys[homes.index(1)]
        self.assertEqual(store.put(key, "back"), kvclient.Result(Status.SUCCESS))
        self.assertEqual(store.get(key), kvclient.Result(Status.SUCCESS, value=b"back"))


if __name__ == "__main__":
    unittest.main()
