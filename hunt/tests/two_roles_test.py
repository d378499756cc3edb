#!/usr/bin/env python3
"""A fault that only worlds where one entity plays two roles show: the
occupant's query skipped when the occupant is the local character (the
player driving a listed car). A short hunt finds it in the seeds that draw
two-role episodes and in no other, and shrinks it to a small scenario in
which a seat-0 occupant is the local character: it fails --check with the
faulty build and passes with the shipped one. The shipped build's hunt of
the same seeds reaches role.characterIsOccupant in those seeds.

    two_roles_test.py ROOT SHIPPED-SIM "FAULT=FAULTY-SIM=COPY"

Fails, naming the fault and the file, when the product no longer holds the
fault's text (plant.py).
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "faults"))
import hunt as hunt_tool  # noqa: E402
import plant  # noqa: E402
import shrink  # noqa: E402

ROOT = SHIPPED = FAULT = FAULTY = COPY = None
SEEDS = "1-3"
FRAMES = "300"
# Seeds 2 and 3 draw the player driving a listed car (drawTwoRoles); seed 1
# draws no two-role episode.
TWO_ROLE_SEEDS = [2, 3]
MOST_FRAMES = 20
MOST_ENTITIES = 8
# The rule the planted fault breaks: the occupant queried whatever its handle.
OCCUPANT_RULE = "seat.query"


def hunt(program, out):
    cmd = [sys.executable, os.path.join(ROOT, "hunt", "hunt.py"), "--tool-root", ROOT, "--tool-native-sim", program,
           "--native", "--seeds", SEEDS, "--frames", FRAMES, "--jobs", "3", "--out", out]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=600)


def check(program, scenario):
    """(status, run record) of the scenario's judged run."""
    r = subprocess.run([program, scenario, "--check", "--json"], capture_output=True, text=True, timeout=60)
    record = hunt_tool.run_record(r.stdout)
    if record is None:
        raise AssertionError("%s: no run record:\n%s" % (program, r.stdout[-2000:] + r.stderr))
    return r.returncode, record


def handle(slot):
    return int(slot, 16) & 0xFFFFFFFF


class TwoRoles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def setUp(self):
        why = plant.stale(COPY)
        if why:
            self.fail("not planted: " + why)

    def test_found_in_the_two_role_seeds_and_shrunk(self):
        out = os.path.join(self.work.name, "faulty")
        result = hunt(FAULTY, out)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        with open(os.path.join(out, "summary.json")) as f:
            summary = json.load(f)
        self.assertEqual([f["seed"] for f in summary["findings"]], TWO_ROLE_SEEDS)
        # One kind: the seat pass's query for the occupant.
        (kind,) = summary["kinds"]
        self.assertEqual((kind["rule"], kind["seeds"]), (OCCUPANT_RULE, TWO_ROLE_SEEDS))
        folder = os.path.join(out, kind["finding"]["folder"])
        scenario = os.path.join(folder, "scenario.json")
        with open(scenario) as f:
            doc = json.load(f)
        self.assertLessEqual(doc["frames"], MOST_FRAMES)
        self.assertLessEqual(len(shrink.entity_handles(doc)), MOST_ENTITIES)
        (faulty, failed), (shipped, passed) = check(FAULTY, scenario), check(SHIPPED, scenario)
        self.assertEqual(faulty, 1)
        self.assertEqual(hunt_tool.kind_of(failed["failure"]), (kind["rule"], kind["site"]))
        self.assertEqual((shipped, passed["failure"]), (0, None))
        self.assertGreater(passed["coverage"]["role.characterIsOccupant"], 0)
        # The shrunk world keeps the two roles: in the failing frame a seat-0
        # occupant is the local character the frame began with.
        frame = failed["failure"]["frame"]
        calls = [json.loads(line) for line in open(os.path.join(folder, "trace.jsonl"))]
        calls = [c for c in calls if c["frame"] == frame and c["fn"] == "native"]
        local = handle(calls[0]["result"][0])
        self.assertEqual(calls[0]["name"], "localCharacter")
        occupants = [handle(c["result"][0]) for c in calls if c["name"] == "seatOccupant"]
        self.assertIn(local, occupants)

    def test_the_shipped_build_reaches_the_class_in_those_seeds(self):
        out = os.path.join(self.work.name, "shipped")
        result = hunt(SHIPPED, out)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(os.path.join(out, "summary.json")) as f:
            summary = json.load(f)
        self.assertEqual(summary["findings"], [])
        self.assertEqual(summary["coverage"]["role.characterIsOccupant"], len(TWO_ROLE_SEEDS))
        self.assertIn("role.characterIsOccupant", result.stdout)


if __name__ == "__main__":
    ROOT, SHIPPED = sys.argv[1:3]
    FAULT, FAULTY, COPY = sys.argv[3].split("=", 2)
    unittest.main(argv=sys.argv[:1])
