#!/usr/bin/python3
"""Writes the release's commented TrafficSurge.ini from the tuning table,
plugin/tuning.h: every key under its own name, commented out with its built
value, its unit and bounds, and its line of what it does. The file as shipped
changes nothing; a player takes the ';' off a line and changes the value.

Usage: ini.py TUNING.H OUTPUT.ini"""
import re
import sys


def strings(text):
    """The C string literals of text, joined."""
    return "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', text))


def rows(header):
    """Each X(...) row of TRAFFICSURGE_TUNING: (name, type, built, lowest, highest, unit, doc)."""
    body = header.split("#define TRAFFICSURGE_TUNING(X)", 1)[1]
    body = body.split("\n\n", 1)[0].replace("\\\n", "\n")
    found = []
    for match in re.finditer(r"\bX\((.*?)\)\s*(?=\bX\(|$)", body, re.S):
        fields, depth, current, quoted = [], 0, "", False
        for c in match.group(1):
            if c == '"':
                quoted = not quoted
            if not quoted and c == "," and depth == 0 and len(fields) < 7:
                fields.append(current.strip())
                current = ""
                continue
            depth += (c == "(") - (c == ")") if not quoted else 0
            current += c
        fields.append(current.strip())
        name, _, kind, built, lowest, highest, unit = fields[:7]
        found.append((name, kind, built, lowest, highest, strings(unit), strings(fields[7])))
    if not found:
        sys.exit("ini.py: no rows in TRAFFICSURGE_TUNING")
    return found


def number(text):
    """A value as the file writes it: the table's literal without its float suffix."""
    return re.sub(r"(?<=[0-9.])f$", "", text.strip())


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        table = rows(f.read())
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
    for name, kind, built, lowest, highest, unit, doc in table:
        bounds = f"{number(lowest)} to {number(highest)}"
        if name == "QueryCapacity":
            bounds = f"{number(lowest)} to {number(built)}: it may only be lowered"
        lines += ["", f"; {doc}", f"; {unit}, {bounds}", f";{name}={number(built)}"]
    with open(sys.argv[2], "w", encoding="ascii", newline="\r\n") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
