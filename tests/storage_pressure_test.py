"""Storage under pressure: few descriptors, a full disk, a disk close to full, and read-only
media.

- Few descriptors: the server runs under a small RLIMIT_NOFILE. It raises its soft limit as
  far as the hard limit allows, keeps descriptors for its connections and for the files that
  requests open, and keeps record files open between requests only within what is left. A
  get of a stored key answers its value, or "Storage Error: Could not read record" when no
  descriptor could be had, and never "Does not exist". When the limit leaves room for fewer
  than 199 connections, the server says so in one line on standard error and serves fewer
  connections at once; the other clients wait in the listen backlog.
- A full disk: ServerData/ is a small tmpfs that the test mounts (this needs root; the tests
  skip otherwise). A put that would grow a set's record file is refused while the free space
  left after it would be less than that file, which is what a delete in the set needs for
  its copy: so a full disk can always be emptied through the server, one delete at a time.
- A disk close to full: the record files that rewrites replace are freed by a thread of the
  server a little later. Overwrites that meet a disk filled by such files wait for them to be
  freed and do not fail.
- Read-only media: ServerData/ is a tmpfs remounted read-only with record files on it. The
  server starts without a journal, gets answer from the record files, and writes answer the
  storage error.
"""

import os
import re
import resource
import shutil
import subprocess
import threading
import time
import unittest

from hostile_harness import SLOWDOWN, note
from server_harness import (
    JOURNAL_REPLAYED, NOT_FOUND, READ_ERROR, SOCKET_TIMEOUT, STORAGE_ERROR, SUCCESS, Server,
    ServerTestCase, delete, describe, get, kvclient, put, read_response, response)

# The one line the server writes on standard error when its descriptor limit leaves room for
# fewer connections than it serves otherwise.
FEWER_CONNECTIONS = re.compile(
    r"^Warning: the open files limit \(RLIMIT_NOFILE\) is (\d+): at most (\d+) connections are "
    r"served at once$")


# The line the server writes each time its connections reach the limit it serves at once.
CONNECTION_LIMIT = re.compile(r"connection limit of \d+ reached; new clients wait")
# The line that names the temporary files a killed server left, which start-up removes.
LEFTOVERS = re.compile(r"Removed \d+ leftover files? from ServerData \([^)]*\): .*")


def record_name(n):
    return "kvstore_setid_%d.csv" % n


def line(key, value):
    return key + b"," + value + b"\n"


def ask(sock, request, expected=None):
    sock.sendall(request)
    return read_response(sock, expected)


def soft_descriptor_limit(pid):
    with open("/proc/%d/limits" % pid) as f:
        row = next(entry for entry in f if entry.startswith("Max open files"))
    return int(row.split()[3])


class DescriptorLimitTest(ServerTestCase):
    """`server PORT 100 8 4` under RLIMIT_NOFILE: puts to keys of 60 lengths (60 record
    files), a restart, 40 idle clients, and a get of every stored key."""

    PAIRS = [(bytes([seed]) * length, b"value-%c-%d" % (seed, length))
             for length in range(1, 61) for seed in b"ab"]
    IDLE_CLIENTS = 40

    def scenario(self, soft, hard):
        """Runs the scenario under the limits (soft, hard) and returns the server."""
        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        server = self.start_server((100, 8, 4), preexec_fn=limit)
        sock = self.open(server)
        refused = [key for key, value in self.PAIRS if ask(sock, put(key, value)) != SUCCESS]
        sock.close()

        # Nothing is cached after a restart: every get reads a record file, while the idle
        # clients hold descriptors (those beyond the connections served wait in the backlog).
        server.kill()
        server.start()
        getter = self.open(server)
        idle = [self.open(server) for _ in range(self.IDLE_CLIENTS)]
        answers = {}
        for key, value in self.PAIRS:
            got = ask(getter, get(key), response(key, value))
            answers.setdefault(
                "value" if got == response(key, value) else
                "read error" if got == READ_ERROR else
                "does not exist" if got == NOT_FOUND else describe(got), []).append(key)
        counts = {what: len(keys) for what, keys in answers.items()}
        note("limits (%d, %d): %d of %d puts refused; answers to the gets after a restart: %s"
             % (soft, hard, len(refused), len(self.PAIRS), counts))
        self.assertEqual(refused, [], "puts refused under the limit")
        self.assertEqual(sorted(answers), ["value"],
                         "answers to the gets of %d stored keys: %s" % (len(self.PAIRS), counts))
        for sock in idle:
            sock.close()
        self.assertNotIn(b"Sanitizer", server.err.data())
        return server

    def lines_besides_the_replay(self, server):
        """The lines on standard error of the restarted server, but for the one that says it
        replayed the journal the killed server left (which holds at most every put), those
        that say the idle clients reached the connection limit, and the one that names the
        temporary files the kill left."""
        lines = [entry for entry in server.err.data().decode().splitlines()
                 if not CONNECTION_LIMIT.fullmatch(entry) and not LEFTOVERS.fullmatch(entry)]
        replayed = [JOURNAL_REPLAYED.fullmatch(entry) for entry in lines]
        said = [match for match in replayed if match]
        self.assertEqual(len(said), 1, "one replay line: %s" % describe(server.err.data()))
        self.assertLessEqual(int(said[0].group(1)), len(self.PAIRS))
        return [entry for entry, match in zip(lines, replayed) if not match]

    # A sanitizer's runtime holds descriptors of its own from the start; the server counts
    # what is open when it starts, so the limit of 64 works in those builds too.
    def test_hard_limit_too_small_for_every_connection(self):
        server = self.scenario(64, 64)
        lines = self.lines_besides_the_replay(server)
        self.assertEqual(len(lines), 1, describe(server.err.data()))
        said = FEWER_CONNECTIONS.match(lines[0])
        self.assertTrue(said, lines[0])
        self.assertEqual(int(said.group(1)), 64)
        self.assertTrue(1 <= int(said.group(2)) < 199, lines[0])

    def test_soft_limit_is_raised(self):
        server = self.scenario(64, 4096)
        raised = soft_descriptor_limit(server.proc.pid)
        self.assertGreater(raised, 64 + 199, "the soft limit was not raised")
        self.assertLessEqual(raised, 4096)
        self.assertEqual(self.lines_besides_the_replay(server), [], describe(server.err.data()))


def mount_tmpfs(test, path, size):
    """Mounts a tmpfs of `size` on the directory `path`; skips the test when it cannot."""
    if os.geteuid() != 0:
        test.skipTest("mounting a tmpfs needs root")
    try:
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0755" % size,
                               "tmpfs", path], capture_output=True, timeout=SOCKET_TIMEOUT)
    except (OSError, subprocess.TimeoutExpired) as error:
        test.skipTest("cannot mount a tmpfs: %s" % error)
    if done.returncode != 0:
        test.skipTest("cannot mount a tmpfs: %s" % done.stderr.decode().strip())


def unmount(path):
    subprocess.run(["umount", path], capture_output=True, timeout=SOCKET_TIMEOUT)


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


class SmallDiskTestCase(ServerTestCase):

    def start_on_tmpfs(self, args, size, prepare=None):
        """A server whose ServerData/ is a fresh tmpfs of `size`; `prepare(data_dir)` may put
        files there first. Killed, unmounted and removed when the test ends."""
        server = Server(args)
        self.addCleanup(shutil.rmtree, server.workdir, ignore_errors=True)
        mount_tmpfs(self, server.data_dir, size)
        self.addCleanup(unmount, server.data_dir)
        self.addCleanup(server.kill)
        if prepare:
            prepare(server.data_dir)
        server.start()
        return server

    def assertNoTempFile(self, server):
        left = [name for name in os.listdir(server.data_dir) if name.startswith("temp_")]
        self.assertEqual(left, [], "temporary files left in ServerData/")


class FullDiskTest(SmallDiskTestCase):
    """`server PORT 1 8 4 --write-through` (one record file) on a tmpfs of 2 MiB, which also
    holds the journal. A write is answered once the record file holds it, so the file can be
    read after each answer."""

    BIG = 200 * 1024

    def test_a_full_disk_can_be_emptied_one_delete_at_a_time(self):
        server = self.start_on_tmpfs((1, 8, 4, "--write-through"), "2m")
        total = free_bytes(server.data_dir)
        sock = self.open(server)

        # Values of 200 KiB until one is refused, then values of 1000 bytes until one is.
        stored = []
        for size, name in ((self.BIG, b"big%02d"), (1000, b"small%04d")):
            for i in range(total // size + 1):
                key = name % i
                value = ((b"%d-" % i) * size)[:size]
                answer = ask(sock, put(key, value))
                if answer != SUCCESS:
                    self.assertBytes(answer, STORAGE_ERROR, "put %r" % key)
                    break
                stored.append((key, value))
            else:
                self.fail("no put of %d bytes was refused on a full disk" % size)
            self.assertBytes(server.read_file(record_name(0)),
                             b"".join(line(key, value) for key, value in stored),
                             "the record file after a refused put")
        self.assertNoTempFile(server)
        big = sum(key.startswith(b"big") for key, _ in stored)
        note("%d KiB tmpfs: %d puts of 200 KiB and %d of 1000 bytes accepted, %d KiB left free"
             % (total // 1024, big, len(stored) - big, free_bytes(server.data_dir) // 1024))
        self.assertGreaterEqual(big, 3)

        # Nothing acknowledged is lost.
        server.kill()
        server.start()
        sock = self.open(server)
        for key, value in stored:
            self.exchange(sock, get(key), response(key, value), "get %r after a restart" % key)

        # Every delete succeeds, the big records first, and the disk empties.
        stored.sort(key=lambda pair: -len(pair[1]))
        failed = [key for key, _ in stored if ask(sock, delete(key)) != SUCCESS]
        self.assertEqual(failed, [], "deletes that failed, of %d" % len(stored))
        self.assertBytes(server.read_file(record_name(0)), b"", "the record file at the end")
        self.assertNoTempFile(server)
        # The replaced files are freed by the server's closing thread, a moment later.
        deadline = time.monotonic() + SOCKET_TIMEOUT
        while free_bytes(server.data_dir) < total - 64 * 1024 and time.monotonic() < deadline:
            time.sleep(0.01)  # only waits for the frees; orders nothing
        self.assertGreaterEqual(free_bytes(server.data_dir), total - 64 * 1024, "free at the end")

        server.kill()
        server.start()
        sock = self.open(server)
        for key, _ in stored[:20]:
            self.exchange(sock, get(key), NOT_FOUND, "get %r after the deletes" % key)
        server.kill()
        self.assertNotIn(b"Sanitizer", server.err.data())


class NearlyFullDiskTest(SmallDiskTestCase):
    """`server PORT 1 8 4` on a tmpfs of 2 MiB that holds a record file of KEYS x VALUE bytes
    and a ballast file, so that the space left is a few times what one rewrite needs."""

    CONNECTIONS = 4
    OVERWRITES = 200  # per connection, each of its own key
    BURST = 8  # overwrites sent at once
    VALUE = 150 * 1024
    BALLAST = 176 * 1024

    def value(self, connection, round_):
        text = b"c%d-r%d-" % (connection, round_)
        return (text * (self.VALUE // len(text) + 1))[:self.VALUE]

    def test_overwrites_wait_for_replaced_files_to_be_freed(self):
        keys = [b"key%d" % c for c in range(self.CONNECTIONS)]

        def prepare(data_dir):
            with open(os.path.join(data_dir, "ballast"), "wb") as f:
                f.write(b"\0" * self.BALLAST)
            with open(os.path.join(data_dir, record_name(0)), "wb") as f:
                f.write(b"".join(line(key, self.value(c, -1)) for c, key in enumerate(keys)))

        server = self.start_on_tmpfs((1, 8, 4), "2m", prepare)
        record = os.path.getsize(server.path(record_name(0)))
        free = free_bytes(server.data_dir)
        note("%d KiB free for rewrites of a record file of %d KiB" % (free // 1024,
                                                                     record // 1024))
        self.assertGreater(free, 2 * record, "the test needs room for two rewrites")

        failures = [0] * self.CONNECTIONS
        errors = []

        def overwrite(c):
            timeout = SOCKET_TIMEOUT * SLOWDOWN
            with kvclient.Client("127.0.0.1", server.port, timeout, timeout) as store:
                # In bursts, so that rewrites follow each other without a pause.
                for first in range(0, self.OVERWRITES, self.BURST):
                    results = store.pipeline(
                        [kvclient.Request(kvclient.Op.PUT, keys[c], self.value(c, r))
                         for r in range(first, min(first + self.BURST, self.OVERWRITES))])
                    errors.extend(r.detail for r in results
                                  if r.status is kvclient.Status.NETWORK_ERROR)
                    failures[c] += sum(not r.ok for r in results)

        threads = [threading.Thread(target=overwrite, args=(c,)) for c in range(self.CONNECTIONS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(errors, [])
        self.assertEqual(sum(failures), 0, "overwrites that failed, of %d" %
                         (self.CONNECTIONS * self.OVERWRITES))

        sock = self.open(server)
        last = self.OVERWRITES - 1
        for c, key in enumerate(keys):
            self.exchange(sock, get(key), response(key, self.value(c, last)))
        self.assertEqual(sorted(server.read_file(record_name(0)).splitlines(keepends=True)),
                         sorted(line(key, self.value(c, last)) for c, key in enumerate(keys)))
        self.assertNoTempFile(server)
        server.kill()
        self.assertNotIn(b"Sanitizer", server.err.data())


class ReadOnlyMediaTest(SmallDiskTestCase):
    """`server PORT 2 8 4` on a tmpfs that holds two record files and is then remounted
    read-only."""

    def test_gets_answer_from_a_read_only_mount(self):
        files = {record_name(0): line(b"k0", b"zero") + line(b"k2", b"two"),
                 record_name(1): line(b"key", b"three")}

        def prepare(data_dir):
            for name, data in files.items():
                with open(os.path.join(data_dir, name), "wb") as f:
                    f.write(data)
            done = subprocess.run(["mount", "-o", "remount,ro", data_dir], capture_output=True,
                                  timeout=SOCKET_TIMEOUT)
            if done.returncode != 0:
                self.skipTest("cannot remount the tmpfs read-only: %s" %
                              done.stderr.decode().strip())

        server = self.start_on_tmpfs((2, 8, 4), "1m", prepare)
        sock = self.open(server)
        for request, expected in [(get(b"k0"), response(b"k0", b"zero")),
                                  (get(b"k2"), response(b"k2", b"two")),
                                  (get(b"key"), response(b"key", b"three")),
                                  (get(b"k4"), NOT_FOUND),
                                  (put(b"k0", b"changed"), STORAGE_ERROR),
                                  (put(b"k6", b"new"), STORAGE_ERROR),
                                  (delete(b"key"), STORAGE_ERROR),
                                  (get(b"k0"), response(b"k0", b"zero"))]:
            self.assertBytes(ask(sock, request, expected), expected, describe(request))
        for name, data in files.items():
            with open(os.path.join(server.data_dir, name), "rb") as f:
                self.assertBytes(f.read(), data, name)
        self.assertNotIn(b"Sanitizer", server.err.data())


if __name__ == "__main__":
    unittest.main()
