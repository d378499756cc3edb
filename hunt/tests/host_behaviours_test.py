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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import hunt  # noqa: E402

# The toggle key, from the tuning table.
KEY = tuning.built()["ToggleKey"]

RUN = None  # runs (plugin, scenario file[, trace file]) with --check: (status, run record)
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
# started after the load), the rule --check then names with the call it
# expected and the call made (None: none expected), and whether the world
# without it passes the faulty build (None: not asserted, as what the plain
# host leaves on the stack is whatever earlier calls left there).
CASES = {
    "reference point read through a kept result pointer":
        ("sharedResult", ("cut.range", "setEngineHealth", "entityModel"), True),
    "query buffer capacity left unwritten":
        ("stackPattern", ("query.capacity", "nearbyVehicles", "nearbyVehicles"), None),
    "result's upper half taken into it": ("upperHalfSeed", ("seat.check", "seatCheck", "seatOccupant"), True),
    "registered again at thread attach": (None, ("register.once", None, "scriptRegister"), None),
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
                status, record = shown
                self.assertEqual(status, 1, record)
                failure = record["failure"]
                self.assertEqual((failure["rule"], (failure["expected"] or {}).get("fn"), failure["got"]["fn"]),
                                 message)
                if passes_without:
                    self.assertEqual(RUN(program, plain)[0], 0)

    def test_the_shipped_build_passes_with_every_behaviour(self):
        for name, behaviours in [("plain", {})] + [(b, {b: v}) for b, v in BEHAVIOURS.items()] + \
                [("all", BEHAVIOURS)]:
            with self.subTest(behaviours=name):
                trace = os.path.join(self.work.name, "shipped-%s.jsonl" % name)
                status, record = RUN(SHIPPED, scenario(self.work.name, "shipped-" + name, behaviours), trace)
                self.assertEqual((status, record["verdict"], record["judgedFrames"]), (0, "pass", 4), record)
                # The effect was on for frames 2 and 3, and cut the helicopter's
                # engine in each.
                with open(trace) as f:
                    calls = [json.loads(line) for line in f]
                self.assertEqual([c["frame"] for c in calls if c["fn"] == "native" and c["name"] == "setEngineHealth"],
                                 [2, 3])


def recorded(cmd, timeout, trace=None):
    """(status, run record) of a judged run, its trace written to trace if given."""
    cmd = cmd + ["--check", "--json"] + (["--trace", trace] if trace else [])
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    record = hunt.run_record(r.stdout)
    if record is None:
        raise AssertionError("%s: no run record:\n%s" % (" ".join(cmd), r.stdout[-2000:] + r.stderr))
    return r.returncode, record


def native(program, path, trace=None):
    return recorded([program, path], 60, trace)


def under_wine(runner, wine_run, prefix):
    def run(plugin, path, trace=None):
        return recorded(["sh", wine_run, prefix, runner, "Z:" + os.path.abspath(plugin), "--", path], 120, trace)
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
