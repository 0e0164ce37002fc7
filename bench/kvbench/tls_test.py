"""kvbench over TLS: against the store's server speaking TLS, against a TLS stand-in in front
of a clear server (the store's server for kv, bench/echo_server for echo), and against
redis-server speaking TLS (skipped when it is not installed). Every answer must be judged
right, and what cannot be trusted must be refused before anything is sent.

The programs' paths come from the environment: KV_SERVER, KV_BENCH (kvbench) and KV_ECHO
(echo_server). Certificates are made by tests/tls_files.py in a fresh directory; every
program listens on 127.0.0.1.
"""

import json
import os
import select
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))
import tls_files  # noqa: E402
from servers_test import DEADLINE, Server, free_port, wait_listening  # noqa: E402


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class TlsStandIn:
    """Speaks TLS on 127.0.0.1 (a port of its own) with the test authority's server
    certificate and passes each connection's bytes, both ways, to a clear server on
    `backend_port`. With `client_ca`, every client must present a certificate it signed.
    Counts the connections it accepted and the handshakes that finished."""

    def __init__(self, certificates, backend_port, client_ca=False):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.minimum_version = ssl.TLSVersion.TLSv1_2
        self.context.load_cert_chain(tls_files.path(certificates, "server.pem"),
                                     tls_files.path(certificates, "server.key"))
        if client_ca:
            self.context.verify_mode = ssl.CERT_REQUIRED
            self.context.load_verify_locations(tls_files.path(certificates, "ca.pem"))
        self.backend_port = backend_port
        self.accepted = 0
        self.handshakes = 0
        self.lock = threading.Lock()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.listener.close()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.accepted += 1
            threading.Thread(target=self._serve, args=(connection,), daemon=True).start()

    def _serve(self, connection):
        connection.settimeout(DEADLINE)
        try:
            secured = self.context.wrap_socket(connection, server_side=True)
        except (OSError, ssl.SSLError):
            connection.close()
            return
        with self.lock:
            self.handshakes += 1
        with secured, socket.create_connection(("127.0.0.1", self.backend_port)) as backend:
            self._relay(secured, backend)

    @staticmethod
    def _relay(secured, backend):
        secured.setblocking(False)
        backend.setblocking(False)
        to_backend, to_client = bytearray(), bytearray()
        while True:
            writers = ([backend] if to_backend else []) + ([secured] if to_client else [])
            # Plaintext the stream holds already is not seen by select.
            readable, writable, _ = ([secured], [], []) if secured.pending() else \
                select.select([secured, backend], writers, [], DEADLINE)
            if not readable and not writable:
                return
            try:
                if secured in readable:
                    while True:
                        data = secured.recv(1 << 16)
                        if not data:
                            return
                        to_backend += data
                if backend in readable:
                    data = backend.recv(1 << 16)
                    if not data:
                        return
                    to_client += data
                if backend in writable:
                    del to_backend[:backend.send(to_backend)]
                if secured in writable:
                    del to_client[:secured.send(to_client)]
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                pass
            except (OSError, ssl.SSLError):
                return


class KvbenchTlsCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certificates = tempfile.mkdtemp(prefix="kvbench-tls-")
        tls_files.make(cls.certificates)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certificates, ignore_errors=True)

    def file(self, name):
        return tls_files.path(self.certificates, name)

    def trust(self, client_certificate=None):
        """kvbench's options that trust the test authority and present `client_certificate`."""
        args = ["--tls-ca", self.file("ca.pem")]
        if client_certificate:
            args += ["--tls-cert", self.file(client_certificate + ".pem"),
                     "--tls-key", self.file(client_certificate + ".key")]
        return args

    def bench(self, port, *args):
        return subprocess.run([os.environ["KV_BENCH"], "-p", str(port), "--json", "--quiet",
                               "--seed", "7", *args],
                              capture_output=True, text=True, timeout=DEADLINE)

    def assert_clean_run(self, port, *args):
        run = self.bench(port, *args)
        self.assertEqual(run.returncode, 0, run.stderr)
        report = json.loads(run.stdout)
        self.assertEqual(report["errors"], 0)
        self.assertEqual(report["misses"], 0)
        return report

    def assert_refused(self, port, expected, *args, status=1):
        run = self.bench(port, *args)
        self.assertEqual(run.returncode, status, run.stdout + run.stderr)
        self.assertIn(expected, run.stderr)


class ServerTest(KvbenchTlsCase):
    def test_pipelines_of_small_answers(self):
        # The server sends each answer as a record of its own, and kvbench's stream reads
        # ahead: one read of the socket brings many records, which wait in the stream.
        certificate = ["--tls-cert", self.file("server.pem"), "--tls-key", self.file("server.key")]
        cases = [(certificate, self.trust()),
                 (certificate + ["--tls-ca", self.file("ca.pem")], self.trust("client"))]
        for server_options, client_options in cases:
            with self.subTest(server=server_options):
                server = Server(server_options)
                self.addCleanup(server.remove)
                self.addCleanup(server.stop)
                port = int(server.name.rsplit(":", 1)[1])
                self.assert_clean_run(port, *client_options, "-c", "4", "-P", "16", "-k", "200",
                                      "--prefill", "-r", "1:1", "-n", "8000")


class StandInTest(KvbenchTlsCase):
    def stand_in(self, backend_port, client_ca=False):
        stand_in = TlsStandIn(self.certificates, backend_port, client_ca)
        self.addCleanup(stand_in.close)
        return stand_in

    def server(self):
        server = Server()
        self.addCleanup(server.remove)
        self.addCleanup(server.stop)
        return int(server.name.rsplit(":", 1)[1])

    def echo_server(self):
        port = free_port()
        process = subprocess.Popen([os.environ["KV_ECHO"], str(port), "2"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(stop, process)
        wait_listening(process, port, "echo_server")
        return port

    def test_prefill_and_mix_by_address_and_by_name(self):
        # Each name is checked against the certificate: one an IPv4 address, one a DNS name.
        stand_in = self.stand_in(self.server())
        for host in ("127.0.0.1", "localhost"):
            with self.subTest(host=host):
                self.assert_clean_run(stand_in.port, "-h", host, *self.trust(), "-c", "6",
                                      "-k", "300", "--prefill", "-r", "1:3", "-n", "3000")
        self.assertEqual(stand_in.handshakes, 12)

    def test_messages_of_many_records_with_full_pipelines(self):
        # 200 KB values come in thirteen records or more, and 16 of them in flight fill the
        # socket's buffers both ways: reads and writes have to wait and go on.
        stand_in = self.stand_in(self.echo_server())
        report = self.assert_clean_run(stand_in.port, "--proto", "echo", *self.trust(),
                                       "-c", "3", "-P", "16", "-d", "200000", "-n", "600")
        self.assertEqual(report["requests"], 600)

    def test_client_certificate_when_the_server_asks(self):
        stand_in = self.stand_in(self.server(), client_ca=True)
        self.assert_clean_run(stand_in.port, *self.trust("client"), "-c", "4", "-k", "100",
                              "--prefill", "-r", "1:1", "-n", "1000")
        # TLS 1.3 lets the client finish its handshake before the server has judged its
        # certificate: the refusal shows when the connection is used.
        for client_certificate in (None, "stranger", "expired"):
            with self.subTest(client_certificate=client_certificate):
                run = self.bench(stand_in.port, *self.trust(client_certificate), "-c", "2",
                                 "-n", "100")
                self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                self.assertIn("TLS", run.stderr)
        self.assertEqual(stand_in.handshakes, 4)

    def test_refuses_what_it_cannot_trust_before_sending(self):
        stand_in = self.stand_in(self.server())
        cases = [
            # The server is checked against the authority given, or the system's.
            (["--tls-ca", self.file("other-ca.pem")], "certificate verify failed"),
            (["--tls"], "certificate verify failed"),
            # 127.1 reaches 127.0.0.1, but the certificate names neither it nor its spelling.
            (["-h", "127.1", *self.trust()], "mismatch"),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assert_refused(stand_in.port, expected, *args, "-c", "2", "-n", "100")
        self.assertEqual(stand_in.handshakes, 0)

        # A file that cannot be loaded is an error of the command line: nothing is connected.
        accepted = stand_in.accepted
        missing = os.path.join(self.certificates, "missing.pem")
        cases = [
            (["--tls-ca", missing], missing),
            (["--tls-cert", missing, "--tls-key", self.file("client.key")], missing),
            (self.trust() + ["--tls-cert", self.file("client.pem"),
                             "--tls-key", self.file("stranger.key")], "does not match"),
            (["--tls-cert", self.file("client.pem")], "--tls-cert needs --tls-key"),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assert_refused(stand_in.port, expected, *args, "-n", "100", status=2)
        self.assertEqual(stand_in.accepted, accepted)


@unittest.skipIf(shutil.which("redis-server") is None,
                 "redis-server is not installed (Debian's package redis-server)")
class RedisTest(KvbenchTlsCase):
    """Redis speaking TLS alone, every client made to present a certificate."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kvbench-tls-redis-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.port = free_port()
        process = subprocess.Popen(
            ["redis-server", "--port", "0", "--tls-port", str(self.port), "--bind", "127.0.0.1",
             "--tls-cert-file", self.file("server.pem"), "--tls-key-file", self.file("server.key"),
             "--tls-ca-cert-file", self.file("ca.pem"), "--tls-auth-clients", "yes",
             "--save", "", "--appendonly", "no", "--dir", self.dir],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(stop, process)
        wait_listening(process, self.port, "redis-server")

    def test_prefill_and_mix_with_a_client_certificate(self):
        self.assert_clean_run(self.port, "--proto", "resp", *self.trust("client"), "-c", "8",
                              "-P", "4", "-k", "500", "--prefill", "-r", "1:1", "-n", "4000")

    def test_without_a_client_certificate(self):
        run = self.bench(self.port, "--proto", "resp", *self.trust(), "-c", "2", "-n", "100")
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertIn("TLS", run.stderr)


if __name__ == "__main__":
    unittest.main()
