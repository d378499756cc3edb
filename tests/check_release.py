#!/usr/bin/python3
"""Checks the release archive as the Windows tree's release_archive target makes
it: the same bytes from two runs, even when the inputs' times and modes and the
umask differ between them; exactly the five files, in their order, dated from
SOURCE_DATE_EPOCH with fixed attributes; the plugin as built; a README.txt, a
changelog and a licence that name this version and its terms; the commented
TrafficSurge.ini as written from the tuning table. A tree whose tuning
differs from the shipped one (its configure lists the entries in
tuned-entries.txt) makes VERSION+tuned, in the archive's name and the README.

Usage: check_release.py CMAKE WINDOWS_BUILD VERSION"""
import hashlib
import os
import re
import subprocess
import sys
import time
import zipfile

NAMES = ["TrafficSurge.asi", "README.txt", "TrafficSurge.ini", "LICENSE", "CHANGELOG.md"]
# Two even times (zip entries hold seconds in steps of 2), both after 1980.
FIRST_DATE = 1700000000
SECOND_DATE = 1800000000


def release_version(tree, version):
    with open(os.path.join(tree, "tuned-entries.txt")) as f:
        return version + "+tuned" if f.read() else version


def make(cmake, tree, version, seconds, umask=0o022):
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(seconds))
    old = os.umask(umask)
    try:
        subprocess.run([cmake, "--build", tree, "--target", "release_archive"], env=env, check=True,
                       stdout=subprocess.DEVNULL)
    finally:
        os.umask(old)
    with open(os.path.join(tree, f"TrafficSurge-{release_version(tree, version)}.zip"), "rb") as f:
        return f.read()


def check_archive(path, version, tree, seconds, fail):
    with zipfile.ZipFile(path) as archive:
        entries = archive.infolist()
        names = [e.filename for e in entries]
        if names != NAMES:
            fail(f"the archive holds {names}, expected {NAMES}")
            return
        for e in entries:
            if e.date_time != time.gmtime(seconds)[:6]:
                fail(f"{e.filename} is dated {e.date_time}, expected SOURCE_DATE_EPOCH {seconds}")
            if e.external_attr >> 16 != 0o100644 or e.create_system != 3:
                fail(f"{e.filename} has mode {e.external_attr >> 16:o} from system {e.create_system}")
            if e.extra or e.comment:
                fail(f"{e.filename} carries extra fields or a comment")
        if archive.comment:
            fail("the archive has a comment")
        with open(os.path.join(tree, "TrafficSurge.asi"), "rb") as f:
            if archive.read("TrafficSurge.asi") != f.read():
                fail("TrafficSurge.asi in the archive is not the plugin as built")
        readme = archive.read("README.txt").decode()
        title = "TrafficSurge " + release_version(tree, version)
        if not readme.startswith(title + "\n"):
            fail(f"README.txt does not open with '{title}': {readme.splitlines()[0]!r}")
        if "@" in readme:
            fail("README.txt keeps a placeholder")
        first = re.search(r"^## \[(\d[^\]]*)\]", archive.read("CHANGELOG.md").decode(), re.M)
        if not first or first.group(1) != version:
            fail(f"the changelog's first release is {first and first.group(1)}, expected {version}")
        with open(os.path.join(tree, "TrafficSurge.ini"), "rb") as f:
            if archive.read("TrafficSurge.ini") != f.read():
                fail("TrafficSurge.ini in the archive is not the one written from the tuning table")
        if b"[Tuning]" not in archive.read("TrafficSurge.ini"):
            fail("TrafficSurge.ini has no [Tuning] section")
        licence = archive.read("LICENSE").decode()
        if not licence.startswith("MIT License") or "The TrafficSurge authors" not in licence:
            fail("LICENSE is not the MIT License of the TrafficSurge authors")


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    cmake, tree, version = sys.argv[1:]
    failures = []
    readme = os.path.join(tree, "README.txt")
    mode = os.stat(readme).st_mode
    first = make(cmake, tree, version, FIRST_DATE)
    try:
        # Another time and mode on an input, another umask: nothing may show.
        os.chmod(readme, 0o600)
        os.utime(readme, (FIRST_DATE + 12345, FIRST_DATE + 12345))
        second = make(cmake, tree, version, FIRST_DATE, umask=0o077)
    finally:
        os.chmod(readme, mode & 0o7777)
    if first != second:
        failures.append("two runs from the same inputs give different bytes")
    path = os.path.join(tree, f"TrafficSurge-{release_version(tree, version)}.zip")
    check_archive(path, version, tree, FIRST_DATE, failures.append)
    # The date comes from SOURCE_DATE_EPOCH, not from the clock or a constant.
    make(cmake, tree, version, SECOND_DATE)
    check_archive(path, version, tree, SECOND_DATE, failures.append)
    for failure in failures:
        print("FAIL: " + failure)
    if failures:
        return 1
    print(f"ok: {path}, the same bytes twice (sha256 of the first-date archive: "
          f"{hashlib.sha256(first).hexdigest()})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
