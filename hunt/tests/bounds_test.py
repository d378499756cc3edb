#!/usr/bin/env python3
"""The hunt's bounds, and plugins that fail slowly: each run's memory share,
a run that a signal ended named as such, and a plugin that fails (a bound
passed, killed, a file not written) while a finding is exported, shrunk or
written out kept in that finding, never a hunt that could not run (status 2).

    bounds_test.py ROOT GREEDY-SIM-DIR
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import hunt  # noqa: E402

ROOT = GREEDY = None


def run_hunt(program, out, *extra):
    cmd = [sys.executable, os.path.join(ROOT, "hunt", "hunt.py"), "--tool-root", ROOT, "--tool-native-sim", program,
           "--native", "--seeds", "1-2", "--frames", "50", "--jobs", "2", "--out", out] + list(extra)
    return subprocess.run(cmd, capture_output=True, text=True, timeout=300)


def fake_simulator(folder, name, script):
    """A stand-in for the simulator: a shell script that fails as told."""
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + script)
    os.chmod(path, 0o755)
    return path


class Shares(unittest.TestCase):
    def test_memory_shared_among_the_jobs(self):
        # jobs, cap, available MB -> jobs, MB a run
        cases = [
            ((15, 2048, 24000), (15, 1600)),  # the share
            ((2, 2048, 24000), (2, 2048)),  # never above the cap
            ((4, 512, 24000), (4, 512)),  # --memory
            ((15, 2048, 1000), (3, 333)),  # fewer jobs than asked: 256 MB a run at least
            ((15, 2048, 100), (1, 256)),  # one, whatever is available
            ((8, 64, 100), (1, 64)),  # a cap below the floor is the floor
            ((8, 2048, None), (8, 2048)),  # nothing known: the cap
        ]
        for given, wanted in cases:
            with self.subTest(given=given):
                self.assertEqual(hunt.run_bounds(*given), wanted)

    def test_signal_deaths_named(self):
        cases = [
            (-signal.SIGKILL, "killed by SIGKILL (out of memory?)"),
            (128 + signal.SIGKILL, "killed by SIGKILL (out of memory?)"),  # through sh, under Wine
            (-signal.SIGSEGV, "killed by SIGSEGV"),
            (128 + signal.SIGABRT, "killed by SIGABRT"),
            (1, None),
            (2, None),
            (125, None),
            (None, None),
        ]
        for status, named in cases:
            with self.subTest(status=status):
                self.assertEqual(hunt.signal_death(status), named)
                if named:
                    self.assertEqual(hunt.own_failure(status, 1.0, "")["message"], named)
                    self.assertEqual(hunt.own_failure(status, 1.0, "")["rule"], "run.signal")


class SlowFailures(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.work.cleanup()

    def findings(self, result, out):
        """The hunt found something in both seeds and ran to its end: its one
        kind, and the text of the kind's finding."""
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertNotIn("Traceback", result.stderr)
        with open(os.path.join(out, "summary.json")) as f:
            summary = json.load(f)
        self.assertEqual([f["seed"] for f in summary["findings"]], [1, 2])
        (kind,) = summary["kinds"]
        self.assertEqual(kind["seeds"], [1, 2])
        with open(os.path.join(out, kind["finding"]["folder"], "finding.txt")) as f:
            return summary, kind, f.read()

    def test_greedy_plugins_are_findings(self):
        # plugin, --memory, the rule (None: a rule of the model's), the call
        # expected and the call made (None: a run's own failure), and
        # whether its export is written
        cases = [
            # The export passes the bound too, and writes no scenario.
            ("leak", "64", "run.memory", None, False),
            # Judged, the run names the first call not as prescribed, which
            # comes before the bound; the export, up to that frame, never
            # reaches the bound (frame 19).
            ("doubling", "2048", None, ("scriptWait", "entityExists"), True),
        ]
        for greed, memory, rule, calls, exported in cases:
            with self.subTest(plugin=greed):
                out = os.path.join(self.work.name, greed)
                result = run_hunt(os.path.join(GREEDY, "trafficsurge-sim-greedy-" + greed), out, "--memory", memory)
                summary, kind, text = self.findings(result, out)
                self.assertEqual(summary["runMemoryMB"], int(memory))
                if rule:
                    self.assertEqual(kind["rule"], rule)
                else:
                    self.assertFalse(kind["rule"].startswith("run."), kind["rule"])
                with open(os.path.join(out, kind["finding"]["folder"], "finding.json")) as f:
                    failure = json.load(f)["failure"]
                if calls:
                    self.assertEqual((failure["expected"]["fn"], failure["got"]["fn"]), calls)
                self.assertIn("message: %s\n" % failure["message"], text)
                if exported:
                    self.assertNotIn("not exported", text)
                    self.assertEqual(kind["finding"]["frames"][0], failure["frame"] + 1)
                    self.assertTrue(os.path.isfile(os.path.join(out, kind["finding"]["page"])))
                else:
                    self.assertIn("not exported: seed 1: %s; it wrote no scenario\n" % failure["message"], text)

    def test_a_failure_on_the_way_stays_in_its_finding(self):
        # Every judged run fails by a rule; then the one named fails otherwise.
        record = json.dumps({"record": "run", "verdict": "fail", "frames": 1, "judgedFrames": 0, "calls": 0,
                             "coverage": None, "failure": {
                                 "rule": "frame.wait", "requires": "r", "frame": 0, "call": 1, "expected": None,
                                 "got": None, "entities": [], "why": "w",
                                 "message": "expected scriptWait(0), got nothing", "site": None}})
        failing = "echo '%s'; exit 1\n" % record
        export = ('for a in "$@"; do [ "$prev" = --export ] && cp %s "$a"; prev=$a; done\n' %
                  os.path.join(ROOT, "simulator", "tests", "check_tail.json"))
        cases = [
            ("killed", 'case "$*" in *--check*) kill -KILL $$ ;; esac\n' + failing, "run.signal",
             "killed by SIGKILL (out of memory?)", "not exported: seed 1: expected scriptWait(0), got nothing"),
            ("killed in the export", 'case "$*" in *--export*) kill -KILL $$ ;; esac\n' + failing, "frame.wait",
             "expected scriptWait(0), got nothing", "not exported: seed 1: killed by SIGKILL (out of memory?)"),
            ("aborted in the export", 'case "$*" in *--export*) kill -ABRT $$ ;; esac\n' + failing, "frame.wait",
             "expected scriptWait(0), got nothing", "not exported: seed 2: killed by SIGABRT"),
            ("no page", 'case "$*" in *--export*) %s exit 0 ;; *--html*) exit 1 ;; esac\n' % export + failing,
             "frame.wait", "expected scriptWait(0), got nothing",
             "not finished: the page of scenario.json was not written: status 1"),
        ]
        for name, script, rule, message, note in cases:
            with self.subTest(case=name):
                out = os.path.join(self.work.name, name.replace(" ", "-"))
                program = fake_simulator(self.work.name, name.replace(" ", "-") + ".sh", script)
                # The stand-ins read their arguments, one process a run.
                summary, kind, text = self.findings(run_hunt(program, out, "--fresh-process"), out)
                self.assertEqual(kind["rule"], rule)
                self.assertEqual([f["message"] for f in summary["findings"]], [message, message])
                self.assertIn(note + "\n", text)


if __name__ == "__main__":
    ROOT, GREEDY = sys.argv[1:3]
    unittest.main(argv=sys.argv[:1])
