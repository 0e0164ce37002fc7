"""Leftovers: the temporary files that an earlier run left in ServerData/ (killed during a
rewrite, a snapshot or the making of a journal segment) are removed at start-up.

Once the server holds the directory's lock and has replayed the journal, it removes
temp_<n>.csv, CacheXML.xml.tmp and temp_journal.log, and says on standard error which and
how many bytes; the journal's segments, the record files and every other name stay. A
second server that the lock refuses removes nothing.
"""

import os
import unittest

from server_harness import (
    SUCCESS, Server, ServerTestCase, describe, get, pick_port, put, response, write_file)
from storage_failure_test import journal_segment

EXIT_TIMEOUT = 10.0

RECORD = "kvstore_setid_0.csv"
RECORD_BYTES = b"kept,1\n"
NOTES = "notes.txt"
NOTES_BYTES = b"the operator's notes\n"
# The leftovers, in the order the line names them, with sizes that add up to 7296 bytes.
LEFTOVERS = [
    ("temp_0.csv", b"kept,stale\n" * 272 + b"kept,hal"),  # 3000 bytes, cut short at the end
    ("CacheXML.xml.tmp", b'<?xml version="1.0" encoding="UTF-8"?>\n\t<KVCache>\n'.ljust(200, b"\t")),
    ("temp_journal.log", b"\0" * 4096),
]
REMOVED_LINE = ("Removed 3 leftover files from ServerData (7.3 kB): temp_0.csv, CacheXML.xml.tmp, "
                "temp_journal.log")


def leftover_names(data_dir):
    return sorted(name for name in os.listdir(data_dir)
                  if name.startswith("temp_") or name == "CacheXML.xml.tmp")


class LeftoversTest(ServerTestCase):

    def test_start_removes_the_leftovers_and_replays_the_journal(self):
        def prepare(data_dir):
            # A journal of one answered put that no record file holds yet (key of 9 bytes:
            # set 1 of 4).
            write_file(os.path.join(data_dir, "journal_1.log"),
                  journal_segment(4, [(b"journaled", b"replayed")]))
            write_file(os.path.join(data_dir, RECORD), RECORD_BYTES)
            write_file(os.path.join(data_dir, NOTES), NOTES_BYTES)
            for name, data in LEFTOVERS:
                write_file(os.path.join(data_dir, name), data)

        self.assertEqual(sum(len(data) for _, data in LEFTOVERS), 7296)
        server = self.start_server(prepare=prepare)
        lines = server.err.lines()
        self.assertIn(REMOVED_LINE, lines, describe(server.err.data()))
        self.assertEqual([line for line in lines if "leftover" in line], [REMOVED_LINE])

        sock = self.open(server)
        self.exchange(sock, get(b"journaled"), response(b"journaled", b"replayed"),
                      "the journal's write")
        self.exchange(sock, get(b"kept"), response(b"kept", b"1"), "the record file's pair")
        self.assertEqual(leftover_names(server.data_dir), [])
        self.assertEqual(server.read_file(RECORD), RECORD_BYTES)
        self.assertEqual(server.read_file(NOTES), NOTES_BYTES)

    def test_a_server_refused_by_the_lock_removes_nothing(self):
        first = self.start_server()
        self.assertEqual([line for line in first.err.lines() if "leftover" in line], [],
                         "a start with nothing to remove says nothing")
        # Planted while the first server runs: to the second one they look like leftovers.
        for name, data in LEFTOVERS:
            write_file(first.path(name), data)

        second = Server(data_dir=False)
        self.addCleanup(second.stop)
        second.launch([str(pick_port()), "--data-dir", first.data_dir])
        self.assertEqual(second.wait_exit(EXIT_TIMEOUT), 255)
        self.assertEqual(second.err.data(),
                         b"Data directory %s is in use by another server\n" %
                         first.data_dir.encode())
        for name, data in LEFTOVERS:
            self.assertEqual(first.read_file(name), data, name)

        sock = self.open(first)
        self.exchange(sock, put(b"k", b"v"), SUCCESS, "the first still serves")


if __name__ == "__main__":
    unittest.main()
