"""Black-box tests of the client: batch and interactive mode against the real server, and
command line, file errors, wire bytes and connection failures against a scripted stand-in;
the TLS options against a stand-in that speaks TLS. Every error keeps its text on standard
output and adds one line on standard error that names what failed (the address and port, or
the file) and the system's reason."""

import errno
import os
import re
import shutil
import subprocess
import unittest

import tls_files
from client_harness import (DECLARATION, ClientSession, FakeServer, RealServer, WorkDir,
                            free_port, key_only, key_value, message, run_client, status,
                            tls_server_context)

BANNER = (b'Interactive mode: case sensitive command PUT, GET, DEL. '
          b'Please enter "exit" to terminate\n')
SEPARATOR = b"-" * 38 + b"\n"
PROMPT = b"IN:\t"
CONNECTION_CLOSED = b"Network Error: Connection closed\n"
COULD_NOT_CONNECT = b"Network Error: Could not connect\n"
COULD_NOT_CREATE_SOCKET = b"Network Error: Could not create socket\n"
FILE_ERROR = b"Error! opening file"
USAGE_LINES = (b"usage: client [--tls] [--tls-ca FILE] [--tls-cert FILE --tls-key FILE]\n"
               b"              [address port [requestFile responseFile]]\n"
               b"       client --help | --version\n")


def reason(what: str, error: int) -> bytes:
    """The standard error line for `what` failing with the errno `error`."""
    return f"client: {what}: {os.strerror(error)}\n".encode()


def connected(pid: int) -> bytes:
    return b"child {%d} connected \n" % pid


def exchange(command: bytes, rendered: bytes) -> bytes:
    """What batch mode prints for one command and its rendered response."""
    return b"SENDING:\t" + command + b" \n" + b"RESPONSE:\t" + rendered + b"\n" + SEPARATOR


class WithWorkDir(unittest.TestCase):
    def setUp(self):
        self.work = WorkDir()
        self.addCleanup(self.work.cleanup)

    def client(self, *args, stdin=b"", wrapper=(), env=None):
        return run_client(*args, cwd=self.work.path, stdin=stdin, wrapper=wrapper, env=env)


class AgainstServerTest(WithWorkDir):
    """The client with the real server."""

    def setUp(self):
        super().setUp()
        self.server = RealServer()
        self.addCleanup(self.server.stop)
        self.address = ("127.0.0.1", str(self.server.port))

    def test_batch_with_given_files_appends_to_the_response_file(self):
        over_long = b"v" * 270000  # the line is longer than one message text may be
        # (line in the request file, rendered response or None when the line is skipped)
        table = [
            (b"PUT fruit apple", b"Success"),
            (b"", None),
            (b"GET fruit", b"fruit apple"),
            (b"   GET   fruit  extra", b"fruit apple"),
            (b"    ", None),
            (b"PUT empty", b"Success"),
            (b"GET empty", b"empty "),
            (b"put fruit pear", b"XML Error: Received unparseable message"),
            (b"GET fruit\r", b"Does not exist"),
            (b"PUT big " + over_long, b"Oversized value"),
            (b"GET big", b"Does not exist"),
            (b"DEL fruit", b"Success"),
            (b"GET fruit", b"Does not exist"),
            (b"DEL empty", b"Success"),  # the last line has no line feed
        ]
        self.work.write("requests.txt", b"\n".join(line for line, _ in table))
        self.work.write("responses.txt", b"earlier\n")
        expected_stdout = b"".join(exchange(line, rendered) for line, rendered in table
                                   if rendered is not None)
        expected_lines = b"".join(rendered + b"\n" for _, rendered in table
                                  if rendered is not None)

        for run in (1, 2):  # the batch leaves the store as it found it
            with self.subTest(run=run):
                pid, code, stdout, stderr = self.client(*self.address, "requests.txt",
                                                        "responses.txt")
                self.assertEqual(stdout, connected(pid) + expected_stdout)
                self.assertEqual(stderr, b"")
                self.assertEqual(code, 0)
                self.assertEqual(self.work.read("responses.txt"),
                                 b"earlier\n" + expected_lines * run)

    def test_large_value_arrives_whole(self):
        value = bytes(ord("a") + i % 26 for i in range(200 * 1024))
        self.work.write("requests.txt", b"PUT big " + value + b"\nGET big\nGET small\n")
        pid, code, stdout, stderr = self.client(*self.address, "requests.txt", "responses.txt")
        self.assertEqual(stdout, connected(pid) + exchange(b"PUT big " + value, b"Success")
                         + exchange(b"GET big", b"big " + value)
                         + exchange(b"GET small", b"Does not exist"))
        self.assertEqual((code, stderr), (0, b""))
        self.assertEqual(self.work.read("responses.txt"),
                         b"Success\nbig " + value + b"\nDoes not exist\n")

        pid, code, stdout, stderr = self.client(*self.address, stdin=b"GET big\nGET small\n")
        self.assertEqual(stdout, connected(pid) + BANNER + PROMPT
                         + b"OUT:\tkey: big\tvalue: " + value + b"\n" + PROMPT
                         + b"OUT:\tDoes not exist\n" + PROMPT)
        self.assertEqual((code, stderr), (0, b""))

    def test_interactive_sessions(self):
        # (address, standard input, output after the banner)
        table = [
            ("127.0.0.1",
             b"PUT a 1\n\n   \nGET a\nPUT e\nGET e\nGET zz\nExit\nexit\nGET a\n",
             PROMPT + b"OUT:\tSuccess\n" + PROMPT + PROMPT + PROMPT
             + b"OUT:\tkey: a\tvalue: 1\n" + PROMPT + b"OUT:\tSuccess\n" + PROMPT
             + b"OUT:\tkey: e\tvalue: \n" + PROMPT + b"OUT:\tDoes not exist\n" + PROMPT
             + b"OUT:\tXML Error: Received unparseable message\n" + PROMPT),
            # The end of input ends the session, after a last line without a line feed.
            ("localhost", b"PUT b 2\nGET b",
             PROMPT + b"OUT:\tSuccess\n" + PROMPT + b"OUT:\tkey: b\tvalue: 2\n" + PROMPT),
            ("127.0.0.1", b"", PROMPT),
        ]
        for address, stdin, expected in table:
            with self.subTest(stdin=stdin):
                pid, code, stdout, stderr = self.client(address, self.address[1], stdin=stdin)
                self.assertEqual(stdout, connected(pid) + BANNER + expected)
                self.assertEqual((code, stderr), (0, b""))


class CommandLineTest(WithWorkDir):
    def test_help_alone_prints_the_usage_and_connects_to_nothing(self):
        _, code, stdout, stderr = self.client("--help")
        self.assertEqual(code, 0)
        self.assertEqual(stderr, b"")
        self.assertTrue(stdout.startswith(USAGE_LINES), stdout)
        for mode in (b"batch", b"interactive", b"--help", b"--version", b"--tls ",
                     b"--tls-ca FILE", b"--tls-cert FILE --tls-key FILE"):
            self.assertIn(mode, stdout)

    def test_version_alone_prints_one_line(self):
        _, code, stdout, stderr = self.client("--version")
        self.assertEqual((code, stderr), (0, b""))
        self.assertRegex(stdout, rb"\Aclient \(kvstore\) \d+\.\d+\n\Z")

    def test_bad_port_is_refused_before_connecting(self):
        # A stand-in listens on the port that the low 16 bits of port + 65536 name.
        server = FakeServer()
        self.addCleanup(server.stop)
        self.work.write("ClientData/in.txt", b"GET k\n")
        for port in (str(server.port + 65536), "70000", "no digits", "", "-1", "+80",
                     str(server.port) + "x", " " + str(server.port), "99999999999999999999"):
            for files in ((), ("ClientData/in.txt", "ClientData/out.txt")):
                with self.subTest(port=port, files=files):
                    _, code, stdout, stderr = self.client("127.0.0.1", port, *files)
                    self.assertEqual(code, 1)
                    self.assertEqual(stdout, b"", "nothing connected")
                    self.assertEqual(stderr, b'client: port must be a decimal number from 0 to '
                                     b'65535, not "' + port.encode() + b'"\n' + USAGE_LINES)
                    self.assertFalse(self.work.exists("ClientData/out.txt"))
        server.stop()
        self.assertEqual(server.requests, [])


class AgainstStandInTest(WithWorkDir):
    """The client with a scripted stand-in server that records what arrives."""

    def serve(self, **kwargs) -> FakeServer:
        server = FakeServer(**kwargs)
        self.addCleanup(server.stop)
        return server

    def test_other_argument_counts_use_the_default_server_and_files(self):
        try:
            server = self.serve(port=8080)
        except OSError as error:
            if error.errno != errno.EADDRINUSE:
                raise
            self.skipTest("port 8080 is in use")
        self.work.write("ClientData/batchRequest.txt", b"GET k\n")
        argument_lists = [(), ("x",), ("127.0.0.2", "1", "x"), ("a", "1", "b", "c", "d"),
                          ("--help", "x", "y")]  # --help only counts alone
        for runs, args in enumerate(argument_lists, start=1):
            with self.subTest(args=args):
                pid, code, stdout, stderr = self.client(*args)
                self.assertEqual(stdout, connected(pid) + exchange(b"GET k", b"Success"))
                self.assertEqual((code, stderr), (0, b""))
                self.assertEqual(self.work.read("ClientData/batchResponse.txt"),
                                 b"Success\n" * runs)
        server.stop()
        self.assertEqual(server.requests,
                         [message(b"getreq", key_only(b"k"))] * len(argument_lists))

    def test_each_line_is_sent_whole_as_one_request(self):
        server = self.serve()
        long_key, long_value = b"k" * 300, b"v" * 300000
        self.work.write("requests.txt", b"PUT k v w\n\n   \nPUT\tk v\nPUT k\tv\r\nGET k v\n"
                        + b"PUT " + long_key + b" " + long_value + b"\nDEL k")
        _, code, _, stderr = self.client("127.0.0.1", str(server.port), "requests.txt",
                                         "responses.txt")
        self.assertEqual((code, stderr), (0, b""))
        server.stop()
        self.assertEqual(server.requests, [
            message(b"putreq", key_value(b"k", b"v")),
            message(b"", key_only(b"v")),
            message(b"putreq", key_only(b"k\tv\r")),
            message(b"getreq", key_value(b"k", b"v")),
            message(b"putreq", key_value(long_key, long_value)),
            message(b"delreq", key_only(b"k")),
        ])

    def test_response_arriving_in_pieces_is_taken_whole(self):
        value = b"x" * 100000
        server = self.serve(reply=lambda request: message(b"resp", key_value(b"k", value)),
                            pieces=3)
        self.work.write("requests.txt", b"GET k\nGET k\n")
        pid, code, stdout, stderr = self.client("127.0.0.1", str(server.port), "requests.txt",
                                                "responses.txt")
        self.assertEqual(stdout, connected(pid) + exchange(b"GET k", b"k " + value) * 2)
        self.assertEqual((code, stderr), (0, b""))
        self.assertEqual(self.work.read("responses.txt"), (b"k " + value + b"\n") * 2)

    def test_batch_files(self):
        os.mkdir(self.work.file("ClientData/dir"))
        two = b"GET k\nGET k\n"
        answered = exchange(b"GET k", b"Success") * 2
        # (request file contents, None when missing or "dir" for a directory; response file;
        # stdout after the connected line; exit status; stderr; response file contents, None
        # when it must not be created, or ... when it is no file of the client's)
        table = [
            (None, "ClientData/out.txt", FILE_ERROR, 1,
             reason('could not open request file "ClientData/in.txt"', errno.ENOENT), None),
            (b"GET k\n", "missing/out.txt", FILE_ERROR, 1,
             reason('could not open response file "missing/out.txt"', errno.ENOENT), None),
            (b"GET k\n", "ClientData/dir", FILE_ERROR, 1,
             reason('could not open response file "ClientData/dir"', errno.EISDIR), ...),
            (b"", "ClientData/out.txt", b"", 0, b"", b""),
            (b"\n   \n\n ", "ClientData/out.txt", b"", 0, b"", b""),
            # A request file that opens but cannot be read ends the batch as its end does,
            # with the reason and status 1.
            ("dir", "ClientData/out.txt", b"", 1,
             reason('could not read request file "ClientData/in.txt"', errno.EISDIR), b""),
            # A full response file: every exchange is shown as before, the reason once.
            (two, "/dev/full", answered, 1,
             reason('could not write response file "/dev/full"', errno.ENOSPC), ...),
            (two, "ClientData/out.txt", answered, 0, b"", b"Success\n" * 2),
        ]
        server = self.serve()
        for contents, response_file, expected, expected_code, expected_stderr, written in table:
            with self.subTest(contents=contents, response_file=response_file):
                self.work.remove("ClientData/in.txt")
                if contents == "dir":
                    os.symlink("dir", self.work.file("ClientData/in.txt"))
                elif contents is not None:
                    self.work.write("ClientData/in.txt", contents)
                pid, code, stdout, stderr = self.client("127.0.0.1", str(server.port),
                                                        "ClientData/in.txt", response_file)
                self.assertEqual(stdout, connected(pid) + expected)
                self.assertEqual(stderr, expected_stderr)
                self.assertEqual(code, expected_code)
                if written is ...:
                    continue
                if written is None:
                    self.assertFalse(self.work.exists(response_file))
                else:
                    self.assertEqual(self.work.read(response_file), written)
                    self.work.remove(response_file)
        server.stop()
        self.assertEqual(server.requests, [message(b"getreq", key_only(b"k"))] * 4)

    def test_unreadable_standard_input_ends_the_session(self):
        server = self.serve()
        directory = os.open(self.work.path, os.O_RDONLY | os.O_DIRECTORY)
        try:
            pid, code, stdout, stderr = self.client("127.0.0.1", str(server.port),
                                                    stdin=directory)
        finally:
            os.close(directory)
        self.assertEqual(stdout, connected(pid) + BANNER + PROMPT)
        self.assertEqual(stderr, reason("could not read standard input", errno.EISDIR))
        self.assertEqual(code, 1)

    def test_connecting(self):
        port = free_port()
        refused = errno.ECONNREFUSED
        # (address, port argument, whether a server listens on `port`, expected stdout after
        # the connected line or None when the client must not connect, stderr)
        table = [
            ("127.0.0.1", str(port), False, None,
             reason(f"could not connect to 127.0.0.1:{port}", refused)),
            ("localhost", str(port), False, None,
             reason(f'could not connect to 127.0.0.1:{port} ("localhost")', refused)),
            ("127.1", str(port), False, None,
             reason(f'could not connect to 127.0.0.1:{port} ("127.1")', refused)),
            ("127.0.0.1", "0", False, None, reason("could not connect to 127.0.0.1:0", refused)),
            ("127.0.0.1", "0" + str(port), True, BANNER + PROMPT, b""),  # a leading zero
            # Read as inet_addr reads it (what follows white space is ignored), never looked up.
            ("127.0.0.1 x", str(port), True, BANNER + PROMPT, b""),
        ]
        for address, port_argument, listening, expected, expected_stderr in table:
            with self.subTest(address=address, port=port_argument, listening=listening):
                server = self.serve(port=port) if listening else None
                try:
                    pid, code, stdout, stderr = self.client(address, port_argument)
                finally:
                    if server is not None:
                        server.stop()
                self.assertEqual(stderr, expected_stderr)
                if expected is None:
                    self.assertEqual(stdout, COULD_NOT_CONNECT)
                    self.assertEqual(code, 1)
                else:
                    self.assertEqual(stdout, connected(pid) + expected)
                    self.assertEqual(code, 0)

    def test_bad_address_is_named(self):
        # In a network namespace of its own, so that no name lookup can leave this machine.
        if shutil.which("unshare") is None or subprocess.run(
                ["unshare", "--net", "true"], capture_output=True).returncode != 0:
            self.skipTest("needs unshare --net (root)")
        for address in ("a..b", "999.1.1.1", ""):
            with self.subTest(address=address):
                _, code, stdout, stderr = self.client(address, "8080",
                                                      wrapper=("unshare", "--net"))
                self.assertEqual(stdout, COULD_NOT_CONNECT)
                self.assertEqual(code, 1)
                self.assertRegex(stderr.decode(), "^client: could not connect to "
                                 + re.escape(f'"{address}" port 8080: bad address: ')
                                 + r"\S[^\n]*\n$")

    def test_socket_that_cannot_be_created_is_explained(self):
        if shutil.which("strace") is None:
            self.skipTest("needs strace to make socket() fail")
        injection = ("strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=socket",
                     "-e", "inject=socket:error=EMFILE:when=1")
        # The leak checker of an address-sanitized build cannot run under a tracer.
        asan_options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        _, code, stdout, stderr = self.client("127.0.0.1", "1", wrapper=injection,
                                              env={"ASAN_OPTIONS": asan_options})
        self.assertEqual(stdout, COULD_NOT_CREATE_SOCKET)
        self.assertEqual(stderr, reason("could not create a socket", errno.EMFILE))
        self.assertEqual(code, 1)

    def test_server_closing_the_connection_ends_the_client(self):
        # A write long enough to be still under way when the closed stand-in resets the
        # connection: the client must report it, not die of SIGPIPE.
        big = b"PUT b " + b"v" * (4 << 20)
        # (mode, stdout after the connected line)
        table = [
            ("batch", exchange(b"PUT a 1", b"Success") + b"SENDING:\t" + big + b" \n"
             + CONNECTION_CLOSED),
            ("interactive", BANNER + PROMPT + b"OUT:\tSuccess\n" + PROMPT + CONNECTION_CLOSED),
        ]
        self.work.write("requests.txt", b"PUT a 1\n" + big + b"\nGET a\n")
        for mode, expected in table:
            with self.subTest(mode=mode), FakeServer(answers=1) as server:
                args = ["127.0.0.1", str(server.port)]
                if mode == "batch":
                    pid, code, stdout, stderr = self.client(*args, "requests.txt",
                                                            "responses.txt")
                    self.assertEqual(self.work.read("responses.txt"), b"Success\n")
                else:
                    pid, code, stdout, stderr = self.client(
                        *args, stdin=b"PUT a 1\n" + big + b"\nGET a\n")
                self.assertEqual(code, 1)
                self.assertEqual(stdout, connected(pid) + expected)
                # Whether the send or the read sees the end first is up to timing.
                endpoint = re.escape(f"127.0.0.1:{server.port}")
                self.assertRegex(stderr.decode(), (
                    f"^client: (could not send to {endpoint}: (Connection reset by peer|Broken "
                    f"pipe)|could not receive from {endpoint}: Connection reset by peer|the "
                    f"server at {endpoint} closed the connection)\n$"))

    def test_connection_lost_while_waiting_for_a_response(self):
        half = DECLARATION + b'<KVMessage type="resp"><Message>Succ'
        # (what the stand-in does with the first request, whether it resets the connection,
        # stderr after "client: ")
        table = [
            (None, False, "the server at {} closed the connection"),
            (half, False, "the server at {} closed the connection in the middle of a response"),
            (None, True, "could not receive from {}: " + os.strerror(errno.ECONNRESET)),
        ]
        self.work.write("requests.txt", b"PUT a 1\nGET a\n")
        for answer, reset, expected_stderr in table:
            with self.subTest(answer=answer, reset=reset), FakeServer(
                    reply=lambda request: answer, answers=1, reset=reset) as server:
                pid, code, stdout, stderr = self.client("127.0.0.1", str(server.port),
                                                        "requests.txt", "responses.txt")
                self.assertEqual(stdout, connected(pid) + b"SENDING:\tPUT a 1 \n"
                                 + CONNECTION_CLOSED)
                self.assertEqual(stderr, b"client: " + expected_stderr.format(
                    f"127.0.0.1:{server.port}").encode() + b"\n")
                self.assertEqual(code, 1)
                self.assertEqual(self.work.read("responses.txt"), b"")

    def test_send_on_a_reset_connection_is_explained(self):
        server = self.serve(answers=1, reset=True)
        session = ClientSession("127.0.0.1", str(server.port), cwd=self.work.path)
        session.type(b"PUT a 1\n")
        session.expect(b"OUT:\tSuccess\n" + PROMPT)
        self.assertTrue(server.closed.wait(timeout=10))
        session.type(b"GET a\n")
        pid, code, stdout, stderr = session.finish()
        self.assertEqual(stdout, connected(pid) + BANNER + PROMPT + b"OUT:\tSuccess\n" + PROMPT
                         + CONNECTION_CLOSED)
        self.assertEqual(stderr, reason(f"could not send to 127.0.0.1:{server.port}",
                                        errno.ECONNRESET))
        self.assertEqual(code, 1)


def answer_gets(request):
    """Success for a put or a delete, the value "red" for a get."""
    if b'type="getreq"' in request:
        return message(b"resp", key_value(b"k", b"red"))
    return status(b"Success")


class TlsTest(tls_files.TestFiles, WithWorkDir):
    """The TLS options, with a stand-in that speaks TLS (or does not)."""

    def serve(self, tls=True, **kwargs) -> FakeServer:
        server = FakeServer(reply=answer_gets, tls=tls_server_context(self.files, **kwargs)
                            if tls else None)
        self.addCleanup(server.stop)
        return server

    def test_each_mode_works_as_in_the_clear(self):
        self.work.write("requests.txt", b"PUT k red\nGET k\nDEL k\n")
        clear = self.serve(tls=False)
        # (server, the options before the positional arguments, the host to connect to)
        runs = [
            (clear, [], "127.0.0.1"),
            (self.serve(), ["--tls-ca", self.path("ca.pem")], "127.0.0.1"),
            (self.serve(), ["--tls-ca", self.path("ca.pem")], "localhost"),
            (self.serve(client_ca="ca.pem"),
             ["--tls-cert", self.path("client.pem"), "--tls-ca", self.path("ca.pem"),
              "--tls-key", self.path("client.key")], "127.0.0.1"),
        ]
        outputs = {"batch": set(), "interactive": set()}
        for server, options, host in runs:
            with self.subTest(options=options, host=host):
                self.work.remove("responses.txt")
                pid, code, stdout, stderr = self.client(*options, host, str(server.port),
                                                        "requests.txt", "responses.txt")
                self.assertEqual((code, stderr), (0, b""))
                outputs["batch"].add(stdout.replace(connected(pid), b""))
                self.assertEqual(self.work.read("responses.txt"), b"Success\nk red\nSuccess\n")
                pid, code, stdout, stderr = self.client(*options, host, str(server.port),
                                                        stdin=b"GET k\nPUT k v\n")
                self.assertEqual((code, stderr), (0, b""))
                outputs["interactive"].add(stdout.replace(connected(pid), b""))
                self.assertEqual(server.tls_failures, [])
        self.assertEqual(outputs["batch"], {exchange(b"PUT k red", b"Success")
                                            + exchange(b"GET k", b"k red")
                                            + exchange(b"DEL k", b"Success")})
        self.assertEqual(outputs["interactive"], {BANNER + PROMPT + b"OUT:\tkey: k\tvalue: red\n"
                                                  + PROMPT + b"OUT:\tSuccess\n" + PROMPT})

    def test_files_that_cannot_be_loaded_are_refused_before_connecting(self):
        # Nothing listens on the port: a client that tried to connect would say so.
        port = str(free_port())
        missing = self.path("missing.pem")
        # (the options, standard error)
        table = [
            (["--tls-ca", missing], f"client: Could not load the TLS authority {missing}: "),
            (["--tls-ca", self.path("ca.key")],
             f"client: Could not load the TLS authority {self.path('ca.key')}: "),
            (["--tls-cert", missing, "--tls-key", self.path("client.key")],
             f"client: Could not load the TLS certificate {missing}: "),
            (["--tls-cert", self.path("client.pem"), "--tls-key", self.path("stranger.key")],
             f"client: The TLS key {self.path('stranger.key')} does not match the certificate "
             f"{self.path('client.pem')}: "),
            (["--tls-cert", self.path("client.pem")],
             "client: --tls-cert needs --tls-key: give both or neither\n"),
            (["--tls", "--tls-key", self.path("client.key")],
             "client: --tls-key needs --tls-cert: give both or neither\n"),
        ]
        for options, expected in table:
            for positional in (["127.0.0.1", port], ["127.0.0.1", port, "in.txt", "out.txt"]):
                with self.subTest(options=options, positional=positional):
                    _, code, stdout, stderr = self.client(*options, *positional)
                    self.assertEqual((code, stdout), (1, b""), stderr)
                    self.assertTrue(stderr.decode().startswith(expected), stderr)
                    self.assertEqual(stderr.count(b"\n"), 1, stderr)
                    self.assertFalse(self.work.exists("out.txt"))
        for option in ("--tls-ca", "--tls-cert", "--tls-key"):
            with self.subTest(option=option):
                _, code, stdout, stderr = self.client(option)
                self.assertEqual((code, stdout), (1, b""))
                self.assertEqual(stderr, f"client: {option} needs a file\n".encode() + USAGE_LINES)
                _, code, stdout, stderr = self.client(option, "", "127.0.0.1", port)
                self.assertEqual(stderr, f"client: {option} needs a file\n".encode() + USAGE_LINES)

    def test_a_server_that_cannot_be_trusted_is_not_connected(self):
        trusted = self.serve()
        # A client's certificate from the other authority: not one for a server, and naming
        # no host.
        stranger = self.serve(certificate="stranger")
        # (server, options, the reason after "failed: ", or its start)
        table = [
            (trusted, ["--tls"], "certificate verify failed (unable to get local issuer "
                                 "certificate)"),
            (trusted, ["--tls-ca", self.path("other-ca.pem")],
             "certificate verify failed (unable to get local issuer certificate)"),
            (stranger, ["--tls-ca", self.path("other-ca.pem")], "certificate verify failed ("),
        ]
        for server, options, expected in table:
            with self.subTest(options=options, port=server.port):
                _, code, stdout, stderr = self.client(*options, "127.0.0.1", str(server.port),
                                                      stdin=b"GET k\n")
                self.assertEqual((code, stdout), (1, COULD_NOT_CONNECT))
                self.assertTrue(stderr.startswith(
                    f"client: TLS handshake with 127.0.0.1:{server.port} failed: "
                    f"{expected}".encode()), stderr)
        for server, _, _ in table:
            server.stop()
        self.assertEqual(trusted.requests + stranger.requests, [])

    def test_options_after_the_positional_arguments_are_positional(self):
        # As before the options existed: two arguments and more are the address, the port,
        # and the files; "--tls" there is a port that is not one.
        _, code, stdout, stderr = self.client("127.0.0.1", "--tls")
        self.assertEqual((code, stdout), (1, b""))
        self.assertEqual(stderr, b'client: port must be a decimal number from 0 to 65535, not '
                                 b'"--tls"\n' + USAGE_LINES)


if __name__ == "__main__":
    unittest.main()
