#!/usr/bin/python3
"""Writes the release archive: the given files under their base names, in the
order given, with the same bytes for the same inputs wherever and whenever it
runs. Every entry gets the time SOURCE_DATE_EPOCH names (UTC; the release takes
the last commit's date), regular-file mode 0644 from a Unix host, and deflate at
level 9; nothing of the files' own times, modes or owners goes in.

Usage: SOURCE_DATE_EPOCH=SECONDS pack.py ARCHIVE.zip FILE..."""
import os
import sys
import time
import zipfile

ZIP_EPOCH = 315532800  # 1980-01-01, the earliest time a zip entry can hold
UNIX = 3


def entry(name, seconds):
    info = zipfile.ZipInfo(name, time.gmtime(max(seconds, ZIP_EPOCH))[:6])
    info.create_system = UNIX
    info.external_attr = 0o100644 << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    return info


def main():
    if len(sys.argv) < 3 or not os.environ.get("SOURCE_DATE_EPOCH", "").isdigit():
        sys.exit(__doc__)
    archive, files = sys.argv[1], sys.argv[2:]
    seconds = int(os.environ["SOURCE_DATE_EPOCH"])
    names = [os.path.basename(f) for f in files]
    if len(set(names)) != len(names):
        sys.exit("pack.py: two files with the same name")
    partial = archive + ".partial"
    with zipfile.ZipFile(partial, "w") as out:
        for path, name in zip(files, names):
            with open(path, "rb") as f:
                out.writestr(entry(name, seconds), f.read(), compresslevel=9)
    os.replace(partial, archive)


if __name__ == "__main__":
    main()
