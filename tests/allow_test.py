"""--allow: the server lets in only peers of the listed IPv4 ranges and of 127.0.0.0/8, and
closes the others as soon as it accepts them, saying so once per episode of refusals.

The peer outside the list is this machine itself, reached through an address of one of its own
interfaces that is not a loopback one; without such an address the tests skip.
"""

import ipaddress
import socket
import time
import unittest

from server_harness import (
    SUCCESS, Server, ServerTestCase, describe, get, put, read_response, response)

REFUSED = "Refused a connection from %s: not in --allow"


def own_address():
    """An IPv4 address of this machine that is not a loopback one, or None."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.connect(("192.0.2.1", 9))  # no packet is sent; the route picks the address
        address = probe.getsockname()[0]
    except OSError:
        return None
    finally:
        probe.close()
    return None if address.startswith("127.") or address == "0.0.0.0" else address


OWN = own_address()


def ranges_without(address):
    """Two documentation ranges (no real host's) that do not hold `address`."""
    ranges = ["203.0.113.0/24", "198.51.100.0/24", "192.0.2.0/24"]
    return ",".join([r for r in ranges
                     if ipaddress.ip_address(address) not in ipaddress.ip_network(r)][:2])


def closed_unanswered(sock):
    """Sends a put and reads until the server closes; whatever came back (b"" when nothing
    did, as the server closes before it reads)."""
    got = b""
    try:
        sock.sendall(put(b"k", b"outside"))
        while True:
            chunk = sock.recv(1 << 16)
            if not chunk:
                return got
            got += chunk
    except (ConnectionResetError, BrokenPipeError):
        return got


def connect_from(address, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(10)
    sock.bind((address, 0))
    sock.connect((address, port))
    return sock


@unittest.skipIf(OWN is None, "this machine has no IPv4 address besides the loopback ones")
class AllowTest(ServerTestCase):

    def start(self, *args):
        server = Server(args=args)
        self.addCleanup(server.stop)
        return server.start()

    def refusals(self, server):
        return [line for line in server.err.lines() if line.startswith("Refused a connection")]

    def test_a_peer_outside_the_ranges_is_closed_and_this_machine_is_let_in(self):
        server = self.start("--allow", ranges_without(OWN))
        for _ in range(3):
            with connect_from(OWN, server.port) as outside:
                self.assertBytes(closed_unanswered(outside), b"", "answers to a peer outside --allow")
        server.err.wait_until(lambda lines: REFUSED % OWN in lines, "the refusal line")

        local = self.open(server)
        self.exchange(local, put(b"k", b"local"), SUCCESS, "a put from 127.0.0.1")
        self.exchange(local, get(b"k"), response(b"k", b"local"), "the outside put was not made")
        # A refusal after a client was let in is a new episode, said again.
        with connect_from(OWN, server.port) as outside:
            self.assertBytes(closed_unanswered(outside), b"", "answers to a peer outside --allow")
        server.err.wait_until(lambda lines: lines.count(REFUSED % OWN) == 2,
                              "the second episode's line")
        time.sleep(0.2)  # anything said late would be a third line
        self.assertEqual(self.refusals(server), [REFUSED % OWN] * 2, describe(server.err.data()))

    def test_a_peer_inside_a_range_is_served(self):
        server = self.start("--allow", "%s/32" % OWN)
        with connect_from(OWN, server.port) as inside:
            inside.sendall(put(b"k", b"inside"))
            self.assertBytes(read_response(inside), SUCCESS, "a put from inside --allow")
        self.assertEqual(self.refusals(server), [])

    def test_without_allow_every_address_is_let_in(self):
        server = self.start()
        with connect_from(OWN, server.port) as peer:
            peer.sendall(get(b"k"))
            self.assertBytes(read_response(peer), response(text=b"Does not exist"))


if __name__ == "__main__":
    unittest.main()
