#!/usr/bin/env python3
"""Each way in which a real host behaves (one result buffer for every call,
a stack filled with garbage, upper halves drawn call by call, a thread
started after the load) shows the fault planted for it to --check, while the
shipped build passes the same world with every behaviour on. Where the plain
host hides a fault, the same world without the behaviour passes the faulty
build too: the behaviour is what shows it.

    host_behaviours_test.py --native SHIPPED-SIM "FAULT=FAULTY-SIM"...
    host_behaviours_test.py --wine RUNNER WINE-RUN PREFIX SHIPPED.asi "FAULT=FAULTY.asi"...
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import tuning  # noqa: E402

# The toggle key, from the tuning table.
KEY = tuning.built()["ToggleKey"]

RUN = None  # runs (plugin, scenario file) with --check
SHIPPED = None
PLANTED = {}

# The player sits in a car 5000 units out; a helicopter 500 units from it
# (in range of the car, far from the origin), a slow car beside them; a tap
# switches the effect on in frame 2.
WORLD = {
    "localCharacter": 1,
    "helicopterModels": [512],
    "entities": [
        {"handle": 1, "inAnyVehicle": 1, "vehicle": 10},
        {"handle": 10, "model": 256, "position": [5000, 0, 0]},
        {"handle": 11, "model": 256, "position": [5010, 0, 0], "velocity": [3, 4, 0]},
        {"handle": 20, "model": 512, "position": [5500, 0, 100]},
    ],
    "nearby": [{"character": 1, "handles": [10, 11, 20]}],
}
EVENTS = [{"frame": 1, "keyDown": KEY}, {"frame": 2, "keyUp": KEY}]
BEHAVIOURS = {"sharedResult": True, "stackPattern": "0xA5A5A5A5", "upperHalfSeed": 12345}

# fault: the behaviour that shows it (None: one of every run, the thread
# started after the load), what --check then says, and whether the world
# without it passes the faulty build (None: not asserted, as what the plain
# host leaves on the stack is whatever earlier calls left there).
CASES = {
    "reference point read through a kept result pointer":
        ("sharedResult", "expected setEngineHealth(20, 0 (0x00000000))", True),
    "query buffer capacity left unwritten":
        ("stackPattern", "the buffer's capacity, element 0, differs), got nearbyVehicles(1, buffer of -1515870811)",
         None),
    "result's upper half taken into it": ("upperHalfSeed", "expected", True),
    "registered again at thread attach":
        (None, "(frame 0, call 1) scriptRegister is made once, at process attach, and the entry point calls "
               "nothing at any other reason; got a second scriptRegister(0x", None),
}


def scenario(directory, name, behaviours):
    world = dict(WORLD, **behaviours)
    path = os.path.join(directory, name + ".json")
    with open(path, "w") as f:
        json.dump({"frames": 4, "world": world, "events": EVENTS}, f)
    return path


class HostBehaviours(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.work.cleanup()

    def test_every_planted_fault_has_its_case(self):
        self.assertEqual(sorted(PLANTED), sorted(CASES))

    def test_each_behaviour_shows_its_fault(self):
        plain = scenario(self.work.name, "plain", {})
        for fault, program in sorted(PLANTED.items()):
            behaviour, message, passes_without = CASES[fault]
            with self.subTest(fault=fault):
                shown = RUN(program, scenario(self.work.name, behaviour, {behaviour: BEHAVIOURS[behaviour]})
                            if behaviour else plain)
                self.assertEqual(shown.returncode, 1, shown.stdout + shown.stderr)
                self.assertIn("surge sim: --check: ", shown.stderr)
                self.assertIn(message, shown.stderr)
                if passes_without:
                    hidden = RUN(program, plain)
                    self.assertEqual(hidden.returncode, 0, hidden.stderr)

    def test_the_shipped_build_passes_with_every_behaviour(self):
        for name, behaviours in [("plain", {})] + [(b, {b: v}) for b, v in BEHAVIOURS.items()] + \
                [("all", BEHAVIOURS)]:
            with self.subTest(behaviours=name):
                run = RUN(SHIPPED, scenario(self.work.name, "shipped-" + name, behaviours))
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIn("every call as the rules prescribe", run.stdout)
                # The effect was on for frames 2 and 3, and cut the helicopter's engine.
                self.assertIn("total: 4 frames, effect on in 2;", run.stdout)
                self.assertIn("2 engine cuts", run.stdout)


def native(program, path):
    return subprocess.run([program, path, "--check"], capture_output=True, text=True, timeout=60)


def under_wine(runner, wine_run, prefix):
    def run(plugin, path):
        cmd = ["sh", wine_run, prefix, runner, "Z:" + os.path.abspath(plugin), "--", path, "--check"]
        return subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    return run


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "--native":
        RUN, SHIPPED, rest = native, sys.argv[2], sys.argv[3:]
    elif len(sys.argv) >= 6 and sys.argv[1] == "--wine":
        RUN, SHIPPED, rest = under_wine(*sys.argv[2:5]), sys.argv[5], sys.argv[6:]
    else:
        sys.exit(__doc__)
    PLANTED.update(a.split("=", 1) for a in rest)
    unittest.main(argv=sys.argv[:1])
