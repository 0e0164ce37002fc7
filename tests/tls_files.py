"""Certificates for TLS tests and benchmarks, made with the openssl command.

    python3 tests/tls_files.py DIR     makes them in DIR (which it creates) and lists them

Every key is an EC key on P-256 (quick to make); every certificate is good for two days,
except the expired one. In DIR:
  ca.pem, ca.key              the test authority
  server.pem, server.key      the server's, signed by it, for localhost and 127.0.0.1
  client.pem, client.key      a client's, signed by it
  other-ca.pem, other-ca.key  another authority
  stranger.pem, stranger.key  a client's, signed by the other authority
  expired.pem, expired.key    a client's, signed by the test authority, expired yesterday
"""

import os
import subprocess
import sys
import tempfile
import unittest

NEW_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


def _openssl(directory, *args):
    subprocess.run(["openssl", *args], cwd=directory, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _authority(directory, name):
    _openssl(directory, "req", "-x509", *NEW_KEY, "-keyout", name + ".key", "-out",
             name + ".pem", "-days", "2", "-subj", "/CN=" + name)


def _signed(directory, name, authority, days="2", extensions=None):
    _openssl(directory, "req", *NEW_KEY, "-keyout", name + ".key", "-out", name + ".csr",
             "-subj", "/CN=" + name)
    args = ["x509", "-req", "-in", name + ".csr", "-CA", authority + ".pem", "-CAkey",
            authority + ".key", "-CAcreateserial", "-out", name + ".pem", "-days", days]
    if extensions:
        path = os.path.join(directory, name + ".ext")
        with open(path, "w") as f:
            f.write(extensions)
        args += ["-extfile", path]
    _openssl(directory, *args)


def make(directory):
    """Makes the files above in `directory` (created if missing) and returns it. Raises
    OSError or subprocess.CalledProcessError when the openssl command cannot make them."""
    directory = os.path.abspath(directory)
    os.makedirs(directory, exist_ok=True)
    _authority(directory, "ca")
    _authority(directory, "other-ca")
    _signed(directory, "server", "ca",
            extensions="subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                       "extendedKeyUsage=serverAuth\n")
    _signed(directory, "client", "ca", extensions="extendedKeyUsage=clientAuth\n")
    _signed(directory, "stranger", "other-ca", extensions="extendedKeyUsage=clientAuth\n")
    # Valid until a day before it was made.
    _signed(directory, "expired", "ca", days="-1",
            extensions="extendedKeyUsage=clientAuth\n")
    return directory


def path(directory, name):
    return os.path.join(directory, name)


class TestFiles:
    """A mixin of unittest.TestCase: the files above, made once for the class in a temporary
    directory, and removed after it; the class is skipped when the openssl command cannot make
    them. path(name) names one."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls._files = tempfile.TemporaryDirectory(prefix="kv-tls-files-")
        try:
            cls.files = make(cls._files.name)
        except (OSError, subprocess.CalledProcessError) as error:
            cls._files.cleanup()
            raise unittest.SkipTest(f"the openssl command could not make certificates: {error}")

    @classmethod
    def tearDownClass(cls):
        cls._files.cleanup()
        super().tearDownClass()

    def path(self, name):
        return os.path.join(self.files, name)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: tls_files.py DIR")
    made = make(sys.argv[1])
    for name in sorted(os.listdir(made)):
        if name.endswith((".pem", ".key")):
            print(os.path.join(made, name))
