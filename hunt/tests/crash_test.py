#!/usr/bin/env python3
"""The native hunt shrinks a crash as the hunt under Wine does: a copy of the
product whose query buffer is two entries short overruns it, its stack guard
ends the plugin, and the native host catches that, names it and writes the
run's outputs. The finding is small, crashes the same way when replayed,
passes with the shipped build, and its page shows the crash; the process
that crashed served no more runs.

    crash_test.py ROOT SHIPPED-SIM PLANTED-SIM PLANTED-COPY

It fails, naming the fault and the file, when the product no longer holds
the fault's text (the copy then holds no fault: plant.py).
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "faults"))
import hunt as hunt_tool  # noqa: E402
import plant  # noqa: E402
import shrink  # noqa: E402

ARGS = {}


def hunt(out, *extra):
    cmd = [sys.executable, os.path.join(ARGS["root"], "hunt", "hunt.py"), "--tool-root", ARGS["root"],
           "--tool-native-sim", ARGS["planted"], "--native", "--frames", "300", "--jobs", "2", "--out", out]
    return subprocess.run(cmd + list(extra), capture_output=True, text=True, timeout=500)


def replay(program, scenario):
    """(status, the failure record or None) of a judged run of the scenario."""
    r = subprocess.run([program, scenario, "--check", "--json"], capture_output=True, text=True, timeout=120)
    record = hunt_tool.run_record(r.stdout)
    if record is None:
        raise AssertionError("%s: no run record:\n%s" % (program, r.stdout[-2000:] + r.stderr))
    return r.returncode, record["failure"]


class NativeCrash(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.work.cleanup()

    def test_crash_shrunk_from_the_frames_before_it(self):
        why = plant.stale(ARGS["copy"])
        if why:
            self.fail("not planted: " + why)
        out = os.path.join(self.work.name, "crash")
        result = hunt(out, "--seeds", "1-2")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        with open(os.path.join(out, "summary.json")) as f:
            summary = json.load(f)
        self.assertEqual([f["seed"] for f in summary["findings"]], [1, 2])
        # Each crash ended its process: seed 2 and the shrink's tries ran in others.
        self.assertGreater(summary["processes"], 2)
        # One kind, the stack guard's, at the plugin's site.
        (kind,) = summary["kinds"]
        self.assertEqual((kind["rule"], kind["seeds"]), ("run.stack-guard", [1, 2]))
        finding = kind["finding"]
        self.assertRegex(finding["message"], r"^the stack guard: a buffer on the plugin's stack was overrun, at "
                         r"planted-[a-z-]+\.so\+0x[0-9a-f]+ \(frame \d+\)$")
        folder = os.path.join(out, finding["folder"])
        with open(os.path.join(folder, "finding.txt")) as f:
            note = f.read()
        self.assertIn("shrunk in ", note)
        self.assertNotIn("not exported", note)
        scenario = os.path.join(folder, "scenario.json")
        with open(scenario) as f:
            doc = json.load(f)
        self.assertLessEqual(doc["frames"], 20)
        self.assertLessEqual(len(shrink.entity_handles(doc)), 8)
        self.assertEqual(finding["frames"][1], doc["frames"])
        status, crash = replay(ARGS["planted"], scenario)
        self.assertEqual(status, 1)
        self.assertEqual(hunt_tool.kind_of(crash), (kind["rule"], kind["site"]))
        status, passed = replay(ARGS["shipped"], scenario)
        self.assertEqual((status, passed), (0, None))
        with open(os.path.join(folder, "page.html")) as f:
            page = f.read()
        shown = json.loads(re.search(r'"failure":(\{.*?"handles":\[[^\]]*\]\})', page).group(1))
        self.assertEqual((shown["plugin"], shown["message"], shown["frame"]),
                         (True, crash["message"], crash["frame"]))


if __name__ == "__main__":
    ARGS.update(zip(["root", "shipped", "planted", "copy"], sys.argv[1:]))
    unittest.main(argv=sys.argv[:1])
