#!/usr/bin/env python3
"""The server's resident memory under floods of many connections, and after they leave.

    memory_flood.py [--server PATH] [--connections N] [--requests N] [--patterns LIST]
                    [--settle S]

For each pattern a fresh server (--quiet --idle-timeout 0, default geometry, in a temporary
directory with an empty ServerData/) is started; N connections (default 199) are opened and
each sends its requests from a thread of its own as fast as the server takes them, reading no
answer; then the connections stay open 3 s, are closed, and S seconds (default 5) pass. The
server's VmRSS is sampled every 10 ms throughout. Patterns:

  newputs    puts of 262144-byte values under keys of each connection's own, all new
  overwrite  puts of 262144-byte values, each connection overwriting one key of its own
  gets       gets of a key holding one byte, pipelined

Printed: one line per pattern with the idle server's RSS, the peak and its rise over idle, the
RSS S seconds after the last connection closed and its rise, how long the sending took and the
server's CPU time (user + system) over the whole run. Standard library only.
"""

import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

DECLARATION = b'<?xml version="1.0" encoding="UTF-8"?>'
VALUE = b"v" * 262144
MIB = 1024 * 1024


def request(type_, key, value=None):
    body = b"<Key>" + key + b"</Key>"
    if value is not None:
        body += b"<Value>" + value + b"</Value>"
    return DECLARATION + b'<KVMessage type="' + type_ + b'">' + body + b"</KVMessage>"


def vm_rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def requests_of(pattern, connection, count):
    if pattern == "gets":
        return [request(b"getreq", b"k")] * count
    if pattern == "overwrite":
        return [request(b"putreq", b"c%03d" % connection, VALUE)] * count
    return [request(b"putreq", b"c%03dk%04d" % (connection, i), VALUE) for i in range(count)]


def run(server, pattern, connections, count, settle):
    work = tempfile.mkdtemp(prefix="memory-flood-")
    os.mkdir(os.path.join(work, "ServerData"))
    proc = subprocess.Popen([server, "--quiet", "--idle-timeout", "0", "0"], cwd=work,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    try:
        line = proc.stderr.readline().decode()
        match = re.search(r":(\d+) ", line)
        if not match:
            raise SystemExit("the server did not start: %r" % line)
        port = int(match.group(1))
        threading.Thread(target=proc.stderr.read, daemon=True).start()
        with socket.create_connection(("127.0.0.1", port)) as sock:
            sock.sendall(request(b"putreq", b"k", b"1"))
            sock.recv(4096)
        time.sleep(0.5)
        base = vm_rss(proc.pid)
        peak = [base]
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                peak[0] = max(peak[0], vm_rss(proc.pid))
                time.sleep(0.01)

        sampler = threading.Thread(target=sample)
        sampler.start()
        socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(connections)]

        def feed(index, sock):
            sock.settimeout(60)
            try:
                for text in requests_of(pattern, index, count):
                    sock.sendall(text)
            except OSError:
                pass

        started = time.monotonic()
        feeders = [threading.Thread(target=feed, args=(i, s)) for i, s in enumerate(socks)]
        for feeder in feeders:
            feeder.start()
        for feeder in feeders:
            feeder.join()
        sending = time.monotonic() - started
        time.sleep(3)
        for sock in socks:
            sock.close()
        time.sleep(settle)
        after = vm_rss(proc.pid)
        stop.set()
        sampler.join()
        cpu = cpu_seconds(proc.pid)
        print("%-9s idle %4d MiB  peak %4d MiB (+%d)  %.0f s after close %4d MiB (+%d)  "
              "sending %.1f s  server CPU %.1f s" %
              (pattern, base // MIB, peak[0] // MIB, (peak[0] - base) // MIB, settle,
               after // MIB, (after - base) // MIB, sending, cpu), flush=True)
    finally:
        proc.kill()
        proc.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", default=os.path.join(here, "..", "build", "bin", "server"))
    parser.add_argument("--connections", type=int, default=199)
    parser.add_argument("--requests", type=int, default=80, help="per connection")
    parser.add_argument("--patterns", default="newputs,overwrite,gets")
    parser.add_argument("--settle", type=float, default=5.0)
    args = parser.parse_args()
    server = os.path.abspath(args.server)
    if not os.access(server, os.X_OK):
        sys.exit("no server program at %s (make build)" % server)
    for pattern in args.patterns.split(","):
        if pattern not in ("newputs", "overwrite", "gets"):
            sys.exit("unknown pattern %r" % pattern)
        run(server, pattern, args.connections, args.requests, args.settle)


if __name__ == "__main__":
    main()
