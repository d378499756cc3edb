#!/usr/bin/env python3
"""How a hunt starts and feeds its runs: a job's seeds go to one process one
after another; a seed in which the process crashes, ends, hangs or says it
cannot go on is that seed's finding alone, with the message a process of its
own gives, and the job goes on in a fresh process, no seed skipped or run
twice; a process has its next seed queued as it runs one, and a seed queued
to a process that will not run it goes to a fresh one, its result its own;
a process is replaced after its number of runs, or past its share of the
memory bound, between runs; stopping the hunt ends every process. The
simulator is a stand-in (fake_sim.py) that fails the seeds it is told to.
"""
import collections
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FAKE = os.path.join(HERE, "fake_sim.py")


def hunt_command(out, seeds, *extra):
    return [sys.executable, os.path.join(ROOT, "hunt", "hunt.py"), "--tool-root", ROOT, "--tool-native-sim", FAKE,
            "--native", "--seeds", seeds, "--frames", "50", "--out", out, "--tool-run-seconds", "2"] + list(extra)


class Fed(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.work.name, "log")

    def tearDown(self):
        self.work.cleanup()

    def hunt(self, told, seeds, *extra):
        out = os.path.join(self.work.name, "out-%d" % len(os.listdir(self.work.name)))
        if os.path.exists(self.log):
            os.remove(self.log)
        env = dict(os.environ, FAKE_SIM=json.dumps(dict(told, log=self.log)))
        result = subprocess.run(hunt_command(out, seeds, *extra), capture_output=True, text=True, env=env,
                                timeout=120)
        with open(os.path.join(out, "summary.json")) as f:
            summary = json.load(f)
        with open(self.log) as f:
            runs = [tuple(int(x) for x in line.split()) for line in f]
        return result, summary, runs

    @staticmethod
    def by_process(runs):
        """The seeds judged in each process, in the order the processes
        started."""
        seeds = collections.OrderedDict()
        for pid, seed in runs:
            seeds.setdefault(pid, []).append(seed)
        return list(seeds.values())

    def test_failures_stay_their_seeds(self):
        told = {"crash": [4], "exit": [7], "last": [9], "hang": [11], "silent": [13]}
        result, summary, runs = self.hunt(told, "1-14", "--jobs", "1")
        self.assertEqual(result.returncode, 1, result.stderr)
        # One process until a seed fails it, then a fresh one: each seed
        # judged once, in order.
        self.assertEqual(self.by_process(runs), [[1, 2, 3, 4], [5, 6, 7], [8, 9], [10, 11], [12, 13], [14]])
        self.assertEqual(summary["runs"], 14)
        self.assertEqual(summary["judgedFrames"], 9 * 50 + 5 + 3)
        # The run's own record where it left one; the hunt's where it could not.
        failures = {f["seed"]: (f["rule"], f["site"], f["frame"], f["message"]) for f in summary["findings"]}
        self.assertEqual(failures, {
            4: ("run.signal", None, None, "killed by SIGSEGV"),
            7: ("run.host-wait", None, 5, "the plugin did not return to the host within 10 s (frame 5)"),
            9: ("run.crash", "TrafficSurge.asi+0x1234", 3,
                "access violation reading 0x0 at TrafficSurge.asi+0x1234 (frame 3)"),
            11: ("run.time", None, None, "the run did not end within 2 s"),
            13: ("run.no-record", None, None, "the run ended with status 1 and no run record: something went wrong"),
        })
        # Each its own kind, the kinds first in what the hunt prints.
        self.assertEqual([(k["rule"], k["seeds"]) for k in summary["kinds"]],
                         [("run.signal", [4]), ("run.host-wait", [7]), ("run.crash", [9]), ("run.time", [11]),
                          ("run.no-record", [13])])
        self.assertEqual(result.stdout.splitlines()[0], "surge hunt: 5 kinds of failure in 14 seeds")
        # What a process of its own a seed gives, the same.
        fresh, fresh_summary, fresh_runs = self.hunt(told, "1-14", "--jobs", "1", "--fresh-process")
        self.assertEqual(fresh.returncode, 1, fresh.stderr)
        self.assertEqual(self.by_process(fresh_runs), [[seed] for seed in range(1, 15)])
        for key in ("runs", "judgedFrames", "judgedCalls", "findings", "kinds"):
            self.assertEqual(summary[key], fresh_summary[key], key)

    def test_one_finding_a_kind(self):
        # A kind is the rule and the site: seeds 2, 3 and 5 meet one, 6 the
        # same rule at another site, 8 another rule where no site is known.
        rules = {"2": ["seat.order", "TrafficSurge.asi+0x10", 4], "3": ["seat.order", "TrafficSurge.asi+0x10", 9],
                 "5": ["seat.order", "TrafficSurge.asi+0x10", 1], "6": ["seat.order", "TrafficSurge.asi+0x20", 4],
                 "8": ["tap.window", None, 7]}
        result, summary, _ = self.hunt({"rules": rules}, "1-10", "--jobs", "2")
        self.assertEqual(result.returncode, 1, result.stderr)
        kinds = [(k["rule"], k["site"], k["count"], k["seeds"]) for k in summary["kinds"]]
        self.assertEqual(kinds, [("seat.order", "TrafficSurge.asi+0x10", 3, [2, 3, 5]),
                                 ("seat.order", "TrafficSurge.asi+0x20", 1, [6]), ("tap.window", None, 1, [8])])
        self.assertEqual([(f["seed"], f["kind"]) for f in summary["findings"]], [(2, 0), (3, 0), (5, 0), (6, 1), (8, 2)])
        # The fake exports nothing: each seed of a kind is tried, and the
        # kind is handed over as its first seed, saying why.
        first = summary["kinds"][0]
        self.assertEqual([m["seed"] for m in first["notExported"]], [2, 3, 5])
        self.assertEqual(first["finding"]["seed"], 2)
        self.assertIsNone(first["finding"]["page"])
        with open(os.path.join(summary_folder(result), "seed-2", "finding.json")) as f:
            finding = json.load(f)
        self.assertEqual((finding["rule"], finding["site"], finding["seeds"], finding["scenario"]),
                         ("seat.order", "TrafficSurge.asi+0x10", [2, 3, 5], None))
        self.assertEqual(finding["failure"]["frame"], 4)
        # One folder a kind, none for the other seeds.
        self.assertEqual(sorted(n for n in os.listdir(summary_folder(result)) if n.startswith("seed-")),
                         ["seed-2", "seed-6", "seed-8"])
        lines = result.stdout.splitlines()
        self.assertEqual(lines[0], "surge hunt: 3 kinds of failure in 10 seeds")
        self.assertTrue(lines[1].startswith("surge hunt:   seat.order at TrafficSurge.asi+0x10: 3 seeds (2, 3, 5), "
                                            "not exported, the seed alone: "), lines[1])
        self.assertTrue(lines[3].startswith("surge hunt:   tap.window: 1 seed (8), "), lines[3])

    def test_the_same_findings_with_many_jobs(self):
        told = {"crash": [3, 8], "last": [5], "hang": [13]}
        _, one, _ = self.hunt(told, "1-16", "--jobs", "1")
        result, many, runs = self.hunt(told, "1-16", "--jobs", "4")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(sorted(seed for _, seed in runs), list(range(1, 17)))
        self.assertLessEqual(len(self.by_process(runs)), 4 + 4)
        for key in ("runs", "judgedFrames", "judgedCalls", "findings", "kinds"):
            self.assertEqual(one[key], many[key], key)

    def test_a_process_is_replaced_between_runs(self):
        cases = [
            ("after its number of runs", {}, ["--tool-runs-a-process", "3"], [[1, 2, 3], [4, 5, 6], [7, 8, 9], [10]]),
            # The run already queued to it still runs there.
            ("past half the memory bound", {"memory_kb": 1100 * 1024}, [], [[s, s + 1] for s in range(1, 11, 2)]),
            ("below it", {"memory_kb": 900 * 1024}, [], [list(range(1, 11))]),
        ]
        for name, told, extra, processes in cases:
            with self.subTest(name):
                result, summary, runs = self.hunt(told, "1-10", "--jobs", "1", *extra)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.by_process(runs), processes)
                self.assertEqual(summary["processes"], len(processes))
                self.assertEqual(summary["judgedFrames"], 10 * 50)

    def test_a_run_queued_behind_a_failure_runs_on_a_fresh_process(self):
        # Each failing seed goes on only once the seed after it is queued to
        # its process (the fake fails it otherwise): that seed never ran
        # there, and is judged once, by the next process, as its own.
        cases = [
            ("a death", {"crash": [3]}, [[1, 2, 3], [4, 5, 6]], {3: "run.signal"}),
            ("an end after its run record", {"exit": [3]}, [[1, 2, 3], [4, 5, 6]], {3: "run.host-wait"}),
            ("a timeout", {"hang": [3]}, [[1, 2, 3], [4, 5, 6]], {3: "run.time"}),
            ("its last run", {"last": [3]}, [[1, 2, 3], [4, 5, 6]], {3: "run.crash"}),
            ("a last run queued behind a death", {"crash": [3], "last": [4]}, [[1, 2, 3], [4], [5, 6]],
             {3: "run.signal", 4: "run.crash"}),
            ("a death queued behind a last run", {"last": [2], "crash": [3]}, [[1, 2], [3], [4, 5, 6]],
             {2: "run.crash", 3: "run.signal"}),
        ]
        for name, told, processes, rules in cases:
            with self.subTest(name):
                told = dict(told, queued=sorted(int(seed) for seed in rules))
                result, summary, runs = self.hunt(told, "1-6", "--jobs", "1")
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(self.by_process(runs), processes)
                self.assertEqual({f["seed"]: f["rule"] for f in summary["findings"]}, rules)
                self.assertEqual(summary["runs"], 6)
                # Bit for bit what a process of its own a seed gives.
                _, fresh, fresh_runs = self.hunt(told, "1-6", "--jobs", "1", "--fresh-process")
                self.assertEqual(len(fresh_runs), 6)
                for key in ("runs", "judgedFrames", "judgedCalls", "findings", "kinds"):
                    self.assertEqual(summary[key], fresh[key], key)

    def test_a_queued_runs_bound_starts_with_the_run(self):
        # Two runs of 2.5 s each under a bound of 4 s: the second, queued as
        # the first begins, would outlive a bound counted from then.
        told = {"sleep": {"1": 2.5, "2": 2.5}}
        result, summary, runs = self.hunt(told, "1-2", "--jobs", "1", "--tool-run-seconds", "4")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.by_process(runs), [[1, 2]])
        self.assertEqual(summary["judgedFrames"], 2 * 50)

    def test_stopping_the_hunt_ends_every_process(self):
        # A TERM; Ctrl-C's INT; and the INT then TERM that ./surge sends on
        # Ctrl-C: the first signal tells what the hunt says.
        cases = [("TERM", [signal.SIGTERM], 128 + signal.SIGTERM, "surge hunt: stopped by SIGTERM"),
                 ("INT", [signal.SIGINT], 128 + signal.SIGINT, "surge hunt: interrupted (SIGINT)"),
                 ("INT then TERM", [signal.SIGINT, signal.SIGTERM], 128 + signal.SIGINT,
                  "surge hunt: interrupted (SIGINT)")]
        for name, signals, status, said in cases:
            with self.subTest(name):
                if os.path.exists(self.log):
                    os.remove(self.log)
                env = dict(os.environ, FAKE_SIM=json.dumps({"hang": list(range(1, 101)), "log": self.log}))
                out = os.path.join(self.work.name, "out-" + name.replace(" ", "-"))
                hunt = subprocess.Popen(hunt_command(out, "1-100", "--jobs", "3", "--tool-run-seconds", "60"), env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                pids = []
                deadline = time.monotonic() + 30
                while len(pids) < 3 and time.monotonic() < deadline:
                    time.sleep(0.1)
                    if os.path.exists(self.log):
                        with open(self.log) as f:
                            pids = [int(line.split()[0]) for line in f]
                self.assertEqual(len(pids), 3)
                for one in signals:
                    hunt.send_signal(one)
                _, err = hunt.communicate(timeout=30)
                self.assertEqual(hunt.returncode, status)
                self.assertEqual(err.strip().splitlines()[-1], said + ", every run of it ended")
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline and any(alive(pid) for pid in pids):
                    time.sleep(0.1)
                self.assertEqual([pid for pid in pids if alive(pid)], [])


def summary_folder(result):
    """The --out folder of a hunt, from the command it ran."""
    return result.args[result.args.index("--out") + 1]


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is dead: its parent, the hunt, is gone and init reaps it.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


if __name__ == "__main__":
    unittest.main(verbosity=2)
