"""The installed tree: `cmake --install` of the build into a fresh prefix, then a user's
program outside the source tree (tests/install/) configured with find_package(kvclient),
built against that prefix alone and run against the installed server on 127.0.0.1.

Environment: KV_BUILD (the build tree to install), CMAKE (the cmake program of that build),
KV_CXX and KV_BUILD_TYPE (its C++ compiler and build type, used for the user's program too).
"""

import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from server_harness import Server

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_TREE = os.path.dirname(HERE)
COMMAND_TIMEOUT = 240  # seconds for one cmake step; the user's program is one small file

PROGRAMS = {"server", "client", "kvexport"}
HEADERS = {os.path.join("kvstore", "client", "kvclient.h"), os.path.join("kvstore", "base", "tls.h")}
ARCHIVES = {"libkvclient.a", "libkvmessage.a", "libkvbase.a", "libkvtls.a"}


def environment(name):
    value = os.environ.get(name)
    if not value:
        raise unittest.SkipTest("%s is not set (CTest sets it)" % name)
    return value


def run(argv, **kwargs):
    """Runs a command to its end; its status and its output and errors together."""
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          stdin=subprocess.DEVNULL, timeout=COMMAND_TIMEOUT, **kwargs)
    return done.returncode, done.stdout.decode(errors="replace")


def files_under(root):
    """Every file below `root`, as paths relative to it."""
    return {os.path.relpath(os.path.join(folder, name), root)
            for folder, _, names in os.walk(root) for name in names}


class InstalledTreeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.build = environment("KV_BUILD")
        cls.cmake = environment("CMAKE")
        cls.cxx = environment("KV_CXX")
        cls.build_type = os.environ.get("KV_BUILD_TYPE", "")
        cls.scratch = tempfile.mkdtemp(prefix="kv-install-test-")
        cls.prefix = os.path.join(cls.scratch, "prefix")
        status, output = run([cls.cmake, "--install", cls.build, "--prefix", cls.prefix])
        if status != 0:
            shutil.rmtree(cls.scratch, ignore_errors=True)
            raise AssertionError("cmake --install failed (%d):\n%s" % (status, output))
        cls.installed = files_under(cls.prefix)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def package_dir(self):
        configs = glob.glob(os.path.join(self.prefix, "**", "cmake", "kvclient",
                                         "kvclientConfig.cmake"), recursive=True)
        self.assertEqual(len(configs), 1, "kvclientConfig.cmake in %s" % sorted(self.installed))
        return os.path.dirname(configs[0])

    def test_installs_the_programs_the_library_and_its_package(self):
        # kvcli is built, and so installed, only where libedit and libcurl are found.
        programs = PROGRAMS | ({"kvcli"} if os.path.exists(os.path.join(self.build, "bin", "kvcli"))
                               else set())
        bin_files = {path[len("bin/"):] for path in self.installed if path.startswith("bin/")}
        self.assertEqual(bin_files, programs, "only the programs a user runs, no test tools")
        for name in programs:
            self.assertTrue(os.access(os.path.join(self.prefix, "bin", name), os.X_OK), name)

        headers = {path[len("include/"):] for path in self.installed
                   if path.startswith("include/")}
        self.assertEqual(headers, HEADERS,
                         "the public header and the TLS context's: they include no other")

        archives = {os.path.basename(path) for path in self.installed if path.endswith(".a")}
        self.assertEqual(archives, ARCHIVES)

        package = self.package_dir()
        names = set(os.listdir(package))
        self.assertIn("kvclientConfigVersion.cmake", names)
        self.assertIn("kvclientTargets.cmake", names)
        # The package finds everything relative to where it is installed: it names neither
        # the source tree nor the build tree nor the prefix it was installed to.
        for name in names:
            with open(os.path.join(package, name), encoding="utf-8") as f:
                text = f.read()
            for path in (SOURCE_TREE, os.path.realpath(self.build), self.prefix):
                self.assertNotIn(path, text, "%s names %s" % (name, path))
            # The library links only its own archives and OpenSSL (found by the package): the
            # allocator the programs are linked with (jemalloc) is not forced on a user's
            # program.
            for links in re.findall(r'INTERFACE_LINK_LIBRARIES "([^"]*)"', text):
                for item in links.split(";"):
                    self.assertTrue(item.startswith(("kvclient::", "OpenSSL::")),
                                    "%s links %s into a user's program" % (name, item))

    def test_a_program_built_against_the_package_talks_to_the_installed_server(self):
        project = os.path.join(HERE, "install")
        consumer_build = os.path.join(self.scratch, "consumer")
        configure = [self.cmake, "-S", project, "-B", consumer_build,
                     "-DCMAKE_PREFIX_PATH=" + self.prefix, "-DCMAKE_CXX_COMPILER=" + self.cxx,
                     "-DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON"]
        if self.build_type:
            configure.append("-DCMAKE_BUILD_TYPE=" + self.build_type)
        status, output = run(configure)
        self.assertEqual(status, 0, "configuring the user's program:\n" + output)
        with open(os.path.join(consumer_build, "CMakeCache.txt"), encoding="utf-8") as f:
            found = [line.split("=", 1)[1].strip() for line in f
                     if line.startswith("kvclient_DIR:")]
        self.assertEqual(found, [self.package_dir()], "the package found is the one installed")

        status, output = run([self.cmake, "--build", consumer_build])
        self.assertEqual(status, 0, "building the user's program:\n" + output)

        server = Server(args=["--bind", "127.0.0.1", "--idle-timeout", "30"],
                        program=os.path.join(self.prefix, "bin", "server"))
        self.addCleanup(server.stop)
        server.start()
        status, output = run([os.path.join(consumer_build, "consumer"), "127.0.0.1",
                              str(server.port)])
        self.assertEqual((status, output), (0, "put, get, del: as expected\n"))


if __name__ == "__main__":
    unittest.main()
