"""Black-box tests of kvexport: the export document of the record files under ServerData/."""

import os
import subprocess
import tempfile
import unittest

KVEXPORT = os.environ.get("KV_EXPORT", "../build/bin/kvexport")

HEADER = b'<?xml version="1.0" encoding="UTF-8"?>\n\t<KVStore>\n'
FOOTER = b"\t</KVStore>"
ZWSP = "\u200b".encode()


def pair(key: bytes, value: bytes) -> bytes:
    return (b"\t\t<KVPair>\n\t\t\t<Key>" + ZWSP + key + b"</Key>\n\t\t\t<Value>" + ZWSP + value
            + b"</Value>\n\t\t</KVPair>\n")


class KvExportTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.data = os.path.join(self.dir.name, "ServerData")
        os.mkdir(self.data)
        with open(os.path.join(self.data, "kvstore_setid_0.csv"), "wb") as f:
            f.write(b"ab,1\n")
        with open(os.path.join(self.data, "kvstore_setid_1.csv"), "wb") as f:
            f.write(b"a,<&\">\nk,\nz,x,y")  # the last line has no line feed
        self.expected = (HEADER + pair(b"ab", b"1") + pair(b"a", b'<&">') + pair(b"k", b"")
                         + pair(b"z", b"x,y") + FOOTER)

    def run_export(self, *args):
        return subprocess.run([KVEXPORT, *args], cwd=self.dir.name, capture_output=True,
                              timeout=60)

    def test_writes_every_set_to_standard_output_or_a_file(self):
        for args in [("2",), ("2", "export.xml")]:
            with self.subTest(args=args):
                result = self.run_export(*args)
                self.assertEqual(result.returncode, 0, result.stderr)
                if len(args) == 1:
                    self.assertEqual(result.stdout, self.expected)
                else:
                    with open(os.path.join(self.dir.name, "export.xml"), "rb") as f:
                        self.assertEqual(f.read(), self.expected)
                    self.assertEqual(result.stdout, b"")

    def test_default_geometry_and_missing_sets(self):
        result = self.run_export()  # four sets; sets 2 and 3 have no file
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, self.expected)

    def test_reads_only(self):
        before = {name: open(os.path.join(self.data, name), "rb").read()
                  for name in os.listdir(self.data)}
        self.run_export("2")
        after = {name: open(os.path.join(self.data, name), "rb").read()
                 for name in os.listdir(self.data)}
        self.assertEqual(before, after)

    def test_output_that_cannot_be_written(self):
        result = self.run_export("2", os.path.join(self.dir.name, "missing", "export.xml"))
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"kvexport: could not write the export to ", result.stderr)


if __name__ == "__main__":
    unittest.main()
