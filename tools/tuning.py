"""The tuning table of plugin/tuning.h, for the Python tools and tests.

The one reader of the table outside C++: a test that needs a tuned value
(the toggle key, the tap window in ticks, the throw's lift) takes it from
here, so that a retune in the table is followed without an edit.
"""

import functools
import os
import re
import struct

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


def as_float32(value):
    """value rounded to the nearest single-precision float, as the table's
    float rows hold it."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def retuned_value(value_text, kind, built_value):
    """The value a retune's VALUE gives a row of type kind built as
    built_value: a number as C++ writes it (66.0f, 0x6B), or xK for K times
    the built value, so that a retune follows the table. Raises ValueError
    for text that is neither, or a whole-number row given a fraction."""
    if value_text.startswith("x"):
        times = float(value_text[1:])
        if kind == "float":
            return as_float32(times * built_value)
        value = times * built_value
        if not value.is_integer():
            raise ValueError("%s times %d is not a whole number" % (value_text[1:], built_value))
        return int(value)
    value = number(value_text, kind)
    return as_float32(value) if kind == "float" else value


def value_text(value, kind):
    """A value written as the table writes it: 66.0f, 107."""
    return repr(float(value)) + "f" if kind == "float" else str(int(value))
