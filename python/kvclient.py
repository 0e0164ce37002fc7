"""The store's client library for Python programs: talk to one server, or to several with each
key on one of them, without speaking the message format. Standard library only, in this one
file: install it with pip (`pip install --no-build-isolation python/` in the source tree) or
copy it next to a program.

    import kvclient
    with kvclient.Client("127.0.0.1", 8080) as store:
        store.put("apple", "red")
        result = store.get("apple")
        print(result.status.text, result.value)       # Success b'red'

Keys and values are bytes (a str is taken as its UTF-8 bytes); a get gives the value as bytes.
Nothing here raises for a failure of the store or the network: every call gives a Result.

- Client: one blocking TCP connection to one server; put, get, delete, and pipeline for many
  requests in flight at once (sending and reading at the same time, so any number works).
- ShardedClient: several independent servers; each key lives on exactly one of them, chosen
  by place_key.
- TLS: give either an ssl.SSLContext as `tls` (standard ssl module); the bytes inside are
  the same.
- request_bytes / append_request / read_answer / check_locally / Framer: the request texts,
  the judging of answers and the cutting of a byte stream into answers, for callers that run
  their own sockets.

Placement is rendezvous (highest random weight) hashing over server names "host:port", as
given, bit for bit the scheme of the C++ library, so a key goes to the same server from
either language:
    fnv1a64(text) = FNV-1a, 64 bits: h = 14695981039346656037; for each byte b:
                    h = (h ^ b) * 1099511628211 (mod 2^64)
    mix64(z)      = z ^= z >> 30; z *= 0xbf58476d1ce4e5b9; z ^= z >> 27;
                    z *= 0x94d049bb133111eb; z ^= z >> 31 (mod 2^64)
    score(s, key) = mix64(fnv1a64(s) ^ fnv1a64(key))
A key goes to the server with the highest score; equal scores go to the name that sorts first
bytewise. Adding a server to N moves to it about 1/(N+1) of the keys and moves no key between
two servers that stayed.
"""

import collections
import dataclasses
import enum
import errno
import os
import select
import socket
import ssl
import time

__all__ = [
    "Op", "Status", "Result", "Request", "status_text", "append_request", "request_bytes",
    "read_answer", "check_locally", "Framer", "Client", "score", "place_key", "ShardedClient",
    "MAX_KEY", "MAX_VALUE", "MESSAGE_BOUND",
]

# ---------------------------------------------------------------------------------------
# The message format

DECLARATION = b'<?xml version="1.0" encoding="UTF-8"?>'
MESSAGE_END = b"</KVMessage>"
_NEXT_DECLARATION = b"<?xml"
_WHITE_SPACE = b" \t\r\n"
_ANSWER_HEAD = DECLARATION + b'<KVMessage type="resp">'

MAX_KEY = 256           # the longest key the server accepts, in bytes
MAX_VALUE = 262144      # the longest value
MESSAGE_BOUND = 264000  # the most bytes of one message that either side holds

# Texts that a key or value cannot hold intact (nothing in the format is escaped): the zero
# byte ends every text, a closing marker ends its field, the end tag may end the message in the
# stream, and in a put's key the value's markers make the server read another value.
_KEY_CUTTERS = (b"\0", b"</Key>", MESSAGE_END)
_PUT_KEY_CUTTERS = _KEY_CUTTERS + (b"<Value>", b"</Value>")
_VALUE_CUTTERS = (b"\0", b"</Value>", MESSAGE_END)


class Op(enum.Enum):
    PUT = "putreq"
    GET = "getreq"
    DEL = "delreq"

    @property
    def type(self):
        """The message type of a request of this kind, as bytes."""
        return self.value.encode()


class Status(enum.Enum):
    """What became of one request. Every status text the server answers has its own member;
    the last three are the library's own."""

    SUCCESS = "Success"                 # for a get: the key was found (value in Result.value)
    DOES_NOT_EXIST = "Does not exist"   # a get or delete of a key that is not stored
    OVERSIZED_KEY = "Oversized key"
    OVERSIZED_VALUE = "Oversized value"
    INVALID_KEY = "Invalid key"
    INVALID_VALUE = "Invalid value"
    WRITE_ERROR = "Storage Error: Could not write record"
    READ_ERROR = "Storage Error: Could not read record"
    UNPARSEABLE = "XML Error: Received unparseable message"
    UNSENDABLE = "not sent"             # the key or value holds bytes the format cannot carry
    UNEXPECTED_ANSWER = "unexpected answer"  # none of the above; the answer is in Result.detail
    NETWORK_ERROR = "network error"     # could not connect, send or receive, timed out, closed

    @property
    def text(self):
        """The server's text for this status, or the library's short description."""
        return self.value


def status_text(status):
    return status.value


_SERVER_STATUSES = {member.value.encode(): member for member in Status
                    if member not in (Status.UNSENDABLE, Status.UNEXPECTED_ANSWER,
                                      Status.NETWORK_ERROR)}


@dataclasses.dataclass
class Result:
    """The outcome of one request.

    value: a successful get's value (possibly empty). error_number: for NETWORK_ERROR the errno
    (ETIMEDOUT for a timeout, ECONNRESET for a close by the server), 0 when the failure has none
    (a host name that does not resolve). detail: for NETWORK_ERROR what failed, for a log line;
    for UNEXPECTED_ANSWER the answer."""

    status: Status = Status.NETWORK_ERROR
    value: bytes = b""
    error_number: int = 0
    detail: str = ""

    @property
    def ok(self):
        return self.status is Status.SUCCESS


@dataclasses.dataclass
class Request:
    """One request of a pipeline; `value` is used by puts only."""

    op: Op
    key: bytes
    value: bytes = b""


def _as_bytes(text):
    if isinstance(text, str):
        return text.encode()
    return bytes(text)


def _up_to_zero(text):
    end = text.find(b"\0")
    return text if end < 0 else text[:end]


def append_request(op, key, value, out):
    """Appends the message text of the request to the bytearray `out`: a put carries key and
    value (the key alone for an empty value), a get or delete the key. An empty key is written
    as an empty Message element (and no value), as the codec writes it; key and value are taken
    up to a zero byte."""
    value = _as_bytes(value) if op is Op.PUT else b""
    key, value = _up_to_zero(_as_bytes(key)), _up_to_zero(value)
    out += DECLARATION + b'<KVMessage type="' + op.type + b'">'
    if key and value:
        out += b"<Key>" + key + b"</Key><Value>" + value + b"</Value>"
    elif key:
        out += b"<Key>" + key + b"</Key>"
    else:
        out += b"<Message></Message>"
    out += MESSAGE_END


def request_bytes(op, key, value=b""):
    """The message text of one request (see append_request)."""
    out = bytearray()
    append_request(op, key, value, out)
    return bytes(out)


def _unexpected(answer):
    return Result(Status.UNEXPECTED_ANSWER,
                  detail=bytes(answer).decode("utf-8", "backslashreplace"))


def read_answer(op, answer):
    """Judges `answer`, one whole answer text to a request of `op`.

    The server answers every request with a status text in a Message element, except a get
    that found its key: that answer carries the key and, unless the value is empty, the value.
    The value is taken between the answer's own markers, so a value holding marker texts comes
    back whole. Anything else is UNEXPECTED_ANSWER."""
    answer = bytes(answer)
    if not answer.startswith(_ANSWER_HEAD) or not answer.endswith(MESSAGE_END):
        return _unexpected(answer)
    body = answer[len(_ANSWER_HEAD):-len(MESSAGE_END)]
    if body.startswith(b"<Message>") and body.endswith(b"</Message>") and len(body) >= 19:
        status = _SERVER_STATUSES.get(body[len(b"<Message>"):-len(b"</Message>")])
        if status is None or (status is Status.SUCCESS and op is Op.GET):
            return _unexpected(answer)
        return Result(status)
    if op is Op.GET and body.startswith(b"<Key>"):
        key_end = body.find(b"</Key>", len(b"<Key>"))
        if key_end > len(b"<Key>"):
            rest = body[key_end + len(b"</Key>"):]
            if not rest:
                return Result(Status.SUCCESS)
            if rest.startswith(b"<Value>") and rest.endswith(b"</Value>") and len(rest) > 15:
                return Result(Status.SUCCESS, value=rest[len(b"<Value>"):-len(b"</Value>")])
    return _unexpected(answer)


def check_locally(op, key, value=b""):
    """The Result the server would certainly give to the request, or UNSENDABLE, without
    sending it; None when only the server can tell.

    UNSENDABLE: the key (or a put's value) holds a zero byte or a marker that would cut it.
    Then, in the server's order: a key over MAX_KEY bytes (OVERSIZED_KEY), a put's value over
    MAX_VALUE bytes (OVERSIZED_VALUE), a put's key that is empty or holds "," or a line feed
    (INVALID_KEY), a put's value with a line feed (INVALID_VALUE). A put with an empty key
    sends no value, so its value is not judged."""
    key = _as_bytes(key)
    value = _as_bytes(value) if op is Op.PUT and key else b""
    key_cutters = _PUT_KEY_CUTTERS if op is Op.PUT else _KEY_CUTTERS
    for text, cutters, what in ((key, key_cutters, "key"), (value, _VALUE_CUTTERS, "value")):
        for cutter in cutters:
            if cutter in text:
                return Result(Status.UNSENDABLE,
                              detail="the %s holds %r, which the message format cannot carry" %
                              (what, cutter))
    if len(key) > MAX_KEY:
        return Result(Status.OVERSIZED_KEY)
    if op is not Op.PUT:
        return None
    if len(value) > MAX_VALUE:
        return Result(Status.OVERSIZED_VALUE)
    if not key or b"," in key or b"\n" in key:
        return Result(Status.INVALID_KEY)
    if b"\n" in value:
        return Result(Status.INVALID_VALUE)
    return None


class Framer:
    """Cuts the byte stream of one connection into whole messages, by the rule the server's
    framer applies to requests.

    White space (space, tab, carriage return, line feed) before and between messages is
    dropped. While the collected bytes begin with the declaration (or a proper prefix of it),
    a message runs up to and including the first "</KVMessage>" that ends the bytes collected
    so far or is directly followed by "<?xml" or white space; one followed only by a proper
    prefix of "<?xml" waits for more bytes. Collected bytes that begin otherwise are foreign
    input: they form one message at once, as they stand.

    At most MESSAGE_BOUND bytes of one message are kept; the rest of a longer message is
    dropped while its end is awaited, and the message comes out with oversized set. Not
    thread-safe."""

    def __init__(self):
        self._held = bytearray()   # the current message's kept bytes, then its newest ones
        self._scan = 0             # where the search for the end marker goes on
        self._dropped = 0          # bytes of the current message dropped for the bound
        self._ready = collections.deque()  # (text, oversized)

    def feed(self, data):
        """Takes the bytes of one receive and cuts out every message they complete."""
        self._held += data
        while self._cut_one():
            pass

    def next(self):
        """Removes and returns the oldest complete message as (text, oversized), or None."""
        return self._ready.popleft() if self._ready else None

    def ready(self):
        return len(self._ready)

    def holds_partial(self):
        return bool(self._held)

    def _finish(self, end):
        text = bytes(self._held[:min(end, MESSAGE_BOUND)])
        self._ready.append((text, self._dropped > 0 or end > MESSAGE_BOUND))
        del self._held[:end]
        self._scan = 0
        self._dropped = 0

    def _cut_one(self):
        held = self._held
        if self._scan == 0 and self._dropped == 0:
            del held[:len(held) - len(held.lstrip(_WHITE_SPACE))]
            if not held:
                return False
            begun = bytes(held[:len(DECLARATION)])
            if not DECLARATION.startswith(begun):
                self._finish(len(held))  # foreign input: everything collected, at once
                return False
            if len(held) < len(DECLARATION):
                return False
            self._scan = len(DECLARATION)
        while True:
            marker = held.find(MESSAGE_END, self._scan)
            if marker < 0:
                self._scan = max(self._scan, len(held) - len(MESSAGE_END) + 1)
                self._bound()
                return False
            end = marker + len(MESSAGE_END)
            follow = bytes(held[end:end + len(_NEXT_DECLARATION)])
            if not follow or follow[:1] in (b" ", b"\t", b"\r", b"\n") or \
                    follow == _NEXT_DECLARATION:
                self._finish(end)
                return True
            if _NEXT_DECLARATION.startswith(follow):
                self._scan = marker  # what follows decides once more bytes have come
                return False
            self._scan = marker + 1

    def _bound(self):
        """Keeps the current message within MESSAGE_BOUND bytes plus the tail that may begin
        the end marker."""
        excess = len(self._held) - MESSAGE_BOUND - len(MESSAGE_END)
        if excess <= 0:
            return
        del self._held[MESSAGE_BOUND:MESSAGE_BOUND + excess]
        self._dropped += excess
        self._scan = max(MESSAGE_BOUND, self._scan - excess)


# ---------------------------------------------------------------------------------------
# Placement

_MASK = (1 << 64) - 1


def _fnv1a64(data):
    h = 14695981039346656037
    for byte in data:
        h = ((h ^ byte) * 1099511628211) & _MASK
    return h


def _mix64(z):
    z ^= z >> 30
    z = (z * 0xBF58476D1CE4E5B9) & _MASK
    z ^= z >> 27
    z = (z * 0x94D049BB133111EB) & _MASK
    return z ^ (z >> 31)


def score(server_name, key):
    """The placement score of `key` on the server named `server_name` ("host:port")."""
    return _mix64(_fnv1a64(_as_bytes(server_name)) ^ _fnv1a64(_as_bytes(key)))


def _place(key_hash, name_hashes, names):
    best = 0
    best_score = _mix64(name_hashes[0] ^ key_hash)
    for index in range(1, len(names)):
        candidate = _mix64(name_hashes[index] ^ key_hash)
        if candidate > best_score or (candidate == best_score and names[index] < names[best]):
            best, best_score = index, candidate
    return best


def place_key(key, server_names):
    """The index in `server_names` of the server that holds `key`. Requires a non-empty list."""
    names = [_as_bytes(name) for name in server_names]
    if not names:
        raise ValueError("place_key needs at least one server name")
    return _place(_fnv1a64(_as_bytes(key)), [_fnv1a64(name) for name in names], names)


# ---------------------------------------------------------------------------------------
# Connections


def _network_error(number, detail):
    return Result(Status.NETWORK_ERROR, error_number=number, detail=detail)


class _Exchange:
    """The requests of one call on one connection: what is still to be sent, and the results
    that answers fill in order."""

    def __init__(self, client, requests, results, slots):
        self.client = client
        self.results = results        # the caller's list; slots[i] is where answer i goes
        self.slots = slots
        self.ops = [requests[slot].op for slot in slots]
        self.answered = 0
        out = bytearray()
        for slot in slots:
            request = requests[slot]
            append_request(request.op, request.key, request.value, out)
        self.out = memoryview(bytes(out))
        self.sent = 0

    def done(self):
        return self.answered == len(self.slots)

    def wants_to_send(self):
        return self.sent < len(self.out)

    def send(self):
        try:
            self.sent += self.client._sock.send(self.out[self.sent:self.sent + (1 << 20)])
        except (BlockingIOError, InterruptedError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
            pass
        except (BrokenPipeError, ConnectionResetError):
            self.fail(errno.ECONNRESET, "send to %s" % self.client.name,
                      "connection closed by the server")
        except OSError as error:
            self.fail(error.errno or errno.EIO, "send to %s" % self.client.name, error)

    def receive(self):
        sock = self.client._sock
        try:
            data = sock.recv(1 << 18)
            # TLS: bytes already decrypted wait in the stream, not in the socket, and poll
            # would not report them.
            while data and isinstance(sock, ssl.SSLSocket) and sock.pending():
                data += sock.recv(sock.pending())
        except (BlockingIOError, InterruptedError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
            return
        except OSError as error:
            self.fail(error.errno or errno.EIO, "receive from %s" % self.client.name, error)
            return
        if not data:
            self.fail(errno.ECONNRESET, "receive from %s" % self.client.name,
                      "connection closed by the server")
            return
        framer = self.client._framer
        framer.feed(data)
        while not self.done() and framer.ready():
            text, oversized = framer.next()
            op = self.ops[self.answered]
            self.results[self.slots[self.answered]] = (_unexpected(text) if oversized
                                                       else read_answer(op, text))
            self.answered += 1

    def fail(self, number, what, reason):
        if not isinstance(reason, str):
            reason = os.strerror(number)
        error = _network_error(number, "%s: %s" % (what, reason))
        for slot in self.slots[self.answered:]:
            self.results[slot] = dataclasses.replace(error)
        self.answered = len(self.slots)
        self.client._drop(error)


def _run_exchanges(exchanges, timeout):
    """Sends and receives on every exchange's connection at once until each is answered,
    failed, or `timeout` seconds have passed (then the rest fail with ETIMEDOUT)."""
    deadline = time.monotonic() + timeout
    for exchange in exchanges:
        exchange.send()  # what fits in the socket's buffer goes at once, without a wait
    poller = select.poll()  # no descriptor of its own: registering is free
    watched = {}  # descriptor -> (exchange, events) while registered
    while True:
        for fd, (exchange, events) in list(watched.items()):
            if exchange.done():
                poller.unregister(fd)
                del watched[fd]
        busy = [exchange for exchange in exchanges if not exchange.done()]
        if not busy:
            return
        for exchange in busy:
            events = select.POLLIN | (select.POLLOUT if exchange.wants_to_send() else 0)
            fd = exchange.client._sock.fileno()
            if watched.get(fd, (None, None))[1] != events:
                poller.register(fd, events)
                watched[fd] = (exchange, events)
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            for exchange in busy:
                exchange.fail(errno.ETIMEDOUT, "answer from %s" % exchange.client.name,
                              "timed out after %g s" % timeout)
            continue
        for fd, events in poller.poll(remaining * 1000 + 1):
            exchange = watched[fd][0]
            if events & select.POLLOUT and not exchange.done():
                exchange.send()
            if events & (select.POLLIN | select.POLLERR | select.POLLHUP) and not exchange.done():
                exchange.receive()


class _OneRequest:
    """put, get and delete as pipelines of one request, for Client and ShardedClient."""

    def put(self, key, value):
        return self.pipeline([Request(Op.PUT, key, value)])[0]

    def get(self, key):
        return self.pipeline([Request(Op.GET, key)])[0]

    def delete(self, key):
        return self.pipeline([Request(Op.DEL, key)])[0]


class Client(_OneRequest):
    """One blocking TCP connection to one server; requests are answered in the order sent.

    With `tls`, an ssl.SSLContext of the client side (ssl.create_default_context(cafile=...),
    with load_cert_chain for a server that asks for a client certificate), the connection
    speaks TLS; the server's certificate is checked against `server_hostname` (the host by
    default) when the context checks host names. The requests and answers inside are the same.

    connect_timeout applies to each address tried, operation_timeout to each put, get, delete
    and pipeline (seconds). Call connect() first, or use the client as a context manager, which
    connects on entry and closes on exit. A port outside 0..65535 raises ValueError. After a network error the connection is closed and
    every later call gives NETWORK_ERROR until connect() succeeds again. Not thread-safe."""

    def __init__(self, host, port, connect_timeout=2.0, operation_timeout=5.0, tls=None,
                 server_hostname=None):
        self._sock = None
        self.tls = tls
        self.server_hostname = server_hostname
        if not 0 <= int(port) <= 65535:
            raise ValueError("port %r is not a TCP port" % port)
        self.host = host
        self.port = int(port)
        self.connect_timeout = connect_timeout
        self.operation_timeout = operation_timeout
        self._framer = None
        self._last_error = _network_error(errno.ENOTCONN, "%s: not connected" % self.name)

    @property
    def name(self):
        """The server's name as placement sees it: "host:port"."""
        return "%s:%d" % (self.host, self.port)

    def __enter__(self):
        self.connect()
        return self

    def __exit__(self, *exc_info):
        self.close()

    def __del__(self):
        self.close()

    def connected(self):
        return self._sock is not None

    def connect(self):
        """Connects to the host (an IPv4 address or a host name), trying each IPv4 address of
        the name with a fresh socket; closes any earlier connection first. Gives SUCCESS or
        NETWORK_ERROR."""
        self.close()
        try:
            addresses = socket.getaddrinfo(self.host, self.port, socket.AF_INET,
                                           socket.SOCK_STREAM)
        except socket.gaierror as error:
            return self._drop(_network_error(0, "resolve %s: %s" % (self.host, error.strerror)))
        except (UnicodeError, OverflowError, OSError) as error:
            return self._drop(_network_error(0, "resolve %s: %s" % (self.host, error)))
        failure = None
        for family, kind, protocol, _, address in addresses:
            sock = socket.socket(family, kind, protocol)
            try:
                sock.settimeout(self.connect_timeout)
                sock.connect(address)
            except socket.timeout:
                failure = _network_error(errno.ETIMEDOUT, "connect to %s: timed out after %g s"
                                         % (self.name, self.connect_timeout))
            except OSError as error:
                number = error.errno or errno.EIO
                failure = _network_error(number, "connect to %s: %s" %
                                         (self.name, os.strerror(number)))
            else:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                if self.tls is not None:
                    try:
                        sock = self.tls.wrap_socket(
                            sock, server_hostname=self.server_hostname or self.host)
                    except socket.timeout:
                        sock.close()
                        return self._drop(_network_error(
                            errno.ETIMEDOUT, "TLS handshake with %s: timed out after %g s" %
                            (self.name, self.connect_timeout)))
                    except (ssl.SSLError, OSError) as error:
                        sock.close()
                        reason = getattr(error, "reason", None) or str(error)
                        return self._drop(_network_error(
                            error.errno or errno.EPROTO,
                            "TLS handshake with %s: %s" % (self.name, reason)))
                sock.setblocking(False)
                self._sock = sock
                self._framer = Framer()
                return Result(Status.SUCCESS)
            sock.close()
        return self._drop(failure or _network_error(0, "resolve %s: no IPv4 address" %
                                                    self.host))

    def close(self):
        if self._sock is not None:
            self._sock.close()
            self._sock = None
            self._framer = None

    def _drop(self, error):
        """Closes the connection after `error`, which later calls give until connect()."""
        self.close()
        self._last_error = error
        return error

    def pipeline(self, requests):
        """Sends every request and reads their answers, sending and reading at once; gives one
        Result per request, in order. Requests that check_locally settles are not sent. After a
        network error the requests not yet answered give NETWORK_ERROR (those before it keep
        their answers)."""
        requests, results, slots = _settle_locally(requests)
        if slots:
            exchange = self._exchange(requests, results, slots)
            if exchange is not None:
                _run_exchanges([exchange], self.operation_timeout)
        return results

    def _exchange(self, requests, results, slots):
        """An exchange of the unsettled requests, or None after filling in the error of a
        client that is not connected."""
        if self._sock is None:
            for slot in slots:
                results[slot] = dataclasses.replace(self._last_error)
            return None
        return _Exchange(self, requests, results, slots)


def _as_request(request):
    """A Request (or an (op, key[, value]) tuple) as a Request of bytes."""
    if not isinstance(request, Request):
        request = Request(*request)
    value = _as_bytes(request.value) if request.op is Op.PUT else b""
    return Request(request.op, _as_bytes(request.key), value)


def _settle_locally(requests):
    """(the requests as Requests of bytes, their results with the local ones filled in, the
    indexes of the requests that must be sent)."""
    requests = [_as_request(request) for request in requests]
    results = [check_locally(r.op, r.key, r.value) for r in requests]
    return requests, results, [i for i, result in enumerate(results) if result is None]


def _parse_server(server):
    if isinstance(server, str):
        host, _, port = server.rpartition(":")
        if not host or not port.isdigit():
            raise ValueError("a server is HOST:PORT, not %r" % server)
        return host, int(port)
    host, port = server
    return host, int(port)


class ShardedClient(_OneRequest):
    """Several independent servers, each key on one of them (see place_key). `servers` are
    "host:port" texts or (host, port) pairs; their names "host:port" decide placement, so name
    each server the same way everywhere. Without servers every request gives NETWORK_ERROR
    (ENOTCONN).

    A server is connected when a key of its first needs it; one that cannot be reached gives
    NETWORK_ERROR for its keys only, and is tried again at the next request for one of them.
    Not thread-safe."""

    def __init__(self, servers, connect_timeout=2.0, operation_timeout=5.0, tls=None):
        self.clients = [Client(host, port, connect_timeout, operation_timeout, tls)
                        for host, port in map(_parse_server, servers)]
        self.operation_timeout = operation_timeout
        self._names = [client.name.encode() for client in self.clients]
        self._name_hashes = [_fnv1a64(name) for name in self._names]

    @property
    def servers(self):
        """The server names, "host:port", in the order given."""
        return [name.decode() for name in self._names]

    def server_for(self, key):
        """The index in servers of the server that holds `key`. Requires at least one server."""
        if not self._names:
            raise ValueError("no servers to place keys on")
        return _place(_fnv1a64(_as_bytes(key)), self._name_hashes, self._names)

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def close(self):
        for client in self.clients:
            client.close()

    def pipeline(self, requests):
        """As Client.pipeline, with each server's requests pipelined on its own connection and
        all servers served at once; the results stand in the order of `requests`."""
        requests, results, slots = _settle_locally(requests)
        if not self.clients:
            for slot in slots:
                results[slot] = _network_error(errno.ENOTCONN, "no servers to ask")
            return results
        by_server = collections.defaultdict(list)
        for slot in slots:
            by_server[self.server_for(requests[slot].key)].append(slot)
        exchanges = []
        for index, server_slots in by_server.items():
            client = self.clients[index]
            if not client.connected():
                client.connect()
            exchange = client._exchange(requests, results, server_slots)
            if exchange is not None:
                exchanges.append(exchange)
        _run_exchanges(exchanges, self.operation_timeout)
        return results
