"""report.py's tables of the record files' lag, the bytes per overwrite and the scale-out, from
raw files written here."""

import csv
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report  # noqa: E402

LAG_COLUMNS = ("keys,status,requests,seconds,ops_per_sec,puts,probes,seen,unseen,after_load,"
               "put_errors,p50_ms,p99_ms,max_ms,poll_ms,check_p50_ms,check_p99_ms,write_bytes,"
               "wchar,stdout_bytes,fs").split(",")
SCALE_COLUMNS = ("servers,connections,workload,run,status,requests,errors,seconds,ops_per_sec,"
                 "wall_s,bench_cpu_s,servers_cpu_s,machine_busy_pct,disk_mb_s,"
                 "discards_per_s").split(",")


def write_csv(columns, rows):
    f = tempfile.NamedTemporaryFile("w", suffix=".csv", delete=False, newline="")
    with f:
        writer = csv.DictWriter(f, fieldnames=columns)
        writer.writeheader()
        for row in rows:
            writer.writerow({c: row.get(c, "") for c in columns})
    return f.name


def lag_row(keys, **fields):
    row = dict(keys=keys, status="ok", requests=99900, seconds=2, ops_per_sec=49950,
               puts=100, probes=50, seen=50, unseen=0, after_load=0, put_errors=0,
               p50_ms="31.2", p99_ms="70.4", max_ms="90.0", poll_ms=1, check_p50_ms="1.2",
               check_p99_ms="2.1", write_bytes=30000000, wchar=20000000, stdout_bytes=6000000,
               fs="ext4 on /dev/vda")
    row.update(fields)
    return row


def table_rows(lines, header_start):
    """The data rows of the table whose header starts with header_start, as lists of cells."""
    start = next(i for i, line in enumerate(lines) if line.startswith(header_start))
    rows = []
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        rows.append([cell.strip() for cell in line.strip("|").split("|")])
    return rows


class LagTablesTest(unittest.TestCase):
    def render(self, rows):
        path = write_csv(LAG_COLUMNS, rows)
        self.addCleanup(os.remove, path)
        out = []
        report.lag_tables(path, "20", out)
        return out

    def test_lag_rows(self):
        cases = [
            ("measured", lag_row(10000),
             ["10^4", "49,950", "50", "31 ms", "70 ms", "90 ms", "yes", "1 ms",
              "1.2 ms / 2.1 ms", "0", "0"]),
            ("over a second", lag_row(10**6, p50_ms="400", p99_ms="1000.5", max_ms="2500"),
             ["10^6", "49,950", "50", "400 ms", "1.00 s", "2.50 s", "no", "1 ms",
              "1.2 ms / 2.1 ms", "0", "0"]),
            # More than 1% of the probes never found: the p99 is theirs, and misses the goal.
            ("unseen in the p99", lag_row(10000, unseen=3, p99_ms="inf", max_ms="inf"),
             ["10^4", "49,950", "50", "31 ms", "unseen", "unseen", "no", "1 ms",
              "1.2 ms / 2.1 ms", "3", "0"]),
        ]
        for name, row, expected in cases:
            with self.subTest(name):
                self.assertEqual(table_rows(self.render([row]), "| keys | load")[0], expected)

    def test_bytes_per_overwrite(self):
        # The probes' puts count with the load's requests: 30 MB over 100,000 puts.
        out = self.render([lag_row(10000), lag_row(10**6, status="pilot-timeout")])
        self.assertEqual(table_rows(out, "| keys | requests"), [
            ["10^4", "100,000", "30.0 MB", "300 B", "20.0 MB", "200 B", "60 B"]])
        # The failed run is named in the lag table and left out of the bytes.
        self.assertEqual(table_rows(out, "| keys | load")[1][:2], ["10^6", "failed (pilot-timeout)"])
        self.assertTrue(any("data on ext4 on /dev/vda" in line for line in out))


class ScaleOutTableTest(unittest.TestCase):
    def render(self, rows):
        path = write_csv(SCALE_COLUMNS, rows)
        self.addCleanup(os.remove, path)
        out = []
        report.scale_out_table(path, 3, "15", out)
        return table_rows(out, "| workload")

    @staticmethod
    def run_row(servers, workload, ops, status="ok", cpu=2.0):
        return dict(servers=servers, connections=50 * servers, workload=workload, run=1,
                    status=status, ops_per_sec=ops, wall_s=1.0, servers_cpu_s=cpu)

    def test_ratio_of_medians(self):
        rows = [self.run_row(1, "over", x) for x in (100, 120, 110)]
        rows += [self.run_row(4, "over", x, cpu=6.0) for x in (300, 250, 10)]
        rows += [self.run_row(4, "over", 0, status="timeout")]
        rows += [self.run_row(1, "mix", 200), self.run_row(4, "mix", 0, status="failed-1")]
        self.assertEqual(self.render(rows), [
            ["puts that overwrite", "110", "250 (1 of 4 failed)", "2.27x", "2.0 / 6.0 cores"],
            ["puts and gets 1:1", "200", "failed (failed-1)", "-", "2.0 / - cores"]])

    def test_no_file(self):
        out = []
        report.scale_out_table("/nonexistent/scale.csv", 1, "15", out)
        self.assertEqual(table_rows(out, "| workload"), [["(no runs)", "", "", "", ""]])


if __name__ == "__main__":
    unittest.main()
