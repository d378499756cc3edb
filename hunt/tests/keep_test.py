#!/usr/bin/env python3
"""./surge keep: a finding's scenario copied into the regression folder with
the finding's message and plugin as its description; what it refuses."""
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

HERE = os.path.dirname(os.path.abspath(__file__))
KEEP = os.path.join(HERE, "..", "keep.py")

SCENARIO = {
    "description": "seed 7, exported",
    "frames": 3,
    "world": {"localCharacter": 1, "entities": [{"handle": 1}, {"handle": 10, "note": "the car"}]},
    "events": [{"frame": 0, "keyDown": KEY}, {"frame": 1, "keyUp": KEY}],
}
SMALL = "(frame 2, call 6) expected seatCheck(11, 0) (seat pass), got seatCheck(10, 0) -> 0"


def failure(message, frame):
    return {"rule": "seat.order", "requires": "r", "frame": frame, "call": 6, "expected": None, "got": None,
            "entities": [10, 11], "why": "w", "message": message, "site": "TrafficSurge.asi+0x10"}


# As the hunt writes it: the seed's failure, and the small scenario's.
FINDING = {"seed": 7, "path": "wine", "frames": 1000, "plugin": "0123abcd", "pluginFile": "TrafficSurge-planted.asi",
           "commit": "00e752d", "rule": "seat.order", "site": "TrafficSurge.asi+0x10", "seeds": [7, 9],
           "failure": failure("(frame 28, call 22) expected seatCheck(1083, 0) (seat pass), got seatCheck(1082, 0)",
                              28),
           "scenario": "scenario.json", "scenarioFailure": failure(SMALL, 2)}


def keep(root, folder, name, here=None):
    return subprocess.run([sys.executable, KEEP, root, here or root, folder, name], capture_output=True, text=True,
                          timeout=30)


class Keep(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.root = self.work.name
        self.finding = os.path.join(self.root, "hunt", "seed-7")
        os.makedirs(self.finding)
        self.write("scenario.json", json.dumps(SCENARIO))
        self.write("finding.json", json.dumps(FINDING))
        self.scenarios = os.path.join(self.root, "tests", "scenarios")

    def tearDown(self):
        self.work.cleanup()

    def write(self, name, text):
        with open(os.path.join(self.finding, name), "w") as f:
            f.write(text)

    def test_kept_with_the_message_and_the_plugin(self):
        # The folder named relative to where ./surge was started.
        r = keep(self.root, "seed-7", "seat-pass-order", here=os.path.dirname(self.finding))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("kept as tests/scenarios/seat-pass-order.json (3 frames)", r.stdout)
        with open(os.path.join(self.scenarios, "seat-pass-order.json")) as f:
            kept = json.load(f)
        self.assertEqual(kept["description"],
                         "Kept from a hunt's finding, seed 7 (1000 frames, under Wine), rule seat.order: " + SMALL +
                         "; it failed the plugin 0123abcd (TrafficSurge-planted.asi)")
        self.assertNotIn("/somewhere", json.dumps(kept))
        # All but the description as the finding had it, the description first.
        self.assertEqual(list(kept)[0], "description")
        self.assertEqual({k: v for k, v in kept.items() if k != "description"},
                         {k: v for k, v in SCENARIO.items() if k != "description"})
        self.assertEqual(os.listdir(self.scenarios), ["seat-pass-order.json"])

    def test_the_seeds_message_when_nothing_was_shrunk(self):
        self.write("finding.json", json.dumps(dict(FINDING, path="native", pluginFile=None, scenario=None,
                                                   scenarioFailure=None)))
        r = keep(self.root, self.finding, "n1")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(self.scenarios, "n1.json")) as f:
            text = json.load(f)["description"]
        self.assertIn("seed 7 (1000 frames, native build), rule seat.order: (frame 28, call 22) expected "
                      "seatCheck(1083, 0)", text)
        self.assertTrue(text.endswith("it failed the plugin 0123abcd (the simulator program)"), text)

    def test_refusals(self):
        os.makedirs(self.scenarios)
        with open(os.path.join(self.scenarios, "taken.json"), "w") as f:
            f.write("{}")
        not_finding = os.path.join(self.root, "empty")
        os.makedirs(not_finding)
        no_scenario = os.path.join(self.root, "hung")
        os.makedirs(no_scenario)
        with open(os.path.join(no_scenario, "finding.json"), "w") as f:
            json.dump(dict(FINDING, scenario=None), f)
        no_failure = os.path.join(self.root, "other")
        os.makedirs(no_failure)
        with open(os.path.join(no_failure, "finding.json"), "w") as f:
            json.dump({k: v for k, v in FINDING.items() if k != "failure"}, f)
        broken = os.path.join(self.root, "broken")
        os.makedirs(broken)
        with open(os.path.join(broken, "finding.json"), "w") as f:
            f.write("{\"seed\": ")
        cases = [
            (self.finding, "taken", "taken is kept already (tests/scenarios/taken.json)"),
            (self.finding, "Upper", "\"Upper\": not a name for a kept scenario"),
            (self.finding, "a/b", "\"a/b\": not a name"),
            (self.finding, "../up", "not a name"),
            (self.finding, "a--b", "not a name"),
            (self.finding, "-a", "not a name"),
            (self.finding, "a" * 65, "not a name"),
            (self.finding, "", "not a name"),
            (os.path.join(self.root, "nowhere"), "x", "nowhere: no such folder"),
            (not_finding, "x", "empty: not a hunt's finding"),
            (no_failure, "x", "other: not a hunt's finding (finding.json has no \"failure\")"),
            (broken, "x", "broken: not a hunt's finding (finding.json: "),
            (no_scenario, "x", "hung: the finding has no scenario.json"),
        ]
        for folder, name, message in cases:
            with self.subTest(name=name, folder=folder):
                r = keep(self.root, folder, name)
                self.assertEqual(r.returncode, 2, r.stdout)
                self.assertIn("surge keep: ", r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(sorted(os.listdir(self.scenarios)), ["taken.json"])
        with open(os.path.join(self.scenarios, "taken.json")) as f:
            self.assertEqual(f.read(), "{}")

    def test_a_broken_scenario_is_refused(self):
        self.write("scenario.json", "{\"frames\": ")
        r = keep(self.root, self.finding, "x")
        self.assertEqual(r.returncode, 2)
        self.assertIn("scenario.json: not a scenario", r.stderr)
        self.assertFalse(os.path.exists(self.scenarios) and os.listdir(self.scenarios))

    def test_the_usage(self):
        r = subprocess.run([sys.executable, KEEP, self.root, self.root, self.finding], capture_output=True, text=True,
                           timeout=30)
        self.assertEqual(r.returncode, 2)
        self.assertIn("usage: ./surge keep DIR/seed-S NAME", r.stderr)
        r = subprocess.run([sys.executable, KEEP, self.root, self.root, "--help"], capture_output=True, text=True,
                           timeout=30)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertIn("usage: ./surge keep DIR/seed-S NAME", r.stdout)


if __name__ == "__main__":
    unittest.main()
