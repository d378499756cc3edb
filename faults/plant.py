#!/usr/bin/env python3
"""Writes a copy of the product with one deliberate fault of table.py
planted in it, for the hunt's tests and tools/fault_table.py.

    plant.py SOURCE-ROOT OUT-DIR FAULT-NAME

OUT-DIR gets plugin/, input/ and effects/ as they stand in SOURCE-ROOT, the
fault's file changed; the product's own sources are only read.

A fault whose text the product no longer holds (once) is not planted: the
copy is the product as it stands and OUT-DIR/NOT-PLANTED says why, naming
the fault and the file. The build goes on; the fault's own test reads that
file and fails with it (stale()), and no other test depends on it.
"""
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from table import FAULTS  # noqa: E402

PRODUCT = ("plugin", "input", "effects")
NOT_PLANTED = "NOT-PLANTED"


def plant(source, out, name):
    """Writes the copy; returns why the fault is not in it, or None."""
    faults = {f[0]: f for f in FAULTS}
    if name not in faults:
        sys.exit("plant.py: no fault named %r in faults/table.py" % name)
    path, before, after = faults[name][1:4]
    staging = out + ".tmp"
    shutil.rmtree(staging, ignore_errors=True)
    for d in PRODUCT:
        shutil.copytree(os.path.join(source, d), os.path.join(staging, d))
    target = os.path.join(staging, path)
    with open(target) as f:
        text = f.read()
    why = None
    if text.count(before) != 1:
        why = "fault %r: %s no longer holds its text once (faults/table.py)" % (name, path)
        with open(os.path.join(staging, NOT_PLANTED), "w") as f:
            f.write(why + "\n")
    else:
        with open(target, "w") as f:
            f.write(text.replace(before, after))
    # Replaced whole, so that a build never sees half a copy.
    shutil.rmtree(out, ignore_errors=True)
    os.rename(staging, out)
    return why


def stale(out):
    """Why the copy in out holds no fault, or None when it holds it."""
    try:
        with open(os.path.join(out, NOT_PLANTED)) as f:
            return f.read().strip()
    except FileNotFoundError:
        return None


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit("usage: plant.py SOURCE-ROOT OUT-DIR FAULT-NAME")
    why = plant(*sys.argv[1:])
    if why:
        print("plant.py: warning: %s; the copy is the product unchanged, and the fault's test fails" % why,
              file=sys.stderr)
