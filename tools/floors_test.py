"""Tests of tools/floors.py: which folders each folder may include, and the faults it names
in a small tree made for the purpose."""

import io
import os
import shutil
import sys
import tempfile
import unittest
from contextlib import redirect_stderr

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import floors  # noqa: E402


class AllowedFoldersTest(unittest.TestCase):
    def test_each_folder_stands_on_the_floors_below_it(self):
        cases = {
            "base": {"base"},
            "message": {"message", "base"},
            "store": {"store", "base"},
            "pool": {"pool", "base"},
            "cache": {"cache", "store", "base"},
            "server": {"server", "cache", "pool", "message", "store", "base"},
            "client": {"client", "message", "base"},
        }
        for folder, allowed in cases.items():
            with self.subTest(folder=folder):
                self.assertEqual(floors.allowed_folders(folder), allowed)

    def test_the_folders_beside_the_programs_reach_every_floor_but_each_other(self):
        floors_of_the_programs = {"base", "message", "store", "pool", "cache", "server", "client"}
        for folder in ("bench", "fuzz", "tests"):
            with self.subTest(folder=folder):
                self.assertEqual(floors.allowed_folders(folder), floors_of_the_programs | {folder})


class CheckTest(unittest.TestCase):
    # path -> the file's text; the includes marked "bad" are the ones to be named.
    TREE = {
        "base/a.h": '#include "base/b.h"\n#include <vector>\n',
        "base/c.cc": '#include "base/a.h"\n#include "store/x.h"  // bad\n',
        "message/m.h": '#include "base/a.h"\n',
        "store/x.cc": '#include "x.h"\n#include "base/a.h"\n  #  include "../cache/c.h"  // bad\n',
        "cache/c.cc": '#include "store/x.h"\n#include "base/a.h"\n#include "message/m.h"  // bad\n',
        "server/s.cc": ('#include "cache/c.h"\n#include "store/x.h"\n#include "pool/p.h"\n'
                        '#include "client/k.h"  // bad\n'),
        "client/k.cc": ('#include "message/m.h"\n#include "base/a.h"\n'
                        '#include "server/s.h"  // bad\n#include "store/x.h"  // bad\n'),
        "bench/b.cc": '#include "server/s.h"\n#include "client/k.h"\n#include "fuzz/f.h"  // bad\n',
        "tests/install/consumer.cc": '#include "client/k.h"\n',
        "client/notes.txt": '#include "server/s.h"\n',  # not C++
        "build/gen/x.cc": '#include "server/s.h"\n',  # a build folder
        "build-asan/y.h": '#include "server/s.h"\n',
        "top.cc": '#include "base/a.h"\n',  # in no folder
        "extra/e.cc": '#include "base/a.h"\n',  # in a folder of no floor
    }

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="floors_test.")
        self.addCleanup(shutil.rmtree, self.root)
        for path, text in self.TREE.items():
            full = os.path.join(self.root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as out:
                out.write(text)

    def test_names_every_include_that_does_not_point_down_and_nothing_else(self):
        faults = floors.check(self.root)
        expected = []
        for path in sorted(self.TREE):
            if path.startswith("build") or not path.endswith((".cc", ".h")):
                continue
            if "/" not in path or path.startswith("extra/"):
                expected.append(path + ":")
                continue
            for number, line in enumerate(self.TREE[path].splitlines(), 1):
                if line.endswith("// bad"):
                    expected.append(f"{path}:{number}:")
        self.assertEqual([fault.split(" ")[0] for fault in faults], expected, "\n".join(faults))

    def test_a_fault_names_the_include_and_what_the_folder_stands_on(self):
        faults = [f for f in floors.check(self.root) if f.startswith("client/k.cc:3:")]
        self.assertEqual(faults, ['client/k.cc:3: #include "server/s.h" reaches server/, which is '
                                  "not below client/ (it stands on base/, message/)"])
        faults = [f for f in floors.check(self.root) if f.startswith("base/c.cc:")]
        self.assertIn("(it stands on nothing of the project)", faults[0])

    def test_exit_status_is_one_with_faults_and_zero_without(self):
        errors = io.StringIO()
        with redirect_stderr(errors):
            self.assertEqual(floors.main(["--root", self.root]), 1)
        self.assertIn('base/c.cc:2: #include "store/x.h"', errors.getvalue())

        clean = tempfile.mkdtemp(prefix="floors_test.")
        self.addCleanup(shutil.rmtree, clean)
        os.makedirs(os.path.join(clean, "client"))
        with open(os.path.join(clean, "client", "k.cc"), "w") as out:
            out.write('#include "message/m.h"\n#include "base/a.h"\n#include "k.h"\n')
        errors = io.StringIO()
        with redirect_stderr(errors):
            self.assertEqual(floors.main(["--root", clean]), 0)
        self.assertEqual(errors.getvalue(), "")


if __name__ == "__main__":
    unittest.main()
