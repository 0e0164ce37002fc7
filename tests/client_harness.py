"""Helpers for the client's black-box tests: a working directory, the real server, a scripted
stand-in server, and runs of the client. Everything talks to 127.0.0.1 and gives up after
TIMEOUT seconds."""

import os
import select
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time

CLIENT = os.environ.get("KV_CLIENT", "../build/bin/client")
TIMEOUT = 30

# The message texts and the port picker are the server tests' own.
from server_harness import DECLARATION, END_TAG as MESSAGE_END, element, kv_message as message
from server_harness import pick_port as free_port
from server_harness import Server, response


def status(text: bytes) -> bytes:
    return response(text=text)


def key_value(key: bytes, value: bytes) -> bytes:
    return element(b"Key", key) + element(b"Value", value)


def key_only(key: bytes) -> bytes:
    return element(b"Key", key)


class WorkDir:
    """A temporary working directory holding ServerData/ and ClientData/."""

    def __init__(self):
        self._dir = tempfile.TemporaryDirectory()
        self.path = self._dir.name
        os.mkdir(os.path.join(self.path, "ServerData"))
        os.mkdir(os.path.join(self.path, "ClientData"))

    def file(self, name: str) -> str:
        return os.path.join(self.path, name)

    def write(self, name: str, data: bytes):
        with open(self.file(name), "wb") as f:
            f.write(data)

    def read(self, name: str) -> bytes:
        with open(self.file(name), "rb") as f:
            return f.read()

    def remove(self, name: str):
        """Removes the file if it exists."""
        if self.exists(name):
            os.remove(self.file(name))

    def exists(self, name: str) -> bool:
        return os.path.exists(self.file(name))

    def cleanup(self):
        self._dir.cleanup()


def RealServer():
    """The server program on a free port in a working directory of its own, accepting
    connections; stop() ends it and removes the directory."""
    return Server().start()


def tls_server_context(directory, certificate="server", client_ca=None):
    """A server's TLS context with the certificate `certificate`.pem and its key from
    `directory` (made by tls_files.make), asking for a client certificate signed by the
    authority file `client_ca` there when given."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(os.path.join(directory, certificate + ".pem"),
                            os.path.join(directory, certificate + ".key"))
    if client_ca:
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(os.path.join(directory, client_ca))
    return context


class FakeServer:
    """A stand-in server on 127.0.0.1 that serves one connection after another.

    Each request (the bytes up to and including the next "</KVMessage>") is recorded in
    `requests` and answered with reply(request), sent in `pieces` parts with a pause between
    them; a reply of None closes the connection instead of answering. After `answers` answers
    on a connection (when given) the connection is closed. With `reset` every close is abortive
    (the peer is sent a reset, not an orderly end). `closed` is set once a connection has been
    closed. With `tls` (an ssl.SSLContext, e.g. tls_server_context()) every connection begins
    with the server's side of a TLS handshake, and the messages go through the stream; a
    handshake that fails adds its reason to `tls_failures` and closes the connection."""

    def __init__(self, port=0, reply=lambda request: status(b"Success"), answers=None,
                 pieces=1, reset=False, tls=None):
        self.requests = []
        self.tls_failures = []
        self.closed = threading.Event()
        self._reply, self._answers, self._pieces, self._reset = reply, answers, pieces, reset
        self._tls = tls
        self._listener = socket.socket()
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            self._listener.bind(("127.0.0.1", port))
        except OSError:
            self._listener.close()
            raise
        self._listener.listen()
        self._listener.settimeout(0.1)
        self.port = self._listener.getsockname()[1]
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.stop()

    def stop(self):
        """Ends the server once the connection being served has ended. Idempotent."""
        self._stopping.set()
        self._thread.join(timeout=TIMEOUT)
        self._listener.close()

    def _serve(self):
        while not self._stopping.is_set():
            try:
                connection, _ = self._listener.accept()
            except socket.timeout:
                continue
            connection.settimeout(TIMEOUT)
            if self._tls is not None:
                try:
                    connection = self._tls.wrap_socket(connection, server_side=True)
                except (ssl.SSLError, OSError) as error:
                    self.tls_failures.append(str(error))
                    connection.close()
                    self.closed.set()
                    continue
            with connection:
                try:
                    self._converse(connection)
                    if self._reset:
                        connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                              struct.pack("ii", 1, 0))
                except OSError:
                    pass
            self.closed.set()

    def _converse(self, connection):
        pending, answered = b"", 0
        while True:
            data = connection.recv(1 << 16)
            if not data:
                return
            pending += data
            while MESSAGE_END in pending:
                end = pending.index(MESSAGE_END) + len(MESSAGE_END)
                request, pending = pending[:end], pending[end:]
                self.requests.append(request)
                response = self._reply(request)
                if response is None:
                    return
                self._send(connection, response)
                answered += 1
                if answered == self._answers:
                    return

    def _send(self, connection, response: bytes):
        size = -(-len(response) // self._pieces)
        for start in range(0, len(response), size):
            if start:
                time.sleep(0.1)
            connection.sendall(response[start:start + size])


def run_client(*args, cwd: str, stdin=b"", wrapper=(), env=None):
    """Runs the client to its end, under the command `wrapper` when given and with the
    variables `env` added to the environment; returns (pid, exit status, standard output,
    standard error). `stdin` is the bytes of standard input, or an open descriptor to read it
    from."""
    feed = stdin if isinstance(stdin, bytes) else None
    process = subprocess.Popen([*wrapper, CLIENT, *args], cwd=cwd,
                               stdin=subprocess.PIPE if feed is not None else stdin,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env={**os.environ, **(env or {})})
    try:
        stdout, stderr = process.communicate(feed, timeout=TIMEOUT)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait(timeout=TIMEOUT)
    return process.pid, process.returncode, stdout, stderr


class ClientSession:
    """An interactive client run fed step by step: type() a line, wait for a text with
    expect(), then finish() to close standard input and collect the rest."""

    def __init__(self, *args, cwd: str):
        self.process = subprocess.Popen([CLIENT, *args], cwd=cwd, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.stdout = b""

    def type(self, line: bytes):
        self.process.stdin.write(line)
        self.process.stdin.flush()

    def expect(self, text: bytes):
        """Waits until standard output so far ends with `text`."""
        deadline = time.monotonic() + TIMEOUT
        while not self.stdout.endswith(text):
            left = deadline - time.monotonic()
            readable, _, _ = select.select([self.process.stdout], [], [], max(left, 0))
            if not readable:
                raise AssertionError(f"no {text!r} on standard output; got {self.stdout!r}")
            chunk = os.read(self.process.stdout.fileno(), 1 << 16)
            if not chunk:
                raise AssertionError(f"standard output ended before {text!r}: {self.stdout!r}")
            self.stdout += chunk

    def finish(self):
        """Ends the input and waits for the client; returns (pid, exit status, standard
        output, standard error)."""
        try:
            rest, stderr = self.process.communicate(timeout=TIMEOUT)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait(timeout=TIMEOUT)
        return self.process.pid, self.process.returncode, self.stdout + rest, stderr
