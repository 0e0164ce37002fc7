#!/usr/bin/env python3
"""A stand-in for the server with faults on purpose, to show that the soak finds them.

`faulty_server.py PORT [ignored...]` serves the same requests and answers as the server,
keeping its pairs in memory and one file per key under ServerData/ (written before the
answer; a write that fails answers "Storage Error: Could not write record"). The environment
variable KV_FAULTS selects the faults, comma-separated:

  lose     at start-up, the key written last is forgotten (an acknowledged write lost)
  absent   one get in 300 of a present key answers "Does not exist"
  stale    one put in 300 answers "Success" but changes nothing
  readerr  one get in 300 answers "Storage Error: Could not read record"
  hang     3 s after start-up, one connection in 10 is never answered again
  crash    4 s after start-up, the process exits by itself
  late     (no fault) every answer to a put or delete waits 20 ms after its write, so that
           kills often fall between the two and the restart checks find the new state

Without faults the soak must find nothing. Only for checking the soak; never in CI.
"""

import hashlib
import os
import random
import socket
import sys
import threading
import time

DECLARATION = b'<?xml version="1.0" encoding="UTF-8"?>'
END_TAG = b"</KVMessage>"
FAULTS = set(filter(None, os.environ.get("KV_FAULTS", "").split(",")))
DATA = "ServerData"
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
    """One file per key under ServerData/ (named by a hash of the key, holding the key, a
    line feed and the value), replaced through a temporary file and a rename; a delete
    removes the file. Every answer comes after its file operation."""

    def __init__(self):
        self.lock = threading.Lock()
        self.pairs = {}
        self.files = {}
        for name in os.listdir(DATA):
            path = os.path.join(DATA, name)
            if name.endswith(".tmp"):
                os.remove(path)
                continue
            with open(path, "rb") as f:
                key, _, value = f.read().partition(b"\n")
            self.pairs[key] = value
            self.files[key] = path
        if "lose" in FAULTS and self.files:
            newest = max(self.files, key=lambda k: os.stat(self.files[k]).st_mtime_ns)
            del self.pairs[newest]
            os.remove(self.files.pop(newest))

    def path(self, key):
        return os.path.join(DATA, hashlib.sha256(key).hexdigest())

    def store(self, key, value):
        path = self.path(key)
        try:
            with open(path + ".tmp", "wb") as f:
                f.write(key + b"\n" + value)
            os.rename(path + ".tmp", path)
        except OSError:
            try:
                os.remove(path + ".tmp")
            except OSError:
                pass
            return False
        self.files[key] = path
        return True

    def remove(self, key):
        try:
            os.remove(self.files.pop(key))
        except OSError:
            return False
        return True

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
                if not self.store(key, value):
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
                if not self.remove(key):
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
