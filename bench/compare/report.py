#!/usr/bin/env python3
"""The Markdown report of bench/compare.sh: medians, ratios and memory, from its raw files.

    report.py --raw RAW.csv --memory MEMORY.csv --runs N --cores N --command TEXT
              --redis VERSION --run-seconds S [--main-only] [--no-main] [--sync-modes]
              [--lag LAG.csv --lag-seconds S] [--scale-out SCALE.csv]

RAW.csv holds one line per kvbench run: group, workload, c, P, d, target, run, status, then
kvbench's own CSV columns (empty when the run printed none). Runs named pilot* or prefill
only pick request counts or fill a server, and are left out; a run whose status is not "ok"
counts as failed and is left out of the medians. The groups sync-no, sync-everysec and
sync-always hold the write workloads with our server's --sync and Redis's --appendfsync set
alike. MEMORY.csv holds store, keys, value_bytes, vmrss_kib, data_bytes. LAG.csv holds one
line per lag run (compare.sh's LAG_COLUMNS: the load's kvbench figures, bench/file_lag.py's
summary, the server's write_bytes and wchar over the run, its console output's bytes and the
data directory's file system); SCALE.csv is bench/scale.sh's raw CSV. The report goes to
standard output. Standard library only.
"""

import argparse
import csv
import datetime
import math
import os
import platform
import statistics
import sys

TARGETS = ("ours", "ours64", "redis", "echo")
WORKLOAD_NAMES = {
    "get": "gets of present keys",
    "get1": "gets of present keys, keys of one length",
    "new": "puts of new keys",
    "over": "puts that overwrite",
    "over1": "puts that overwrite, keys of one length",
    "delput": "deletes, each followed by a re-put",
    "delput1": "deletes and re-puts, keys of one length",
    "mix": "puts and gets 1:1",
    "over6": "puts that overwrite",
}
SYNC_MODES = ("no", "everysec", "always")


def read_rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def timed(row):
    return not (row["run"].startswith("pilot") or row["run"] == "prefill")


class Cell:
    """The timed runs of one workload against one server."""

    def __init__(self):
        self.rates = []
        self.p50s = []
        self.failed = []

    def add(self, row):
        if row["status"] == "ok":
            self.rates.append(float(row["ops_per_sec"]))
            self.p50s.append(float(row["p50_us"]))
        else:
            self.failed.append(row["status"])

    def rate(self):
        return statistics.median(self.rates) if self.rates else None

    def p50(self):
        return statistics.median(self.p50s) if self.p50s else None

    def text(self):
        total = len(self.rates) + len(self.failed)
        if total == 0:
            return "-"
        if not self.rates:
            return "failed (%s)" % ", ".join(sorted(set(self.failed)))
        text = ops(self.rate())
        if self.failed:
            text += " (%d of %d failed: %s)" % (len(self.failed), total,
                                                ", ".join(sorted(set(self.failed))))
        return text


def ops(value):
    return "{:,.0f}".format(value)


def ratio(a, b):
    if a is None or b is None or b == 0:
        return "-"
    x = a / b
    return ("%.2fx" if x >= 0.1 else "%.2gx") % x


def micros(value):
    if value is None:
        return "-"
    return "{:,.0f}".format(value) if value >= 10 else "%.1f" % value


def cells_by(rows, group):
    """{(workload, c, P, d): {target: Cell}} in the order the workloads first appear."""
    cells = {}
    for row in rows:
        if row["group"] != group or not timed(row):
            continue
        key = (row["workload"], int(row["c"]), int(row["P"]), int(row["d"]))
        cells.setdefault(key, {}).setdefault(row["target"], Cell()).add(row)
    return cells


def size(d):
    return "4 KiB" if d == 4096 else "%d B" % d


def machine():
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return model, platform.release()


def main_table(rows, out):
    cells = cells_by(rows, "main")
    # A row of gets has its own echo runs; any other row takes those of the first gets of its
    # c, P and value size.
    echo = {}
    for (workload, c, p, d), targets in cells.items():
        if "echo" in targets and (c, p, d) not in echo:
            echo[(c, p, d)] = targets["echo"]
    out.append("| workload | c | P | value | ours | ours, 64 sets | Redis | echo | ours/Redis "
               "| ours 64 sets/Redis | ours/echo | ours 64 sets/echo "
               "| p50 us: ours / 64 sets / Redis / echo |")
    out.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    for (workload, c, p, d), targets in cells.items():
        get = lambda name: targets.get(name, Cell())
        ours, ours64, redis = get("ours"), get("ours64"), get("redis")
        floor = targets.get("echo") or echo.get((c, p, d), Cell())
        latency = ""
        if c == 1:
            latency = " / ".join(micros(x.p50()) for x in (ours, ours64, redis, floor))
        out.append("| %s | %d | %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            WORKLOAD_NAMES.get(workload, workload), c, p, size(d), ours.text(), ours64.text(),
            redis.text(), floor.text(), ratio(ours.rate(), redis.rate()),
            ratio(ours64.rate(), redis.rate()), ratio(ours.rate(), floor.rate()),
            ratio(ours64.rate(), floor.rate()), latency))


def sync_rows(cells):
    """(name, c, P, d, keys, ours Cell, Redis Cell) of one sync mode's cells, the 64-set
    overwrites after the 4-set ones (against the same Redis runs)."""
    lines = []
    for (workload, c, p, d), targets in cells.items():
        redis = targets.get("redis", Cell())
        keys = 10**6 if workload == "over6" else 10**4
        name = WORKLOAD_NAMES.get(workload, workload)
        lines.append((name, c, p, d, keys, targets.get("ours", Cell()), redis))
        if "ours64" in targets:
            lines.append((name + ", ours with 64 sets", c, p, d, keys, targets["ours64"], redis))
    return lines


def keys_text(keys):
    return "10^%d" % (len(str(keys)) - 1)


def sync_tables(rows, out):
    by_mode = {mode: cells_by(rows, "sync-" + mode) for mode in SYNC_MODES}
    for mode in SYNC_MODES:
        cells = by_mode[mode]
        out.append("")
        out.append("Writes, ours `--sync %s` against Redis `--appendfsync %s`%s:" % (
            mode, mode, " (both programs' default)" if mode == "everysec" else ""))
        out.append("")
        out.append("| workload | c | P | value | keys | ours | Redis | ours/Redis "
                   "| p50 us: ours / Redis |")
        out.append("|---|---:|---:|---:|---:|---:|---:|---:|---|")
        if not cells:
            out.append("| (no runs) | | | | | | | | |")
        for name, c, p, d, keys, ours, redis in sync_rows(cells):
            out.append("| %s | %d | %d | %s | %s | %s | %s | %s | %s / %s |" % (
                name, c, p, size(d), keys_text(keys), ours.text(), redis.text(),
                ratio(ours.rate(), redis.rate()), micros(ours.p50()), micros(redis.p50())))
        big = cells.get(("over6", 50, 1, 16))
        small = cells.get(("over", 50, 1, 16))
        if big and small:
            get = lambda targets, name: targets.get(name, Cell()).rate()
            out.append("")
            out.append("Overwrites at 10^6 keys against 10^4 (c=50, P=1, 16 B): ours %s, "
                       "Redis %s." % (ratio(get(big, "ours"), get(small, "ours")),
                                      ratio(get(big, "redis"), get(small, "redis"))))
    # The ratios side by side: how our standing against Redis moves with the sync mode.
    out.append("")
    out.append("ours/Redis by sync mode (ours `--sync M` against Redis `--appendfsync M`):")
    out.append("")
    out.append("| workload | c | P | value | keys | %s |" % " | ".join(SYNC_MODES))
    out.append("|---|---:|---:|---:|---:|%s" % ("---:|" * len(SYNC_MODES)))
    table = {}
    for mode in SYNC_MODES:
        for name, c, p, d, keys, ours, redis in sync_rows(by_mode[mode]):
            table.setdefault((name, c, p, d, keys), {})[mode] = ratio(ours.rate(), redis.rate())
    for (name, c, p, d, keys), ratios in table.items():
        out.append("| %s | %d | %d | %s | %s | %s |" % (
            name, c, p, size(d), keys_text(keys),
            " | ".join(ratios.get(mode, "-") for mode in SYNC_MODES)))


def stdout_table(rows, out):
    cells = cells_by(rows, "stdout")
    for (workload, c, p, d), targets in cells.items():
        to_file, to_null = targets.get("ours-file", Cell()), targets.get("ours-null", Cell())
        out.append("Our server (default cache), %s, c=%d, P=%d, %s values, its standard output "
                   "to a file and to /dev/null:" % (WORKLOAD_NAMES.get(workload, workload), c, p,
                                                   size(d)))
        out.append("")
        out.append("| standard output | ops/s | p50 us |")
        out.append("|---|---:|---:|")
        out.append("| to a file | %s | %s |" % (to_file.text(), micros(to_file.p50())))
        out.append("| to /dev/null | %s | %s |" % (to_null.text(), micros(to_null.p50())))
        out.append("| /dev/null / file | %s | |" % ratio(to_null.rate(), to_file.rate()))


def memory_table(path, out):
    rows = read_rows(path)
    out.append("Resident memory (VmRSS) 2 s after the keys were put (the load has ended), 16-byte values:")
    out.append("")
    out.append("| store | keys | VmRSS | per key | data files |")
    out.append("|---|---:|---:|---:|---:|")
    names = {"ours": "ours (default cache)", "redis": "Redis"}
    for row in rows:
        keys, rss = int(row["keys"]), int(row["vmrss_kib"])
        out.append("| %s | %s | %.1f MiB | %.0f B | %.1f MiB |" % (
            names.get(row["store"], row["store"]), "{:,}".format(keys), rss / 1024,
            rss * 1024 / keys, int(row["data_bytes"]) / 2**20))
    if not rows:
        out.append("| (no server was filled: see the failed runs) | | | | |")


def scale_table(rows, out):
    cells = cells_by(rows, "scale")
    out.append("Our server (default cache) holding 10^4 and 10^6 keys of 16 bytes:")
    out.append("")
    out.append("| workload | c | P | value | 10^4 keys | 10^6 keys | 10^6 / 10^4 |")
    out.append("|---|---:|---:|---:|---:|---:|---:|")
    if not cells:
        out.append("| (no runs) | | | | | | |")
    for (workload, c, p, d), targets in cells.items():
        small, big = targets.get("ours-1e4", Cell()), targets.get("ours-1e6", Cell())
        out.append("| %s | %d | %d | %s | %s | %s | %s |" % (
            WORKLOAD_NAMES.get(workload, workload), c, p, size(d), small.text(), big.text(),
            ratio(big.rate(), small.rate())))


def lag_ms(text):
    """A lag of file_lag.py's summary ("31.265", "inf" or empty) as text."""
    if text in ("", None):
        return "-"
    x = float(text)
    if math.isinf(x):
        return "unseen"
    if x >= 1000:
        return "%.2f s" % (x / 1000)
    return ("%.0f ms" if x >= 10 else "%.1f ms") % x


def lag_goal(text, goal_ms=1000):
    if text in ("", None):
        return "-"
    return "yes" if float(text) <= goal_ms else "no"


def megabytes(n):
    return "{:,.1f} MB".format(n / 1e6)


def per_request(total, requests):
    return "{:,.0f} B".format(total / requests) if requests else "-"


def lag_tables(path, seconds, out):
    """The record files' lag behind the answers, then the bytes written per overwrite, from
    the same runs."""
    rows = read_rows(path)
    ok = [r for r in rows if r["status"] == "ok"]
    out.append("Record files behind the answers: how long after a put is answered its set's "
               "record file holds it, under overwrites at c=50, P=1, 16 B values, ours with its "
               "default cache and `--sync everysec` (`bench/file_lag.py` probing beside the load "
               "for %s s; the goal: p99 <= 1 s):" % seconds)
    out.append("")
    out.append("| keys | load ops/s | probes | lag p50 | p99 | max | p99 <= 1 s | poll every "
               "| check interval p50 / p99 | unseen | found after the load |")
    out.append("|---:|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|")
    if not rows:
        out.append("| (no runs) | | | | | | | | | | |")
    for r in rows:
        keys = keys_text(int(r["keys"]))
        if r["status"] != "ok":
            out.append("| %s | failed (%s) | | | | | | | | | |" % (keys, r["status"]))
            continue
        out.append("| %s | %s | %s | %s | %s | %s | %s | %s ms | %s / %s | %s | %s |" % (
            keys, ops(float(r["ops_per_sec"])), r["probes"], lag_ms(r["p50_ms"]),
            lag_ms(r["p99_ms"]), lag_ms(r["max_ms"]), lag_goal(r["p99_ms"]), r["poll_ms"],
            lag_ms(r["check_p50_ms"]), lag_ms(r["check_p99_ms"]), r["unseen"],
            r["after_load"]))
    out.append("")
    places = sorted(set(r["fs"] for r in ok))
    out.append("Bytes our server wrote per overwrite over the same runs (`/proc/PID/io`: "
               "write_bytes reached the block layer, wchar is what its write() calls carried; "
               "divided by the load's requests and the probes' puts; both count the console "
               "output, which goes to a file there), data on %s (a tmpfs shows write_bytes 0):"
               % (" and ".join(places) or "-"))
    out.append("")
    out.append("| keys | requests | write_bytes | per overwrite | wchar | per overwrite "
               "| console output per overwrite |")
    out.append("|---:|---:|---:|---:|---:|---:|---:|")
    if not ok:
        out.append("| (no runs) | | | | | | |")
    for r in ok:
        requests = int(r["requests"]) + int(r["puts"])
        written, carried = int(r["write_bytes"]), int(r["wchar"])
        out.append("| %s | %s | %s | %s | %s | %s | %s |" % (
            keys_text(int(r["keys"])), "{:,}".format(requests), megabytes(written),
            per_request(written, requests), megabytes(carried), per_request(carried, requests),
            per_request(int(r["stdout_bytes"]), requests)))


def scale_out_table(path, runs, cores, out):
    """4 servers with 50 connections each against 1 with 50 (bench/scale.sh --per-server)."""
    rows = read_rows(path) if os.path.exists(path) else []
    out.append("Scale-out: 4 servers with 200 connections (50 each) against 1 with 50, fresh "
               "servers for every run, medians of %d run%s (`bench/scale.sh --per-server 50`); "
               "the goal of 2.5x applies on 8 cores or more, and this machine has %s:" % (
                   runs, "" if runs == 1 else "s", cores))
    out.append("")
    out.append("| workload | 1 server, c=50 | 4 servers, c=200 | 4 / 1 | servers' CPU, 1 / 4 |")
    out.append("|---|---:|---:|---:|---:|")
    names = {"over": "puts that overwrite", "mix": "puts and gets 1:1"}
    cells = {}
    for r in rows:
        cells.setdefault(r["workload"], {}).setdefault(int(r["servers"]), []).append(r)
    if not cells:
        out.append("| (no runs) | | | | |")
    for workload, by_count in cells.items():
        rates, texts, cpus = {}, {}, {}
        for count in (1, 4):
            runs_of = by_count.get(count, [])
            good = [r for r in runs_of if r["status"] == "ok"]
            failed = len(runs_of) - len(good)
            if not runs_of:
                texts[count], cpus[count] = "-", "-"
                continue
            if not good:
                texts[count] = "failed (%s)" % ", ".join(sorted(set(r["status"] for r in runs_of)))
                cpus[count] = "-"
                continue
            rates[count] = statistics.median(float(r["ops_per_sec"]) for r in good)
            texts[count] = ops(rates[count])
            if failed:
                texts[count] += " (%d of %d failed)" % (failed, len(runs_of))
            cpus[count] = "%.1f" % statistics.median(
                float(r["servers_cpu_s"]) / float(r["wall_s"]) for r in good
                if float(r["wall_s"]) > 0)
        out.append("| %s | %s | %s | %s | %s / %s cores |" % (
            names.get(workload, workload), texts[1], texts[4],
            ratio(rates.get(4), rates.get(1)), cpus[1], cpus[4]))


def failures(rows, out):
    bad = [r for r in rows if r["status"] != "ok"]
    if not bad:
        return
    out.append("")
    out.append("Failed runs (%d; kept in the raw CSV):" % len(bad))
    out.append("")
    for r in bad:
        out.append("- %s %s c=%s P=%s %s, %s, run %s: %s" % (
            r["group"], r["workload"], r["c"], r["P"], size(int(r["d"])), r["target"], r["run"],
            r["status"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--raw", required=True)
    parser.add_argument("--memory", required=True)
    parser.add_argument("--runs", type=int, required=True)
    parser.add_argument("--cores", required=True)
    parser.add_argument("--command", required=True)
    parser.add_argument("--redis", required=True)
    parser.add_argument("--run-seconds", required=True)
    parser.add_argument("--main-only", action="store_true",
                        help="the main table alone (a run of chosen workloads)")
    parser.add_argument("--no-main", action="store_true",
                        help="no main table (a run of the sections below alone)")
    parser.add_argument("--sync-modes", action="store_true",
                        help="the tables by sync mode follow the main table")
    parser.add_argument("--lag", help="the lag runs' CSV: the record files' lag and the bytes "
                        "written per overwrite")
    parser.add_argument("--lag-seconds", default="?", help="how long each lag run probed")
    parser.add_argument("--scale-out", help="bench/scale.sh's raw CSV of 1 and 4 servers")
    args = parser.parse_args()

    rows = read_rows(args.raw)
    model, kernel = machine()
    out = []
    out.append("Side by side, %s: %s cores (`nproc`)%s, Linux %s; %s." % (
        datetime.date.today().isoformat(), args.cores, ", " + model if model else "", kernel,
        args.redis))
    out.append("")
    out.append("Command: `%s`" % args.command)
    out.append("")
    if not args.no_main:
        out.append("Operations per second, medians of %d run%s of about %s s each, every run "
                   "against a freshly started server; p50 latencies for the one-connection "
                   "rows." % (args.runs, "" if args.runs == 1 else "s", args.run_seconds))
        out.append("")
        if args.sync_modes:
            out.append("Our server with its default `--sync` (everysec), Redis with "
                       "`--appendfsync no`; the writes with both flushing alike are in the "
                       "tables by sync mode after this one, and left out here.")
            out.append("")
        main_table(rows, out)
    if args.sync_modes:
        sync_tables(rows, out)
    if not args.main_only:
        out.append("")
        stdout_table(rows, out)
        out.append("")
        memory_table(args.memory, out)
        out.append("")
        scale_table(rows, out)
    if args.lag:
        if out[-1]:
            out.append("")
        lag_tables(args.lag, args.lag_seconds, out)
    if args.scale_out:
        if out[-1]:
            out.append("")
        scale_out_table(args.scale_out, args.runs, args.cores, out)
    failures(rows, out)
    print("\n".join(out))


if __name__ == "__main__":
    sys.exit(main())
