#!/usr/bin/env python3
"""A sanitized hunt finds the memory faults that no plain host sees: a query
buffer one header short, which the host fills to the capacity it was told
(8 bytes into the plugin's stack padding), and a prune that reads a node
after freeing it. Each is found on the sanitized native build with its kind
(the sanitizer's error type and the plugin's frame), shrunk small with that
kind kept, replayed the same way, and its page shows the report's first
lines; the plain native hunt of the same seeds misses the overrun, and sees
the read after free only as a wild read (the allocator's own link written
over the freed node), with no kind and no frame of the plugin's.

    sanitized_test.py ROOT SANITIZED-TREE FAULT=PLAIN-SIM=SLUG...

The sanitized simulators are SANITIZED-TREE/hunt/trafficsurge-sim-SLUG
(./surge test builds them). It fails, naming the fault and the file, when
the product no longer holds a fault's text (plant.py).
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
SEEDS = "1-8"

# fault: the kind of its report (the sanitizer, the error type, the plugin's
# function and file), and the rule of the plain hunt's findings, if any.
EXPECTED = {
    "query buffer one header short": (
        ("AddressSanitizer", "stack-buffer-overflow", "unsigned int callNative<int, void*>(unsigned long, int, void*)",
         "plugin/native_call.h"), None),
    "prune reads a node after freeing it": (
        ("AddressSanitizer", "heap-use-after-free", "refreshTrackedVehicles()", "effects/vehicles.cpp"), "run.crash"),
}


def hunt(out, path, program):
    tool = "--tool-sanitized-sim" if path == "--sanitize" else "--tool-native-sim"
    cmd = [sys.executable, os.path.join(ARGS["root"], "hunt", "hunt.py"), "--tool-root", ARGS["root"], tool, program,
           path, "--seeds", SEEDS, "--frames", "300", "--jobs", "4", "--out", out]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=600)


def summary_of(out):
    with open(os.path.join(out, "summary.json")) as f:
        return json.load(f)


def replay(program, scenario):
    """(status, failure record) of the scenario's judged run."""
    r = subprocess.run([program, scenario, "--check", "--json"], capture_output=True, text=True, timeout=120)
    record = hunt_tool.run_record(r.stdout)
    if record is None:
        raise AssertionError("%s: no run record:\n%s" % (program, r.stdout[-2000:] + r.stderr))
    return r.returncode, record["failure"]


class SanitizedHunt(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.work.cleanup()

    def check_fault(self, fault, plain_program, slug):
        copy = os.path.join(os.path.dirname(plain_program), "planted", slug)
        why = plant.stale(copy)
        if why:
            self.fail("not planted: " + why)
        sanitized = os.path.join(ARGS["tree"], "hunt", "trafficsurge-sim-" + slug)
        if not os.access(sanitized, os.X_OK):
            self.fail("%s: not built (cmake --build %s --target trafficsurge-sim-%s)" % (sanitized, ARGS["tree"], slug))
        kind, plain_sees = EXPECTED[fault]

        out = os.path.join(self.work.name, slug + "-sanitized")
        result = hunt(out, "--sanitize", sanitized)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        summary = summary_of(out)
        self.assertEqual(summary["path"], "sanitized")
        self.assertTrue(summary["findings"], result.stdout)
        # The sanitizer's report, a kind of its own: its rule, and the
        # plugin's frame it names.
        k = summary["kinds"][0]
        self.assertEqual(k["rule"], "run.sanitizer")
        seed = summary["findings"][0]
        got = seed.get("sanitizer", {})
        self.assertEqual((got.get("tool"), got.get("kind"), got.get("function"), got.get("file")), kind, seed)
        self.assertGreater(got.get("line", 0), 0)
        self.assertEqual((seed["path"], seed["kind"]), ("sanitized", 0))
        finding = k["finding"]
        # Shrunk small, the same kind kept.
        folder = os.path.join(out, finding["folder"])
        with open(os.path.join(folder, "finding.txt")) as f:
            note = f.read()
        self.assertIn("shrunk in ", note)
        self.assertIn("replay: ./surge sim --sanitize ", note)
        scenario = os.path.join(folder, "scenario.json")
        with open(scenario) as f:
            doc = json.load(f)
        self.assertLessEqual(doc["frames"], 20)
        self.assertLessEqual(len(shrink.entity_handles(doc)), 8)
        status, again = replay(sanitized, scenario)
        self.assertEqual(status, 1)
        self.assertEqual(hunt_tool.kind_of(again), (k["rule"], k["site"]))
        self.assertEqual(again["sanitizer"], got)
        # Its page shows the report's first lines.
        with open(os.path.join(folder, "page.html")) as f:
            page = f.read()
        shown = json.loads(re.search(r'"failure":(\{.*?"handles":\[[^\]]*\]\})', page).group(1))
        self.assertTrue(shown["plugin"])
        self.assertEqual(shown["message"].splitlines()[0], again["message"].splitlines()[0])
        self.assertEqual(finding["message"], again["message"].splitlines()[0])
        self.assertTrue(any("ERROR: AddressSanitizer: " + kind[1] in line for line in shown["report"]), shown)

        # The plain hunt of the same seeds.
        out = os.path.join(self.work.name, slug + "-plain")
        result = hunt(out, "--native", plain_program)
        summary = summary_of(out)
        if plain_sees is None:
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertEqual(summary["findings"], [])
        else:
            self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
            for finding in summary["findings"]:
                self.assertEqual(finding["rule"], plain_sees)
                self.assertNotIn("sanitizer", finding)

    def test_each_fault(self):
        for fault, program, slug in ARGS["faults"]:
            with self.subTest(fault=fault):
                self.check_fault(fault, program, slug)


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit("usage: sanitized_test.py ROOT SANITIZED-TREE FAULT=PLAIN-SIM=SLUG...")
    ARGS["root"], ARGS["tree"] = sys.argv[1], sys.argv[2]
    ARGS["faults"] = [tuple(a.split("=")) for a in sys.argv[3:]]
    if any(len(f) != 3 or f[0] not in EXPECTED for f in ARGS["faults"]):
        sys.exit("sanitized_test.py: expected FAULT=PLAIN-SIM=SLUG of %s, got %s" % (list(EXPECTED), sys.argv[3:]))
    unittest.main(argv=sys.argv[:1])
