#!/usr/bin/env python3
"""Writes a copy of the product with rows of its tuning table retuned, as a
modder would retune it: the built value of each named row of
plugin/tuning.h replaced, nothing else changed.

    retune.py SOURCE-ROOT OUT-DIR NAME=VALUE...

OUT-DIR gets plugin/, input/ and effects/ as they stand in SOURCE-ROOT; the
product's own sources are only read. VALUE is written as C++ (66.0f, 0x6B),
or xK: K times the row's built value (ThrowLift=x2, the throw twice as high),
so that a fixture retuned so differs from any table it is built beside.
Exit 2 naming the row for a name the table does not hold, or a VALUE that is
neither.
"""
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tuning  # noqa: E402  the one reader of the table in Python

PRODUCT = ("plugin", "input", "effects")
TABLE = os.path.join("plugin", "tuning.h")


def refuse(message):
    print("retune.py: " + message, file=sys.stderr)
    sys.exit(2)


def retune(text, name, value):
    """The table's text with the built value of row name made value (as
    written, or xK of the built one)."""
    row = next((r for r in tuning.rows(text) if r["name"] == name), None)
    if row is None:
        refuse("%s: no row of that name in %s" % (name, TABLE))
    if value.startswith("x"):
        try:
            value = tuning.value_text(tuning.retuned_value(value, row["type"], row["built"]), row["type"])
        except ValueError as e:
            refuse("%s=%s: %s" % (name, value, e))
    return tuning.with_built(text, name, value)


def main(source, out, changes):
    staging = out + ".tmp"
    shutil.rmtree(staging, ignore_errors=True)
    for d in PRODUCT:
        shutil.copytree(os.path.join(source, d), os.path.join(staging, d))
    with open(os.path.join(staging, TABLE)) as f:
        text = f.read()
    for change in changes:
        name, _, value = change.partition("=")
        if not value:
            refuse("%r: expected NAME=VALUE" % change)
        text = retune(text, name, value)
    with open(os.path.join(staging, TABLE), "w") as f:
        f.write(text)
    # Replaced whole, so that a build never sees half a copy.
    shutil.rmtree(out, ignore_errors=True)
    os.rename(staging, out)


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit("usage: retune.py SOURCE-ROOT OUT-DIR NAME=VALUE...")
    main(sys.argv[1], sys.argv[2], sys.argv[3:])
