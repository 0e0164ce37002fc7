#!/usr/bin/env python3
"""A stand-in for the server with faults on purpose, to show that the soak finds them.

`faulty_server.py PORT [ignored...]` serves the same requests and answers as the server,
keeping its pairs in memory and in an append-only log ServerData/log (one write per put or
delete, before the answer; a write that fails answers "Storage Error: Could not write
record"). The environment variable KV_FAULTS selects the faults, comma-separated:

  lose     at start-up, the last operation of the log is dropped (an acknowledged write lost)
  absent   one get in 300 of a present key answers "Does not exist"
  stale    one put in 300 answers "Success" but changes nothing
  readerr  one get in 300 answers "Storage Error: Could not read record"
  hang     3 s after start-up, one connection in 10 is never answered again
  crash    4 s after start-up, the process exits by itself
  late     (no fault) every answer to a put or delete waits 20 ms after its write, so that
           kills often fall between the two and the restart checks find the new state

Without faults the soak must find nothing. Only for checking the soak; never in CI.
"""

import os
import random
import socket
import sys
import threading
import time

DECLARATION = b'<?xml version="1.0" encoding="UTF-8"?>'
END_TAG = b"</KVMessage>"
FAULTS = set(filter(None, os.environ.get("KV_FAULTS", "").split(",")))
LOG = os.path.join("ServerData", "log")
STARTED = time.monotonic()


def status(text):
    return (DECLARATION + b'<KVMessage type="resp"><Message>' + text + b"</Message>" +
            END_TAG)


def between(text, open_tag, close_tag):
    start = text.find(open_tag)
    if start < 0:
        return None
    start += len(open_tag)
    end = text.find(close_tag, start)
    return text[start:end] if end >= 0 else None


class Store:
    def __init__(self):
        self.lock = threading.Lock()
        self.pairs = {}
        entries = []
        if os.path.exists(LOG):
            with open(LOG, "rb") as f:
                # A last line without line feed is a write the kill cut short.
                entries = [line for line in f.read().split(b"\n")[:-1] if line]
        if "lose" in FAULTS and entries:
            entries.pop()
        for entry in entries:
            op, _, rest = entry.partition(b" ")
            key, _, value = rest.partition(b",")
            key = bytes.fromhex(key.decode())
            if op == b"P":
                self.pairs[key] = bytes.fromhex(value.decode())
            else:
                self.pairs.pop(key, None)
        self.fd = os.open(LOG, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        self.size = os.fstat(self.fd).st_size

    def append(self, entry):
        """Appends one line whole, or cuts back what a failed write left."""
        data = memoryview(entry + b"\n")
        try:
            while data:
                data = data[os.write(self.fd, data):]
        except OSError:
            os.ftruncate(self.fd, self.size)
            return False
        self.size += len(entry) + 1
        return True

    def compact(self):
        """Replaces the log by the live pairs alone (written aside, then renamed)."""
        try:
            with open(LOG + ".new", "wb") as f:
                for key, value in self.pairs.items():
                    f.write(b"P " + key.hex().encode() + b"," + value.hex().encode() + b"\n")
        except OSError:
            os.remove(LOG + ".new")
            return
        os.rename(LOG + ".new", LOG)
        os.close(self.fd)
        self.fd = os.open(LOG, os.O_WRONLY | os.O_APPEND)
        self.size = os.fstat(self.fd).st_size

    def write(self, entry):
        if self.append(entry):
            return True
        self.compact()
        return self.append(entry)

    def serve(self, message):
        kind = between(message, b'type="', b'"')
        key = between(message, b"<Key>", b"</Key>") or b""
        value = between(message, b"<Value>", b"</Value>") or b""
        if len(key) > 256:
            return status(b"Oversized key")
        if len(value) > 262144:
            return status(b"Oversized value")
        with self.lock:
            if kind == b"putreq":
                if not key or b"," in key:
                    return status(b"Invalid key")
                if b"\n" in value:
                    return status(b"Invalid value")
                if "stale" in FAULTS and random.random() < 1 / 300:
                    return status(b"Success")
                if not self.write(b"P " + key.hex().encode() + b"," + value.hex().encode()):
                    return status(b"Storage Error: Could not write record")
                self.pairs[key] = value
                return status(b"Success")
            if kind == b"getreq":
                if key in self.pairs:
                    if "absent" in FAULTS and random.random() < 1 / 300:
                        return status(b"Does not exist")
                    if "readerr" in FAULTS and random.random() < 1 / 300:
                        return status(b"Storage Error: Could not read record")
                    return (DECLARATION + b'<KVMessage type="resp"><Key>' + key +
                            b"</Key><Value>" + self.pairs[key] + b"</Value>" + END_TAG)
                return status(b"Does not exist")
            if kind == b"delreq":
                if key not in self.pairs:
                    return status(b"Does not exist")
                if not self.write(b"D " + key.hex().encode()):
                    return status(b"Storage Error: Could not write record")
                del self.pairs[key]
                return status(b"Success")
        return status(b"XML Error: Received unparseable message")


def connection(sock, store):
    hang = "hang" in FAULTS and random.random() < 1 / 10
    buf = b""
    with sock:
        while True:
            try:
                chunk = sock.recv(1 << 20)
            except OSError:
                return
            if not chunk:
                return
            buf += chunk
            while True:
                buf = buf.lstrip(b" \t\r\n")
                if not buf:
                    break
                if DECLARATION.startswith(buf[:len(DECLARATION)]):
                    at = buf.find(END_TAG)
                    if at < 0:
                        break
                    message, buf = buf[:at + len(END_TAG)], buf[at + len(END_TAG):]
                else:
                    message, buf = buf, b""
                if len(message) > 264000:
                    answer = status(b"Oversized value")
                else:
                    answer = store.serve(message)
                if "late" in FAULTS and b"<Message>Success<" in answer:
                    time.sleep(0.02)
                while hang and time.monotonic() - STARTED > 3:
                    time.sleep(1)
                try:
                    sock.sendall(answer)
                except OSError:
                    return


def main():
    port = int(sys.argv[1])
    store = Store()
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("0.0.0.0", port))
    listener.listen(64)
    if "crash" in FAULTS:
        threading.Timer(4, lambda: os._exit(3)).start()
    while True:
        sock, _ = listener.accept()
        threading.Thread(target=connection, args=(sock, store), daemon=True).start()


if __name__ == "__main__":
    main()
