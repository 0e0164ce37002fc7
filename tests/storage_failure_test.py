"""Storage failures: a full disk (a file-size limit) and record files or a data directory that
cannot be written.

A failed put or delete is answered "Storage Error: Could not write record", leaves the record
file byte for byte as it was (a failed append is cut back, a failed rewrite never replaces
the file) and leaves the cache as it was; what was stored before stays readable, and once
the obstacle is gone the same requests succeed.

The full disk is a file-size limit (RLIMIT_FSIZE) on the server process, with SIGXFSZ
ignored, so a write that would pass the limit writes what fits and then fails with EFBIG
instead of killing the process. The limit holds for every file the server writes, so a
rewrite through temp_<n>.csv fails when the new content would pass it; a delete only ever
shrinks a file, so it always fits.

The permission cases need a server that file permissions bind. Root ignores them, so when
the tests run as root (as in CI) the server runs as the unprivileged user "nobody" (65534),
with no supplementary groups, in a working directory given to that user.
"""

import errno
import os
import resource
import shutil
import signal
import stat
import tempfile
import time
import unittest

from server_harness import (
    NOT_FOUND, STORAGE_ERROR, SUCCESS, ServerTestCase, delete, describe, get, put,
    reachable_by_others, response, server_binary)

# The file-size limit of the limited server, in bytes.
LIMIT = 8192

# The user that runs the server in the permission tests when the tests run as root.
NOBODY = 65534

OPEN_ERROR = b"\nError opend file\n"


def file_size_limit(limit):
    """A preexec_fn: files of the server may not grow beyond `limit` bytes, and a write that
    tries fails with EFBIG (SIGXFSZ ignored; an ignored disposition survives exec)."""
    def preexec():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return preexec


def record_name(n):
    return "kvstore_setid_%d.csv" % n


def line(key, value):
    return key + b"," + value + b"\n"


def filler(length, seed=b"v"):
    """A value of exactly `length` bytes."""
    return (seed * length)[:length]


def value_for_line(key, line_length, seed=b"v"):
    """The value that makes the record line of `key` exactly `line_length` bytes long."""
    return filler(line_length - len(key) - 2, seed)


class StorageTestCase(ServerTestCase):
    """Steps, file checks and restarts shared by the storage tests."""

    def exchange_all(self, sock, steps, what):
        for i, (req, expected) in enumerate(steps):
            self.exchange(sock, req, expected, "%s, step %d" % (what, i + 1))

    def assertRecordFile(self, server, n, expected, what):
        self.assertBytes(server.read_file(record_name(n)), expected, what)

    def assertNoTempFile(self, server):
        left = [name for name in os.listdir(server.data_dir) if name.startswith("temp_")]
        self.assertEqual(left, [], "temporary files left in ServerData/")

    def assertNoSanitizerReport(self, server):
        """Kills the server, and checks that its standard error holds no report of a
        sanitizer (a build with AddressSanitizer, UBSan or ThreadSanitizer)."""
        server.kill()
        for mark in (b"Sanitizer", b"runtime error"):
            self.assertNotIn(mark, server.err.data(), describe(server.err.data()))

    def restart(self, server, preexec_fn=None):
        """Kills the server and starts it again on the same files: nothing is cached then,
        so every get reads the record file."""
        self.assertNoSanitizerReport(server)
        server.preexec_fn = preexec_fn
        server.start()


class FileSizeLimitTest(StorageTestCase):
    """`server PORT 2 4 2 --write-through` whose files may not grow beyond LIMIT bytes (the
    journal's segments stay within it too). Keys of even length live in kvstore_setid_0.csv,
    keys of odd length in kvstore_setid_1.csv. A write is answered once its record file holds
    it, so the files can be read after each answer."""

    def start_limited(self, prepare=None):
        return self.start_server((2, 4, 2, "--write-through"), prepare=prepare,
                                 preexec_fn=file_size_limit(LIMIT))

    def test_appends_stop_at_the_limit_and_leave_no_partial_line(self):
        server = self.start_limited()
        sock = self.open(server)
        # Eight lines of 1000 bytes: 8000 bytes, 192 left.
        keys = [b"k%03d" % i for i in range(8)]
        values = {key: value_for_line(key, 1000, b"%d" % i) for i, key in enumerate(keys)}
        self.exchange_all(sock, [(put(key, values[key]), SUCCESS) for key in keys], "filling")
        full = b"".join(line(key, values[key]) for key in keys)
        self.assertRecordFile(server, 0, full, "the filled record file")

        # A line of 1000 bytes: the first 192 would fit, the write fails after them.
        self.exchange(sock, put(b"k008", value_for_line(b"k008", 1000)), STORAGE_ERROR,
                      "a put that passes the limit")
        self.assertRecordFile(server, 0, full, "after the put that passed the limit")

        # A line of exactly the 192 bytes left fits.
        exact = value_for_line(b"x192", 192, b"x")
        self.exchange(sock, put(b"x192", exact), SUCCESS, "a put that ends at the limit")
        full += line(b"x192", exact)
        self.assertEqual(len(full), LIMIT)
        self.assertRecordFile(server, 0, full, "the record file at the limit")

        # Not one byte more: the shortest line ("zz,v\n") fails without writing anything.
        self.exchange(sock, put(b"zz", b"v"), STORAGE_ERROR, "a put into the full file")
        self.assertRecordFile(server, 0, full, "after the put into the full file")
        self.assertNoTempFile(server)

        # The other set's file has room, and earlier records stay readable.
        self.exchange(sock, put(b"odd", b"fine"), SUCCESS, "a put into the other set")
        self.assertRecordFile(server, 1, b"odd,fine\n", "the other set's file")
        reads = [(get(key), response(key, values[key])) for key in keys]
        reads += [(get(b"x192"), response(b"x192", exact)), (get(b"k008"), NOT_FOUND),
                  (get(b"zz"), NOT_FOUND)]
        self.exchange_all(sock, reads, "gets while the file is full")

        # The same from the files alone, after a restart under the same limit.
        self.restart(server, file_size_limit(LIMIT))
        sock = self.open(server)
        self.exchange_all(sock, reads, "gets after a restart")

        # Deleting two records shrinks the file, and then the refused put fits.
        self.exchange_all(sock, [(delete(b"k000"), SUCCESS), (delete(b"k001"), SUCCESS)],
                          "deletes in the full file")
        full = full[2000:]
        self.assertRecordFile(server, 0, full, "after two deletes")
        k008 = value_for_line(b"k008", 1000)
        self.exchange_all(sock, [(put(b"k008", k008), SUCCESS),
                                 (get(b"k008"), response(b"k008", k008)),
                                 (get(b"k000"), NOT_FOUND)],
                          "the refused put once there is room")
        full += line(b"k008", k008)
        self.assertRecordFile(server, 0, full, "after the put that fits again")
        self.assertNoTempFile(server)

        # Without the limit the file grows past it.
        self.restart(server)
        sock = self.open(server)
        big = filler(20000, b"B")
        self.exchange_all(sock, [(put(b"zz", big), SUCCESS), (get(b"zz"), response(b"zz", big)),
                                 (get(b"k007"), response(b"k007", values[b"k007"]))],
                          "puts without the limit")
        self.assertRecordFile(server, 0, full + line(b"zz", big), "after a restart without the "
                              "limit")
        self.assertNoSanitizerReport(server)

    def test_failed_append_after_a_last_line_without_line_feed(self):
        # A hand-written file whose last line lacks its line feed, 2 bytes below the limit: a
        # put writes a line feed and then its line, and neither may stay.
        first = line(b"p1", value_for_line(b"p1", LIMIT - 2 - len(b"p2,open")))
        written = first + b"p2,open"
        self.assertEqual(len(written), LIMIT - 2)

        def prepare(data_dir):
            with open(os.path.join(data_dir, record_name(0)), "wb") as f:
                f.write(written)

        server = self.start_limited(prepare)
        sock = self.open(server)
        self.exchange(sock, put(b"p3", b"new"), STORAGE_ERROR, "a put after the open line")
        self.assertRecordFile(server, 0, written, "after the failed put")
        self.exchange_all(sock, [(get(b"p2"), response(b"p2", b"open")),
                                 (get(b"p3"), NOT_FOUND),
                                 (delete(b"p1"), SUCCESS),
                                 (put(b"p3", b"new"), SUCCESS),
                                 (get(b"p3"), response(b"p3", b"new"))],
                          "after the failed put")
        self.assertRecordFile(server, 0, b"p2,open\np3,new\n", "after a delete made room")
        self.assertNoTempFile(server)
        self.assertNoSanitizerReport(server)

    def test_rewrite_beyond_the_limit_leaves_file_and_cache(self):
        server = self.start_limited()
        sock = self.open(server)
        keys = [b"k%03d" % i for i in range(7)]
        values = {key: value_for_line(key, 1000, b"%d" % i) for i, key in enumerate(keys)}
        values[b"r000"] = value_for_line(b"r000", 1000, b"r")
        keys.append(b"r000")
        self.exchange_all(sock, [(put(key, values[key]), SUCCESS) for key in keys], "filling")
        # r000 is found once, so the cache pins its entry and answers its gets from now on.
        self.exchange(sock, get(b"r000"), response(b"r000", values[b"r000"]), "pinning r000")
        full = b"".join(line(key, values[key]) for key in keys)
        before = os.stat(server.path(record_name(0)))

        # Each rewrite would make the file 8400 bytes: refused, file and cache unchanged.
        longer = value_for_line(b"r000", 1400, b"R")
        self.exchange_all(sock, [(put(b"r000", longer), STORAGE_ERROR),
                                 (put(b"k003", longer), STORAGE_ERROR),
                                 (get(b"r000"), response(b"r000", values[b"r000"])),
                                 (get(b"k003"), response(b"k003", values[b"k003"]))],
                          "rewrites that pass the limit")
        self.assertRecordFile(server, 0, full, "after the refused rewrites")
        after = os.stat(server.path(record_name(0)))
        self.assertEqual((after.st_ino, after.st_size, after.st_mtime_ns),
                         (before.st_ino, before.st_size, before.st_mtime_ns),
                         "the record file was replaced or written")
        self.assertNoTempFile(server)

        # From the file alone, after a restart under the same limit.
        self.restart(server, file_size_limit(LIMIT))
        sock = self.open(server)
        self.exchange_all(sock, [(get(key), response(key, values[key])) for key in keys],
                          "gets after a restart")

        # A rewrite that fits, a delete, and then the longer rewrite fits too.
        shorter = b"short"
        self.exchange_all(sock, [(put(b"r000", shorter), SUCCESS),
                                 (delete(b"k003"), SUCCESS),
                                 (put(b"k004", longer), SUCCESS),
                                 (get(b"r000"), response(b"r000", shorter)),
                                 (get(b"k003"), NOT_FOUND),
                                 (get(b"k004"), response(b"k004", longer))],
                          "rewrites once there is room")
        expected = b"".join(line(key, values[key]) for key in keys
                            if key not in (b"r000", b"k003", b"k004"))
        expected += line(b"r000", shorter) + line(b"k004", longer)
        self.assertRecordFile(server, 0, expected, "after the rewrites that fit")
        self.assertNoTempFile(server)
        self.assertNoSanitizerReport(server)


class PermissionTestCase(StorageTestCase):
    """Servers that file permissions bind: run as "nobody" when the tests run as root."""

    def server_options(self):
        if os.geteuid() != 0:
            return {}
        options = {"user": NOBODY, "group": NOBODY}
        program = server_binary()
        if not reachable_by_others(program):
            # Another user could not reach the program where it is: run a copy.
            place = tempfile.mkdtemp(prefix="kv-server-program-")
            self.addCleanup(shutil.rmtree, place, ignore_errors=True)
            os.chmod(place, 0o755)
            options["program"] = os.path.join(place, "server")
            shutil.copy2(program, options["program"])
            os.chmod(options["program"], 0o755)
        return options

    def start_bound(self, args, files):
        """A server whose ServerData/ holds `files` (name: bytes) when it starts."""
        def prepare(data_dir):
            for name, data in files.items():
                with open(os.path.join(data_dir, name), "wb") as f:
                    f.write(data)
        options = self.server_options()
        try:
            server = self.start_server(args, prepare=prepare, **options)
        except PermissionError as error:
            # Root without the right to change its user (a restricted container, say): the
            # switch fails with EPERM before the program runs. A program that user cannot run
            # fails with EACCES, naming it, and is a fault of the test's set-up.
            if "user" not in options or error.errno != errno.EPERM:
                raise
            self.skipTest("root ignores file permissions, and the server cannot be started "
                          "as nobody: %s" % error)
        if "user" in options:
            with open("/proc/%d/status" % server.proc.pid) as f:
                uids = next(entry for entry in f if entry.startswith("Uid:")).split()[1:]
            self.assertEqual(set(uids), {str(NOBODY)}, "the server does not run as nobody")
        return server

    def assertOpenErrorReported(self, server):
        """The store's error text for a record file that cannot be opened or created has come
        on standard error (it may still be on its way through the pipe)."""
        server.err.wait_until(lambda lines: OPEN_ERROR in "\n".join(lines).encode() + b"\n",
                              repr(OPEN_ERROR))

    def chmod_for_the_test(self, path, mode, restored):
        # The store tells a changed file by its times (among others); a change within one tick
        # of a coarse file system clock could look like none.
        time.sleep(0.05)
        os.chmod(path, mode)
        self.addCleanup(os.chmod, path, restored)

    def assertFileComes(self, server, name, expected, what):
        """The file `name` of ServerData/ holds `expected` once the checkpoints of the answered
        writes are made."""
        try:
            got = server.wait_for_file(name, lambda data: data == expected)
        except AssertionError:
            got = server.read_file(name) if os.path.exists(server.path(name)) else b""
        self.assertBytes(got, expected, "%s: %s" % (what, name))

    def assertDataDir(self, server, expected, what):
        """ServerData/ holds exactly the files `expected` (name: bytes), besides the journal of
        the running server, once the checkpoints of the answered writes are made."""
        for name, data in expected.items():
            self.assertFileComes(server, name, data, what)
        self.assertEqual(server.data_files(), sorted(expected), "%s: files in ServerData/" % what)


class ReadOnlyRecordFileTest(PermissionTestCase):
    """`server PORT 2 2 2`; keys of length 2 live in kvstore_setid_0.csv, which is made
    read-only while the server runs, keys of length 3 in kvstore_setid_1.csv."""

    def test_read_only_record_file(self):
        set0 = b"".join(line(b"a%d" % i, b"value-a%d" % i) for i in range(6))
        set1 = b"".join(line(b"b%02d" % i, b"value-b%02d" % i) for i in range(3))
        files = {record_name(0): set0, record_name(1): set1}
        server = self.start_bound((2, 2, 2), files)
        sock = self.open(server)
        # a0 is found (and pinned in the cache), a6 put (and cached); the other keys of set 0
        # are only in the file.
        self.exchange_all(sock, [(get(b"a0"), response(b"a0", b"value-a0")),
                                 (put(b"a6", b"value-a6"), SUCCESS)], "before")
        set0 += line(b"a6", b"value-a6")
        files[record_name(0)] = set0
        # The put is in the file before the file is made read-only.
        self.assertFileComes(server, record_name(0), set0, "before")
        record = server.path(record_name(0))
        self.chmod_for_the_test(record, 0o444, 0o644)
        mtime = os.stat(record).st_mtime_ns

        self.exchange_all(sock, [
            (put(b"a7", b"new"), STORAGE_ERROR),        # a new key: no append
            (put(b"a0", b"changed"), STORAGE_ERROR),    # rewrites of cached keys
            (put(b"a6", b"changed"), STORAGE_ERROR),
            (put(b"a1", b"changed"), STORAGE_ERROR),    # a rewrite of a key only in the file
            (delete(b"a1"), STORAGE_ERROR),
            (delete(b"a6"), STORAGE_ERROR),
            (delete(b"zz"), STORAGE_ERROR),             # the file that would tell is unusable
            # The cache still answers for its keys, with the values it held.
            (get(b"a0"), response(b"a0", b"value-a0")),
            (get(b"a6"), response(b"a6", b"value-a6")),
            # A key the cache does not hold is looked up in the record file, which a get opens
            # for reading alone when it may not be written.
            (get(b"a7"), NOT_FOUND),
            (get(b"a3"), response(b"a3", b"value-a3")),
            # The other set is not affected.
            (put(b"b09", b"value-b09"), SUCCESS),
            (get(b"b01"), response(b"b01", b"value-b01")),
        ], "with kvstore_setid_0.csv read-only")
        set1 += line(b"b09", b"value-b09")
        files[record_name(1)] = set1
        self.assertDataDir(server, files, "with kvstore_setid_0.csv read-only")
        self.assertEqual(os.stat(record).st_mtime_ns, mtime, "the read-only file was written")
        self.assertEqual(stat.S_IMODE(os.stat(record).st_mode), 0o444)
        self.assertOpenErrorReported(server)

        self.exchange(sock, get(b"a2"), response(b"a2", b"value-a2"),
                      "a get of a key only in the read-only file")

        os.chmod(record, 0o644)
        self.exchange_all(sock, [
            (put(b"a7", b"new"), SUCCESS),
            (put(b"a0", b"changed"), SUCCESS),
            (delete(b"a1"), SUCCESS),
            (get(b"a0"), response(b"a0", b"changed")),
            (get(b"a1"), NOT_FOUND),
            (get(b"a2"), response(b"a2", b"value-a2")),
            (get(b"a7"), response(b"a7", b"new")),
        ], "once the file is writable again")
        expected = b"".join(line(b"a%d" % i, b"value-a%d" % i) for i in (2, 3, 4, 5, 6))
        expected += line(b"a7", b"new") + line(b"a0", b"changed")
        self.assertFileComes(server, record_name(0), expected, "once the file is writable again")
        self.assertNoTempFile(server)
        self.assertNoSanitizerReport(server)


class ReadOnlyDataDirTest(PermissionTestCase):
    """`server PORT 3 2 2` with ServerData/ made read-only while it runs. Keys of length 3
    live in kvstore_setid_0.csv, of length 4 in kvstore_setid_1.csv; set 2 (length 5) has no
    file yet. In a read-only directory no temporary file and no record file can be made, so
    rewrites, deletes and the first put of a set are refused; the record files themselves are
    still writable."""

    def test_read_only_data_directory(self):
        set0 = b"".join(line(b"c%02d" % i, b"value-c%02d" % i) for i in range(4))
        set1 = b"".join(line(b"d%03d" % i, b"value-d%03d" % i) for i in range(3))
        files = {record_name(0): set0, record_name(1): set1}
        server = self.start_bound((3, 2, 2), files)
        sock = self.open(server)
        self.exchange(sock, get(b"c00"), response(b"c00", b"value-c00"), "pinning c00")
        self.chmod_for_the_test(server.data_dir, 0o555, 0o755)

        self.exchange_all(sock, [
            (put(b"c00", b"changed"), STORAGE_ERROR),      # rewrites need temp_0.csv
            (put(b"c01", b"changed"), STORAGE_ERROR),
            (put(b"d000", b"changed"), STORAGE_ERROR),
            (delete(b"c02"), STORAGE_ERROR),
            (delete(b"d001"), STORAGE_ERROR),
            (put(b"e0000", b"new"), STORAGE_ERROR),        # kvstore_setid_2.csv cannot be made
            (delete(b"e0000"), NOT_FOUND),                 # no record file: nothing to delete
            (delete(b"c99"), NOT_FOUND),                   # nothing to cut: nothing rewritten
            (get(b"c00"), response(b"c00", b"value-c00")),
            (get(b"c01"), response(b"c01", b"value-c01")),
            (get(b"c02"), response(b"c02", b"value-c02")),
            (get(b"d000"), response(b"d000", b"value-d000")),
            (get(b"d001"), response(b"d001", b"value-d001")),
            (get(b"e0000"), NOT_FOUND),
        ], "with ServerData/ read-only")
        self.assertDataDir(server, files, "with ServerData/ read-only")
        self.assertOpenErrorReported(server)

        # Appending a new key to an existing record file changes no directory entry, so it
        # still works (the file itself is writable).
        self.exchange_all(sock, [(put(b"c50", b"appended"), SUCCESS),
                                 (get(b"c50"), response(b"c50", b"appended"))],
                          "a new key in an existing record file")
        set0 += line(b"c50", b"appended")
        files[record_name(0)] = set0
        self.assertDataDir(server, files, "after the append")

        os.chmod(server.data_dir, 0o755)
        self.exchange_all(sock, [
            (put(b"c00", b"changed"), SUCCESS),
            (delete(b"c02"), SUCCESS),
            (delete(b"d001"), SUCCESS),
            (put(b"e0000", b"new"), SUCCESS),
            (get(b"c00"), response(b"c00", b"changed")),
            (get(b"c02"), NOT_FOUND),
            (get(b"d001"), NOT_FOUND),
            (get(b"e0000"), response(b"e0000", b"new")),
        ], "once ServerData/ is writable again")
        files[record_name(0)] = (line(b"c01", b"value-c01") + line(b"c03", b"value-c03") +
                                 line(b"c50", b"appended") + line(b"c00", b"changed"))
        files[record_name(1)] = line(b"d000", b"value-d000") + line(b"d002", b"value-d002")
        files[record_name(2)] = line(b"e0000", b"new")
        self.assertDataDir(server, files, "once ServerData/ is writable again")
        self.assertNoSanitizerReport(server)


def crc32c(data, crc=0):
    """CRC-32C (Castagnoli), as the journal's checksums use it."""
    crc ^= 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def journal_segment(sets, writes):
    """The bytes of a journal segment of `sets` sets holding `writes`, (key, value or None for
    a delete) each, by the format of store/journal_format.h."""
    header = b"KVJRNL01" + sets.to_bytes(4, "little")
    data = header + crc32c(header).to_bytes(4, "little")
    for key, value in writes:
        payload = (b"P" if value is not None else b"D") + len(key).to_bytes(4, "little") + key
        payload += value or b""
        length = len(payload).to_bytes(4, "little")
        crc = crc32c(length + payload)
        masked = (((crc >> 15) | (crc << 17)) + 0xA282EAD8) & 0xFFFFFFFF
        data += masked.to_bytes(4, "little") + length + payload
    return data


class UnplaceableJournalTest(StorageTestCase):
    """A journal left by a crash whose writes of one set its record file cannot take (it is a
    directory): the server starts all the same, serves those writes from memory, and keeps
    the journal; the other set's writes are in its file."""

    def test_writes_a_file_cannot_take_are_served_and_kept(self):
        def prepare(data_dir):
            with open(os.path.join(data_dir, "journal_1.log"), "wb") as f:
                f.write(journal_segment(2, [(b"ab", b"1"), (b"a", b"2"), (b"ab", b"3")]))
            os.mkdir(os.path.join(data_dir, record_name(0)))

        server = self.start_server((2, 4, 2), prepare=prepare)
        sock = self.open(server)
        self.exchange_all(sock, [(get(b"ab"), response(b"ab", b"3")),
                                 (get(b"a"), response(b"a", b"2"))], "after the start")
        said = server.err.data()
        self.assertIn(b"Journal replayed: 3 writes recovered in", said, describe(said))
        self.assertIn(b"Journal: 1 writes wait for room in their record files", said,
                      describe(said))
        self.assertEqual(server.read_file(record_name(1)), line(b"a", b"2"))
        self.assertTrue(os.path.exists(server.path("journal_1.log")), "the journal was removed")
        self.assertNoSanitizerReport(server)


if __name__ == "__main__":
    unittest.main()
