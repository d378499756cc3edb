#!/usr/bin/env python3
"""A short hunt finds each fault planted in a copy of the product, shrinks it
to a small scenario that fails --check with the faulty build and passes with
the shipped one; the shipped build's hunt finds nothing; the findings are the
same whatever the number of jobs.

    planted_test.py ROOT SHIPPED-SIM FAULT "FAULT=FAULTY-SIM=COPY"...

With FAULT, the test of that fault alone: it fails, naming the fault and the
file, when the product no longer holds the fault's text (the copy then holds
no fault: plant.py). With FAULT "", the hunt's options (jobs, shards, the
shipped build), over the first fault that is planted.
"""
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import hunt as hunt_module  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "faults"))
import plant  # noqa: E402
import shrink  # noqa: E402

ROOT = SHIPPED = None
ONLY = ""  # the fault tested alone, or "": the hunt's options
PLANTED = {}
COPIES = {}
SEEDS = "1-3"
FRAMES = "300"
MOST_FRAMES = 20
MOST_ENTITIES = 8


def hunt(program, out, jobs, seeds=SEEDS):
    cmd = [sys.executable, os.path.join(ROOT, "hunt", "hunt.py"), "--tool-root", ROOT, "--tool-native-sim", program,
           "--native", "--seeds", seeds, "--frames", FRAMES, "--jobs", str(jobs), "--out", out]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=600)


def check(program, scenario):
    """The judged run of a scenario: (its status, its Verdict from the run record)."""
    r = subprocess.run([program, scenario, "--check", "--json"], capture_output=True, text=True, timeout=60)
    record = hunt_module.run_record(r.stdout)
    if record is None:
        raise AssertionError("%s %s: no run record:\n%s" % (program, scenario, r.stdout[-2000:] + r.stderr))
    return r.returncode, hunt_module.Verdict.of(record)


def result_first_line(summary):
    n = len(summary["kinds"])
    return "surge hunt: %d kind%s of failure in %d seeds" % (n, "" if n == 1 else "s", summary["runs"])


def planted():
    """The faults that their copies hold, in order."""
    return [f for f in sorted(PLANTED) if not plant.stale(COPIES[f])]


class Planted(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.hunts = {}
        for fault in [ONLY] if ONLY else planted()[:1]:
            if plant.stale(COPIES[fault]):
                continue
            out = os.path.join(cls.work.name, fault.replace(" ", "-"))
            cls.hunts[fault] = (out, hunt(PLANTED[fault], out, 4))

    def first_planted(self):
        if ONLY:
            self.skipTest("the hunt's options are tested apart")
        if not planted():
            self.skipTest("no fault is planted; each fault's own test says why")
        return planted()[0]

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def test_the_fault_found_and_shrunk(self):
        if not ONLY:
            self.skipTest("each fault is tested apart")
        why = plant.stale(COPIES[ONLY])
        if why:
            self.fail("not planted: " + why)
        for fault in [ONLY]:
            program = PLANTED[fault]
            out, result = self.hunts[fault]
            with self.subTest(fault=fault):
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                with open(os.path.join(out, "summary.json")) as f:
                    summary = json.load(f)
                self.assertEqual(summary["runs"], 3)
                self.assertGreater(len(summary["findings"]), 0)
                with open(program, "rb") as f:
                    self.assertEqual(summary["plugin"], hashlib.sha256(f.read()).hexdigest())
                # The kinds first, one line each; every seed's failure in one
                # of them; one folder a kind, and none besides.
                lines = result.stdout.splitlines()
                kinds = summary["kinds"]
                self.assertEqual(lines[0], "surge hunt: %d kind%s of failure in 3 seeds" % (
                    len(kinds), "" if len(kinds) == 1 else "s"))
                for line, k in zip(lines[1:], kinds):
                    # A kind is its rule, and its call site when the run knew it.
                    named = k["rule"] + (" at " + k["site"] if k["site"] else "")
                    self.assertTrue(line.startswith("surge hunt:   %s: %d seed" % (named, k["count"])), line)
                    self.assertTrue(line.endswith(os.path.join(out, k["finding"]["page"])), line)
                for finding in summary["findings"]:
                    k = kinds[finding["kind"]]
                    self.assertEqual((finding["rule"], finding["site"]), (k["rule"], k["site"]))
                    self.assertIn(finding["seed"], k["seeds"])
                self.assertEqual(sorted(n for n in os.listdir(out) if n.startswith("seed-")),
                                 sorted(k["finding"]["folder"] for k in kinds))
                for k in kinds:
                    # The smallest of the seeds shrunk.
                    self.assertEqual(k["finding"]["seed"], min(
                        k["shrunk"], key=lambda x: (x["frames"], x["entities"], x["bytes"], x["seed"]))["seed"])
                    self.check_finding(program, os.path.join(out, k["finding"]["folder"]), k)

    def check_finding(self, program, folder, k):
        finding = k["finding"]
        scenario = os.path.join(folder, "scenario.json")
        with open(scenario) as f:
            doc = json.load(f)
        self.assertLessEqual(doc["frames"], MOST_FRAMES)
        self.assertLessEqual(len(shrink.entity_handles(doc)), MOST_ENTITIES)
        (faulty, got), (shipped, passed) = check(program, scenario), check(SHIPPED, scenario)
        self.assertEqual(faulty, 1)
        # The same way: the same rule at the same site.
        self.assertEqual(got.kind, (k["rule"], k["site"]))
        self.assertEqual(shipped, 0)
        self.assertEqual(passed.verdict, "pass")
        with open(os.path.join(folder, "finding.json")) as f:
            told = json.load(f)
        self.assertEqual(told["scenarioFailure"], got.failure)
        self.assertEqual((told["rule"], told["site"], told["seeds"]), (k["rule"], k["site"], k["seeds"]))
        # Exported up to the seed's failing frame and no further.
        seed_failure = told["failure"]
        self.assertEqual(finding["frames"][0], seed_failure["frame"] + 1)
        with open(os.path.join(folder, "finding.txt")) as f:
            text = f.read()
        lines = ["seed: %d (%s frames, native build)" % (finding["seed"], FRAMES),
                 "message: " + seed_failure["message"],
                 "message of scenario.json: " + got.message,
                 "frames: %d -> %d" % (seed_failure["frame"] + 1, doc["frames"]),
                 "entities: %d -> %d" % tuple(finding["entities"]), "bytes: %d -> %d" % tuple(finding["bytes"])]
        for line in lines:
            self.assertIn(line, text)
        self.assertEqual(finding["bytes"][1], os.path.getsize(scenario))
        with open(os.path.join(folder, "page.html")) as f:
            page = f.read()
        self.assertIn("'#frame=%d'" % got.frame, page)
        # The page shows the failure: its frame and call, as the record says.
        self.assertIn('"failure":{"frame":%d,"call":%d,' % (got.frame, got.failure["call"]), page)
        trace = [json.loads(line) for line in open(os.path.join(folder, "trace.jsonl"))]
        # The run's tuning, its calls, then its end record: every frame of the
        # scenario ran.
        self.assertEqual(trace[0]["fn"], "tuning")
        self.assertEqual(trace[-1], {"frame": doc["frames"], "fn": "end", "calls": len(trace) - 2,
                                     "reason": "complete"})
        self.assertEqual(max(r["frame"] for r in trace[:-1]), doc["frames"] - 1)

    def test_same_findings_whatever_the_jobs(self):
        fault = self.first_planted()
        out, result = self.hunts[fault]
        again = os.path.join(self.work.name, "one-job")
        one = hunt(PLANTED[fault], again, 1)
        self.assertEqual(one.returncode, result.returncode)
        summaries = []
        for d in (out, again):
            with open(os.path.join(d, "summary.json")) as f:
                summaries.append(json.load(f))
        self.assertEqual(summaries[0]["findings"], summaries[1]["findings"])
        self.assertEqual(summaries[0]["kinds"], summaries[1]["kinds"])
        for k in summaries[0]["kinds"]:
            texts = [open(os.path.join(d, k["finding"]["folder"], "scenario.json")).read() for d in (out, again)]
            self.assertEqual(texts[0], texts[1])

    def test_the_shipped_build_passes(self):
        self.first_planted()
        out = os.path.join(self.work.name, "shipped")
        result = hunt(SHIPPED, out, 4, seeds="1-6")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(os.path.join(out, "summary.json")) as f:
            summary = json.load(f)
        self.assertEqual((summary["runs"], summary["kinds"], summary["findings"], summary["judgedFrames"]),
                         (6, [], [], 6 * int(FRAMES)))
        self.assertEqual(result.stdout.splitlines()[0], "surge hunt: no failure in 6 seeds")
        self.assertIn("; 0 runs failed", result.stdout)
        # The classes each run reached, run by run, summed: the summary's
        # count for a class is the runs that reached it.
        expected = {}
        for seed in range(1, 7):
            r = subprocess.run([SHIPPED, "--random", str(seed), "--frames", FRAMES, "--check", "--json"],
                               capture_output=True, text=True, timeout=60)
            for name, times in hunt_module.run_record(r.stdout)["coverage"].items():
                expected[name] = expected.get(name, 0) + (times > 0)
        self.assertGreater(len(expected), 20)
        # The host's ways that leave nothing in the answers are classes too.
        self.assertIn("result.shared", summary["coverage"])
        self.assertIn("stack.filled", summary["coverage"])
        self.assertEqual(summary["coverage"], expected)
        self.assertEqual(summary["unreached"], sorted(name for name, runs in expected.items() if runs == 0))
        for name in summary["unreached"]:
            self.assertIn(name, result.stdout.splitlines()[-1])

    def test_shards_cover_the_range_once(self):
        # Three shards of seeds 1-3 each take one seed; merged, they are the whole hunt.
        fault = self.first_planted()
        whole_out, _ = self.hunts[fault]
        outs = []
        for k in (1, 2, 3):
            out = os.path.join(self.work.name, "shard-%d" % k)
            cmd = [sys.executable, os.path.join(ROOT, "hunt", "hunt.py"), "--tool-root", ROOT, "--tool-native-sim",
                   PLANTED[fault], "--native", "--seeds", SEEDS, "--frames", FRAMES, "--shard", "%d/3" % k,
                   "--out", out]
            r = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
            self.assertEqual(r.returncode, 1, r.stderr)
            with open(os.path.join(out, "summary.json")) as f:
                self.assertEqual([x["seed"] for x in json.load(f)["findings"]], [k])
            outs.append(out)
        page = os.path.join(self.work.name, "merged.md")
        merged = subprocess.run([sys.executable, os.path.join(ROOT, "hunt", "hunt.py"), "--tool-root", ROOT,
                                 "--tool-here", self.work.name, "--merge"] + outs + ["--markdown", page],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(merged.returncode, 1, merged.stderr)
        with open(os.path.join(whole_out, "summary.json")) as f:
            whole = json.load(f)
        with open(page) as f:
            rows = [line for line in f.read().splitlines() if line.startswith("| ") and not line.startswith("| kind")]
        # The shards' kinds grouped as the whole hunt groups them.
        merged_summary = hunt_module.merged_summary(outs, self.work.name)
        self.assertEqual([(k["rule"], k["site"], k["seeds"]) for k in merged_summary["kinds"]],
                         [(k["rule"], k["site"], k["seeds"]) for k in whole["kinds"]])
        self.assertEqual(len(rows), len(whole["kinds"]))
        self.assertEqual(merged.stdout.splitlines()[0], result_first_line(whole))
        for k, row in zip(merged_summary["kinds"], rows):
            # The page's row: the kind, its seeds, the finding's first line,
            # and a replay of the shard's scenario file.
            cells = row.split(" | ")
            self.assertEqual(cells[0], "| `%s`" % hunt_module.kind_words((k["rule"], k["site"])))
            self.assertTrue(cells[2].startswith("seed %d: " % k["finding"]["seed"]), cells[2])
            replay = cells[4].strip("`| ").split()
            self.assertEqual(replay[:3] + replay[4:], ["./surge", "sim", "--native", "--check"])
            self.assertTrue(os.path.isfile(os.path.join(self.work.name, replay[3])), replay)
        self.assertIn("3 seeds of %s (shard all 3)" % SEEDS, merged.stdout)


if __name__ == "__main__":
    ROOT, SHIPPED, ONLY = sys.argv[1:4]
    for given in sys.argv[4:]:
        fault, program, copy = given.split("=", 2)
        PLANTED[fault], COPIES[fault] = program, copy
    unittest.main(argv=sys.argv[:1])
