#!/usr/bin/env python3
"""The simulator's scenario of a trace (--edit TRACE OUT --from-trace TEXT):
the host's ways that each frame's scriptWait names (one result buffer, a
filled stack) carried as the world's settings for frame 0 and as events where
they change; a run's trace given back call for call; and the traces no
scenario can give back, and those that are no trace, refused with their
reason.

    trace_scenario_test.py ROOT SIM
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

ROOT = SIM = None
START = 133500000000000000


def idle_frame(frame, **ways):
    """The calls of a frame with the effect off, its wait naming the ways."""
    wait = {"frame": frame, "fn": "scriptWait", "ms": 0}
    wait.update(ways)
    return [{"frame": frame, "fn": "GetSystemTimeAsFileTime", "filetime": START},
            {"frame": frame, "fn": "GetAsyncKeyState", "vk": KEY, "result": 0}, wait]


def trace_of(*frames):
    return [r for f, ways in enumerate(frames) for r in idle_frame(f, **ways)]


def calls(path):
    """A trace's calls, its tuning and end records left out."""
    with open(path) as f:
        return [r for r in map(json.loads, f) if r["fn"] not in ("tuning", "end")]


class FromTrace(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.work.cleanup()

    def convert(self, records, description="d"):
        """(status, the scenario or None, what the simulator said)."""
        trace, scenario = os.path.join(self.work.name, "t.jsonl"), os.path.join(self.work.name, "s.json")
        with open(trace, "w") as f:
            f.write("".join(json.dumps(r) + "\n" for r in records))
        if os.path.exists(scenario):
            os.remove(scenario)
        r = subprocess.run([SIM, "--edit", trace, scenario, "--from-trace", description], capture_output=True,
                           text=True, timeout=60)
        doc = None
        if r.returncode == 0:
            with open(scenario) as f:
                doc = json.load(f)
        return r.returncode, doc, r.stderr

    def test_the_hosts_ways_carried_as_world_and_events(self):
        cases = [
            ("none", trace_of({}, {}), {"sharedResult": False, "stackPattern": 0}, []),
            ("both from the start, then off, then a pattern alone",
             trace_of({"sharedResult": True, "stackPattern": "0xCCCCCCCC"}, {}, {}, {"stackPattern": "0x00000063"}),
             {"sharedResult": True, "stackPattern": "0xCCCCCCCC"},
             [{"frame": 1, "sharedResult": False, "stackPattern": 0}, {"frame": 3, "stackPattern": 99}]),
            ("turned on later, kept on", trace_of({}, {"sharedResult": True}, {"sharedResult": True}),
             {"sharedResult": False, "stackPattern": 0}, [{"frame": 1, "sharedResult": True}]),
        ]
        for name, records, world, events in cases:
            with self.subTest(name):
                status, doc, said = self.convert(records, name)
                self.assertEqual(status, 0, said)
                self.assertEqual(doc["description"], name)
                self.assertEqual({k: doc["world"].get(k, False if k == "sharedResult" else 0) for k in world}, world)
                self.assertEqual(doc["world"]["fileTime"], START)
                self.assertEqual(doc["events"], events)

    def test_a_frame_cut_short_keeps_the_ways_in_force(self):
        status, doc, said = self.convert(trace_of({"stackPattern": "0xA5A5A5A5"}) + idle_frame(1)[:2])
        self.assertEqual(status, 0, said)
        self.assertEqual(doc["frames"], 2)
        self.assertEqual(doc["world"]["stackPattern"], "0xA5A5A5A5")
        self.assertEqual(doc["events"], [])

    def test_the_simulator_writes_the_same_records_back(self):
        records = trace_of({"sharedResult": True, "stackPattern": "0xCCCCCCCC"}, {}, {"sharedResult": True},
                           {"stackPattern": "0x7FFFFFFF"})
        # A whole trace starts with its tuning record and ends with its end
        # record, which are no answers of the host.
        records = [{"frame": 0, "fn": "tuning", "from": "plugin", **tuning.built()}] + records + [
            {"frame": 4, "fn": "end", "calls": len(records), "reason": "complete"}]
        status, _, said = self.convert(records)
        self.assertEqual(status, 0, said)
        replay = os.path.join(self.work.name, "replay.jsonl")
        run = subprocess.run([SIM, os.path.join(self.work.name, "s.json"), "--trace", replay, "--check"],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(calls(replay), records[1:-1])

    def test_a_runs_trace_given_back_call_for_call(self):
        # Entities' answer lists, nearby answers and their counts, the
        # models, the keys and the clock, as the plugin asked for them.
        sources = [["--case", "street"], ["--random", "11", "--frames", "300"],
                   [os.path.join(ROOT, "tests", "scenarios", "nearby-answer-fills-the-query-buffer.json")],
                   [os.path.join(ROOT, "tests", "scenarios", "plane-just-past-the-cut-range.json")]]
        for source in sources:
            with self.subTest(source=source[-1]):
                trace, replay = os.path.join(self.work.name, "run.jsonl"), os.path.join(self.work.name, "replay.jsonl")
                subprocess.run([SIM] + source + ["--trace", trace], capture_output=True, timeout=60)
                with open(trace) as f:
                    status, _, said = self.convert([json.loads(line) for line in f])
                self.assertEqual(status, 0, said)
                run = subprocess.run([SIM, os.path.join(self.work.name, "s.json"), "--trace", replay],
                                     capture_output=True, text=True, timeout=60)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertGreater(len(calls(trace)), 20)
                self.assertEqual(calls(replay), calls(trace))

    def test_what_no_scenario_gives_back_is_refused_with_its_reason(self):
        two_clocks = trace_of({})
        two_clocks.insert(1, dict(two_clocks[0], filetime=START + 1))
        two_keys = trace_of({})
        two_keys.insert(2, dict(two_keys[1], result=-32768))
        cases = [
            ("the clock", two_clocks, 1, "frame 0: the clock read two ways in one frame"),
            ("a key", two_keys, 1, "frame 0: key %d read two ways in one frame" % KEY),
            ("no frames", [], 1, "no frames"),
            ("no trace", [{"frame": 0, "fn": "scriptWait"}], 2, "scriptWait"),
        ]
        for name, records, status, reason in cases:
            with self.subTest(name):
                got, doc, said = self.convert(records)
                self.assertEqual(got, status, said)
                self.assertIsNone(doc)
                self.assertIn(reason, said)
                self.assertEqual(len(said.splitlines()), 1, said)


if __name__ == "__main__":
    ROOT, SIM = sys.argv[1:3]
    unittest.main(argv=sys.argv[:1])
