#!/usr/bin/python3
"""The worked retune of docs/modding.md, run as a modder runs it, in a scratch
copy of the checkout (tests/scratch_tree.py; the checkout itself is never
written): the throw twice as high, ThrowLift doubled in plugin/tuning.h and
nothing else changed, in a tree built as shipped (./surge build). Then the
tree builds (./surge sim rebuilds the plugin and the runner, and shows the
steps on standard error, never on standard output), --check of the demo
passes, a short hunt finds nothing (and builds nothing), and ./surge diff
against the shipped build (the copy's HEAD) shows its first difference at the
demo's first throw: the same write with the lift added twice.

Usage: worked_retune_test.py SOURCE_DIR WINE_PREFIX WORK_DIR"""
import os
import re
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scratch_tree  # noqa: E402

SOURCE = PREFIX = WORK = None
DEMO = "examples/demo.json"
# A velocity write as the differ prints a side's call.
# Each float as the diff writes it, its bits beside: "35.714287 (0x420EDB6E)".
WRITE = re.compile(r"^(?P<side>.+?): setEntityVelocity\((?P<handle>\d+), (?P<x>\S+) \(0x[0-9A-F]{8}\), "
                   r"(?P<y>\S+) \(0x[0-9A-F]{8}\), (?P<z>\S+) \(0x[0-9A-F]{8}\)\)", re.M)


def first_throw_frame(summary):
    """The first frame of the summary's table whose throws column is not 0."""
    for line in summary.splitlines():
        cells = line.split()
        # frames effect tracked speed-ups throws engine-cuts launches
        if len(cells) >= 7 and re.fullmatch(r"\d+(-\d+)?", cells[0]) and cells[4] != "0":
            return int(cells[0].split("-")[0])
    return None


class WorkedRetune(unittest.TestCase):
    def test_the_throw_twice_as_high(self):
        copy = scratch_tree.make(SOURCE, WORK, wine_prefix=PREFIX)
        self.addCleanup(shutil.rmtree, WORK, True)

        def surge(*args, status=0, timeout=600):
            r = scratch_tree.surge(copy, args, timeout)
            self.assertEqual(r.returncode, status, "./surge %s: %s%s" % (" ".join(args), r.stdout[-3000:],
                                                                          r.stderr[-3000:]))
            return r

        # The shipped tree built, as a modder finds it; then the one change.
        surge("build")
        lift = float(scratch_tree.built_text(copy, "ThrowLift").removesuffix("f"))
        self.assertNotEqual(lift, 0.0, "twice a lift of 0 is no change")
        scratch_tree.retune(copy, "ThrowLift", "%rf" % (2 * lift))

        # The demo judged: ./surge sim rebuilds the plugin and the runner (its
        # rules read the table) first, saying so on standard error only.
        check = surge("sim", DEMO, "--check")
        self.assertIn("every call as the rules prescribe", check.stdout)
        for what in ("the plugin (build/windows)", "the runner (build/windows)"):
            self.assertIn("surge: building %s ...\n" % what, check.stderr)
            self.assertRegex(check.stderr, r"surge: built %s: \d+ steps in \d+ s\n" % re.escape(what))
        self.assertRegex(check.stderr, r"\n  \[ *\d+%\] Building CXX object .*effects\.cpp\.obj\n")
        self.assertNotIn("surge:", check.stdout)
        hunt = surge("hunt", "--seeds", "1-8", "--frames", "200", "--jobs", "4")
        self.assertEqual(hunt.stdout.splitlines()[0], "surge hunt: no failure in 8 seeds", hunt.stdout + hunt.stderr)
        # The plugin and the runner are built already: nothing said of them
        # (a default hunt builds the sanitized simulator for its share).
        for what in ("the plugin", "the runner"):
            self.assertNotIn("surge: building %s " % what, hunt.stdout + hunt.stderr)
        throw = first_throw_frame(check.stdout)
        self.assertIsNotNone(throw, "the demo throws nothing:\n" + check.stdout)

        diff = surge("diff", "HEAD", "dist/TrafficSurge.asi", DEMO, status=1)
        first = re.search(r"^first difference: frame (\d+), call (\d+)$", diff.stdout, re.M)
        self.assertIsNotNone(first, diff.stdout[-3000:])
        self.assertEqual(int(first.group(1)), throw, diff.stdout[-3000:])
        # The two sides' calls there, on the two lines after it.
        sides = "\n".join(diff.stdout[first.end():].lstrip("\n").splitlines()[:2])
        writes = {m["side"]: m for m in WRITE.finditer(sides)}
        self.assertEqual(set(writes), {"HEAD", "dist/TrafficSurge.asi"}, diff.stdout[-3000:])
        shipped, retuned = writes["HEAD"], writes["dist/TrafficSurge.asi"]
        # The same vehicle, the same horizontal velocity, the lift added twice.
        for part in ("handle", "x", "y"):
            self.assertEqual(shipped[part], retuned[part], part)
        self.assertAlmostEqual(float(retuned["z"]) - float(shipped["z"]), lift,
                               delta=1e-4 * max(1.0, abs(float(retuned["z"]))), msg=(shipped[0], retuned[0]))


if __name__ == "__main__":
    SOURCE, PREFIX, WORK = sys.argv.pop(1), sys.argv.pop(1), sys.argv.pop(1)
    unittest.main()
