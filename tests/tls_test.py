"""The server over TLS: --tls-cert and --tls-key, and --tls-ca for client certificates.

Certificates are made for the test with the openssl command (tls_files.py); without it the
tests skip. Every answer over TLS is the answer in the clear, byte for byte; clients that
cannot make a handshake are refused and said so, and leave the server serving others;
handshakes that never finish are closed and hold no worker.
"""

import os
import re
import shutil
import socket
import ssl
import tempfile
import threading
import time
import unittest

import tls_files
from server_harness import (
    BYTES_RECEIVED, MAX_VALUE, NOT_FOUND, OVERSIZED_KEY, OVERSIZED_VALUE, INVALID_KEY,
    SOCKET_TIMEOUT, SUCCESS, UNPARSEABLE, Server, ServerTestCase, delete, describe, get, put,
    read_exactly, read_response, request, response)

FAILED = re.compile(r"TLS handshake with 127\.0\.0\.1 failed: (.+)$")
TIMED_OUT = "TLS handshake with 127.0.0.1 timed out"


def setUpModule():
    global FILES
    if shutil.which("openssl") is None:
        raise unittest.SkipTest("the openssl command is missing: no certificates to test with")
    FILES = tempfile.mkdtemp(prefix="kv-tls-test-")
    tls_files.make(FILES)


def tearDownModule():
    shutil.rmtree(FILES, ignore_errors=True)


def file(name):
    return os.path.join(FILES, name)


def client_context(certificate=None, ca="ca.pem"):
    """A client's context that trusts `ca` and presents `certificate` (a name of
    tls_files.py without its suffix), if given."""
    context = ssl.create_default_context(cafile=file(ca))
    if certificate:
        context.load_cert_chain(file(certificate + ".pem"), file(certificate + ".key"))
    return context


def tls_server_args(client_ca=False):
    args = ["--tls-cert", file("server.pem"), "--tls-key", file("server.key")]
    return args + (["--tls-ca", file("ca.pem")] if client_ca else [])


def tls_connect(port, context, timeout=SOCKET_TIMEOUT):
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        return context.wrap_socket(sock, server_hostname="127.0.0.1")
    except BaseException:
        sock.close()
        raise


def answers(sock, sends, expected):
    """Sends each of `sends` in turn and reads as many bytes as `expected` holds."""
    for data in sends:
        sock.sendall(data)
    return read_exactly(sock, len(expected))


# (what, the sends one connection makes, the answers they have in the clear). Keys are those of this table alone; the cases run in order, on one server of each
# kind.
BIG = b"v" * MAX_VALUE
CASES = [
    ("put", [put(b"tls-1", b"one")], SUCCESS),
    ("get", [get(b"tls-1")], response(b"tls-1", b"one")),
    ("get of an absent key", [get(b"tls-absent")], NOT_FOUND),
    ("delete, then get", [delete(b"tls-1") + get(b"tls-1")], SUCCESS + NOT_FOUND),
    ("value of the largest size, in pieces of 1000 bytes",
     [put(b"tls-big", BIG)[i:i + 1000] for i in range(0, len(put(b"tls-big", BIG)), 1000)] +
     [get(b"tls-big")], SUCCESS + response(b"tls-big", BIG)),
    ("oversized key", [put(b"k" * 257, b"v")], OVERSIZED_KEY),
    ("oversized value", [put(b"tls-2", b"v" * (MAX_VALUE + 1))], OVERSIZED_VALUE),
    ("invalid key", [put(b"a,b", b"v")], INVALID_KEY),
    ("no type", [request(b"", b"tls-3")], UNPARSEABLE),
    ("bytes that are no message", [b"hello"], UNPARSEABLE),
    ("ten requests in one send", [b"".join(put(b"tls-4-%d" % i, b"x") for i in range(10))],
     SUCCESS * 10),
]


class SameAnswersTest(ServerTestCase):
    def test_every_answer_over_tls_is_the_answer_in_the_clear(self):
        clear = self.start_server()
        tls = self.start_server(tls_server_args())
        context = client_context()
        for what, sends, expected in CASES:
            with self.subTest(what):
                plain = clear.connect()
                self.addCleanup(plain.close)
                self.assertBytes(answers(plain, sends, expected), expected, "in the clear")
                secure = tls_connect(tls.port, context)
                self.addCleanup(secure.close)
                self.assertBytes(answers(secure, sends, expected), expected, "over TLS")

    def test_answers_that_wait_for_room_go_out_whole_and_in_order(self):
        server = self.start_server(tls_server_args())
        sock = tls_connect(server.port, client_context())
        self.addCleanup(sock.close)
        values = [bytes([65 + i]) * (60000 + i) for i in range(3)]
        for i, value in enumerate(values):
            self.assertBytes(answers(sock, [put(b"tls-wide-%d" % i, value)], SUCCESS), SUCCESS)
        # 300 answers of 60 KB: the client reads none of them until all are asked for, so
        # most wait in the server for room, in pieces of TLS records.
        sock.sendall(b"".join(get(b"tls-wide-%d" % (i % 3)) for i in range(300)))
        time.sleep(0.5)
        for i in range(300):
            expected = response(b"tls-wide-%d" % (i % 3), values[i % 3])
            self.assertBytes(read_exactly(sock, len(expected)), expected, "answer %d" % i)

    def test_many_clients_at_once_each_get_their_own_answers(self):
        # Reads of TLS connections are made by workers while the loop goes on: clients that
        # talk at once, and others that leave in the middle of a burst, must not cross them.
        server = self.start_server(tls_server_args())
        context = client_context()
        failures = []

        def talk(n):
            try:
                with tls_connect(server.port, context) as sock:
                    for i in range(150):
                        key = b"tls-many-%d-%d" % (n, i % 7)
                        value = b"%d.%d" % (n, i)
                        sock.sendall(put(key, value) + get(key))
                        got = read_exactly(sock, len(SUCCESS + response(key, value)))
                        if got != SUCCESS + response(key, value):
                            failures.append((n, i, got))
                            return
            except OSError as error:
                failures.append((n, error))

        def leave(n):
            try:
                with tls_connect(server.port, context) as sock:
                    sock.sendall(b"".join(get(b"tls-many-%d-0" % (n % 4)) for _ in range(50)))
                    sock.recv(10)
            except OSError:
                pass  # the server may reset a peer that left its answers unread

        threads = [threading.Thread(target=talk, args=(n,)) for n in range(12)]
        threads += [threading.Thread(target=leave, args=(n,)) for n in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        self.assertEqual(failures, [])
        sock = tls_connect(server.port, context)
        self.addCleanup(sock.close)
        self.assertBytes(answers(sock, [get(b"tls-many-3-2")], response(b"tls-many-3-2", b"3.149")),
                         response(b"tls-many-3-2", b"3.149"))

    def test_the_console_counts_the_bytes_of_the_requests(self):
        server = self.start_server(tls_server_args())
        sock = tls_connect(server.port, client_context())
        self.addCleanup(sock.close)
        message = put(b"tls-console", b"x" * 100)
        sock.sendall(message)
        self.assertBytes(read_response(sock), SUCCESS)
        counted = server.out.wait_until(
            lambda lines: [int(m.group(1)) for m in map(BYTES_RECEIVED.match, lines) if m],
            "a bytes-received line")
        self.assertEqual(counted, [len(message)])


def failed_lines(lines):
    return [FAILED.match(line).group(1) for line in lines if FAILED.match(line)]


class RefusedHandshakeTest(ServerTestCase):
    """A server that asks for client certificates of the test authority."""

    def test_clients_that_cannot_make_a_handshake_are_refused_and_said_so(self):
        def handshake(certificate):
            def attempt(sock):
                context = client_context(certificate)
                with context.wrap_socket(sock, server_hostname="127.0.0.1") as secure:
                    # TLS 1.3 settles the client's certificate after the client's side is
                    # done: the refusal comes with the first read.
                    secure.sendall(get(b"tls-refused"))
                    return secure.recv(1)
            return attempt

        def plaintext(sock):
            sock.sendall(put(b"tls-plain", b"v"))
            return sock.recv(1)

        def garbage(sock):
            sock.sendall(b"\x16\x03\x01\x00\x05" + bytes(range(200)))
            return sock.recv(1)

        # (what, the attempt, a word of the reason the server gives)
        cases = [
            ("no client certificate", handshake(None), "certificate"),
            ("a certificate of another authority", handshake("stranger"), "certificate"),
            ("an expired certificate", handshake("expired"), "expired"),
            ("a plaintext client", plaintext, "wrong version number"),
            ("garbage in the handshake", garbage, ""),
        ]
        server = self.start_server(tls_server_args(client_ca=True))
        for number, (what, attempt, reason) in enumerate(cases, 1):
            with self.subTest(what):
                sock = socket.create_connection(("127.0.0.1", server.port),
                                                timeout=SOCKET_TIMEOUT)
                self.addCleanup(sock.close)
                try:
                    got = attempt(sock)
                except (ssl.SSLError, ConnectionError):
                    got = b""
                # Nothing, or the first byte of a TLS alert, but no answer.
                self.assertNotEqual(got[:1], b"<", "the refused client was answered")
                said = server.err.wait_until(
                    lambda lines: len(failed_lines(lines)) >= number and failed_lines(lines),
                    "a line of the failed handshake")
                self.assertEqual(len(said), number, said)
                self.assertIn(reason, said[-1])
                # The server goes on serving a client that has what it asks for.
                good = tls_connect(server.port, client_context("client"))
                self.addCleanup(good.close)
                self.assertBytes(answers(good, [put(b"tls-ok", b"v"), get(b"tls-ok")],
                                         SUCCESS + response(b"tls-ok", b"v")),
                                 SUCCESS + response(b"tls-ok", b"v"))

    def test_a_probe_that_sends_nothing_is_no_failed_handshake(self):
        server = self.start_server(tls_server_args())
        for _ in range(3):
            socket.create_connection(("127.0.0.1", server.port), timeout=SOCKET_TIMEOUT).close()
        good = tls_connect(server.port, client_context())
        self.addCleanup(good.close)
        self.assertBytes(answers(good, [put(b"tls-probe", b"v")], SUCCESS), SUCCESS)
        self.assertEqual(failed_lines(server.err.lines()), [])


class UnfinishedHandshakeTest(ServerTestCase):
    def test_handshakes_that_never_finish_are_closed_and_hold_no_worker(self):
        # One worker: a handshake that held it would keep the good client waiting.
        server = self.start_server(tls_server_args() + ["4", "8", "1"])
        silent = []
        for i in range(20):
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=SOCKET_TIMEOUT)
            self.addCleanup(sock.close)
            # Half of them begin a handshake and stop in the middle of its first record.
            if i % 2:
                sock.sendall(b"\x16\x03\x01\x02\x00\x01")
            silent.append(sock)
        opened = time.monotonic()
        good = tls_connect(server.port, client_context())
        self.addCleanup(good.close)
        busy = SUCCESS + response(b"tls-busy", b"v")
        self.assertBytes(answers(good, [put(b"tls-busy", b"v"), get(b"tls-busy")], busy), busy)
        for sock in silent:
            sock.settimeout(SOCKET_TIMEOUT)
            try:
                self.assertEqual(sock.recv(1), b"")
            except ConnectionResetError:
                pass
        waited = time.monotonic() - opened
        self.assertLess(waited, SOCKET_TIMEOUT)
        server.err.wait_until(lambda lines: lines.count(TIMED_OUT) == 20,
                              "a line for each handshake closed")
        # The good connection, open all along, is still served.
        self.assertBytes(answers(good, [get(b"tls-busy")], response(b"tls-busy", b"v")),
                         response(b"tls-busy", b"v"))


class StartUpTest(ServerTestCase):
    def test_files_that_cannot_serve_stop_the_server_before_it_listens(self):
        missing = file("missing.pem")
        # (what, the options, the start of the line on standard error)
        cases = [
            ("a missing certificate", ["--tls-cert", missing, "--tls-key", file("server.key")],
             "Could not load the TLS certificate " + missing),
            ("a missing key", ["--tls-cert", file("server.pem"), "--tls-key", missing],
             "Could not load the TLS key " + missing),
            ("a key of another certificate",
             ["--tls-cert", file("server.pem"), "--tls-key", file("client.key")],
             "The TLS key %s does not match the certificate %s" % (file("client.key"),
                                                                  file("server.pem"))),
            ("a certificate for a key", ["--tls-cert", file("server.key"), "--tls-key",
                                         file("server.key")],
             "Could not load the TLS certificate " + file("server.key")),
            ("a missing authority", tls_server_args() + ["--tls-ca", missing],
             "Could not load the TLS authority " + missing),
            ("a certificate without its key", ["--tls-cert", file("server.pem")],
             "server: --tls-cert and --tls-key go together"),
        ]
        for what, args, says in cases:
            with self.subTest(what):
                server, status = self.run_until_exit(args + ["0"])
                self.assertEqual(status, 255)
                err = server.err.data().decode()
                self.assertTrue(err.startswith(says), describe(err.encode()))
                self.assertNotIn("Listening on", err)
