#!/usr/bin/env python3
"""trace_scenario.py carries the host's ways that each frame's scriptWait
names (one result buffer, a filled stack) into the scenario: as the world's
settings for frame 0 and as events where they change; the simulator, given
that scenario, writes the same records back.

    trace_scenario_test.py SIM
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import shrink  # noqa: E402
import trace_scenario  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import tuning  # noqa: E402

# The toggle key, from the tuning table.
KEY = tuning.built()["ToggleKey"]

SIM = None
START = 133500000000000000


def idle_frame(frame, **ways):
    """The calls of a frame with the effect off, its wait naming the ways."""
    wait = {"frame": frame, "fn": "scriptWait", "ms": 0}
    wait.update(ways)
    return [{"frame": frame, "fn": "GetSystemTimeAsFileTime", "filetime": START},
            {"frame": frame, "fn": "GetAsyncKeyState", "vk": KEY, "result": 0}, wait]


def trace_of(*frames):
    return [r for f, ways in enumerate(frames) for r in idle_frame(f, **ways)]


class TheHostsWays(unittest.TestCase):
    def test_carried_as_world_and_events(self):
        cases = [
            ("none", trace_of({}, {}), {}, []),
            ("both from the start, then off, then a pattern alone",
             trace_of({"sharedResult": True, "stackPattern": "0xCCCCCCCC"}, {}, {}, {"stackPattern": "0x00000063"}),
             {"sharedResult": True, "stackPattern": "0xCCCCCCCC"},
             [{"frame": 1, "sharedResult": False, "stackPattern": 0}, {"frame": 3, "stackPattern": "0x00000063"}]),
            ("turned on later, kept on", trace_of({}, {"sharedResult": True}, {"sharedResult": True}), {},
             [{"frame": 1, "sharedResult": True}]),
        ]
        for name, records, world, events in cases:
            with self.subTest(name):
                doc = trace_scenario.convert(records, name)
                self.assertEqual({k: v for k, v in doc["world"].items() if k in ("sharedResult", "stackPattern")},
                                 world)
                self.assertEqual(doc.get("events", []), events)

    def test_a_frame_cut_short_keeps_the_ways_in_force(self):
        records = trace_of({"stackPattern": "0xA5A5A5A5"}) + idle_frame(1)[:2]
        doc = trace_scenario.convert(records, "cut short")
        self.assertEqual(doc["frames"], 2)
        self.assertEqual(doc["world"]["stackPattern"], "0xA5A5A5A5")
        self.assertNotIn("events", doc)

    def test_the_simulator_writes_the_same_records_back(self):
        records = trace_of({"sharedResult": True, "stackPattern": "0xCCCCCCCC"}, {}, {"sharedResult": True},
                           {"stackPattern": "0x7FFFFFFF"})
        # A whole trace ends with its end record, which is no answer of the host.
        records.append({"frame": 4, "fn": "end", "calls": len(records), "reason": "complete"})
        with tempfile.TemporaryDirectory() as work:
            scenario, replay = os.path.join(work, "scenario.json"), os.path.join(work, "replay.jsonl")
            # A trace's tuning record is no call: the scenario leaves it out.
            tuning = {"frame": 0, "fn": "tuning", "from": "plugin"}
            with open(scenario, "w") as f:
                f.write(shrink.dump(trace_scenario.convert([tuning] + records, "the ways")))
            run = subprocess.run([SIM, scenario, "--trace", replay, "--check"], capture_output=True, text=True,
                                 timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
            with open(replay) as f:
                replayed = [json.loads(line) for line in f]
            self.assertEqual(replayed[0]["fn"], "tuning")
            self.assertEqual(replayed[1:], records)


if __name__ == "__main__":
    SIM = sys.argv.pop(1)
    unittest.main()
