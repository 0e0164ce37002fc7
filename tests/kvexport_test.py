"""Black-box tests of kvexport: the export document of the record files in a data directory,
in each of its forms (the store's XML, JSON, CSV), its command line, its errors, and exports
taken beside a server that is appending.

Failures must never pass for an export: a missing data directory or a record file that is
there but cannot be read gives one line on standard error naming the path, status 1, nothing
on standard output and no document at the output path (an earlier one stays as it was).

Permissions bind only a program that does not run as root, so when the tests run as root
(as in CI) kvexport runs as the unprivileged user "nobody" (65534) in the permission cases,
from a copy in a directory that user can enter (the build tree may lie where it cannot).
"""

import base64
import bisect
import csv
import errno
import fcntl
import io
import json
import multiprocessing
import os
import random
import re
import shutil
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from server_harness import Server, kvclient, reachable_by_others, write_file

KVEXPORT = os.environ.get("KV_EXPORT", "../build/bin/kvexport")

HEADER = b'<?xml version="1.0" encoding="UTF-8"?>\n\t<KVStore>\n'
FOOTER = b"\t</KVStore>"
ZWSP = "\u200b".encode()
EMPTY = HEADER + FOOTER
USAGE = b"usage: kvexport [--data-dir DIR] [--format xml|json|csv] [sets [output]]\n"

NOBODY = 65534


def pair(key: bytes, value: bytes) -> bytes:
    return (b"\t\t<KVPair>\n\t\t\t<Key>" + ZWSP + key + b"</Key>\n\t\t\t<Value>" + ZWSP + value
            + b"</Value>\n\t\t</KVPair>\n")


PAIR = re.compile(b"\t\t<KVPair>\n\t\t\t<Key>" + ZWSP + b"([^<]*)</Key>\n\t\t\t<Value>" + ZWSP
                  + b"([^<]*)</Value>\n\t\t</KVPair>\n")


def pairs_of(document):
    """The (key, value) pairs of a document whose keys and values hold no "<"; None if the
    bytes are not such a document, whole."""
    if not (document.startswith(HEADER) and document.endswith(FOOTER)):
        return None
    body = document[len(HEADER):len(document) - len(FOOTER)]
    pairs = []
    at = 0
    while at < len(body):
        match = PAIR.match(body, at)
        if not match:
            return None
        pairs.append((match.group(1), match.group(2)))
        at = match.end()
    return pairs


def json_pairs(document):
    """The (key, value) byte pairs of a JSON export, in order, each token decoded as the
    document's form says: a string is UTF-8, {"base64": ...} the bytes it encodes. Checks that
    the document is one array with each pair on a line of its own, a comma after all but the
    last, so that a tool that reads lines takes it too."""
    decoded = json.loads(document)
    lines = document.split(b"\n")
    assert lines[0] == b"[" and lines[-2:] == [b"]", b""], document[:200]
    body = lines[1:-2]
    assert len(body) == len(decoded), document[:200]
    for i, (line, item) in enumerate(zip(body, decoded)):
        last = i == len(body) - 1
        assert line.endswith(b",") != last, line[:200]
        assert json.loads(line if last else line[:-1]) == item, line[:200]

    def token(encoded):
        if isinstance(encoded, str):
            return encoded.encode("utf-8")
        assert list(encoded) == ["base64"], encoded
        return base64.b64decode(encoded["base64"], validate=True)

    pairs = []
    for item in decoded:
        assert sorted(item) == ["key", "value"], item
        pairs.append((token(item["key"]), token(item["value"])))
    return pairs


def csv_pairs(document):
    """The (key, value) byte pairs of a CSV export, read with a CSV reader that keeps bytes that
    are not UTF-8 as they are; checks its header row."""
    text = document.decode("utf-8", "surrogateescape")
    rows = [[field.encode("utf-8", "surrogateescape") for field in row]
            for row in csv.reader(io.StringIO(text, newline=""), strict=True)]
    assert rows[0] == [b"key", b"value"], rows[:1]
    assert all(len(row) == 2 for row in rows), rows
    return [tuple(row) for row in rows[1:]]


def reachable_temp_dir():
    """Where to make the directories another user must reach: the usual place for temporary
    files if that user can reach it, else /tmp."""
    place = tempfile.gettempdir()
    return place if reachable_by_others(place) else "/tmp"


class ExportTestCase(unittest.TestCase):
    """A working directory with ServerData/ and helpers to fill it and run kvexport there."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(dir=reachable_temp_dir())
        self.addCleanup(self.dir.cleanup)
        self.data = os.path.join(self.dir.name, "ServerData")
        os.mkdir(self.data)
        self.program_copy = None

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def record(self, set_index):
        return os.path.join(self.data, "kvstore_setid_%d.csv" % set_index)

    def write(self, path, data):
        with open(path, "wb") as f:
            f.write(data)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def run_export(self, *args, other_user=False, **kwargs):
        """Runs kvexport in the working directory; with `other_user`, so that permissions bind:
        as nobody when we are root, from a copy that nobody can reach. The test calling it
        makes what kvexport is to read reachable by nobody. Skips the test when root cannot
        switch to nobody (a restricted container)."""
        program = KVEXPORT
        if other_user and os.geteuid() == 0:
            program = self.program_for_other_user()
            kwargs.update(user=NOBODY, group=NOBODY, extra_groups=[])
        try:
            return subprocess.run([program, *args], cwd=self.dir.name, capture_output=True,
                                  timeout=60, **kwargs)
        except PermissionError as error:
            # The switch of user fails with EPERM before the program is run; a program that
            # cannot be run fails with EACCES and names it.
            if "user" not in kwargs or error.errno != errno.EPERM or error.filename == program:
                raise
            self.skipTest("root ignores file permissions, and kvexport cannot be run as "
                          "nobody: %s" % error.strerror)

    def program_for_other_user(self):
        """kvexport where nobody can run it: where it is, or a copy in a directory of mode
        0755."""
        if reachable_by_others(KVEXPORT):
            return KVEXPORT
        if self.program_copy is None:
            place = tempfile.mkdtemp(prefix="kvexport-program-", dir=reachable_temp_dir())
            self.addCleanup(shutil.rmtree, place, ignore_errors=True)
            os.chmod(place, 0o755)
            self.program_copy = os.path.join(place, "kvexport")
            shutil.copy2(KVEXPORT, self.program_copy)
            os.chmod(self.program_copy, 0o755)
        return self.program_copy

    def assertExported(self, result, document):
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, document)

    def assertFailed(self, result, stderr_line):
        """Status 1, exactly one line on standard error, nothing on standard output."""
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr, stderr_line)
        self.assertEqual(result.stdout, b"")

    def names(self):
        return sorted(os.listdir(self.dir.name))


class KvExportDocumentTest(ExportTestCase):
    def setUp(self):
        super().setUp()
        self.write(self.record(0), b"ab,1\n")
        self.write(self.record(1), b'a,<&">\nk,\nz,x,y')  # the last line has no line feed
        self.expected = (HEADER + pair(b"ab", b"1") + pair(b"a", b'<&">') + pair(b"k", b"")
                         + pair(b"z", b"x,y") + FOOTER)

    def test_every_form_of_the_command_line(self):
        other = os.path.join(self.dir.name, "Other")
        os.rename(self.data, other)
        os.mkdir(self.data)  # another store, which the forms with --data-dir must not read
        self.write(self.record(0), b"wrong,1\n")
        cases = [
            # (arguments, data directory read, output file or None for standard output)
            (("2",), "ServerData", None),
            (("2", "export.xml"), "ServerData", "export.xml"),
            (("--data-dir", "Other"), "Other", None),
            (("--data-dir", other, "2"), "Other", None),
            (("--data-dir=Other", "2", "export.xml"), "Other", "export.xml"),
            (("2", "export.xml", "--data-dir", "Other"), "Other", "export.xml"),
            (("--format", "xml", "2"), "ServerData", None),
            (("--data-dir=Other", "--format=xml", "2", "export.xml"), "Other", "export.xml"),
        ]
        for args, data_dir, output in cases:
            with self.subTest(args=args):
                expected = self.expected if data_dir == "Other" else (
                    HEADER + pair(b"wrong", b"1") + FOOTER)
                result = self.run_export(*args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, b"")
                if output is None:
                    self.assertEqual(result.stdout, expected)
                else:
                    self.assertEqual(self.read(self.path(output)), expected)
                    self.assertEqual(result.stdout, b"")
                    self.assertNotIn(output + ".tmp", self.names())
                    os.remove(self.path(output))

    def test_reads_only(self):
        before = {name: self.read(os.path.join(self.data, name)) for name in os.listdir(self.data)}
        self.assertExported(self.run_export("2"), self.expected)
        after = {name: self.read(os.path.join(self.data, name)) for name in os.listdir(self.data)}
        self.assertEqual(before, after)

    def test_read_only_record_file_is_exported(self):
        os.chmod(self.dir.name, 0o755)
        os.chmod(self.data, 0o755)
        for name in os.listdir(self.data):
            os.chmod(os.path.join(self.data, name), 0o444)
        self.assertExported(self.run_export("2", other_user=True), self.expected)

    def test_given_sets_leave_out_the_files_beyond_them_and_say_so(self):
        result = self.run_export("1")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, HEADER + pair(b"ab", b"1") + FOOTER)
        self.assertEqual(result.stderr, b"kvexport: note: exporting sets 0 to 0 leaves out 1 "
                                        b"record file, up to ServerData/kvstore_setid_1.csv\n")

    def test_replaces_an_earlier_document_and_keeps_its_mode(self):
        self.write(self.path("export.xml"), b"an older export, longer than the new one" * 100)
        os.chmod(self.path("export.xml"), 0o600)
        self.assertExported(self.run_export("2", "export.xml"), b"")
        self.assertEqual(self.read(self.path("export.xml")), self.expected)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("export.xml")).st_mode), 0o600)

    def test_nothing_at_the_temporary_name_is_followed(self):
        outside = self.path("outside")
        self.write(outside, b"outside")
        os.symlink(outside, self.path("export.xml.tmp"))
        self.assertExported(self.run_export("2", "export.xml"), b"")
        self.assertEqual(self.read(outside), b"outside")
        self.assertEqual(self.read(self.path("export.xml")), self.expected)
        self.assertEqual(self.names(), ["ServerData", "export.xml", "outside"])

    def test_output_through_a_symlink_replaces_its_target(self):
        os.mkdir(self.path("exports"))
        self.write(self.path("exports/current.xml"), b"old")
        os.symlink("exports/current.xml", self.path("export.xml"))
        self.assertExported(self.run_export("2", "export.xml"), b"")
        self.assertTrue(os.path.islink(self.path("export.xml")))
        self.assertEqual(self.read(self.path("exports/current.xml")), self.expected)
        self.assertEqual(sorted(os.listdir(self.path("exports"))), ["current.xml"])

    def test_output_to_a_fifo_is_written_in_place(self):
        fifo = self.path("export.fifo")
        os.mkfifo(fifo)
        got = []
        reader = threading.Thread(target=lambda: got.append(self.read(fifo)), daemon=True)
        reader.start()
        self.assertExported(self.run_export("2", "export.fifo"), b"")
        reader.join(timeout=30)
        self.assertEqual(got, [self.expected])
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))


# Lines of a record file that the other forms must carry to another program exactly: (the line
# as it stands in the file, the key and the value the export gives for it).
AWKWARD_LINES = [
    (b"markup,a&b<c>d</Value>\n", b"markup", b"a&b<c>d</Value>"),
    (b"<&>,x\n", b"<&>", b"x"),
    (b'quotes,say "hi" \\ back\\slash\n', b"quotes", b'say "hi" \\ back\\slash'),
    (b'"k\\,\\\n', b'"k\\', b"\\"),
    (b"controls,\t\x01\x1f\x7f\x08\x0c\r\n", b"controls", b"\t\x01\x1f\x7f\x08\x0c\r"),
    (b"\x01key\x1f\t,v\n", b"\x01key\x1f\t", b"v"),
    (b"ff,\xff\n", b"ff", b"\xff"),
    (b"\xfe\xff,v\n", b"\xfe\xff", b"v"),
    (b"lone continuation,\x80\n", b"lone continuation", b"\x80"),
    (b"cut short,\xe2\x82\n", b"cut short", b"\xe2\x82"),
    (b"overlong,\xc0\xaf\n", b"overlong", b"\xc0\xaf"),
    (b"surrogate,\xed\xa0\x80\n", b"surrogate", b"\xed\xa0\x80"),
    (b"beyond U+10FFFF,\xf4\x90\x80\x80\n", b"beyond U+10FFFF", b"\xf4\x90\x80\x80"),
    (b"mixed,caf\xc3\xa9 \xff\n", b"mixed", b"caf\xc3\xa9 \xff"),
    ("caf\u00e9,\u20ac \U0001F600\n".encode(), "caf\u00e9".encode(), "\u20ac \U0001F600".encode()),
    ("separators,\u2028\u2029\n".encode(), b"separators", "\u2028\u2029".encode()),
    (b"empty value,\n", b"empty value", b""),
    (b" , \n", b" ", b" "),
    ("zero width,\u200b\n".encode(), b"zero width", "\u200b".encode()),
    (b"commas,a,,b,\n", b"commas", b"a,,b,"),
    (b",,leading,v\n", b"leading", b"v"),
    (b"no comma\n", b"no comma\n", b""),
    (b"cr\r,v\r\n", b"cr\r", b"v\r"),
    (b",,,", b"", b""),  # the last line: only commas, no line feed
]


class KvExportFormatsTest(ExportTestCase):
    """--format json and csv give every pair of the XML document, in its order, in a form that
    a reader of that format turns back into the same bytes."""

    def setUp(self):
        super().setUp()
        self.write(self.record(0), b"".join(line for line, _, _ in AWKWARD_LINES))
        self.pairs = [(key, value) for _, key, value in AWKWARD_LINES]

    def test_each_format_gives_the_bytes_of_every_key_and_value(self):
        cases = [
            # (arguments, how to read the document back into pairs)
            ((), None),
            (("--format", "xml"), None),
            (("--format", "json"), json_pairs),
            (("--format=csv",), csv_pairs),
        ]
        for args, read_back in cases:
            with self.subTest(args=args):
                result = self.run_export(*args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, b"")
                if read_back is None:  # the store's own XML, raw
                    self.assertEqual(result.stdout, HEADER + b"".join(
                        pair(key, value) for key, value in self.pairs) + FOOTER)
                else:
                    self.assertEqual(read_back(result.stdout), self.pairs)

    def test_json_strings_hold_utf8_and_base64_the_rest(self):
        exported = json.loads(self.run_export("--format", "json").stdout)
        for (_, key, value), item in zip(AWKWARD_LINES, exported):
            for raw, encoded in ((key, item["key"]), (value, item["value"])):
                try:
                    raw.decode("utf-8")
                    is_utf8 = True
                except UnicodeDecodeError:
                    is_utf8 = False
                with self.subTest(raw=raw):
                    self.assertIsInstance(encoded, str if is_utf8 else dict)

    def test_documents_byte_for_byte(self):
        cases = [
            ("json", b"", b"[\n]\n"),
            ("json", b'a,1\nb,\xff\n"q\\,\t\xe2\x80\xa8\n',
             b'[\n{"key": "a", "value": "1"},\n{"key": "b", "value": {"base64": "/w=="}},\n'
             b'{"key": "\\"q\\\\", "value": "\\t\\u2028"}\n]\n'),
            ("json", b"k\n", b'[\n{"key": "k\\n", "value": ""}\n]\n'),
            ("csv", b"", b"key,value\r\n"),
            ("csv", b'a"b,x,y\nk,\n', b'key,value\r\n"a""b","x,y"\r\n"k",""\r\n'),
        ]
        for form, records, document in cases:
            with self.subTest(form=form, records=records):
                self.write(self.record(0), records)
                self.assertExported(self.run_export("--format", form), document)

    def test_json_tokens_longer_than_the_store_writes_are_base64(self):
        # The store writes no line longer than 262402 bytes; a longer token, only in a file
        # written by hand, goes out as base64 as it is read, so that no more is held.
        longest = 256 + 1 + 262144 + 1
        values = [b"v" * longest, b"w" * (longest + 1), b"x" * (longest + 2),
                  "\u00e9".encode() * 200_000, b"y" * 1_000_000 + b"\xff"]
        self.write(self.record(0), b"".join(b"k%d,%s\n" % (i, value)
                                            for i, value in enumerate(values)))
        result = self.run_export("--format", "json")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(json_pairs(result.stdout),
                         [(b"k%d" % i, value) for i, value in enumerate(values)])
        forms = [type(item["value"]) for item in json.loads(result.stdout)]
        self.assertEqual(forms, [str, dict, dict, dict, dict])


class KvExportDefaultSetsTest(ExportTestCase):
    def test_sets_default_to_one_more_than_the_highest_record_file(self):
        # Names that are not exactly a record file's name are no record files.
        strangers = [b"kvstore_setid_07.csv", b"kvstore_setid_+8.csv", b"kvstore_setid_9.csv.bak",
                     b"kvstore_setid_.csv", b"kvstore_setid_x.csv", b"temp_9.csv",
                     b"kvstore_setid_99999999999.csv", b"xkvstore_setid_9.csv"]
        cases = [
            ("none", {}, EMPTY),
            ("only set 5", {5: b"five,5\n"}, HEADER + pair(b"five", b"5") + FOOTER),
            ("sets 0, 2 and 5", {5: b"five,5\n", 0: b"zero,0\n", 2: b"two,2\n"},
             HEADER + pair(b"zero", b"0") + pair(b"two", b"2") + pair(b"five", b"5") + FOOTER),
            ("set 12 above 4", {12: b"twelve,12\n", 3: b"three,3\n"},
             HEADER + pair(b"three", b"3") + pair(b"twelve", b"12") + FOOTER),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                for entry in os.listdir(self.data):
                    os.remove(os.path.join(self.data, entry))
                for stranger in strangers:
                    self.write(os.path.join(self.data.encode(), stranger), b"stranger,1\n")
                for set_index, data in files.items():
                    self.write(self.record(set_index), data)
                result = self.run_export()
                self.assertExported(result, expected)
                self.assertEqual(result.stderr, b"")

    def test_an_append_cut_short_is_no_record(self):
        # The server cuts off a last line without line feed that ends at a multiple of 4096
        # bytes (an append its kill cut short); elsewhere such a line is a record.
        whole = b"a,1\n"
        cases = [
            ("at 8192 bytes", whole + b"b," + b"v" * (8192 - len(whole) - 2),
             pair(b"a", b"1")),
            ("at 4096 bytes, no line feed at all", b"c," + b"v" * 4094, b""),
            ("at 8191 bytes", whole + b"b," + b"v" * (8191 - len(whole) - 2),
             pair(b"a", b"1") + pair(b"b", b"v" * (8191 - len(whole) - 2))),
            ("ending in a line feed at 4096", whole + b"b," + b"v" * (4096 - len(whole) - 3)
             + b"\n", pair(b"a", b"1") + pair(b"b", b"v" * (4096 - len(whole) - 3))),
        ]
        for name, data, pairs in cases:
            with self.subTest(name):
                self.write(self.record(0), data)
                self.assertExported(self.run_export(), HEADER + pairs + FOOTER)


class KvExportCommandLineTest(ExportTestCase):
    def test_bad_command_lines_give_the_usage_and_status_2(self):
        self.write(self.record(0), b"a,1\n")
        cases = [
            (("abc",), b"sets must be a positive integer"),
            (("0",), b"sets must be a positive integer"),
            (("-1",), b"sets must be a positive integer"),
            (("+2",), b"sets must be a positive integer"),
            (("4x", "export.xml"), b"sets must be a positive integer"),
            (("2147483648",), b"sets must be a positive integer"),
            (("",), b"sets must be a positive integer"),
            (("2", "export.xml", "extra"), b"too many arguments"),
            (("--bogus",), b"unknown option --bogus"),
            (("-h",), b"sets must be a positive integer"),
            (("--data-dir",), b"--data-dir needs a directory"),
            (("--data-dir=", "2"), b"--data-dir needs a directory"),
            (("--format", "yaml"), b'unknown format "yaml": xml, json or csv'),
            (("--format=JSON", "2"), b'unknown format "JSON": xml, json or csv'),
            (("--format=",), b'unknown format "": xml, json or csv'),
            (("2", "--format"), b"--format needs xml, json or csv"),
        ]
        for args, reason in cases:
            with self.subTest(args=args):
                result = self.run_export(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, b"")
                self.assertIn(reason, result.stderr)
                self.assertTrue(result.stderr.endswith(USAGE), result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 2, result.stderr)
                self.assertEqual(self.names(), ["ServerData"])

    def test_help_prints_the_usage_on_standard_output(self):
        for args in [("--help",), ("2", "--help"), ("--help", "abc")]:
            with self.subTest(args=args):
                result = self.run_export(*args)
                self.assertEqual(result.returncode, 0)
                self.assertTrue(result.stdout.startswith(USAGE), result.stdout)
                self.assertEqual(result.stderr, b"")


class KvExportFailureTest(ExportTestCase):
    EARLIER = b"the earlier export"
    # Where the document would go: standard output, a new file, over an earlier file.
    OUTPUTS = [(), ("new.xml",), ("old.xml",)]

    def run_failing(self, out_args, args=(), **kwargs):
        """Runs kvexport with `args` and `out_args` (an earlier export stands at old.xml when
        it is the output) and checks that no document is left: the working directory holds
        what it held, and the earlier export is as it was."""
        for entry in ("new.xml", "old.xml"):
            if os.path.exists(self.path(entry)):
                os.remove(self.path(entry))
        if out_args == ("old.xml",):
            self.write(self.path("old.xml"), self.EARLIER)
        before = self.names()
        result = self.run_export(*args, *out_args, **kwargs)
        self.assertEqual(self.names(), before)
        if out_args == ("old.xml",):
            self.assertEqual(self.read(self.path("old.xml")), self.EARLIER)
        return result

    def test_missing_data_directory_is_an_error_naming_it(self):
        os.rmdir(self.data)
        for dir_args, name in [((), b"ServerData"), (("--data-dir", "Elsewhere"), b"Elsewhere")]:
            for out_args in self.OUTPUTS:
                with self.subTest(data_dir=name, output=out_args):
                    result = self.run_failing(out_args, (*dir_args, "4"))
                    self.assertFailed(
                        result, b"kvexport: cannot read " + name + b": No such file or directory\n")
        self.write(self.path("ServerData"), b"a file, not a directory")
        result = self.run_export()
        self.assertFailed(result, b"kvexport: cannot read ServerData: Not a directory\n")

    def test_record_file_that_cannot_be_read_is_an_error_naming_it(self):
        def directory(path):
            os.mkdir(path)

        def no_permission(path):
            self.write(path, b"b,2\n")
            os.chmod(path, 0o000)

        cases = [(directory, False, b"Is a directory"),
                 (no_permission, True, b"Permission denied")]
        os.chmod(self.dir.name, 0o777)  # the other user may write an output there
        os.chmod(self.data, 0o755)
        for set_index, data in [(0, b"a,1\n"), (2, b"c,3\n")]:
            self.write(self.record(set_index), data)
            os.chmod(self.record(set_index), 0o644)
        for make, other_user, error in cases:
            make(self.record(1))
            for out_args in self.OUTPUTS:
                with self.subTest(make.__name__, output=out_args):
                    result = self.run_failing(out_args, ("3",), other_user=other_user)
                    self.assertFailed(result, b"kvexport: cannot read "
                                      b"ServerData/kvstore_setid_1.csv: " + error + b"\n")
            (os.rmdir if os.path.isdir(self.record(1)) else os.remove)(self.record(1))

    def test_output_that_cannot_be_written(self):
        self.write(self.record(0), b"a,1\n")
        os.symlink("ServerData/kvstore_setid_0.csv", self.path("link.xml"))
        cases = [
            (os.path.join("missing", "export.xml"), b"could not write the export to "
             b"missing/export.xml: No such file or directory"),
            ("ServerData", b"could not write the export to ServerData: Is a directory"),
            ("ServerData/kvstore_setid_0.csv", b"will not write the export to "
             b"ServerData/kvstore_setid_0.csv, a record file of ServerData"),
            ("ServerData/kvstore_setid_4.csv", b"will not write the export to "
             b"ServerData/kvstore_setid_4.csv, a record file of ServerData"),
            ("link.xml", b"will not write the export to link.xml, a record file of ServerData"),
        ]
        for output, error in cases:
            with self.subTest(output=output):
                result = self.run_export("1", output)
                self.assertFailed(result, b"kvexport: " + error + b"\n")
                self.assertEqual(self.names(), ["ServerData", "link.xml"])
                self.assertEqual(os.listdir(self.data), ["kvstore_setid_0.csv"])
                self.assertEqual(self.read(self.record(0)), b"a,1\n")


def whole_value(n):
    """The n-th value the writers put: 200-250 KB that say their own number and length."""
    length = 200_000 + (n * 7919) % 50_000
    head = b"%d:%d:" % (n, length)
    return head + bytes([97 + n % 26]) * (length - len(head))


def put_and_delete_rounds(port, connections, seconds, results):
    """Runs in a process of its own, so that the exports taken meanwhile need not share an
    interpreter with it: `connections` connections each put a new key at once (the server
    appends their lines together, in one long write) and then all delete them (which keeps the
    record file at a few MB), round after round, for `seconds`. Puts ("rounds", n) or
    ("error", text) on the queue `results`."""
    stop = time.monotonic() + seconds
    ending = []
    # The last connection to reach the barrier decides whether the round was the last.
    barrier = threading.Barrier(connections, timeout=60,
                                action=lambda: ending.append(time.monotonic() > stop))
    failures = []
    rounds = []

    def write(connection):
        try:
            with kvclient.Client("127.0.0.1", port, 60, 60) as store:
                i = 0
                while True:
                    # Keys of 6 bytes: every line goes to one record file.
                    key = b"k%02d%03d" % (connection, i % 1000)
                    value = whole_value(i * connections + connection)
                    for op in (kvclient.Op.PUT, kvclient.Op.DEL):
                        result = store.pipeline([kvclient.Request(op, key, value)])[0]
                        if not result.ok:
                            raise AssertionError("%s to a request of round %d: %s" %
                                                 (result.status.text, i, result.detail[:200]))
                        barrier.wait()
                    i += 1
                    if ending[-1]:
                        break
                rounds.append(i)
        except BaseException as error:
            failures.append("%s: %s" % (type(error).__name__, error))
            barrier.abort()

    writers = [threading.Thread(target=write, args=(c,)) for c in range(connections)]
    for writer in writers:
        writer.start()
    for writer in writers:
        writer.join()
    results.put(("error", failures[0]) if failures else ("rounds", rounds[0]))


class KvExportBesideServerTest(unittest.TestCase):
    """Exports taken while a server appends values of 200-250 KB show whole values only.
    Without a lock between them, about one export in 40 showed a value cut short (15 cores)."""

    SECONDS = 3.0
    CONNECTIONS = 32

    def test_export_never_shows_a_value_being_appended(self):
        server = Server(["4"])
        self.addCleanup(server.stop)
        server.start()
        context = multiprocessing.get_context("spawn")
        results = context.Queue()
        writers = context.Process(target=put_and_delete_rounds,
                                  args=(server.port, self.CONNECTIONS, self.SECONDS, results))
        writers.start()
        self.addCleanup(writers.kill)
        deadline = time.monotonic() + self.SECONDS + 60
        exports = 0
        while writers.is_alive() and time.monotonic() < deadline:
            result = subprocess.run([KVEXPORT], cwd=server.workdir, capture_output=True,
                                    timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            pairs = pairs_of(result.stdout)
            self.assertIsNotNone(pairs, "export %d is not a whole document" % exports)
            for key, value in pairs:
                n, length = (int(field) for field in value.split(b":")[:2])
                if value != whole_value(n):
                    self.fail("export %d shows %d of the %d bytes of the value of %s" %
                              (exports, len(value), length, key.decode()))
            exports += 1
        writers.join(timeout=30)
        kind, detail = results.get(timeout=30)
        self.assertEqual(kind, "rounds", detail)
        print("\n  %d exports beside %d rounds of %d puts of 200-250 KB" %
              (exports, detail, self.CONNECTIONS))


def journaled_value(connection, seq, length):
    """A value that names the connection and the write that put it."""
    head = b"%d:%d:" % (connection, seq)
    return head + bytes([97 + seq % 26]) * max(0, length - len(head))


def overwrite_and_delete(port, connections, keys, seconds, results, done):
    """Runs in a process of its own: `connections` connections each put and delete keys of
    their own (`keys` each, of several lengths, so of several sets) at random for `seconds`.
    Puts ("log", connection, ops) or ("error", text) on the queue `results`, where ops are
    (key, value or None for a delete, time.monotonic() once the answer was read), in order,
    and then sets the event `done`."""
    stop = time.monotonic() + seconds

    def write(connection):
        chooser = random.Random(connection)
        ops = []
        present = set()
        try:
            with kvclient.Client("127.0.0.1", port, 60, 60) as store:
                seq = 0
                while time.monotonic() < stop:
                    key = b"c%d-%s" % (connection, b"k" * chooser.randrange(keys))
                    seq += 1
                    if key in present and chooser.random() < 0.3:
                        request = kvclient.Request(kvclient.Op.DEL, key)
                        value = None
                    else:
                        value = journaled_value(connection, seq, chooser.randrange(10, 4000))
                        request = kvclient.Request(kvclient.Op.PUT, key, value)
                    result = store.pipeline([request])[0]
                    answered = time.monotonic()
                    if not result.ok:
                        raise AssertionError("%s to write %d of %s" %
                                             (result.status.text, seq, key.decode()))
                    (present.discard if value is None else present.add)(key)
                    ops.append((key, value, answered))
            results.put(("log", connection, ops))
        except BaseException as error:
            results.put(("error", "%s: %s" % (type(error).__name__, error)))

    writers = [threading.Thread(target=write, args=(c,)) for c in range(connections)]
    for writer in writers:
        writer.start()
    for writer in writers:
        writer.join()
    done.set()


class KvExportJournalTest(unittest.TestCase):
    """The export holds every write that was answered before it started, whether a record
    file or only the journal holds it."""

    SECONDS = 3.0
    CONNECTIONS = 6
    KEYS = 40  # per connection

    def test_every_answered_write_is_exported_beside_a_loaded_server(self):
        server = Server(["4"])
        self.addCleanup(server.stop)
        server.start()
        context = multiprocessing.get_context("spawn")
        results = context.Queue()
        done = context.Event()
        writers = context.Process(target=overwrite_and_delete,
                                  args=(server.port, self.CONNECTIONS, self.KEYS, self.SECONDS,
                                        results, done))
        writers.start()
        self.addCleanup(writers.kill)
        deadline = time.monotonic() + self.SECONDS + 60
        exports = []  # (time.monotonic() before the export began, its pairs as a dict)
        while not done.is_set() and writers.is_alive() and time.monotonic() < deadline:
            began = time.monotonic()
            result = subprocess.run([KVEXPORT], cwd=server.workdir, capture_output=True,
                                    timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stderr, b"")
            pairs = pairs_of(result.stdout)
            self.assertIsNotNone(pairs, "export %d is not a whole document" % len(exports))
            document = dict(pairs)
            self.assertEqual(len(document), len(pairs), "a key twice in export %d" % len(exports))
            exports.append((began, document))
        ops = {}  # key -> its writes in order, each (value or None, answered at)
        for _ in range(self.CONNECTIONS):
            message = results.get(timeout=30)
            self.assertEqual(message[0], "log", message[1])
            for key, value, answered in message[2]:
                ops.setdefault(key, []).append((value, answered))
        writers.join(timeout=30)
        self.assertGreater(len(exports), 1)
        # Per key: when each write was answered, where each value was put (values are
        # unique), and where the last delete stands.
        answered_at = {key: [answered for _, answered in writes] for key, writes in ops.items()}
        put_at = {key: {value: i for i, (value, _) in enumerate(writes) if value is not None}
                  for key, writes in ops.items()}
        last_delete = {key: max((i for i, (value, _) in enumerate(writes) if value is None),
                                default=-1) for key, writes in ops.items()}
        for number, (began, document) in enumerate(exports):
            self.assertLessEqual(set(document), set(ops), "export %d" % number)
            for key, writes in ops.items():
                # The last write answered before the export began; it or a later one shows.
                last = bisect.bisect_left(answered_at[key], began) - 1
                got = document.get(key)
                at = last_delete[key] if got is None else put_at[key].get(got, -2)
                if at < last and not (got is None and last == -1):
                    self.fail("export %d shows %s = %r; the last write answered before it began "
                              "is write %d of it, %r" % (number, key.decode(), got and got[:20],
                                                         last, (writes[last][0] or b"")[:20]))
        print("\n  %d exports beside %d writes" %
              (len(exports), sum(len(writes) for writes in ops.values())))

    def test_writes_only_in_the_journal_are_exported_after_a_kill(self):
        sets = 8
        old = {s: (b"f" * (s + sets), b"old%d" % s) for s in range(sets)}  # a key of set s

        def prepare(data_dir):
            for s, (key, value) in old.items():
                write_file(os.path.join(data_dir, "kvstore_setid_%d.csv" % s),
                           key + b"," + value + b"\n")

        server = Server([str(sets)], prepare=prepare)
        self.addCleanup(server.stop)
        server.start()
        # A reader's shared lock holds up the append of a checkpoint: the writes stay in the
        # journal alone. One write per set, so that none waits for a checkpoint held up.
        held = []
        for s in range(sets):
            fd = os.open(server.path("kvstore_setid_%d.csv" % s), os.O_RDONLY)
            held.append(fd)
            fcntl.flock(fd, fcntl.LOCK_SH)
        new = {s: ((b"j%d-" % s).ljust(s + 2 * sets, b"x"), b"new%d" % s) for s in range(sets)}
        with kvclient.Client("127.0.0.1", server.port, 60, 60) as store:
            for s, (key, value) in new.items():
                result = store.put(key, value)
                self.assertTrue(result.ok, result.status.text)
        server.kill()
        for fd in held:
            os.close(fd)
        for s, (key, value) in old.items():
            self.assertEqual(server.read_file("kvstore_setid_%d.csv" % s), key + b"," + value
                             + b"\n")
        self.assertTrue(any(name.startswith("journal_") for name in os.listdir(server.data_dir)))

        result = subprocess.run([KVEXPORT], cwd=server.workdir, capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.stdout, HEADER + b"".join(pair(*old[s]) + pair(*new[s])
                                                          for s in range(sets)) + FOOTER)
        # The other forms show the same pairs, in the same order.
        for form, read_back in [("json", json_pairs), ("csv", csv_pairs)]:
            with self.subTest(form=form):
                result = subprocess.run([KVEXPORT, "--format", form], cwd=server.workdir,
                                        capture_output=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(read_back(result.stdout),
                                 [p for s in range(sets) for p in (old[s], new[s])])


if __name__ == "__main__":
    unittest.main()
