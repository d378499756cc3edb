#!/usr/bin/env python3
"""A retune's VALUE (tools/tuning.py's retuned_value): a number as C++ writes
it, or xK, K times the built value; and tools/retune.py, which writes a copy
of the product with it, refusing with status 2 what it cannot retune."""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(TOOLS)
sys.path.insert(0, TOOLS)
import tuning  # noqa: E402

FLOAT, INT = "float", "std::int32_t"


def bits(value):
    return struct.unpack("<I", struct.pack("<f", value))[0]


class RetunedValue(unittest.TestCase):
    def test_each_form_gives_its_value_bit_for_bit(self):
        tenth = tuning.as_float32(0.1)
        cases = [
            ("x2", FLOAT, 33.0, 66.0),
            ("x2", FLOAT, tenth, tuning.as_float32(0.2)),  # doubling a float is exact
            ("x0.5", FLOAT, -7.0, -3.5),
            ("x3", FLOAT, tenth, tuning.as_float32(3 * tenth)),  # rounded to a float, as the table holds it
            ("66.0f", FLOAT, 33.0, 66.0),
            ("0.1f", FLOAT, 33.0, tenth),
            ("x2", INT, 1500, 3000),
            ("0x71", INT, 0x6B, 0x71),
            ("113", INT, 0x6B, 113),
        ]
        for text, kind, built, want in cases:
            got = tuning.retuned_value(text, kind, built)
            self.assertEqual(type(got), float if kind == FLOAT else int, text)
            if kind == FLOAT:
                self.assertEqual(bits(got), bits(want), (text, built))
                # Written as the table writes it, it reads back the same.
                self.assertEqual(bits(tuning.number(tuning.value_text(got, kind), kind)), bits(want), text)
            else:
                self.assertEqual(got, want, text)
                self.assertEqual(tuning.value_text(got, kind), str(want))

    def test_what_is_no_value_is_refused(self):
        for text, kind, built in [("x", FLOAT, 33.0), ("xtwo", FLOAT, 33.0), ("x0.5", INT, 1501), ("66.0q", FLOAT, 1.0),
                                  ("1.5", INT, 3)]:
            with self.assertRaises(ValueError, msg=text):
                tuning.retuned_value(text, kind, built)


class RetuneTool(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.out = os.path.join(self.work.name, "copy")

    def tearDown(self):
        self.work.cleanup()

    def retune(self, *changes):
        return subprocess.run([sys.executable, os.path.join(TOOLS, "retune.py"), ROOT, self.out] + list(changes),
                              capture_output=True, text=True, timeout=60)

    def test_times_the_built_value_changes_that_row_alone(self):
        r = self.retune("ThrowLift=x2", "QueryCapacity=x2")
        self.assertEqual(r.returncode, 0, r.stderr)
        built = {row["name"]: row for row in tuning.rows(tuning.read())}
        copied = {row["name"]: row for row in tuning.rows(tuning.read(os.path.join(self.out, "plugin", "tuning.h")))}
        want = {name: row["built"] for name, row in built.items()}
        want["ThrowLift"] = tuning.as_float32(2 * built["ThrowLift"]["built"])
        want["QueryCapacity"] = 2 * built["QueryCapacity"]["built"]
        self.assertEqual({name: row["built"] for name, row in copied.items()}, want)
        self.assertEqual(copied["ThrowLift"]["text"], tuning.value_text(want["ThrowLift"], FLOAT))

    def test_refuses_an_unknown_row_and_a_value_that_is_none(self):
        for change, says in [("ThrowHeight=x2", "ThrowHeight: no row of that name"),
                             ("ThrowLift=xtwo", "ThrowLift=xtwo: "), ("ThrowLift", "expected NAME=VALUE")]:
            r = self.retune(change)
            self.assertEqual(r.returncode, 2, change)
            self.assertTrue(r.stderr.startswith("retune.py: ") and says in r.stderr, (change, r.stderr))
            self.assertFalse(os.path.exists(self.out), change)


if __name__ == "__main__":
    unittest.main(verbosity=2)
