#!/usr/bin/env python3
"""A fuzz input as a scenario file: fuzz_frames_replay replays each seed of the
corpus and writes its calls, the simulator makes a scenario of their
answers (--edit ... --from-trace), and the simulator, given that scenario, makes the very same calls
and gets the very same answers. A scenario that the plugin fails by the
rules is shrunk in place (hunt.py --tool-shrink); one it passes is left as
it is.

    fuzz_scenario_test.py ROOT FUZZ-TRACE SIM PLANTED-SIM
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import shrink  # noqa: E402

ROOT = FUZZ_TRACE = SIM = PLANTED = None
# The writes answer nothing: their result slot is what the host left there
# (0 in the fuzz target's trace).
NO_RESULT = {"setEntityVelocity", "setEngineHealth"}


def records(path):
    out = []
    with open(path) as f:
        for line in f:
            r = json.loads(line)
            # The simulator's trace starts with its tuning record and ends
            # with its end record: no calls, and the fuzz target writes neither.
            if r["fn"] in ("tuning", "end"):
                continue
            if r.get("name") in NO_RESULT:
                r.pop("result", None)
            out.append(r)
    return out


def scenario_of(work, seed):
    trace, scenario = os.path.join(work, "fuzz.jsonl"), os.path.join(work, "scenario.json")
    subprocess.run([FUZZ_TRACE, seed], env=dict(os.environ, FUZZ_FRAMES_TRACE=trace), capture_output=True,
                   timeout=60)
    made = subprocess.run([SIM, "--edit", trace, scenario, "--from-trace", "seed"], capture_output=True, text=True,
                          timeout=60)
    return trace, scenario, made


class FuzzScenario(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.work)

    def test_each_seed_replays_call_for_call(self):
        corpus = os.path.join(ROOT, "fuzz", "corpus", "frames")
        seeds = sorted(os.listdir(corpus))
        self.assertGreaterEqual(len(seeds), 6)
        for name in seeds:
            with self.subTest(seed=name):
                trace, scenario, made = scenario_of(self.work, os.path.join(corpus, name))
                self.assertEqual(made.returncode, 0, made.stderr)
                replay = os.path.join(self.work, "replay.jsonl")
                run = subprocess.run([SIM, scenario, "--trace", replay, "--check"], capture_output=True, text=True,
                                     timeout=60)
                self.assertEqual(run.returncode, 0, run.stderr)
                fuzzed = records(trace)
                self.assertGreater(len(fuzzed), 3)
                self.assertEqual(records(replay), fuzzed)

    def test_a_rules_failure_is_shrunk_and_a_pass_left_alone(self):
        _, scenario, made = scenario_of(self.work, os.path.join(ROOT, "fuzz", "corpus", "frames", "tap_small_world"))
        self.assertEqual(made.returncode, 0, made.stderr)
        with open(scenario) as f:
            before = f.read()
        cases = [
            # the simulator, whether the file is shrunk
            (SIM, False),
            (PLANTED, True),
        ]
        for program, shrunk in cases:
            with self.subTest(program=program):
                with open(scenario, "w") as f:
                    f.write(before)
                r = subprocess.run([sys.executable, os.path.join(ROOT, "hunt", "hunt.py"), "--tool-root", ROOT,
                                    "--tool-native-sim", program, "--tool-shrink", scenario], capture_output=True,
                                   text=True, timeout=300)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(scenario) as f:
                    after = f.read()
                self.assertEqual(after != before, shrunk, r.stdout)
                if shrunk:
                    self.assertIn("shrunk", r.stdout)
                    small = json.loads(after)
                    self.assertLess(small["frames"], json.loads(before)["frames"])
                    failed = subprocess.run([program, scenario, "--check"], capture_output=True, text=True,
                                            timeout=60)
                    self.assertEqual(failed.returncode, 1, failed.stderr)
                else:
                    self.assertIn("passes --check; left as it is", r.stdout)


if __name__ == "__main__":
    ROOT, FUZZ_TRACE, SIM, PLANTED = sys.argv[1:5]
    unittest.main(argv=sys.argv[:1])
