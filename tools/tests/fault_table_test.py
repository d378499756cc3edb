#!/usr/bin/env python3
"""The fault table stays usable as the product changes: every fault still
finds its text once, changes it, and has a name, a folder of the hunt
layer's and a change of its own; the faults said to be unseen are in the table; and the
copies the hunt layer builds from see every change of a file, a fault taken
out again included.

    fault_table_test.py
"""
import os
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import fault_table  # noqa: E402


class Table(unittest.TestCase):
    def test_each_fault_holds_its_text_once_and_changes_it(self):
        for name, path, before, after in fault_table.FAULTS:
            with self.subTest(fault=name):
                self.assertIn(path.split("/")[0], fault_table.PRODUCT)
                with open(os.path.join(fault_table.ROOT, path)) as f:
                    self.assertEqual(f.read().count(before), 1, "%s no longer holds the fault's text once" % path)
                self.assertNotEqual(before, after)

    def test_names_their_folders_and_their_changes_are_unique(self):
        names = [f[0] for f in fault_table.FAULTS]
        self.assertEqual(len(names), len(set(names)))
        changes = {}
        for name, *change in fault_table.FAULTS:
            with self.subTest(fault=name):
                self.assertNotIn(tuple(change), changes, "the same change as %r" % changes.get(tuple(change)))
                changes[tuple(change)] = name
        slugs = [fault_table.slug(n) for n in names + ["(none)"]]
        self.assertEqual(len(slugs), len(set(slugs)), "two faults would share a plugin and a hunt folder")

    def test_unseen_faults_are_in_the_table_with_a_reason(self):
        names = {f[0] for f in fault_table.FAULTS}
        for name, reason in fault_table.UNSEEN.items():
            with self.subTest(fault=name):
                self.assertIn(name, names)
                self.assertTrue(reason.strip())


class Sync(unittest.TestCase):
    """sync_files writes a file whose bytes changed, leaves one that did not,
    and removes a product file no longer listed."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.source, self.out = os.path.join(self.dir, "a"), os.path.join(self.dir, "b")
        os.makedirs(os.path.join(self.source, "effects"))
        self.write("effects/x.cpp", "original")
        self.write("effects/y.cpp", "other")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def write(self, rel, text):
        with open(os.path.join(self.source, rel), "w") as f:
            f.write(text)

    def read(self, rel):
        with open(os.path.join(self.out, rel)) as f:
            return f.read()

    def stamp(self, rel):
        return os.stat(os.path.join(self.out, rel)).st_mtime_ns

    def sync(self):
        fault_table.sync_files(self.source, self.out, fault_table.product_files(self.source))

    def file_clock(self):
        """The file system's clock: the time it stamps a file written now."""
        probe = os.path.join(self.dir, "probe")
        with open(probe, "w"):
            pass
        return os.stat(probe).st_mtime_ns

    def past(self, stamp):
        """Waits until the file system stamps what it writes later than stamp:
        its clock moves in steps of its own, whatever the machine's speed."""
        deadline = time.monotonic() + 10
        while self.file_clock() <= stamp:
            if time.monotonic() > deadline:
                self.fail("the file system's clock did not move past %d in 10 s" % stamp)
            time.sleep(0.001)

    def test_a_fault_taken_out_again_is_newer_than_what_was_built_from_it(self):
        original = os.stat(os.path.join(self.source, "effects/x.cpp")).st_mtime_ns
        self.sync()
        self.write("effects/x.cpp", "faulty")
        self.sync()
        self.assertEqual(self.read("effects/x.cpp"), "faulty")
        self.past(self.stamp("effects/x.cpp"))
        built = self.file_clock()  # an object built from the faulty copy
        self.past(built)
        self.write("effects/x.cpp", "original")
        os.utime(os.path.join(self.source, "effects/x.cpp"), ns=(original, original))
        self.sync()
        self.assertEqual(self.read("effects/x.cpp"), "original")
        self.assertGreater(self.stamp("effects/x.cpp"), built)

    def test_an_unchanged_file_keeps_its_time_and_a_dropped_one_goes(self):
        self.sync()
        kept = self.stamp("effects/y.cpp")
        os.remove(os.path.join(self.source, "effects/x.cpp"))
        self.past(kept)
        self.sync()
        self.assertEqual(self.stamp("effects/y.cpp"), kept)
        self.assertFalse(os.path.exists(os.path.join(self.out, "effects/x.cpp")))


class Columns(unittest.TestCase):
    """The sanitized hunt's columns beside the hunt's, each fault's own."""

    def test_sanitized_hunt_columns(self):
        found = {"status": "found", "seeds": 12, "kinds": 1, "huntSeconds": 4.2, "seconds": 9.0, "frames": 2,
                 "entities": 1, "shrinkSeconds": 11.4, "shrinkStopped": False}
        missed = {"status": "missed", "seeds": 0, "kinds": 0, "huntSeconds": 3.0, "seconds": 3.0}
        names = ["(none)", "query buffer one header short"]
        lines = fault_table.table(names, {}, {"(none)": missed, names[1]: missed}, sanitized={
            "(none)": missed, names[1]: found}).splitlines()
        self.assertEqual(lines[0], "| fault | hunt | seeds | seconds | shrunk to (frames, entities) | sanitized hunt | "
                                   "its seeds | its seconds | its shrink |")
        self.assertEqual(lines[2], "| (none) | finds nothing | 0 | 3 |  | finds nothing | 0 | 3 |  |")
        self.assertEqual(lines[3], "| query buffer one header short | - | 0 | 3 |  | found | 12 | 4 + 11 | 2, 1 |")
        # Without a sanitized hunt, no such columns.
        self.assertNotIn("sanitized", fault_table.table(names, {}, {"(none)": missed, names[1]: missed}))


if __name__ == "__main__":
    unittest.main()
