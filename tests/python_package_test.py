"""The Python client library as a package: python/ installs with pip into a fresh virtual
environment without a network (--no-build-isolation builds it with the environment's own
setuptools, --no-index keeps pip off any index), and `import kvclient` there, outside the
source tree, finds the installed module.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = os.path.join(os.path.dirname(HERE), "python")
COMMAND_TIMEOUT = 240  # seconds for one step: making the environment, or pip

# What the installed module is asked: the request text of PUT apple red, byte for byte.
CHECK = """
import kvclient, sys
sys.stdout.write(kvclient.__file__ + "\\n")
sys.stdout.write(repr(kvclient.request_bytes(kvclient.Op.PUT, "apple", "red")) + "\\n")
"""
PUT_APPLE_RED = (b'<?xml version="1.0" encoding="UTF-8"?><KVMessage type="putreq">'
                 b'<Key>apple</Key><Value>red</Value></KVMessage>')


def run(argv, cwd, env):
    """Runs a command to its end; its status and its output and errors together."""
    done = subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=COMMAND_TIMEOUT)
    return done.returncode, done.stdout.decode(errors="replace")


class PythonPackageTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="kv-python-package-test-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        # Nothing of the source tree on the import path, no user configuration for pip.
        self.env = {name: value for name, value in os.environ.items()
                    if not name.startswith(("PYTHON", "PIP_", "VIRTUAL_ENV"))}
        self.env.update(PIP_CONFIG_FILE=os.devnull, PIP_DISABLE_PIP_VERSION_CHECK="1",
                        PIP_NO_INPUT="1", PYTHONNOUSERSITE="1", PYTHONDONTWRITEBYTECODE="1")

    def make_environment(self):
        """A fresh virtual environment that can build the package offline, with setuptools and
        wheel in it; its directory and its python program. The environment of the Python that
        runs this test is tried first, alone and then over that Python's installed packages;
        then the same with the system's python3, over which Debian's python3-setuptools and
        python3-wheel lend theirs (Python's own bundled packages hold no wheel)."""
        venv = os.path.join(self.scratch, "venv")
        python = os.path.join(venv, "bin", "python")
        interpreters = []
        for candidate in (sys.executable, "/usr/bin/python3"):
            if os.access(candidate, os.X_OK) and os.path.realpath(candidate) not in [
                    os.path.realpath(known) for known in interpreters]:
                interpreters.append(candidate)
        tried = []
        for interpreter in interpreters:
            for extra in ([], ["--system-site-packages"]):
                shutil.rmtree(venv, ignore_errors=True)
                described = " ".join([interpreter, "-m", "venv"] + extra)
                status, output = run([interpreter, "-m", "venv"] + extra + [venv],
                                     self.scratch, self.env)
                if status != 0:
                    tried.append("%s: failed: %s" % (described, output.strip()))
                    continue
                status, output = run([python, "-c", "import setuptools, wheel"], self.scratch,
                                     self.env)
                if status == 0:
                    return venv, python
                tried.append("%s: %s" % (described, output.strip().splitlines()[-1]))
        self.fail("no virtual environment here can build the package offline; on Debian "
                  "apt-get install python3-venv python3-setuptools python3-wheel gives one:\n" +
                  "\n".join(tried))

    def test_installs_offline_and_imports_outside_the_source_tree(self):
        # pip builds in the folder it is given: a copy keeps the source tree clean.
        source = os.path.join(self.scratch, "python")
        shutil.copytree(PACKAGE, source,
                        ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
        venv, python = self.make_environment()
        status, output = run([python, "-m", "pip", "install", "--no-build-isolation",
                              "--no-index", source], self.scratch, self.env)
        self.assertEqual(status, 0, "pip install:\n" + output)

        elsewhere = os.path.join(self.scratch, "elsewhere")
        os.mkdir(elsewhere)
        status, output = run([python, "-c", CHECK], elsewhere, self.env)
        self.assertEqual(status, 0, output)
        module_file, request = output.splitlines()
        self.assertTrue(module_file.startswith(venv + os.sep),
                        "kvclient imported from %s, not from the environment" % module_file)
        self.assertEqual(request, repr(PUT_APPLE_RED))
        with open(module_file, "rb") as installed, \
                open(os.path.join(PACKAGE, "kvclient.py"), "rb") as original:
            self.assertEqual(installed.read(), original.read(),
                             "the installed module is python/kvclient.py")


if __name__ == "__main__":
    unittest.main()
