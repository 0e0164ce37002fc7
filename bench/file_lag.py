#!/usr/bin/env python3
"""How long after a put is answered its set's record file holds it, measured beside a load.

    file_lag.py --port PORT --data-dir DIR [--host H] [--sets N] [--seconds S] [--rate R]
                [--poll-ms MS] [--timeout S] [--value-bytes N] [--load-pid PID] [--lags FILE]

While another program (kvbench) loads the server, this one puts a fresh unique value under one
of its own keys R times a second for S seconds, notes the moment each answer arrives, and polls
the record file of the key's set (DIR/kvstore_setid_<len(key) % sets>.csv) until the line
"key,value" stands in it. The time from the answer to the first check that found the line is
the probe's lag.

The probe keys have the form of kvbench's: "key:", an 18-digit number and 0 to 63 dots, so they
have the lengths of the load's keys and share their sets (and record files) with them. Their
numbers start at 10^11, outside any key space the load draws from (-k N uses 0 .. N-1): a
load key can be overwritten by the load before its checkpoint, and then the probe's value
would never reach the file. 256 probe keys are used in turn, so at 25 probes a second a key is
put again only after about 10 s (the default --timeout): a probe still unseen by then is
counted as unseen, not as seen late.

Two processes: one puts (a blocking connection, so each answer's time is taken when it
arrives), the other polls, and reads a record file again only when a stat shows it changed
(inode, size, modification or change time), or a quarter of a second after it last read it.
--poll-ms is the pause between two rounds of stats; the report also gives the measured time
between two checks of one set's file, which includes reading and searching the file and is
the real resolution.

With --load-pid the probing stops when that process ends (a zombie counts as ended), and
probes found after that are counted apart ("after_load"): once the load stops, the server
checkpoints its sets at once, so those lags are shorter than under load.

The summary is CSV on standard output (a header and one line): the puts made ("puts", the
first put of every probe key included), the probes timed, how many were seen, unseen, seen
after the load ended, and answered other than Success, then the lag's p50, p99 and maximum,
the pause between polls and the measured time between two checks of one set's file (p50 and
p99). Lags are in milliseconds, "inf"
where unseen probes reach the percentile (an unseen probe counts as an infinite lag).
--lags FILE also writes every probe's lag, one a line. Standard library only; the client is
python/kvclient.py.
"""

import argparse
import math
import multiprocessing
import os
import random
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import kvclient  # noqa: E402

PROBE_KEYS = 256
FIRST_NUMBER = 10**11
KEY_LENGTHS = 64
RECHECK_SECONDS = 0.25
COLUMNS = ("puts", "probes", "seen", "unseen", "after_load", "put_errors", "p50_ms", "p99_ms",
           "max_ms", "poll_ms", "check_p50_ms", "check_p99_ms")


def probe_key(j):
    """The j-th probe key (0 <= j < PROBE_KEYS): kvbench's form, j % 64 dots."""
    return "key:%018d%s" % (FIRST_NUMBER + j, "." * (j % KEY_LENGTHS))


def probe_value(tag, i, size):
    """The i-th probe's value: unique within a run (tag) and across probes, `size` bytes of
    letters and digits."""
    head = "p%06x%d" % (tag, i)
    if len(head) > size:
        raise ValueError("values of %d bytes cannot number %d probes" % (size, i + 1))
    return head + "x" * (size - len(head))


def percentile(sorted_values, q):
    """Nearest rank: the smallest value that at least q of the values do not exceed."""
    if not sorted_values:
        return None
    rank = max(1, math.ceil(q * len(sorted_values)))
    return sorted_values[rank - 1]


def load_running(pid):
    if pid is None:
        return True
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state not in ("Z", "X")


def prober(args, tag, conn):
    """Puts the probes and sends ("probe", key, value, answered) for each one answered
    Success, ("error", text) for any other answer, then ("done", count)."""
    count = 0
    with kvclient.Client(args.host, args.port) as client:
        # Every probe key once before the clock starts, so that every timed probe overwrites.
        for j in range(PROBE_KEYS):
            client.put(probe_key(j), probe_value(tag, 0, args.value_bytes))
        start = time.monotonic()
        while time.monotonic() - start < args.seconds and load_running(args.load_pid):
            pause = start + count / args.rate - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            key = probe_key(count % PROBE_KEYS)
            value = probe_value(tag, count + 1, args.value_bytes)
            result = client.put(key, value)
            answered = time.monotonic()
            if result.status == kvclient.Status.SUCCESS:
                conn.send(("probe", key, value, answered))
            else:
                conn.send(("error", "%s: %s" % (result.status.text, result.detail or "")))
            count += 1
    conn.send(("done", count))
    conn.close()


class SetFile:
    """One set's record file: its pending probes and what the last check saw."""

    def __init__(self, path):
        self.path = path
        self.pending = {}  # key -> (line, answered)
        self.signature = None
        self.read_at = -math.inf
        self.force = False
        self.last_check = None
        self.intervals = []  # seconds between two checks while probes were pending

    def check(self, now):
        """Stats the file and, if it changed (or a probe is new, or the last read is old),
        reads it; gives [(key, answered, seen)] of the probes it found."""
        if self.last_check is not None:
            self.intervals.append(now - self.last_check)
        self.last_check = now
        try:
            st = os.stat(self.path)
        except FileNotFoundError:
            return []
        signature = (st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
        if not (self.force or signature != self.signature or now - self.read_at > RECHECK_SECONDS):
            return []
        self.signature, self.force = signature, False
        try:
            with open(self.path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return []
        seen = time.monotonic()
        self.read_at = seen
        found = []
        for key, (line, answered) in self.pending.items():
            if data.startswith(line) or (b"\n" + line) in data:
                found.append((key, answered, seen))
        for key, _, _ in found:
            del self.pending[key]
        return found


def measure(args):
    tag = random.randrange(1, 1 << 24)
    here, there = multiprocessing.Pipe(duplex=False)
    child = multiprocessing.Process(target=prober, args=(args, tag, there), daemon=True)
    child.start()
    there.close()
    files = {}
    lags, after_load, errors = [], 0, []
    unseen = 0
    probes = None
    load_ended = None
    last_answer = None
    while True:
        now = time.monotonic()
        while here.poll():
            try:
                message = here.recv()
            except EOFError:
                if probes is None:
                    raise SystemExit("file_lag.py: the prober ended early")
                break
            if message[0] == "probe":
                _, key, value, answered = message
                last_answer = answered
                s = len(key.encode()) % args.sets
                if s not in files:
                    files[s] = SetFile(os.path.join(args.data_dir,
                                                    "kvstore_setid_%d.csv" % s))
                line = ("%s,%s\n" % (key, value)).encode()
                for other in files.values():
                    if key in other.pending:  # the key came round again: the old one is lost
                        del other.pending[key]
                        unseen += 1
                files[s].pending[key] = (line, answered)
                files[s].force = True
            elif message[0] == "error":
                errors.append(message[1])
            else:
                probes = message[1]
        if load_ended is None and not load_running(args.load_pid):
            load_ended = now
        for f in files.values():
            if not f.pending:
                f.last_check = None
                continue
            for key, answered, seen in f.check(now):
                lags.append(seen - answered)
                if load_ended is not None and seen >= load_ended:
                    after_load += 1
            for key, (line, answered) in list(f.pending.items()):
                if now - answered > args.timeout:
                    del f.pending[key]
                    unseen += 1
        pending = sum(len(f.pending) for f in files.values())
        if probes is not None and pending == 0:
            break
        if probes is not None and last_answer is None:
            break
        time.sleep(args.poll_ms / 1000)
    child.join(5)

    ordered = sorted(lags) + [math.inf] * unseen
    intervals = sorted(x for f in files.values() for x in f.intervals)

    def ms(x):
        if x is None:
            return ""
        return "inf" if math.isinf(x) else "%.3f" % (x * 1000)

    for text in sorted(set(errors)):
        print("file_lag.py: a probe was answered %s" % text, file=sys.stderr)
    if args.lags:
        with open(args.lags, "w") as out:
            out.writelines("%s\n" % ms(x) for x in ordered)
    print(",".join(COLUMNS))
    print(",".join(str(x) for x in (
        PROBE_KEYS + (probes or 0), probes, len(lags), unseen, after_load, len(errors),
        ms(percentile(ordered, 0.5)), ms(percentile(ordered, 0.99)),
        ms(ordered[-1] if ordered else None), "%g" % args.poll_ms,
        ms(percentile(intervals, 0.5)), ms(percentile(intervals, 0.99)))))
    return 0 if probes and not errors else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--data-dir", required=True, help="the server's ServerData/")
    parser.add_argument("--sets", type=int, default=4, help="the server's sets (default 4)")
    parser.add_argument("--seconds", type=float, default=10, help="how long to probe")
    parser.add_argument("--rate", type=float, default=25, help="probes a second")
    parser.add_argument("--poll-ms", type=float, default=1, help="pause between polls")
    parser.add_argument("--timeout", type=float, default=10,
                        help="a probe not seen this long after its answer counts as unseen")
    parser.add_argument("--value-bytes", type=int, default=16)
    parser.add_argument("--load-pid", type=int, help="stop probing when this process ends")
    parser.add_argument("--lags", help="write every probe's lag in ms here")
    args = parser.parse_args()
    if args.sets < 1 or args.rate <= 0 or args.seconds <= 0 or args.value_bytes < 8:
        parser.error("--sets, --rate and --seconds must be positive, --value-bytes at least 8")
    if args.timeout * args.rate >= PROBE_KEYS:
        parser.error("--timeout x --rate must stay below %d, the probe keys used in turn"
                     % PROBE_KEYS)
    return measure(args)


if __name__ == "__main__":
    sys.exit(main())
