"""Hostile files: names in ServerData/ that something else has filled, and a record file with a
line far longer than any record.

The server makes its temporary files (temp_<n>.csv for a rewrite, CacheXML.xml.tmp for the
snapshot) afresh: whatever stands at the name is removed, never written through, opened or
waited on, and what cannot be removed (a directory that is not empty) fails the operation with
a line on standard error that names the path. A line longer than the longest record
(262402 bytes) costs the server no more than a bounded amount of memory: it answers
"Oversized value" for it, serves the keys around it, and copies it byte for byte when it cuts
out another key.
"""

import hashlib
import os
import threading
import unittest

from hostile_harness import MIB, SANITIZER, SLOWDOWN, note
from server_harness import (
    NOT_FOUND, OVERSIZED_VALUE, SOCKET_TIMEOUT, STORAGE_ERROR,
    SUCCESS, ServerTestCase, delete, describe, get, put, response, snapshot)

RECORD = "kvstore_setid_0.csv"
TEMP = "temp_0.csv"
SNAPSHOT = "CacheXML.xml"
SNAPSHOT_TEMP = "CacheXML.xml.tmp"
OUTSIDE_BYTES = b"a file outside ServerData/ that the server must leave alone\n"
KEPT_BYTES = b"an operator's file inside the directory\n"

# The server stops 30 s after the last network event and then writes the snapshot.
IDLE_STOP_TIMEOUT = 30.0 + 15.0 * SLOWDOWN


def line(key, value):
    return key + b"," + value + b"\n"


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


# What stands at a temporary file's name before the server needs it: (name, maker), where
# maker(path, outside, missing) puts it there; `outside` is a file outside ServerData/ holding
# OUTSIDE_BYTES and `missing` a path outside that does not exist.
OBSTACLES = [
    ("symlink to an outside file", lambda path, outside, missing: os.symlink(outside, path)),
    ("symlink to a missing path", lambda path, outside, missing: os.symlink(missing, path)),
    ("FIFO", lambda path, outside, missing: os.mkfifo(path)),
    ("empty directory", lambda path, outside, missing: os.mkdir(path)),
    ("directory that is not empty",
     lambda path, outside, missing: (os.mkdir(path), write(os.path.join(path, "kept"),
                                                           KEPT_BYTES))),
    ("stale regular file", lambda path, outside, missing: write(path, b"a,stale\nz,9\n")),
    ("hard link to an outside file", lambda path, outside, missing: os.link(outside, path)),
]
NOT_REMOVABLE = "directory that is not empty"


def cannot_remove_line(path):
    return "Cannot remove %s to make a fresh file there: Directory not empty" % path


class HostileFilesTestCase(ServerTestCase):

    def start_with(self, args, maker, files=None):
        """A server whose ServerData/ holds `files` (name: bytes) and the obstacle at the
        name that `maker` is given; returns it with the paths of the outside file and the
        missing path."""
        paths = {}

        def prepare(data_dir):
            root = os.path.dirname(data_dir)
            paths["outside"] = os.path.join(root, "outside.txt")
            paths["missing"] = os.path.join(root, "missing.txt")
            write(paths["outside"], OUTSIDE_BYTES)
            for name, data in (files or {}).items():
                write(os.path.join(data_dir, name), data)
            maker(data_dir, paths["outside"], paths["missing"])

        server = self.start_server(args, prepare=prepare)
        return server, paths["outside"], paths["missing"]

    def exchange_all(self, sock, steps, what):
        for i, (req, expected) in enumerate(steps):
            self.exchange(sock, req, expected, "%s, step %d" % (what, i + 1))

    def assertOutsideUntouched(self, outside, missing, what):
        self.assertEqual(read(outside), OUTSIDE_BYTES, "%s: the outside file was written" % what)
        self.assertFalse(os.path.lexists(missing), "%s: a symlink's target was created" % what)

    def assertNoSanitizerReport(self, server):
        for mark in (b"Sanitizer", b"runtime error"):
            self.assertNotIn(mark, server.err.data(), describe(server.err.data()))


class TemporaryRecordFileTest(HostileFilesTestCase):
    """`server PORT 1 4 2`: every key is in kvstore_setid_0.csv, and rewrites go through
    temp_0.csv, where something else stands when the server starts. Written through, a rewrite
    is made before its answer; journaled, by the set's checkpoint a little after it."""

    def test_what_stands_at_the_temporary_file(self):
        self.check_obstacles(("--write-through",), self.read_now)

    def test_what_stands_at_the_temporary_file_of_a_checkpoint(self):
        self.check_obstacles((), self.read_once_checkpointed)

    @staticmethod
    def read_now(server, expected):
        return server.read_file(RECORD)

    @staticmethod
    def read_once_checkpointed(server, expected):
        return server.wait_for_file(RECORD, lambda data: data == expected)

    def check_obstacles(self, options, read_record):
        """Runs every obstacle case on a server with `options`; read_record(server, expected)
        gives the record file once it should hold the answered writes."""
        start = line(b"a", b"1") + line(b"b", b"2")
        for name, maker in OBSTACLES:
            with self.subTest(obstacle=name):
                server, outside, missing = self.start_with(
                    (1, 4, 2) + options,
                    lambda data_dir, outside, missing, maker=maker:
                        maker(os.path.join(data_dir, TEMP), outside, missing),
                    {RECORD: start})
                # A short timeout: an answer that waits on the FIFO would never come.
                sock = self.open(server, timeout=5.0 * SLOWDOWN)
                self.exchange(sock, put(b"c", b"3"), SUCCESS, "%s: a new key" % name)
                if name != NOT_REMOVABLE:
                    self.exchange_all(sock, [
                        (put(b"a", b"9"), SUCCESS),  # an overwrite: a rewrite through temp_0
                        (get(b"a"), response(b"a", b"9")),
                        (delete(b"b"), SUCCESS),     # a delete: another rewrite
                        (get(b"b"), NOT_FOUND),
                        (put(b"d", b"4"), SUCCESS),
                        (get(b"c"), response(b"c", b"3")),
                    ], name)
                    expected = line(b"c", b"3") + line(b"a", b"9") + line(b"d", b"4")
                    self.assertEqual(read_record(server, expected), expected,
                                     "%s: the record file" % name)
                    self.assertFalse(os.path.lexists(server.path(TEMP)),
                                     "%s: temp_0.csv is left" % name)
                else:
                    # Reported and kept; the operations that need no rewrite still work.
                    self.exchange_all(sock, [
                        (put(b"a", b"9"), STORAGE_ERROR),
                        (get(b"a"), response(b"a", b"1")),
                        (delete(b"b"), STORAGE_ERROR),
                        (get(b"b"), response(b"b", b"2")),
                        (put(b"d", b"4"), SUCCESS),
                    ], name)
                    temp = os.path.join("ServerData", TEMP)
                    server.err.wait_until(lambda lines: cannot_remove_line(temp) in lines,
                                          repr(cannot_remove_line(temp)))
                    self.assertEqual(read(os.path.join(server.path(TEMP), "kept")), KEPT_BYTES)
                    expected = start + line(b"c", b"3") + line(b"d", b"4")
                    self.assertEqual(read_record(server, expected), expected)
                    # Once the operator clears the name, rewrites work again.
                    os.remove(os.path.join(server.path(TEMP), "kept"))
                    os.rmdir(server.path(TEMP))
                    self.exchange_all(sock, [(put(b"a", b"9"), SUCCESS),
                                             (get(b"a"), response(b"a", b"9"))],
                                      "%s, once cleared" % name)
                self.assertOutsideUntouched(outside, missing, name)
                server.kill()
                self.assertNoSanitizerReport(server)

    def test_record_file_that_is_a_symlink_is_followed(self):
        # The record file may be a symlink that a user made: it is read and appended to
        # through the link (written through, so that the file holds the put when answered).
        def maker(data_dir, outside, missing):
            write(outside, line(b"a", b"1"))
            os.symlink(outside, os.path.join(data_dir, RECORD))

        server, outside, _ = self.start_with((1, 4, 2, "--write-through"), maker)
        sock = self.open(server)
        self.exchange_all(sock, [(get(b"a"), response(b"a", b"1")), (put(b"b", b"2"), SUCCESS)],
                          "through the symlink")
        self.assertEqual(read(outside), line(b"a", b"1") + line(b"b", b"2"))
        server.kill()
        self.assertNoSanitizerReport(server)


class SnapshotTemporaryFileTest(HostileFilesTestCase):
    """`server PORT 1 1 1` with something standing at CacheXML.xml.tmp; after one put the
    server stops by itself and writes its snapshot. The servers of all cases run at once, so
    that the 30 s idle stop is waited for once."""

    def test_what_stands_at_the_snapshot_temporary_file(self):
        previous = b"the snapshot of an earlier run\n"
        runs = []
        for name, maker in OBSTACLES:
            server, outside, missing = self.start_with(
                (1, 1, 1),
                lambda data_dir, outside, missing, maker=maker:
                    maker(os.path.join(data_dir, SNAPSHOT_TEMP), outside, missing),
                {SNAPSHOT: previous})
            sock = self.open(server)
            self.exchange(sock, put(b"k", b"v"), SUCCESS, name)
            sock.close()
            runs.append((name, server, outside, missing))

        statuses = {}

        def wait(name, server):
            try:
                statuses[name] = server.wait_exit(IDLE_STOP_TIMEOUT)
            except AssertionError as error:
                statuses[name] = error

        waiters = [threading.Thread(target=wait, args=(name, server))
                   for name, server, _, _ in runs]
        for waiter in waiters:
            waiter.start()
        for waiter in waiters:
            waiter.join()

        written = snapshot([[(b"k", b"v", False, True)]])
        for name, server, outside, missing in runs:
            with self.subTest(obstacle=name):
                self.assertEqual(statuses[name], 0, "%s: the server did not stop as usual"
                                 % name)
                self.assertOutsideUntouched(outside, missing, name)
                if name != NOT_REMOVABLE:
                    self.assertBytes(server.read_file(SNAPSHOT), written, "%s: snapshot" % name)
                    self.assertFalse(os.path.lexists(server.path(SNAPSHOT_TEMP)),
                                     "%s: CacheXML.xml.tmp is left" % name)
                else:
                    temp = os.path.join("ServerData", SNAPSHOT_TEMP)
                    self.assertIn(cannot_remove_line(temp), server.err.lines())
                    self.assertEqual(server.read_file(SNAPSHOT), previous,
                                     "the earlier snapshot was not kept")
                    self.assertEqual(read(os.path.join(server.path(SNAPSHOT_TEMP), "kept")),
                                     KEPT_BYTES)
                self.assertNoSanitizerReport(server)


# ---------------------------------------------------------------------------------------
# A huge line

# The huge line's value, far longer than the longest record: the server reads past it at
# about 1 GB/s in every build, and a delete copies it in the kernel.
HUGE_VALUE = 400 * MIB
# Peak resident memory allowed for the whole server: the plain build holds about 5 MiB here, the
# sanitizer builds 12 (address) and 22 (thread) MiB, for their runtimes' own memory.
RSS_BOUND = (96 if SANITIZER else 64) * MIB
CHUNK = 4 * MIB


def peak_rss(pid):
    """VmHWM of the process, in bytes."""
    with open("/proc/%d/status" % pid) as f:
        for entry in f:
            if entry.startswith("VmHWM:"):
                return int(entry.split()[1]) * 1024
    raise AssertionError("no VmHWM for process %d" % pid)


def region_digest(path, offset, length):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        f.seek(offset)
        while length > 0:
            chunk = f.read(min(length, CHUNK))
            if not chunk:
                break
            digest.update(chunk)
            length -= len(chunk)
    return digest.hexdigest()


class HugeLineTest(HostileFilesTestCase):
    """`server PORT 1 8 2 --write-through` over a record file that holds, between ordinary
    lines, one line of hundreds of MiB and one whose key token alone is longer than any record.
    A write is answered once the record file holds it, so the file and the peak memory of
    the copy can be read after the last answer."""

    def test_huge_line_is_read_in_bounded_memory(self):
        head = line(b"a", b"1") + line(b"b", b"2")
        huge_start = b"huge,"
        long_key = line(b"x" * (2 * MIB), b"tail")  # a key token that no get can name
        tail = line(b"c", b"3") + b"e,5"  # the last line has no line feed
        layout = {}

        def prepare(data_dir):
            digest = hashlib.sha256()
            with open(os.path.join(data_dir, RECORD), "wb") as f:
                f.write(head)
                digest.update(huge_start)
                f.write(huge_start)
                block = bytes(range(ord("A"), ord("Z") + 1)) * (CHUNK // 26 + 1)
                left = HUGE_VALUE
                while left > 0:
                    chunk = block[:min(left, CHUNK)]
                    digest.update(chunk)
                    f.write(chunk)
                    left -= len(chunk)
                digest.update(b"\n")
                f.write(b"\n" + long_key + tail)
            layout["huge"] = (len(head), len(huge_start) + HUGE_VALUE + 1, digest.hexdigest())

        server = self.start_server((1, 8, 2, "--write-through"), prepare=prepare)
        huge_offset, huge_length, huge_digest = layout["huge"]
        size = huge_offset + huge_length + len(long_key) + len(tail)
        # A last line that ends on a page boundary would be taken for an append cut short.
        self.assertNotEqual(size % 4096, 0)

        sock = self.open(server, timeout=SOCKET_TIMEOUT * SLOWDOWN)
        self.exchange_all(sock, [
            (get(b"a"), response(b"a", b"1")),
            (get(b"huge"), OVERSIZED_VALUE),
            (get(b"b"), response(b"b", b"2")),
            (get(b"c"), response(b"c", b"3")),
            (get(b"e"), response(b"e", b"5")),
            # A delete of another key copies the huge line into the new file.
            (delete(b"b"), SUCCESS),
            (get(b"huge"), OVERSIZED_VALUE),
            (put(b"d", b"4"), SUCCESS),
            (get(b"c"), response(b"c", b"3")),
            (get(b"e"), response(b"e", b"5")),
        ], "around the huge line")
        peak = peak_rss(server.proc.pid)

        # The file: "b,2\n" gone, the last line terminated, "d,4\n" appended, the rest as it
        # was, the huge line byte for byte.
        path = server.path(RECORD)
        moved = huge_offset - len(line(b"b", b"2"))
        self.assertEqual(os.path.getsize(path), size - 4 + 1 + 4)
        self.assertEqual(region_digest(path, moved, huge_length), huge_digest,
                         "the huge line changed")
        with open(path, "rb") as f:
            self.assertEqual(f.read(moved), line(b"a", b"1"))
            f.seek(moved + huge_length)
            self.assertEqual(f.read(), long_key + tail + b"\n" + line(b"d", b"4"))
        server.kill()
        self.assertNoSanitizerReport(server)

        note("a record file with a line of %d MiB: peak RSS of the server %.1f MiB (bound %d "
             "MiB)" % (HUGE_VALUE // MIB, peak / MIB, RSS_BOUND // MIB))
        self.assertLess(peak, RSS_BOUND, "the server held the huge line in memory")


if __name__ == "__main__":
    unittest.main()


class OutsideChangeTest(ServerTestCase):
    """A record file that another program changes between two requests of one connection: the
    second request sees the file as it is now, whether it was written in place or replaced.
    Written through, the file holds every answered write when the other program changes it;
    journaled, the change comes once the checkpoints have brought the file up to date."""

    def test_second_request_sees_the_file_as_changed(self):
        self.check_changes(("--write-through",), lambda server, expected:
                           server.read_file(RECORD))

    def test_second_request_sees_the_file_as_changed_after_a_checkpoint(self):
        self.check_changes((), lambda server, expected:
                           server.wait_for_file(RECORD, lambda data: data == expected))

    def check_changes(self, options, read_record):
        """read_record(server, expected) gives the record file once it should hold the
        answered writes."""
        def in_place(path, data):
            write(path, data)

        def replaced(path, data):
            write(path + ".new", data)
            os.rename(path + ".new", path)

        for name, change in (("written in place", in_place), ("replaced", replaced)):
            with self.subTest(name):
                # One set of one way: a put of another key takes the only entry, so gets of
                # "a" come from the record file (or what the server keeps of it).
                server = self.start_server((1, 1, 1) + options)
                sock = self.open(server)
                self.exchange(sock, put(b"a", b"old"), SUCCESS)
                self.exchange(sock, put(b"b", b"2"), SUCCESS)
                self.exchange(sock, get(b"a"), response(b"a", b"old"))  # now cached
                self.exchange(sock, put(b"c", b"3"), SUCCESS)           # and no longer
                before = line(b"a", b"old") + line(b"b", b"2") + line(b"c", b"3")
                self.assertEqual(read_record(server, before), before)
                outside = line(b"b", b"2") + line(b"c", b"3") + line(b"a", b"fresher")
                change(server.path(RECORD), outside)
                self.exchange(sock, get(b"a"), response(b"a", b"fresher"))
                self.exchange(sock, put(b"d", b"4"), SUCCESS)
                after = outside + line(b"d", b"4")
                self.assertEqual(read_record(server, after), after)
