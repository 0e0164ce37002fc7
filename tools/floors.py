#!/usr/bin/env python3
"""The floors check: every #include "..." of the project's C++ files points down.

The folders stand on floors: base/ at the bottom; message/, store/ and pool/ on it; cache/
on store/; server/ on cache/, pool/ and message/; client/ on message/; bench/, fuzz/ and
tests/ beside the programs, on whatever they measure, fuzz or test. A file may include the
files of its own folder and of every folder below its own (FLOORS, followed down); anything
else is a sideways or upward include, and each one is named with its file and line. A C++
file in a folder that FLOORS does not place is named too.

    tools/floors.py [--root DIR]    # DIR: the checkout (default: the one holding this file)

Exit status: 0 when every include points down, 1 otherwise, 2 for a bad command line. The
files read are those git knows in DIR (tracked, or new and not ignored), or every file below
DIR when it is not the top of a git checkout, less the build folders (build*/).
"""

import argparse
import os
import re
import subprocess
import sys

# Each folder and the folders it stands on directly; what they stand on comes with them.
FLOORS = {
    "base": [],
    "message": ["base"],
    "store": ["base"],
    "pool": ["base"],
    "cache": ["store"],
    "server": ["cache", "pool", "message"],
    "client": ["message"],
    "bench": ["server", "client"],
    "fuzz": ["server", "client"],
    "tests": ["server", "client"],
}

CPP_ENDINGS = (".cc", ".h", ".cpp", ".hpp", ".cxx", ".hh", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def allowed_folders(folder):
    """The folder itself and every folder below it, by FLOORS."""
    allowed, todo = {folder}, list(FLOORS[folder])
    while todo:
        below = todo.pop()
        if below not in allowed:
            allowed.add(below)
            todo.extend(FLOORS[below])
    return allowed


def git_files(root):
    """The files git knows in root (tracked, or new and not ignored) when root is the top of a
    git checkout; None otherwise."""
    try:
        top = subprocess.run(["git", "-C", root, "rev-parse", "--show-toplevel"], check=True,
                             capture_output=True, text=True).stdout.strip()
        if os.path.realpath(top) != os.path.realpath(root):
            return None
        listed = subprocess.run(
            ["git", "-C", root, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
            check=True, capture_output=True).stdout.decode().split("\0")
    except (OSError, subprocess.CalledProcessError):
        return None
    return [name for name in listed if name and os.path.isfile(os.path.join(root, name))]


def project_files(root):
    """The paths, relative to root and with '/', of the C++ files to look at, sorted."""
    names = git_files(root)
    if names is None:
        names = []
        for directory, subdirectories, files in os.walk(root):
            subdirectories[:] = [d for d in subdirectories if not d.startswith(".")]
            for name in files:
                relative = os.path.relpath(os.path.join(directory, name), root)
                names.append(relative.replace(os.sep, "/"))
    return sorted({name for name in names
                   if name.endswith(CPP_ENDINGS) and not name.split("/")[0].startswith("build")})


def included_folder(path, target):
    """The top folder that `target`, included from the file at `path`, lands in: its first
    part when that is a folder FLOORS places, else where it stands relative to the file (an
    include of a file beside it lands in the file's own folder). None when it leaves the
    checkout."""
    first = target.split("/")[0]
    if first in FLOORS:
        return first
    resolved = os.path.normpath(os.path.join(os.path.dirname(path), target)).replace(os.sep, "/")
    if resolved.startswith("../") or resolved == "..":
        return None
    return resolved.split("/")[0] if "/" in resolved else ""


def check(root):
    """The faults of the tree at `root`, one line each, in file order."""
    faults = []
    for path in project_files(root):
        folder = path.split("/")[0] if "/" in path else ""
        if folder not in FLOORS:
            faults.append(f"{path}: a C++ file in {folder + '/' if folder else 'the top folder'}, "
                          "which tools/floors.py does not place on a floor")
            continue
        allowed = allowed_folders(folder)
        below = ", ".join(f"{f}/" for f in sorted(allowed - {folder})) or "nothing of the project"
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = match.group(1)
                landed = included_folder(path, target)
                if landed is None or landed in allowed:
                    continue
                where = f"{landed}/" if landed else "the top folder"
                faults.append(f'{path}:{number}: #include "{target}" reaches {where}, which is '
                              f"not below {folder}/ (it stands on {below})")
    return faults


def main(argv):
    parser = argparse.ArgumentParser(description="Checks that includes point down the floors.")
    parser.add_argument("--root",
                        default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        help="the checkout to check (default: the one holding this script)")
    arguments = parser.parse_args(argv)
    faults = check(arguments.root)
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"floors: {len(faults)} include(s) that do not point down", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
