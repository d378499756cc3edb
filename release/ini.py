#!/usr/bin/python3
"""Writes the release's commented TrafficSurge.ini from the tuning table,
plugin/tuning.h: every key under its own name, commented out with its built
value, its unit and bounds, and its line of what it does. The file as shipped
changes nothing; a player takes the ';' off a line and changes the value.

Usage: ini.py TUNING.H OUTPUT.ini"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))
import tuning  # noqa: E402  the one reader of the table in Python


def number(text):
    """A value as the file writes it: the table's literal without its float suffix."""
    return re.sub(r"(?<=[0-9.])f$", "", text.strip())


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        table = tuning.rows(f.read())
    lines = [
        "; TrafficSurge.ini: change the plugin without building anything.",
        "; Put this file beside TrafficSurge.asi. It is read once, when the game starts",
        "; the plugin's script. Take the ';' off a line and change its value; a key left",
        "; out keeps the value the plugin was built with (shown here). Whole numbers in",
        "; decimal or 0x hex, the others in decimal (66, 0.25). A value that cannot be",
        "; read or lies outside its bounds keeps the built one: TrafficSurge.log, beside",
        "; the plugin, says what was taken and what was not.",
        "",
        "[Tuning]",
    ]
    for row in table:
        name, built, (lowest, highest) = row["name"], row["text"], row["boundsText"]
        bounds = f"{number(lowest)} to {number(highest)}"
        if name == "QueryCapacity":
            bounds = f"{number(lowest)} to {number(built)}: it may only be lowered"
        lines += ["", f"; {row['doc']}", f"; {row['unit']}, {bounds}", f";{name}={number(built)}"]
    with open(sys.argv[2], "w", encoding="ascii", newline="\r\n") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
