#!/usr/bin/env python3
"""faults/README.md has one row for every hostile plugin the build makes
from faults/ and for every other file there, and no row for one it does not
make: a plugin added to a CMake list, or a file to the folder, without its
line fails here, naming it.

    readme_test.py
"""
import os
import re
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FAULTS = os.path.dirname(HERE)
ROOT = os.path.dirname(FAULTS)


def read(path):
    with open(os.path.join(ROOT, path)) as f:
        return f.read()


def words(text, pattern):
    """The words of the one list that pattern's group holds in text."""
    found = re.findall(pattern, text, re.S)
    assert len(found) == 1, "expected one %r, found %d" % (pattern, len(found))
    return found[0].split()


def built():
    """Every plugin and simulator built from faults/, and every file there
    that is not a plugin's source: what the README's rows must name."""
    windows = read("simhost/windows/CMakeLists.txt")
    names = {"TrafficSurge-" + f for f in words(windows, r"foreach\(fault (.*?)\)")}
    names |= {"TrafficSurge-greedy-" + g for g in words(windows, r"foreach\(greed (.*?)\)")}
    names |= set(re.findall(r"^faulty_plugin\((\S+)", windows, re.M))
    crashes = words(read("simulator/tests/CMakeLists.txt"), r"set\(CRASHES (.*?)\)")
    names |= {"trafficsurge-sim-crash-" + c for c in crashes}
    names |= {"binary/" + f for f in os.listdir(os.path.join(FAULTS, "binary"))}
    names |= {f for f in os.listdir(FAULTS) if os.path.isfile(os.path.join(FAULTS, f)) and f not in ("README.md", "CMakeLists.txt")}
    return names


def rows():
    """The first cells of the README's rows, by name: their second cells."""
    cells = {}
    for line in read("faults/README.md").splitlines():
        m = re.match(r"^\| `([^`]+)` \| (.*) \|$", line)
        if m:
            assert m.group(1) not in cells, "two rows for %s" % m.group(1)
            cells[m.group(1)] = m.group(2).strip()
    return cells


class Readme(unittest.TestCase):
    def test_every_planted_fault_has_one_line(self):
        expected, listed = built(), rows()
        self.assertEqual(sorted(expected - set(listed)), [], "built from faults/ but without a line in its README")
        self.assertEqual(sorted(set(listed) - expected), [], "a line in faults/README.md for nothing built")
        for name, what in listed.items():
            with self.subTest(name=name):
                self.assertTrue(what, "%s: no word of what it plants" % name)

    def test_the_lists_are_read(self):
        # A pattern that stopped matching would pass the test above with a
        # README short of the same rows.
        names = built()
        for one in ("TrafficSurge-stack-overrun", "TrafficSurge-greedy-flood", "TrafficSurge-plain-wait",
                    "trafficsurge-sim-crash-in-host", "binary/leaky_plugin.cpp", "table.py", "plant.cmake"):
            self.assertIn(one, names)


if __name__ == "__main__":
    unittest.main()
