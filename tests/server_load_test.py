"""The server under many clients at once, with a full set of connections, and with clients
that reset their connections."""

import concurrent.futures
import glob
import re
import threading
import unittest

from server_harness import (
    CONNECTION_CLOSED, DASHES, NEW_CONNECTION, NOT_FOUND, SUCCESS, ServerTestCase, bytes_received,
    get, mismatch, put, read_response, reset, response)

CLIENTS = 150
PAIRS = 20
LOAD_TIMEOUT = 60.0


class ConcurrentClientsTest(ServerTestCase):

    def test_many_clients_with_keys_of_their_own(self):
        # Written through: a put is answered once its record file holds it, so the files can
        # be read as soon as the last answer has come.
        server = self.start_server(("--write-through",))
        barrier = threading.Barrier(CLIENTS, timeout=LOAD_TIMEOUT)

        def key(client, pair):
            return b"c%03d-%02d" % (client, pair) + b"x" * (client % 7)

        def value(client, pair):
            return b"value %d %d " % (client, pair) + b"v" * (client * pair % 300)

        def client(number):
            faults = []
            with server.connect(timeout=LOAD_TIMEOUT) as sock:
                barrier.wait()  # every client is connected before any sends
                for pair in range(PAIRS):
                    k, v = key(number, pair), value(number, pair)
                    for req, expected in ((put(k, v), SUCCESS), (get(k), response(k, v))):
                        sock.sendall(req)
                        try:
                            problem = mismatch(read_response(sock, expected), expected)
                        except AssertionError as error:
                            problem = str(error)
                        if problem:
                            faults.append("client %d, key %r: %s" % (number, k, problem))
            return faults

        with concurrent.futures.ThreadPoolExecutor(max_workers=CLIENTS) as pool:
            faults = [f for result in pool.map(client, range(CLIENTS)) for f in result]
        self.assertEqual(faults[:5], [], "%d wrong answers" % len(faults))

        # Every acknowledged put is in the record files, once.
        records = {}
        for path in glob.glob(server.path("kvstore_setid_*.csv")):
            with open(path, "rb") as f:
                for line in f.read().split(b"\n")[:-1]:
                    k, _, v = line.partition(b",")
                    self.assertNotIn(k, records, "a second record of the key")
                    records[k] = v
        self.assertEqual(records, {key(c, p): value(c, p)
                                   for c in range(CLIENTS) for p in range(PAIRS)})


class FullConnectionSetTest(ServerTestCase):

    def test_new_client_waits_while_199_connections_are_open(self):
        server = self.start_server()
        mark = server.settled_mark()
        held = [self.open(server) for _ in range(199)]
        for i, sock in enumerate(held):
            self.exchange(sock, put(b"held-%03d" % i, b"v"), SUCCESS)

        waiting = self.open(server)  # completes in the listen backlog
        waiting.sendall(put(b"late", b"comer"))

        # A request on an open connection lets the loop poll again after the new client
        # queued; had it polled the listening socket, it would have accepted the client in
        # that same pass, before receiving this request.
        probe = get(b"held-198")
        self.exchange(held[-1], probe, response(b"held-198", b"v"))
        server.wait_line(bytes_received(len(probe)), since=mark)
        accepted = [line for line in server.lines_since(mark) if NEW_CONNECTION.match(line)]
        self.assertEqual(len(accepted), 199)

        held[0].close()
        self.assertEqual(read_response(waiting, SUCCESS), SUCCESS)
        self.exchange(held[1], get(b"late"), response(b"late", b"comer"))


class ResetTest(ServerTestCase):

    def test_resets_do_not_hurt_the_server(self):
        server = self.start_server()
        big = b"r" * (200 * 1024)
        sock = self.open(server)
        self.exchange(sock, put(b"big", big), SUCCESS)
        self.exchange(sock, put(b"small", b"s"), SUCCESS)

        # Reset while the answer is on its way: its send fails. The next client, which may
        # get the same descriptor number, sees its own answer only.
        for _ in range(20):
            victim = server.connect()
            victim.sendall(get(b"big"))
            reset(victim)
            bystander = server.connect()
            self.exchange(bystander, get(b"small"), response(b"small", b"s"))
            self.assertNothingMore(bystander)
            bystander.close()
        # Reset in the middle of a message.
        victim = server.connect()
        victim.sendall(put(b"half", b"sent")[:60])
        reset(victim)

        self.assertTrue(server.running())
        self.exchange(sock, get(b"big"), response(b"big", big))
        self.exchange(sock, get(b"half"), NOT_FOUND)
        fresh = self.open(server)
        self.exchange(fresh, put(b"after", b"resets"), SUCCESS)
        self.exchange(fresh, get(b"after"), response(b"after", b"resets"))

    def test_reset_of_an_idle_connection_is_reported_and_closed(self):
        server = self.start_server()
        mark = server.settled_mark()
        victim = server.connect()
        fd = server.out.wait_until(
            lambda lines: next((m.group(1) for m in map(NEW_CONNECTION.match, lines[mark:])
                                if m), None), "the accept of the connection")
        reset(victim)

        # First the error line, then the receive, which fails or reads the end.
        def reported(lines):
            lines = lines[mark:]
            error = next((i for i, line in enumerate(lines)
                          if re.fullmatch(r"  Error! revents = \d+", line)), None)
            if error is None or ("  Descriptor %s is readable" % fd) not in lines[error:]:
                return None
            return lines[error:] if DASHES in lines[error:] else None
        lines = server.out.wait_until(reported, "the error line and receive of the reset")
        self.assertNotEqual(lines[0], "  Error! revents = 1")
        self.assertEqual(lines[1], "  Descriptor %s is readable" % fd)
        if lines[2] != CONNECTION_CLOSED:
            server.err.wait_until(
                lambda errors: "  recv() failed: Connection reset by peer" in errors,
                "the failed receive")
        sock = self.open(server)
        self.exchange(sock, put(b"k", b"v"), SUCCESS)


if __name__ == "__main__":
    unittest.main()
