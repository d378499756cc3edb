#!/usr/bin/python3
"""./surge release of a retuned tree says so, and of the shipped tree does not:
each case retunes entries of plugin/tuning.h in a scratch copy of the checkout
(tests/scratch_tree.py), commits it there and releases it. A retuned build's
archive and README carry VERSION+tuned and name each value that differs, with
its shipped value, in the table's order; the DLL's numeric version resource
keeps the plain VERSION (the release's own binary check holds it to that); a
release from the tag vVERSION is marked the same way. The shipped tree's
release has the plain name and no word of a retune. Each case first sets the
copy's table to the shipped values (release/tuning_note.cpp --shipped prints
them), so that it holds in a retuned checkout too.

Usage: release_tuned_test.py SOURCE_DIR WORK_DIR"""
import os
import re
import shutil
import subprocess
import sys
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scratch_tree  # noqa: E402

SOURCE = WORK = None


def shipped_values(copy):
    """Each entry's shipped value by name, in the table's order, as
    release/tuning_note.cpp prints them (a float in its shortest text)."""
    program = os.path.join(os.path.dirname(copy), "tuning_note")
    subprocess.run(["g++", "-std=c++20", "-I" + copy, "-o", program, os.path.join(copy, "release", "tuning_note.cpp")],
                   check=True, timeout=120)
    lines = subprocess.run([program, "--shipped"], check=True, capture_output=True, text=True, timeout=60).stdout
    return dict(line.split(" ", 1) for line in lines.splitlines())


def shown(name, value):
    """A value as the README writes it: a key in hexadecimal, a float in its
    shortest text (66, 0.5), an integer in decimal."""
    if name == "ToggleKey":
        return "0x%X" % value
    return ("%r" % value).removesuffix(".0") if isinstance(value, float) else str(value)


def table_text(value):
    return "%rf" % value if isinstance(value, float) else str(value)


def as_shipped(copy):
    """The copy's table set to the shipped values; each by name, as a number
    of the row's own type."""
    values = {}
    for name, text in shipped_values(copy).items():
        is_float = scratch_tree.built_text(copy, name).endswith("f")
        values[name] = float(text) if is_float else int(text, 0)
        scratch_tree.retune(copy, name, table_text(values[name]))
    return values


class ReleaseTuned(unittest.TestCase):
    def setUp(self):
        self.work = os.path.join(WORK, self.id().rsplit(".", 1)[-1])
        self.copy = scratch_tree.make(SOURCE, self.work)
        self.addCleanup(shutil.rmtree, self.work, True)
        with open(os.path.join(self.copy, "CMakeLists.txt")) as f:
            self.version = re.search(r"^project\(TrafficSurge VERSION ([0-9.]+)", f.read(), re.M).group(1)

    def release(self, *args):
        r = scratch_tree.surge(self.copy, ["release"] + list(args), 600)
        self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])
        zips = [n for n in os.listdir(os.path.join(self.copy, "dist")) if n.endswith(".zip")]
        self.assertEqual(len(zips), 1, zips)
        with zipfile.ZipFile(os.path.join(self.copy, "dist", zips[0])) as archive:
            return zips[0], archive.read("README.txt").decode(), r.stdout

    def test_retunes(self):
        cases = [
            # each entry retuned, as its new value from the built one; released with --tag
            ([("ThrowLift", lambda v: v * 2)], False),
            ([("ToggleKey", lambda v: v - 1), ("TapWindow", lambda v: v * 2)], True),
        ]
        for entries, tagged in cases:
            with self.subTest(entries=[name for name, _ in entries]):
                self.copy = scratch_tree.make(SOURCE, self.work)
                shipped = as_shipped(self.copy)
                expected = []
                for name, change in entries:
                    was = shipped[name]
                    now = change(was)
                    scratch_tree.retune(self.copy, name, table_text(now))
                    expected.append("- %s %s (shipped: %s), " % (name, shown(name, now), shown(name, was)))
                scratch_tree.commit(self.copy, "retuned")
                name, readme, out = self.release(*(["--tag", "v" + self.version] if tagged else []))
                tuned = self.version + "+tuned"
                self.assertEqual(name, "TrafficSurge-%s.zip" % tuned)
                title = "TrafficSurge " + tuned
                self.assertTrue(readme.startswith(title + "\n" + "=" * len(title) + "\n"), readme[:200])
                self.assertIn(title + " is free software", readme)
                self.assertIn("This build is retuned. These values differ from the ones that\nTrafficSurge %s "
                              "ships with:\n" % self.version, readme)
                listed = [line for line in readme.splitlines() if line.startswith("- ") and "(shipped: " in line]
                self.assertEqual(len(listed), len(expected), listed)
                for line, start in zip(listed, expected):
                    self.assertTrue(line.startswith(start), (line, start))
                    # And ./surge release says the same.
                    self.assertIn("surge:   " + line, out)
                self.assertNotIn("@", readme)

    def test_shipped(self):
        as_shipped(self.copy)
        scratch_tree.commit(self.copy, "the shipped values")
        name, readme, out = self.release()
        self.assertEqual(name, "TrafficSurge-%s.zip" % self.version)
        title = "TrafficSurge " + self.version
        self.assertTrue(readme.startswith(title + "\n" + "=" * len(title) + "\n\n"), readme[:200])
        for word in ("tuned", "shipped:", "@"):
            self.assertNotIn(word, readme)
        self.assertNotIn("retuned", out)


if __name__ == "__main__":
    SOURCE, WORK = sys.argv.pop(1), sys.argv.pop(1)
    unittest.main()
