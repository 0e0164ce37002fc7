"""Crash safety: the server is killed with SIGKILL at random moments while
several connections put, overwrite and delete, and is started again on the same ServerData/
each time.

Every connection works on keys of its own, so the order of its answers is the truth for its
keys: mostly one request at a time, and now and then a burst of writes of distinct keys sent
together, which the server makes in one batch with the writes of other connections to the
same record file. Keys of varied lengths spread over every record file. Per key the test
keeps the last acknowledged state (a value, or absent) and the requests in flight when the
kill came (sent, not answered). After each kill it restarts the server and checks, through it
and then on the files:

- every acknowledged operation is there: a get answers the last acknowledged value, or "Does
  not exist" after a delete;
- an operation in flight is there whole or not at all;
- every record file is whole lines "key,value\\n" (it ends in a line feed or is empty), no
  key twice, each key in the file of its set, and the files hold what the gets answered;
- the restart replays the journal that the kill left into the record files: the files then
  hold exactly the acknowledged state (and the operations in flight that were done), whatever
  part of an append the kill cut short; a temp_<n>.csv left behind (by a kill during a
  checkpoint's rewrite, or planted with garbage once by the test) changes nothing. Standard
  error holds only what a replay says (what it recovered, and a journal tail the kill cut
  short).

Every other kill is aimed at the append of a long value, which the kernel may cut short.
The test prints the number of kills, of operations acknowledged and of operations found lost
(which must be 0) on standard error. KV_CRASH_KILLS sets the number of kills (default 24),
KV_CRASH_SEED the random seed (printed; the timing differs from run to run all the same).
"""

import os
import random
import re
import sys
import threading
import time
import unittest

from server_harness import (
    NOT_FOUND, SUCCESS, Server, ServerTestCase, connect, delete, describe, get, put,
    read_response, response)

SETS = 5
SERVER_ARGS = (SETS, 4, 4)      # sets, nway, threads
CONNECTIONS = 8
KEYS_PER_CONNECTION = 24
# A connection sends a burst of this many writes of distinct keys together with this chance.
BURST = (2, 6)
BURST_CHANCE = 0.3
KILLS = int(os.environ.get("KV_CRASH_KILLS", "24"))
# How long the connections work before a kill, in seconds.
RUN_TIME = (0.01, 0.5)
# Values at least this long take many pages of a record file.
LONG_VALUE = 30000
# In every other round the kill comes this soon (in seconds) after a connection has sent a
# put that appends a long value, to hit the append itself.
AFTER_LONG_APPEND = (0.0, 0.001)
# How long to wait for the connections to see the kill.
JOIN_TIMEOUT = 30.0

RECORD_FILE = re.compile(r"kvstore_setid_(\d+)\.csv$")
JOURNAL_FILE = re.compile(r"journal_(\d+)\.log$")
# What a restart after a kill may say on standard error: what the replay recovered, the
# torn last record of a journal segment that the kill cut short, and the temporary files the
# kill left, which start-up removes.
REPLAY_LINE = re.compile(rb"Journal replayed: \d+ writes recovered in [\d.]+ s$|"
                         rb"Journal: journal_\d+\.log: \d+ bytes dropped from offset \d+ "
                         rb"\(record cut short\)$|"
                         rb"Removed \d+ leftover files? from ServerData \([^)]*\): .*$")
TEMP_FILE = re.compile(r"temp_(\d+)\.csv$")


def key_of(connection, index):
    """A key of one connection alone; the padding varies its length, and so its set, over
    every set."""
    return b"c%dk%02d" % (connection, index) + b"_" * ((index * 7 + connection) % (2 * SETS))


def value_in(key, answer):
    """The value that the answer to a get of `key` gives: None for "Does not exist", else
    the bytes in its Value element (the whole answer if it has none)."""
    if answer == NOT_FOUND:
        return None
    head, tail = response(key, b"\0").split(b"\0")
    if answer.startswith(head) and answer.endswith(tail):
        return answer[len(head):len(answer) - len(tail)]
    return answer


class Worker:
    """One connection and its keys. Only its own thread changes the state of its keys while
    it runs; the main thread reads them once the thread has ended."""

    def __init__(self, number, keys, seed):
        self.number = number
        self.keys = keys
        self.rng = random.Random(seed)
        self.acked = {key: None for key in keys}   # the last acknowledged value, or None
        self.in_flight = {}                         # key: value or None, sent, not answered
        self.sequence = 0
        self.acknowledged = 0
        self.problems = []
        self.thread = None

    def new_value(self, key):
        """A value never used before; a few are long enough to take many pages of a file."""
        self.sequence += 1
        head = b"%s=%d.%d:" % (key, self.number, self.sequence)
        draw = self.rng.random()
        if draw < 0.10:
            length = self.rng.randrange(LONG_VALUE, 200000)
        elif draw < 0.25:
            length = self.rng.randrange(200, 8000)
        else:
            length = self.rng.randrange(1, 200)
        pattern = b"%d-%s" % (self.sequence, b"abcdefghijklmnopqrstuvwxyz"[self.sequence % 26:])
        return head + (pattern * (length // len(pattern) + 1))[:length]

    def start(self, port, killed, long_append):
        self.thread = threading.Thread(target=self.run, args=(port, killed, long_append),
                                       daemon=True)
        self.thread.start()

    def run(self, port, killed, long_append):
        try:
            self.work(port, killed, long_append)
        except Exception as error:  # a fault of the test itself: report it, do not hang
            self.problems.append("connection %d: %r" % (self.number, error))

    def work(self, port, killed, long_append):
        """Runs operations until the kill. Sets `long_append` once a put of a long value for
        a key without a record (an append of many pages) has been sent."""
        try:
            sock = connect(port)
        except OSError as error:
            if not killed.is_set():
                self.problems.append("connection %d could not connect: %s" % (self.number, error))
            return
        with sock:
            while True:
                if self.rng.random() < BURST_CHANCE:
                    keys = self.rng.sample(self.keys, self.rng.randrange(*BURST))
                    steps = [self.step(key, writes_only=True) for key in keys]
                else:
                    steps = [self.step(self.rng.choice(self.keys))]
                for key, _, _, after, _ in steps:
                    self.in_flight[key] = after
                try:
                    sock.sendall(b"".join(req for _, _, req, _, _ in steps))
                    if any(op == "put" and self.acked[key] is None and len(after) >= LONG_VALUE
                           for key, op, _, after, _ in steps):
                        long_append.set()
                    buf = b""
                    for key, op, _, after, expected in steps:
                        # Each answer is acknowledged as soon as it is whole.
                        while len(buf) < len(expected) and expected.startswith(buf):
                            chunk = sock.recv(1 << 20)
                            if not chunk:
                                raise OSError("connection closed")
                            buf += chunk
                        got, buf = buf[:len(expected)], buf[len(expected):]
                        if got != expected:
                            self.problems.append(
                                "connection %d, %s of %r (acknowledged: %s): got %s" %
                                (self.number, op, key, describe(self.acked[key] or b"absent"),
                                 describe(got + buf)))
                            return
                        self.acked[key] = after
                        del self.in_flight[key]
                        self.acknowledged += 1
                except (OSError, AssertionError) as error:
                    if not killed.is_set():
                        self.problems.append("connection %d failed before the kill: %s" %
                                             (self.number, error))
                    return

    def step(self, key, writes_only=False):
        """A random operation on `key`: (key, op, request, state after, expected answer)."""
        now = self.acked[key]
        draw = self.rng.random()
        if now is None:
            op = "put" if draw < 0.85 else "delete" if draw < 0.95 or writes_only else "get"
        else:
            op = "put" if draw < 0.45 else "delete" if draw < 0.8 or writes_only else "get"
        if op == "put":
            value = self.new_value(key)
            return key, op, put(key, value), value, SUCCESS
        if op == "delete":
            return key, op, delete(key), None, NOT_FOUND if now is None else SUCCESS
        return key, op, get(key), now, NOT_FOUND if now is None else response(key, now)


class CrashTest(ServerTestCase):

    def setUp(self):
        seed = os.environ.get("KV_CRASH_SEED")
        self.seed = int(seed) if seed else random.SystemRandom().randrange(1 << 32)
        self.rng = random.Random(self.seed)
        self.problems = []
        self.lost = 0

    def problem(self, text):
        if len(self.problems) < 50:
            self.problems.append(text)

    def record_files(self, server):
        """{name: bytes} of every record file."""
        return {name: server.read_file(name) for name in os.listdir(server.data_dir)
                if RECORD_FILE.match(name)}

    def check_server(self, server, workers):
        """Reads every key through the restarted server (which reads every set's record file
        afresh): each answers its last acknowledged state or, for the key in flight, the state
        that operation would leave. Takes the answer as the state from now on. Returns the
        number of operations in flight that were found done."""
        done = 0
        sock = self.open(server)
        for worker in workers:
            for key, acked in worker.acked.items():
                sock.sendall(get(key))
                got = read_response(sock)
                found = value_in(key, got)
                if found == acked:
                    continue
                if key in worker.in_flight and found == worker.in_flight[key]:
                    done += 1
                else:
                    self.lost += 1
                    flight = worker.in_flight.get(key, b"nothing")
                    self.problem("key %r: acknowledged %s, in flight %s, a get after the "
                                 "restart answered %s" %
                                 (key, describe(acked or b"absent"),
                                  describe(flight or b"absent"), describe(got)))
                worker.acked[key] = found
            worker.in_flight = {}
        sock.close()
        return done

    def check_files(self, server, workers):
        """Every record file is whole lines "key,value\\n", no key twice, each key in the file
        of its set, and together they hold exactly the state the gets answered."""
        records = {}
        for name, data in sorted(self.record_files(server).items()):
            if data and not data.endswith(b"\n"):
                self.problem("%s ends in a partial line: %s" % (name, describe(data[-200:])))
                data += b"\n"
            for text in data.split(b"\n")[:-1]:
                key, comma, value = text.partition(b",")
                if not comma or not key or not value:
                    self.problem("%s holds a line that is no record: %s" % (name, describe(text)))
                    continue
                if key in records:
                    self.problem("key %r stands twice in the record files" % key)
                if len(key) % SETS != int(RECORD_FILE.match(name).group(1)):
                    self.problem("key %r stands in %s" % (key, name))
                records[key] = value
        expected = {key: value for worker in workers for key, value in worker.acked.items()
                    if value is not None}
        for key in records.keys() | expected.keys():
            if records.get(key) != expected.get(key):
                self.problem("key %r: the record files hold %s, a get answered %s" %
                             (key, describe(records.get(key, b"nothing")),
                              describe(expected.get(key, b"nothing"))))

    def plant_garbage_temp(self, server, workers):
        """Writes a temporary file with garbage for the set that holds the most keys: other
        values for its keys, a key nobody wrote and a partial line."""
        keys = [key for worker in workers for key in worker.keys]
        counts = [sum(1 for key in keys if len(key) % SETS == n) for n in range(SETS)]
        n = counts.index(max(counts))
        garbage = b"".join(b"%s,garbage\n" % key for key in keys if len(key) % SETS == n)
        garbage += b"zz" * SETS + b",planted\n" + keys[0] + b",half a li"
        with open(server.path("temp_%d.csv" % n), "wb") as f:
            f.write(garbage)

    def test_kills_lose_no_acknowledged_operation(self):
        server = Server(SERVER_ARGS)
        self.addCleanup(server.stop)
        workers = [Worker(c, [key_of(c, i) for i in range(KEYS_PER_CONNECTION)],
                          self.rng.randrange(1 << 32)) for c in range(CONNECTIONS)]
        plant_at = KILLS // 2
        kills = in_flight = found_done = temps_left = cut_short = replays = 0
        started = time.monotonic()
        server.start()
        for round_ in range(KILLS):
            killed = threading.Event()
            long_append = threading.Event()
            for worker in workers:
                worker.start(server.port, killed, long_append)
            if round_ % 2:
                long_append.wait(RUN_TIME[1])
                time.sleep(self.rng.uniform(*AFTER_LONG_APPEND))
            else:
                time.sleep(self.rng.uniform(*RUN_TIME))
            killed.set()
            server.kill()
            kills += 1
            said = [line for line in server.err.data().splitlines()
                    if not REPLAY_LINE.match(line)]
            if said:
                self.problem("the server wrote on standard error: %s" % describe(b"\n".join(said)))
            for worker in workers:
                worker.thread.join(JOIN_TIMEOUT)
                if worker.thread.is_alive():
                    self.fail("connection %d did not end after the kill" % worker.number)
                in_flight += len(worker.in_flight)
                self.problems.extend(worker.problems)
                worker.problems = []

            # What the kill left. An append cut short by the kill leaves the first part of a
            # line, without its line feed; the restarted store cuts it off. Without a journal
            # to replay it changes nothing else; a temporary file changes nothing.
            temps = [name for name in os.listdir(server.data_dir) if TEMP_FILE.match(name)]
            journaled = any(JOURNAL_FILE.match(name) for name in os.listdir(server.data_dir))
            replays += journaled
            temps_left += bool(temps)
            if round_ == plant_at:
                self.plant_garbage_temp(server, workers)
                temps.append("a planted one")
            left = self.record_files(server)
            expected_after = {}
            for name, data in left.items():
                if data and not data.endswith(b"\n"):
                    cut_short += 1
                    data = data[:data.rfind(b"\n") + 1]
                expected_after[name] = data

            server.start()
            found_done += self.check_server(server, workers)
            self.check_files(server, workers)
            after = self.record_files(server)
            if not journaled and after != expected_after:
                self.problem("the restart (with %s) changed the record files otherwise than by "
                             "cutting off a partial last line: %s" %
                             (", ".join(temps) or "no temporary file",
                              sorted(name for name in after.keys() | expected_after.keys()
                                     if after.get(name) != expected_after.get(name))))
            if self.problems:
                break

        acknowledged = sum(worker.acknowledged for worker in workers)
        print("\ncrash test: seed %d, %d kills, %d operations acknowledged, %d in flight at a "
              "kill (%d found done), %d kills left a temporary file, %d a journal to replay, "
              "%d appends cut short, %d operations found lost, %.1f s" %
              (self.seed, kills, acknowledged, in_flight, found_done, temps_left, replays,
               cut_short, self.lost, time.monotonic() - started), file=sys.stderr)
        self.assertEqual(self.problems, [], "seed %d" % self.seed)
        self.assertEqual(self.lost, 0)
        self.assertGreaterEqual(kills, 20)
        self.assertGreater(acknowledged, kills * CONNECTIONS, "too little work between kills")


if __name__ == "__main__":
    unittest.main()
