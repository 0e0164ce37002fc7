"""Black-box tests of kvcli, the client for people and scripts: one-shot commands and their
exit statuses, --pipe scripts, quoting, local refusals that send nothing (checked against a
scripted stand-in server), several servers, the TLS options (against stand-ins that speak
TLS), stats against a small HTTP server, and the interactive mode through a pseudo-terminal
(prompt, history recall with the up arrow, a typo answered locally, the ways to leave).

Environment: KV_CLI (the kvcli program; the tests skip without it, as kvcli is not built
without libedit and libcurl) and KV_SERVER (the server program). Everything talks to
127.0.0.1 only, and every wait has a deadline."""

import fcntl
import http.server
import os
import pty
import select
import shutil
import struct
import subprocess
import tempfile
import termios
import threading
import time
import unittest

import tls_files
from client_harness import FakeServer, key_value, message, status, tls_server_context
from server_harness import SharedServerTestCase, Server, kvclient, pick_port

TIMEOUT = 30

VERSION = b"kvcli (kvstore) 1.0\n"
USAGE_START = b"usage: kvcli [-h HOST] [-p PORT]"
NOT_SENT = (b'not sent: the key or value holds bytes the message format cannot carry (a zero '
            b'byte, or a marker such as "</Key>" that would cut it)')
UP = b"\x1b[A"
CTRL_D = b"\x04"


def kvcli_program():
    path = os.environ.get("KV_CLI")
    if not path or not os.access(path, os.X_OK):
        raise unittest.SkipTest("KV_CLI does not name the kvcli program (is libedit or libcurl "
                                "missing from this build?)")
    return path


def run_kvcli(*args, stdin=b""):
    """Runs kvcli to its end; (exit status, standard output, standard error)."""
    done = subprocess.run([kvcli_program(), *args], input=stdin, capture_output=True,
                          timeout=TIMEOUT)
    return done.returncode, done.stdout, done.stderr


def closed_port():
    """A port on 127.0.0.1 that nothing listens on."""
    return str(pick_port())


class OneServerTest(SharedServerTestCase):
    """kvcli with the real server; each test uses keys of its own."""

    def kvcli(self, *args, stdin=b""):
        return run_kvcli("-p", str(self.server.port), *args, stdin=stdin)

    def test_one_shot_commands(self):
        long_key = "k" * 257
        # (arguments, exit status, standard output, a part of standard error)
        table = [
            (["put", "one.fruit", "hello world"], 0, b"Success\n", b""),
            (["get", "one.fruit"], 0, b"hello world\n", b""),
            (["GET", "one.fruit"], 0, b"hello world\n", b""),
            (["Get", "one.fruit"], 0, b"hello world\n", b""),
            (["PUT", "one.empty", ""], 0, b"Success\n", b""),
            (["get", "one.empty"], 0, b"\n", b""),
            (["del", "one.fruit"], 0, b"Success\n", b""),
            (["get", "one.fruit"], 1, b"Does not exist\n", b""),
            (["DEL", "one.fruit"], 1, b"Does not exist\n", b""),
            # A key may begin with '-': options end at the command.
            (["put", "-dash", "v"], 0, b"Success\n", b""),
            (["get", "-dash"], 0, b"v\n", b""),
            (["--", "get", "-dash"], 0, b"v\n", b""),
            # Answers the library gives without sending, in its words.
            (["get", long_key], 3, b"", b"kvcli: Oversized key\n"),
            (["put", "one.a,b", "v"], 3, b"", b"kvcli: Invalid key\n"),
            (["put", "one.lines", "a\nb"], 3, b"", b"kvcli: Invalid value\n"),
            (["put", "one.cut", "a</Value>b"], 3, b"", b"kvcli: " + NOT_SENT + b"\n"),
            (["get", "one.cut"], 1, b"Does not exist\n", b""),
            # Usage errors.
            (["get"], 2, b"", b"kvcli: wrong number of arguments for get: 0 given, the form "
                              b"is get KEY\n"),
            (["put", "one.fruit", "hello", "world"], 2, b"", b"the form is put KEY VALUE"),
            (["frob", "one.fruit"], 2, b"", b"kvcli: unknown command 'frob'"),
            (["help"], 0, b"  get KEY", b""),
            (["quit"], 0, b"", b""),
        ]
        for args, code, stdout, stderr in table:
            with self.subTest(args=[a[:20] for a in args]):
                got_code, got_out, got_err = self.kvcli(*args)
                self.assertEqual(got_code, code, (got_out, got_err))
                if args == ["help"]:
                    self.assertIn(stdout, got_out)
                else:
                    self.assertEqual(got_out, stdout, got_err)
                if stderr:
                    self.assertIn(stderr, got_err)
                else:
                    self.assertEqual(got_err, b"")

    def test_pipe_runs_each_line(self):
        # (line, the answer shown for it, or None for a line that shows nothing)
        script = [
            (b'put pipe.greeting "hello world"', b"Success"),
            (b"get pipe.greeting", b"hello world"),
            (b"GET 'pipe.greeting'", b"hello world"),
            (b"", None),
            (b"   \t ", None),
            (b"put pipe.quote 'it\\'s \"x\"'", b"Success"),
            (b"get pipe.quote", b"it's \"x\""),
            (b'put pipe.escapes "tab\\there\\x41"', b"Success"),
            (b"get pipe.escapes", b"tab\there" + b"A"),
            (b'put pipe.empty ""', b"Success"),
            (b"get pipe.empty", b""),
            (b"put pipe.spaced a\\ b", b"Success"),
            (b"get pipe.spaced", b"a b"),
            (b"get pipe.greeting\r", b"hello world"),  # a CRLF script
            (b"del pipe.greeting", b"Success"),
            (b"get pipe.greeting", b"Does not exist"),
            (b'put pipe.zero "a\\x00b"', NOT_SENT),
            (b'put pipe.lines "a\\nb"', b"Invalid value"),
            (b"get pipe.zero", b"Does not exist"),
            (b'put pipe.open "hello', b"error: unterminated quote"),
            (b"get pipe.open\\", b"error: the line ends in a backslash"),
            (b"gte pipe.greeting", b"error: unknown command 'gte' (help lists the commands)"),
            (b"get", b"error: wrong number of arguments for get: 0 given, the form is get KEY"),
            (b"stats", b"error: stats reads the server's metrics endpoint: start kvcli with "
                       b"--metrics URL"),
        ]
        code, out, err = self.kvcli("--pipe", stdin=b"\n".join(line for line, _ in script))
        expected = b"".join(answer + b"\n" for _, answer in script if answer is not None)
        self.assertEqual(out, expected, err)
        self.assertEqual(err, b"")
        self.assertEqual(code, 3, "the worst line: a value refused")

    def test_pipe_exits_with_its_worst_line(self):
        self.assertEqual(self.kvcli("put", "worst.k", "v")[0], 0)
        # (lines, exit status)
        table = [
            ([b"get worst.k", b"put worst.k v"], 0),
            ([b"get worst.none", b"get worst.k"], 1),
            ([b"get worst.k", b"gte worst.k", b"get worst.none"], 2),
            ([b"put worst.k \"a\\nb\"", b"gte worst.k", b"get worst.none", b"get worst.k"], 3),
            ([], 0),
        ]
        for lines, code in table:
            with self.subTest(lines=lines):
                got_code, out, err = self.kvcli("--pipe", stdin=b"\n".join(lines) + b"\n")
                self.assertEqual(got_code, code, (out, err))
                self.assertEqual(len(out.splitlines()), len(lines), out)

    def test_pipe_helps_and_stops_at_quit(self):
        code, out, err = self.kvcli("--pipe", stdin=b"help\nput quit.a 1\nQUIT\nput quit.b 2\n")
        self.assertEqual((code, err), (0, b""))
        self.assertTrue(out.startswith(b"  get KEY"), out)
        self.assertTrue(out.endswith(b"\nSuccess\n"), out)
        self.assertEqual(self.kvcli("get", "quit.b")[:2], (1, b"Does not exist\n"))


class LocalRefusalTest(unittest.TestCase):
    """What kvcli settles itself reaches no server; what a server answers is shown as such."""

    def stand_in(self, reply=lambda request: status(b"Success")):
        server = FakeServer(reply=reply)
        self.addCleanup(server.stop)
        return server

    def test_refused_commands_send_nothing(self):
        server = self.stand_in()
        port = str(server.port)
        # (arguments, standard input, exit status)
        table = [
            (["frob", "k"], b"", 2),
            (["get"], b"", 2),
            (["get", "a", "b"], b"", 2),
            (["put", "k"], b"", 2),
            (["put", "k", "a</KVMessage>b"], b"", 3),
            (["get", "a</Key>"], b"", 3),
            (["--pipe"], b"gte k\nput k\nput k 'open\nget k \"a\\x00\"\nput k \"x\\ny\"\n", 3),
        ]
        for args, stdin, code in table:
            with self.subTest(args=args, stdin=stdin):
                got_code, out, err = run_kvcli("-p", port, *args, stdin=stdin)
                self.assertEqual(got_code, code, (out, err))
        self.assertEqual(server.requests, [], "a refused command was sent")

    def test_error_answers_exit_with_3(self):
        # (the stand-in's answer, what kvcli says of it on standard error)
        table = [
            (status(b"Storage Error: Could not write record"),
             b"kvcli: Storage Error: Could not write record\n"),
            (status(b"XML Error: Received unparseable message"),
             b"kvcli: XML Error: Received unparseable message\n"),
            (status(b"Something else"), b"kvcli: unexpected answer: "),
        ]
        for answer, said in table:
            with self.subTest(answer=answer[-60:]):
                server = self.stand_in(lambda request, answer=answer: answer)
                code, out, err = run_kvcli("-p", str(server.port), "put", "k", "v")
                self.assertEqual((code, out), (3, b""), err)
                self.assertTrue(err.startswith(said), err)
                self.assertEqual(len(server.requests), 1)

    def test_network_failure_exits_with_3(self):
        port = closed_port()
        for args in (["get", "k"], ["put", "k", "v"], ["del", "k"]):
            with self.subTest(args=args):
                code, out, err = run_kvcli("-p", port, *args)
                self.assertEqual((code, out), (3, b""), err)
                self.assertEqual(err, b"kvcli: network error: could not connect to 127.0.0.1:%s: "
                                      b"Connection refused\n" % port.encode())
        code, out, err = run_kvcli("-p", port, "--pipe", stdin=b"get a\nget b\n")
        self.assertEqual(code, 3, err)
        self.assertEqual(out.count(b"network error: could not connect"), 2, out)


class CommandLineTest(unittest.TestCase):
    def test_help_and_version(self):
        code, out, err = run_kvcli("--help")
        self.assertEqual((code, err), (0, b""))
        self.assertTrue(out.startswith(USAGE_START), out)
        for command in (b"get KEY", b"put KEY VALUE", b"del KEY", b"stats", b"quit"):
            self.assertIn(command, out)
        self.assertEqual(run_kvcli("--version"), (0, VERSION, b""))

    def test_bad_command_lines_exit_with_2(self):
        # (arguments, a part of standard error)
        table = [
            (["-p"], b"kvcli: -p needs a value"),
            (["-p", "0", "get", "k"], b"kvcli: -p 0: expected a port, 1 to 65535"),
            (["-p", "70000", "get", "k"], b"expected a port"),
            (["-p", "80a", "get", "k"], b"expected a port"),
            (["-h", "", "get", "k"], b"kvcli: -h needs a host"),
            (["--frob"], b"kvcli: unknown option --frob"),
            (["--servers", "127.0.0.1", "get", "k"], b"'127.0.0.1': expected HOST:PORT"),
            (["--servers", "a:1,a:1", "get", "k"], b"a:1 is named twice"),
            (["--servers", "a:07001", "get", "k"], b"without leading zeros"),
            (["--servers", "a:1", "-p", "2", "get", "k"], b"leave out -h and -p"),
            (["--pipe", "get", "k"], b"--pipe reads the commands from standard input"),
        ]
        for args, said in table:
            with self.subTest(args=args):
                code, out, err = run_kvcli(*args)
                self.assertEqual((code, out), (2, b""), err)
                self.assertIn(said, err)
                self.assertIn(USAGE_START, err)


class SeveralServersTest(unittest.TestCase):
    def test_each_key_goes_to_the_server_placement_gives_it(self):
        servers = []
        for _ in range(2):
            server = Server()
            self.addCleanup(server.stop)
            servers.append(server.start())
        names = ["127.0.0.1:%d" % server.port for server in servers]
        keys = ["spread.%d" % i for i in range(20)]
        code, out, err = run_kvcli("--servers", ",".join(names), "--pipe",
                                   stdin=b"".join(b"put %s v%s\n" % (k.encode(), k.encode())
                                                  for k in keys))
        self.assertEqual((code, out, err), (0, b"Success\n" * len(keys), b""))
        homes = [kvclient.place_key(key, names) for key in keys]
        self.assertEqual(set(homes), {0, 1}, "the keys chosen all go to one server")
        for key, home in zip(keys, homes):
            for index, server in enumerate(servers):
                got = run_kvcli("-p", str(server.port), "get", key)[:2]
                if index == home:
                    self.assertEqual(got, (0, b"v%s\n" % key.encode()), key)
                else:
                    self.assertEqual(got, (1, b"Does not exist\n"), key)
        self.assertEqual(run_kvcli("--servers", ",".join(names), "get", keys[0])[:2],
                         (0, b"v%s\n" % keys[0].encode()))


def answer_gets(request):
    """Success for a put or a delete, the value "red" for a get."""
    if b'type="getreq"' in request:
        return message(b"resp", key_value(b"k", b"red"))
    return status(b"Success")


class TlsTest(tls_files.TestFiles, unittest.TestCase):
    """The TLS options, with stand-ins that speak TLS."""

    @classmethod
    def setUpClass(cls):
        kvcli_program()
        super().setUpClass()

    def serve(self, **kwargs):
        server = FakeServer(reply=answer_gets, tls=tls_server_context(self.files, **kwargs))
        self.addCleanup(server.stop)
        return server

    def test_every_mode_speaks_tls(self):
        server = self.serve()
        asking = self.serve(client_ca="ca.pem")
        ca = ["--tls-ca", self.path("ca.pem")]
        mine = ["--tls-cert", self.path("client.pem"), "--tls-key", self.path("client.key")]
        # (arguments, standard input, exit status, standard output)
        table = [
            (["-p", str(server.port), *ca, "put", "k", "red"], b"", 0, b"Success\n"),
            ([*ca, "-h", "localhost", "-p", str(server.port), "get", "k"], b"", 0, b"red\n"),
            ([*ca, "-p", str(server.port), "--pipe"], b"put k red\nget k\ndel k\n", 0,
             b"Success\nred\nSuccess\n"),
            ([*ca, "--servers", f"127.0.0.1:{server.port},localhost:{asking.port}", *mine,
              "--pipe"], b"".join(b"get key%d\n" % i for i in range(20)), 0, b"red\n" * 20),
            ([*mine, *ca, "-p", str(asking.port), "get", "k"], b"", 0, b"red\n"),
        ]
        for args, stdin, code, out in table:
            with self.subTest(args=args):
                self.assertEqual(run_kvcli(*args, stdin=stdin), (code, out, b""))
        self.assertEqual(server.tls_failures + asking.tls_failures, [])
        self.assertTrue(asking.requests, "no key went to the server that asks for a certificate")

    def test_files_that_cannot_be_loaded_are_usage_errors(self):
        server = self.serve()
        missing = self.path("missing.pem")
        # (the options, the start of standard error)
        table = [
            (["--tls-ca", missing], f"kvcli: Could not load the TLS authority {missing}: "),
            (["--tls-cert", missing, "--tls-key", self.path("client.key")],
             f"kvcli: Could not load the TLS certificate {missing}: "),
            (["--tls-cert", self.path("client.pem"), "--tls-key", self.path("ca.key")],
             f"kvcli: The TLS key {self.path('ca.key')} does not match the certificate "),
            (["--tls-key", self.path("client.key")],
             "kvcli: --tls-key needs --tls-cert: give both or neither\n"),
        ]
        for options, said in table:
            for command in (["get", "k"], ["--pipe"]):
                with self.subTest(options=options, command=command):
                    code, out, err = run_kvcli("-p", str(server.port), *options, *command,
                                               stdin=b"get k\n")
                    self.assertEqual((code, out), (2, b""), err)
                    self.assertTrue(err.decode().startswith(said), err)
        for option in ("--tls-ca", "--tls-cert", "--tls-key"):
            with self.subTest(option=option):
                code, out, err = run_kvcli(option)
                self.assertEqual((code, out), (2, b""))
                self.assertTrue(err.startswith(f"kvcli: {option} needs a file\n".encode()
                                               + USAGE_START), err)
        server.stop()
        self.assertEqual(server.requests, [])

    def test_an_untrusted_server_is_a_network_failure(self):
        server = self.serve()
        for options in (["--tls"], ["--tls-ca", self.path("other-ca.pem")]):
            with self.subTest(options=options):
                code, out, err = run_kvcli(*options, "-p", str(server.port), "get", "k")
                self.assertEqual((code, out), (3, b""), err)
                self.assertEqual(err, b"kvcli: network error: TLS handshake with 127.0.0.1:%d "
                                      b"failed: certificate verify failed (unable to get local "
                                      b"issuer certificate)\n" % server.port)
        server.stop()
        self.assertEqual(server.requests, [])

    def test_help_lists_the_options(self):
        code, out, err = run_kvcli("--help")
        self.assertEqual((code, err), (0, b""))
        for option in (b"--tls ", b"--tls-ca FILE", b"--tls-cert FILE --tls-key FILE"):
            self.assertIn(option, out.split(b"Commands")[0])


METRICS = b"# the text of the endpoint\nkv_requests_total 42\nkv_connections 3\n"


class MetricsHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path != "/metrics":
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; version=0.0.4")
        self.send_header("Content-Length", str(len(METRICS)))
        self.end_headers()
        self.wfile.write(METRICS)

    def log_message(self, *args):
        pass


class StatsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), MetricsHandler)
        cls.http.timeout = TIMEOUT
        thread = threading.Thread(target=cls.http.serve_forever, daemon=True)
        thread.start()
        cls.addClassCleanup(cls.http.server_close)
        cls.addClassCleanup(cls.http.shutdown)
        cls.base = "http://127.0.0.1:%d" % cls.http.server_address[1]

    def test_stats_prints_the_endpoints_text(self):
        url = self.base + "/metrics"
        self.assertEqual(run_kvcli("--metrics", url, "stats"), (0, METRICS, b""))
        self.assertEqual(run_kvcli("--metrics", url, "STATS"), (0, METRICS, b""))
        code, out, err = run_kvcli("--metrics", url, "--pipe", stdin=b"stats\nstats\n")
        self.assertEqual((code, out, err), (0, METRICS * 2, b""))

    def test_stats_failures(self):
        port = closed_port()
        # (arguments, exit status, a part of standard error)
        table = [
            (["stats"], 2, b"kvcli: stats reads the server's metrics endpoint: start kvcli "
                           b"with --metrics URL\n"),
            (["--metrics", self.base + "/missing", "stats"], 3,
             b"kvcli: could not read %s/missing: " % self.base.encode()),
            (["--metrics", self.base + "/missing", "stats"], 3, b"404"),
            (["--metrics", "http://127.0.0.1:%s/metrics" % port, "stats"], 3,
             b"could not read http://127.0.0.1:%s/metrics: " % port.encode()),
            # No scheme but HTTP's is tried.
            (["--metrics", "file:///etc/hostname", "stats"], 3, b"could not read file://"),
        ]
        for args, code, said in table:
            with self.subTest(args=args):
                got_code, out, err = run_kvcli(*args)
                self.assertEqual((got_code, out), (code, b""), err)
                self.assertIn(said, err)


class Terminal:
    """kvcli in interactive mode on a pseudo-terminal of 24 rows and 80 columns: send()
    types bytes, expect() waits for bytes to appear after what the last expect() matched."""

    def __init__(self, *args):
        self.home = tempfile.mkdtemp(prefix="kvcli-test-home-")
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        env = {**os.environ, "TERM": "xterm", "HOME": self.home}
        try:
            self.process = subprocess.Popen([kvcli_program(), *args], stdin=slave, stdout=slave,
                                            stderr=slave, env=env, start_new_session=True)
        finally:
            os.close(slave)
        self.master = master
        self.output = b""
        self.seen = 0  # where the next expect() starts looking

    def send(self, data):
        """Types once the line editor has the terminal. The prompt can show a moment before
        the editor turns canonical mode off, and a control key typed in that moment reaches
        the terminal's line discipline instead of the editor (a ^D becomes a NUL byte)."""
        deadline = time.monotonic() + TIMEOUT
        while termios.tcgetattr(self.master)[3] & termios.ICANON:
            if time.monotonic() >= deadline:
                raise AssertionError("the line editor never took the terminal; it shows %r"
                                     % self.output)
            time.sleep(0.01)
        os.write(self.master, data)

    def _read(self, deadline):
        readable, _, _ = select.select([self.master], [], [], max(deadline - time.monotonic(), 0))
        if not readable:
            return False
        try:
            chunk = os.read(self.master, 1 << 16)
        except OSError:  # EIO once the program has exited and closed the terminal
            chunk = b""
        self.output += chunk
        return bool(chunk)

    def expect(self, data):
        deadline = time.monotonic() + TIMEOUT
        while data not in self.output[self.seen:]:
            if time.monotonic() >= deadline or not self._read(deadline):
                raise AssertionError("no %r on the terminal; after the last match it shows %r"
                                     % (data, self.output[self.seen:]))
        self.seen = self.output.index(data, self.seen) + len(data)

    def wait_exit(self):
        """The exit status, once the program has ended by itself."""
        deadline = time.monotonic() + TIMEOUT
        while self._read(deadline):
            pass
        return self.process.wait(timeout=TIMEOUT)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=TIMEOUT)
        os.close(self.master)
        shutil.rmtree(self.home, ignore_errors=True)


class InteractiveTest(SharedServerTestCase):
    def terminal(self, *args):
        terminal = Terminal(*args)
        self.addCleanup(terminal.close)
        return terminal

    def test_session(self):
        term = self.terminal("-p", str(self.server.port))
        prompt = b"127.0.0.1:%d> " % self.server.port
        # (what is typed, what the terminal shows for it)
        steps = [
            (b"put tty.k one\r", b"\r\nSuccess\r\n"),
            (b"get tty.k\r", b"\r\none\r\n"),
            (b"put tty.k two\r", b"\r\nSuccess\r\n"),
            # Two lines back is the get, which now finds the second value.
            (UP + UP + b"\r", b"\r\ntwo\r\n"),
            (b"gte tty.k\r", b"\r\nerror: unknown command 'gte' (help lists the commands)\r\n"),
            (b'put tty.greeting "hello world"\r', b"\r\nSuccess\r\n"),
            (b"GET tty.greeting\r", b"\r\nhello world\r\n"),
            (b"get tty.none\r", b"\r\nDoes not exist\r\n"),
            (b"put tty.open 'x\r", b"\r\nerror: unterminated quote\r\n"),
            (b"help\r", b"put KEY VALUE"),
        ]
        term.expect(prompt)
        for typed, shown in steps:
            term.send(typed)
            term.expect(shown)
            term.expect(prompt)
        term.send(b"quit\r")
        self.assertEqual(term.wait_exit(), 0)
        self.assertEqual(run_kvcli("-p", str(self.server.port), "get", "tty.k")[:2],
                         (0, b"two\n"))

    def test_ways_to_leave(self):
        for typed in (b"quit\r", b"exit\r", b"QUIT\r", CTRL_D, b"  \r" + CTRL_D):
            with self.subTest(typed=typed):
                term = self.terminal("-p", str(self.server.port))
                term.expect(b"> ")
                term.send(typed)
                self.assertEqual(term.wait_exit(), 0)

    def test_network_failure_leaves_the_session_open(self):
        port = closed_port()
        term = self.terminal("-p", port)
        prompt = b"127.0.0.1:%s> " % port.encode()
        term.expect(prompt)
        term.send(b"get k\r")
        term.expect(b"\r\nnetwork error: could not connect to 127.0.0.1:%s: Connection refused"
                    b"\r\n" % port.encode())
        term.expect(prompt)
        term.send(b"exit\r")
        self.assertEqual(term.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
