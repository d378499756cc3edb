#!/usr/bin/env python3
"""Writes a copy of the product with one deliberate fault of
tools/fault_table.py planted in it, for the hunt's tests.

    plant.py SOURCE-ROOT OUT-DIR FAULT-NAME

OUT-DIR gets plugin/, input/ and effects/ as they stand in SOURCE-ROOT, the
fault's file changed; the product's own sources are only read.
"""
import os
import shutil
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from fault_table import FAULTS  # noqa: E402

PRODUCT = ("plugin", "input", "effects")


def plant(source, out, name):
    faults = {f[0]: f for f in FAULTS}
    if name not in faults:
        sys.exit("plant.py: no fault named %r in tools/fault_table.py" % name)
    _, path, before, after = faults[name]
    staging = out + ".tmp"
    shutil.rmtree(staging, ignore_errors=True)
    for d in PRODUCT:
        shutil.copytree(os.path.join(source, d), os.path.join(staging, d))
    target = os.path.join(staging, path)
    with open(target) as f:
        text = f.read()
    # A source that holds the fault already (tools/fault_table.py puts one in
    # place while the test layers run) gives the copy as it stands.
    planted_already = after and text.count(after) == 1 and before not in text
    if text.count(before) != 1 and not planted_already:
        sys.exit("plant.py: fault %r: %s no longer holds its text once" % (name, path))
    if not planted_already:
        with open(target, "w") as f:
            f.write(text.replace(before, after))
    # Replaced whole, so that a build never sees half a copy.
    shutil.rmtree(out, ignore_errors=True)
    os.rename(staging, out)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit("usage: plant.py SOURCE-ROOT OUT-DIR FAULT-NAME")
    plant(*sys.argv[1:])
