"""The tuning table of plugin/tuning.h, for the Python tools and tests.

The one reader of the table outside C++: a test that needs a tuned value
(the toggle key, the tap window in ticks, the throw's lift) takes it from
here, so that a retune in the table is followed without an edit.
"""

import functools
import os
import re

TABLE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "plugin", "tuning.h")
TICKS_PER_MILLISECOND = 10000

# X(Name, field, type, built, lowest, highest, "unit", "what it does"), the
# last given as string literals one after another, across the macro's lines.
STRING = r'"(?:[^"\\]|\\.)*"'
ROW = re.compile(r'\bX\((\w+),\s*(\w+),\s*([\w:]+),\s*([^,]+?),\s*([^,]+?),\s*([^,]+?),\s*(' + STRING +
                 r')\s*,((?:\s|\\\n|' + STRING + r')*)\)')


class TableError(Exception):
    pass


def strings(text):
    """The C string literals of text, joined."""
    return "".join(literal[1:-1] for literal in re.findall(STRING, text))


def number(text, kind):
    text = text.strip()
    if kind == "float":
        return float(text[:-1] if text.endswith("f") else text)
    return int(text, 0)


def rows(text):
    """The table's rows in order: dicts of name, field, type, built, lowest,
    highest (numbers), the built value's text and where it lies (start,
    end), the bounds' texts, unit and doc (what it does)."""
    start = text.find("#define TRAFFICSURGE_TUNING(X)")
    if start < 0:
        raise TableError("no TRAFFICSURGE_TUNING(X) table")
    # The macro ends at its first line that does not end in a backslash.
    end = start
    while True:
        line_end = text.find("\n", end)
        if line_end < 0 or not text[end:line_end].rstrip().endswith("\\"):
            end = len(text) if line_end < 0 else line_end
            break
        end = line_end + 1
    found = []
    for m in ROW.finditer(text, start, end):
        name, field, kind = m.group(1), m.group(2), m.group(3)
        found.append({"name": name, "field": field, "type": kind, "built": number(m.group(4), kind),
                      "lowest": number(m.group(5), kind), "highest": number(m.group(6), kind),
                      "text": m.group(4).strip(), "span": m.span(4),
                      "boundsText": (m.group(5).strip(), m.group(6).strip()), "unit": strings(m.group(7)),
                      "doc": strings(m.group(8))})
    if not found:
        raise TableError("the TRAFFICSURGE_TUNING(X) table has no rows")
    return found


def read(path=TABLE):
    with open(path, encoding="utf-8") as f:
        return f.read()


@functools.lru_cache(maxsize=None)
def built(path=TABLE):
    """Each entry's built value by name, as a number: an int or a float (read
    once a process; not to be changed)."""
    return {row["name"]: row["built"] for row in rows(read(path))}


def tap_window_ticks(values=None):
    """The tap window in clock ticks (100 ns)."""
    return (values or built())["TapWindow"] * TICKS_PER_MILLISECOND


def with_built(text, name, value_text):
    """The table's text with entry name's built value written as value_text."""
    for row in rows(text):
        if row["name"] == name:
            start, end = row["span"]
            return text[:start] + value_text + text[end:]
    raise TableError("the table has no entry " + name)
