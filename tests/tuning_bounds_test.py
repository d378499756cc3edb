#!/usr/bin/python3
"""A built value outside its row's bounds does not compile: a copy of
plugin/tuning.h with one value retuned past its bounds (or to a NaN) is
compiled on its own, and the compiler's message names the entry. The
unchanged copy compiles, so that a failure is the retune's.

Usage: tuning_bounds_test.py CXX"""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import tuning  # noqa: E402

CXX = None


def single(x):
    """x rounded to single precision, as the compiler rounds a float literal."""
    return struct.unpack("f", struct.pack("f", x))[0]


def compile_with(retunes=()):
    """The compiler's result for a source that includes the table with the
    given (name, value text) retunes."""
    text = tuning.read()
    for name, value_text in retunes:
        text = tuning.with_built(text, name, value_text)
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "tuning.h"), "w", encoding="utf-8") as f:
            f.write(text)
        source = os.path.join(work, "uses_tuning.cpp")
        with open(source, "w", encoding="utf-8") as f:
            f.write('#include "tuning.h"\nint main() { return builtTuning.queryCapacity > 0 ? 0 : 1; }\n')
        return subprocess.run([CXX, "-std=c++20", "-fsyntax-only", source], capture_output=True, text=True,
                              timeout=60)


class Reader(unittest.TestCase):
    def test_the_python_reader_reads_what_the_compiler_builds(self):
        # tools/tuning.py is the one reader of the table for the Python tests:
        # each of its values, against the built one printed exactly.
        with tempfile.TemporaryDirectory() as work:
            source = os.path.join(work, "print_tuning.cpp")
            with open(source, "w", encoding="utf-8") as f:
                f.write('#include <cstdio>\n#include "%s"\nint main() {\n'
                        '#define P(name, field, type, built, lowest, highest, unit, doc) '
                        'std::printf("%%s %%.9g\\n", #name, static_cast<double>(builtTuning.field));\n'
                        '    TRAFFICSURGE_TUNING(P)\n}\n' % tuning.TABLE)
            program = os.path.join(work, "print_tuning")
            built = subprocess.run([CXX, "-std=c++20", "-o", program, source], capture_output=True, text=True,
                                   timeout=60)
            self.assertEqual(built.returncode, 0, built.stderr)
            printed = subprocess.run([program], capture_output=True, text=True, timeout=10).stdout.split()
        read = tuning.built()
        self.assertEqual(printed[0::2], list(read))
        for name, text in zip(printed[0::2], printed[1::2]):
            if isinstance(read[name], int):
                self.assertEqual(int(text), read[name], name)
            else:
                # Nine digits name one single-precision float: compare as such.
                self.assertEqual(single(float(text)), single(read[name]), name)


class Bounds(unittest.TestCase):
    def test_the_table_as_it_is_compiles(self):
        done = compile_with()
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_a_value_outside_its_bounds_fails_naming_its_entry(self):
        rows = {row["name"]: row for row in tuning.rows(tuning.read())}
        cases = [
            ("ThrowLift", "1.0e6f"),
            ("ThrowLift", '__builtin_nanf("")'),
            ("LaunchLift", "__builtin_inff()"),
            ("TapWindow", "0"),
            ("QueryCapacity", str(rows["QueryCapacity"]["highest"] + 1)),
            ("ToggleKey", "255"),
        ]
        for name, value in cases:
            with self.subTest(entry=name, value=value):
                done = compile_with([(name, value)])
                self.assertNotEqual(done.returncode, 0, "%s = %s compiled" % (name, value))
                self.assertIn(name + " lies outside the bounds its row in plugin/tuning.h gives", done.stderr)
                for other in rows:
                    if other != name:
                        self.assertNotIn(other + " lies outside", done.stderr)

    def test_every_value_at_its_bounds_compiles(self):
        rows = tuning.rows(tuning.read())
        for edge in ("lowest", "highest"):
            with self.subTest(edge=edge):
                done = compile_with([(row["name"], repr(row[edge]) + "f" if row["type"] == "float" else str(row[edge]))
                                     for row in rows])
                self.assertEqual(done.returncode, 0, done.stderr)

if __name__ == "__main__":
    CXX = sys.argv.pop(1)
    unittest.main()
