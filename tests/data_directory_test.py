"""The data directory is held, not named: a running server writes into the directory it opened
at start-up, whatever happens to its path afterwards.

Each case has two servers write at once, one on the directory as it was and one on what its
path leads to now, and then checks that every put either server acknowledged stands in the
directory that server holds, and none in the other's. A missing default directory that
appears later is taken by the first server to reach it, under its lock; the other answers its
writes with the storage error, never Success. A directory that appears with a journal in it
has the journal replayed before the first request there is answered.
"""

import os
import signal
import threading
import unittest

from server_harness import (
    STORAGE_ERROR, SUCCESS, Server, ServerTestCase, describe, get, put, read_response, response,
    write_file)
from storage_failure_test import journal_segment

KEYS = 300
STOP_TIMEOUT = 30.0
UNREACHABLE = ("Warning: data directory %s is no longer reachable by its path: records stay in "
               "the directory this server opened at start-up")


def record_pairs(data_dir):
    """The pairs the record files of `data_dir` hold: key -> value (each key was put once)."""
    pairs = {}
    for name in os.listdir(data_dir):
        if not (name.startswith("kvstore_setid_") and name.endswith(".csv")):
            continue
        with open(os.path.join(data_dir, name), "rb") as f:
            for line in f.read().split(b"\n"):
                if line:
                    key, _, value = line.partition(b",")
                    pairs[key] = value
    return pairs


class Writer(threading.Thread):
    """Puts KEYS keys of its own (prefix + number, value = key reversed) to one server, one at a
    time over one connection, and keeps the answers."""

    def __init__(self, server, prefix):
        super().__init__()
        self.server = server
        self.prefix = prefix
        self.answers = {}
        self.error = None

    def run(self):
        try:
            sock = self.server.connect()
            with sock:
                for i in range(KEYS):
                    key = b"%s%04d" % (self.prefix, i)
                    sock.sendall(put(key, key[::-1]))
                    self.answers[key] = read_response(sock)
        except Exception as error:  # reported by the test
            self.error = error

    def acknowledged(self):
        return {key: key[::-1] for key, answer in self.answers.items() if answer == SUCCESS}


class DataDirectoryTestCase(ServerTestCase):

    def start(self, server, args=()):
        self.addCleanup(server.stop)
        server.args = [str(a) for a in args]
        return server.start()

    def write_at_once(self, *servers):
        """Has each server take KEYS puts under its own prefix at the same time."""
        writers = [Writer(server, prefix)
                   for server, prefix in zip(servers, (b"a", b"b", b"c"))]
        for writer in writers:
            writer.start()
        for writer in writers:
            writer.join(STOP_TIMEOUT)
            self.assertFalse(writer.is_alive(), "a writer did not finish")
            self.assertIsNone(writer.error, "writer %s" % writer.prefix)
            self.assertEqual(len(writer.answers), KEYS)
        return writers

    def stop_cleanly(self, server):
        server.signal(signal.SIGTERM)
        self.assertEqual(server.wait_exit(STOP_TIMEOUT), 0, describe(server.err.data()))

    def assertHolds(self, data_dir, acknowledged, what):
        pairs = record_pairs(data_dir)
        missing = [key for key, value in acknowledged.items() if pairs.get(key) != value]
        self.assertEqual(missing, [], "%s: acknowledged puts missing from %s" % (what, data_dir))

    def assertHoldsNone(self, data_dir, prefix, what):
        strays = [key for key in record_pairs(data_dir) if key.startswith(prefix)]
        self.assertEqual(strays, [], "%s: puts in %s" % (what, data_dir))


class HeldDirectoryTest(DataDirectoryTestCase):

    def test_directory_renamed_away_and_made_anew(self):
        first = self.start(Server())
        held = first.data_dir + ".old"
        os.rename(first.data_dir, held)
        os.mkdir(first.data_dir)
        second = self.start(Server(), ["--data-dir", first.data_dir])

        a, b = self.write_at_once(first, second)
        self.assertEqual(len(a.acknowledged()), KEYS)
        self.assertEqual(len(b.acknowledged()), KEYS)
        first.err.wait_until(lambda lines: UNREACHABLE % "ServerData" in lines,
                             "the line that the directory left its path")
        self.stop_cleanly(first)
        self.stop_cleanly(second)
        self.assertHolds(held, a.acknowledged(), "the first server")
        self.assertHolds(first.data_dir, b.acknowledged(), "the second server")
        self.assertHoldsNone(first.data_dir, b"a", "the first server")
        self.assertHoldsNone(held, b"b", "the second server")
        self.assertTrue(os.path.exists(os.path.join(held, "CacheXML.xml")),
                        "the first server's snapshot goes to the directory it holds")

    def test_symlink_pointed_elsewhere(self):
        first = Server(data_dir=False)
        old, new = (os.path.join(first.workdir, name) for name in ("one", "two"))
        os.mkdir(old)
        os.mkdir(new)
        link = os.path.join(first.workdir, "data")
        os.symlink("one", link)
        self.start(first, ["--data-dir", link])
        # Pointed at the other directory in one step, as an operator's deploy would.
        os.symlink("two", link + ".next")
        os.rename(link + ".next", link)
        second = self.start(Server(), ["--data-dir", link])

        a, b = self.write_at_once(first, second)
        self.assertEqual(len(a.acknowledged()), KEYS)
        self.assertEqual(len(b.acknowledged()), KEYS)
        first.err.wait_until(lambda lines: UNREACHABLE % link in lines,
                             "the line that the directory left its path")
        self.stop_cleanly(first)
        self.stop_cleanly(second)
        self.assertHolds(old, a.acknowledged(), "the first server")
        self.assertHolds(new, b.acknowledged(), "the second server")
        self.assertHoldsNone(new, b"a", "the first server")
        self.assertHoldsNone(old, b"b", "the second server")


class DirectoryAppearingLaterTest(DataDirectoryTestCase):

    def test_two_servers_on_a_missing_default_directory(self):
        first = self.start(Server(data_dir=False))
        second = Server(data_dir=False)
        second.workdir, spare = first.workdir, second.workdir
        os.rmdir(spare)
        self.start(second)
        for server in (first, second):
            self.assertIn("Warning: ServerData/ does not exist: records cannot be stored",
                          server.err.lines())
        os.mkdir(first.data_dir)

        writers = self.write_at_once(first, second)
        acknowledged = [writer.acknowledged() for writer in writers]
        # One took the directory; the other never said Success.
        taker = 0 if acknowledged[0] else 1
        other = 1 - taker
        self.assertEqual(len(acknowledged[taker]), KEYS)
        self.assertEqual(acknowledged[other], {})
        self.assertEqual(set(writers[other].answers.values()), {STORAGE_ERROR})
        servers = (first, second)
        self.assertIn("Data directory ServerData appeared: records are stored there from now on",
                      servers[taker].err.lines())
        self.assertIn("Data directory ServerData appeared, but another server uses it: records "
                      "cannot be stored", servers[other].err.lines())
        self.stop_cleanly(servers[taker])
        self.stop_cleanly(servers[other])
        self.assertHolds(first.data_dir, acknowledged[taker], "the server that took it")

    def test_journal_in_a_directory_that_appears_is_replayed_first(self):
        server = self.start(Server(data_dir=False))
        sock = self.open(server)
        self.exchange(sock, put(b"early", b"1"), STORAGE_ERROR, "a put with no directory")
        # The directory appears whole, with a journal of one put (key of 9 bytes: set 1 of 4)
        # and a record file.
        made = server.data_dir + ".making"
        os.mkdir(made)
        write_file(os.path.join(made, "journal_1.log"),
                   journal_segment(4, [(b"journaled", b"replayed")]))
        write_file(os.path.join(made, "kvstore_setid_0.csv"), b"kept,1\n")
        os.rename(made, server.data_dir)

        self.exchange(sock, get(b"journaled"), response(b"journaled", b"replayed"),
                      "the journal's write")
        self.exchange(sock, get(b"kept"), response(b"kept", b"1"), "the record file's pair")
        self.exchange(sock, put(b"later", b"2"), SUCCESS, "a put once it is there")
        self.assertIn("Data directory ServerData appeared: records are stored there from now "
                      "on, its journal replayed (1 writes)", server.err.lines())
        self.stop_cleanly(server)
        self.assertEqual(record_pairs(server.data_dir),
                         {b"journaled": b"replayed", b"kept": b"1", b"later": b"2"})
        self.assertFalse(os.path.exists(os.path.join(server.data_dir, "journal_1.log")))


if __name__ == "__main__":
    unittest.main()
