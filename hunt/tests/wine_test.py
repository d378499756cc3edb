#!/usr/bin/env python3
"""The hunt under Wine: a plugin with a planted fault (--plugin) is found and
shrunk through the runner, to the very scenario the native build's hunt
gives for the same fault; that scenario fails --check with the planted
plugin and passes with the shipped one; the shipped plugin's hunt finds
nothing. The Wine server is the test run's (FIXTURES_REQUIRED wine_server).

    wine_test.py ROOT RUNNER WINE-RUN PREFIX SHIPPED.asi PLANTED.asi PLANTED-NATIVE-SIM PLANTED-COPY PLANTED-LATE.asi
                 PLANTED-CRASH.asi

It fails, naming the fault and the file, when the product no longer holds
the fault's text (the copy in PLANTED-COPY then holds no fault: plant.py).
A plugin whose fault shows only late (PLANTED-LATE.asi) is shrunk small
through the runner's export of the world at each cut, and one that crashes
(PLANTED-CRASH.asi, ended by its stack guard) through the export of the
frames it ran.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import hunt as hunt_tool  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "faults"))
import plant  # noqa: E402
import shrink  # noqa: E402

ARGS = {}


def hunt(out, *extra):
    cmd = [sys.executable, os.path.join(ARGS["root"], "hunt", "hunt.py"), "--tool-root", ARGS["root"],
           "--tool-runner", ARGS["runner"], "--tool-wine-run", ARGS["wine_run"], "--tool-prefix", ARGS["prefix"],
           "--tool-plugin", ARGS["shipped"], "--tool-server-kept", "--frames", "300", "--jobs", "4", "--out", out]
    return subprocess.run(cmd + list(extra), capture_output=True, text=True, timeout=500)


def under_wine(plugin, scenario):
    """(status, failure record or None) of the scenario's judged run under Wine."""
    cmd = ["sh", ARGS["wine_run"], ARGS["prefix"], ARGS["runner"], "Z:" + os.path.abspath(plugin), "--",
           scenario, "--check", "--json"]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    record = hunt_tool.run_record(r.stdout)
    if record is None:
        raise AssertionError("%s: no run record:\n%s" % (plugin, r.stdout[-2000:] + r.stderr))
    return r.returncode, record["failure"]


class UnderWine(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.work.cleanup()

    def test_planted_plugin_found_and_shrunk_as_natively(self):
        why = plant.stale(ARGS["planted_copy"])
        if why:
            self.fail("not planted: " + why)
        out = os.path.join(self.work.name, "wine")
        result = hunt(out, "--seeds", "1-2", "--plugin", ARGS["planted"])
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        native_out = os.path.join(self.work.name, "native")
        native = subprocess.run([sys.executable, os.path.join(ARGS["root"], "hunt", "hunt.py"), "--tool-root",
                                 ARGS["root"], "--tool-native-sim", ARGS["planted_sim"], "--native", "--seeds", "1-2",
                                 "--frames", "300", "--out", native_out], capture_output=True, text=True, timeout=300)
        self.assertEqual(native.returncode, 1, native.stderr)
        with open(os.path.join(out, "summary.json")) as f:
            summary = json.load(f)
        self.assertEqual([f["seed"] for f in summary["findings"]], [1, 2])
        self.assertEqual(summary["path"], "wine")
        with open(os.path.join(native_out, "summary.json")) as f:
            native_summary = json.load(f)
        self.assertEqual([(k["rule"], k["seeds"]) for k in summary["kinds"]],
                         [(k["rule"], k["seeds"]) for k in native_summary["kinds"]])
        for kind in summary["kinds"]:
            finding = kind["finding"]
            scenario = os.path.join(out, finding["folder"], "scenario.json")
            with open(scenario) as f:
                text = f.read()
            doc = json.loads(text)
            self.assertLessEqual(doc["frames"], 20)
            self.assertLessEqual(len(shrink.entity_handles(doc)), 8)
            # The runner and the native build make the same calls: the same shrink.
            with open(os.path.join(native_out, finding["folder"], "scenario.json")) as f:
                self.assertEqual(text, f.read())
            (status, failure), shipped = under_wine(ARGS["planted"], scenario), under_wine(ARGS["shipped"], scenario)
            self.assertEqual(status, 1)
            self.assertEqual(hunt_tool.kind_of(failure), (kind["rule"], kind["site"]))
            self.assertEqual(shipped, (0, None))
            with open(os.path.join(out, finding["folder"], "finding.txt")) as f:
                self.assertIn("--plugin " + ARGS["planted"], f.read())

    def test_late_failure_shrunk_through_the_runners_fold(self):
        # The world at each cut as the runner exports it under Wine: the
        # plane where the motion had brought it (fixtures/late_plane.json).
        fixture = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "late_plane.json")
        with open(fixture) as f:
            doc = json.load(f)
        status, want = under_wine(ARGS["planted_late"], fixture)
        self.assertEqual(status, 1)
        o = hunt_tool.parse(["--tool-root", ARGS["root"], "--tool-runner", ARGS["runner"], "--tool-wine-run",
                        ARGS["wine_run"], "--tool-prefix", ARGS["prefix"], "--tool-plugin", ARGS["planted_late"],
                        "--tool-parse-only"])
        sim = hunt_tool.Sim(hunt_tool.Tools(o), False, ARGS["planted_late"])
        steps = shrink.STEPS
        try:
            # The fold alone, time left as it is: only the world at the cut shortens it.
            shrink.STEPS = [s for s in steps if s is not shrink._time]
            out, _, _, stopped = shrink.shrink(
                doc, lambda docs: hunt_tool.judge_docs(sim, self.work.name, docs, 4), hunt_tool.kind_of(want),
                want["frame"], 2000, batch=4, fold=sim.fold(self.work.name), scenarios=sim.scenarios(self.work.name))
        finally:
            shrink.STEPS = steps
        self.assertEqual(stopped, "")
        self.assertLessEqual(out["frames"], 20)
        small = os.path.join(self.work.name, "small.json")
        with open(small, "w") as f:
            f.write(shrink.dump(out))
        status, again = under_wine(ARGS["planted_late"], small)
        self.assertEqual(status, 1)
        self.assertEqual(hunt_tool.kind_of(again), hunt_tool.kind_of(want))
        self.assertEqual(under_wine(ARGS["shipped"], small), (0, None))

    def test_crash_shrunk_from_the_frames_before_it(self):
        # The run that crashes still exports what it ran; each fold of it
        # crashes after its cut. The finding is small, crashes the same way
        # when replayed, and its page shows the crash.
        out = os.path.join(self.work.name, "crash")
        result = hunt(out, "--seeds", "1", "--plugin", ARGS["planted_crash"])
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        with open(os.path.join(out, "summary.json")) as f:
            (kind,) = json.load(f)["kinds"]
        # The stack guard's, at the plugin's site.
        self.assertEqual(kind["rule"], "run.stack-guard")
        self.assertRegex(kind["site"], r"^TrafficSurge-planted-crash\.asi\+0x[0-9a-f]+$")
        finding = kind["finding"]
        folder = os.path.join(out, finding["folder"])
        with open(os.path.join(folder, "finding.txt")) as f:
            note = f.read()
        self.assertIn("shrunk in ", note)
        scenario = os.path.join(folder, "scenario.json")
        with open(scenario) as f:
            doc = json.load(f)
        self.assertLessEqual(doc["frames"], 20)
        self.assertLessEqual(len(shrink.entity_handles(doc)), 8)
        self.assertEqual(finding["frames"][1], doc["frames"])
        status, crash = under_wine(ARGS["planted_crash"], scenario)
        self.assertEqual(status, 1)
        self.assertEqual(hunt_tool.kind_of(crash), (kind["rule"], kind["site"]))
        self.assertEqual(under_wine(ARGS["shipped"], scenario), (0, None))
        with open(os.path.join(folder, "page.html")) as f:
            page = f.read()
        shown = json.loads(re.search(r'"failure":(\{.*?"handles":\[[^\]]*\]\})', page).group(1))
        self.assertEqual((shown["plugin"], shown["message"], shown["frame"]),
                         (True, crash["message"], crash["frame"]))

    def test_shipped_plugin_passes(self):
        out = os.path.join(self.work.name, "shipped")
        result = hunt(out, "--seeds", "1-4")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(os.path.join(out, "summary.json")) as f:
            summary = json.load(f)
        self.assertEqual((summary["runs"], summary["judgedFrames"], summary["kinds"], summary["findings"]),
                         (4, 1200, [], []))


if __name__ == "__main__":
    names = ["root", "runner", "wine_run", "prefix", "shipped", "planted", "planted_sim", "planted_copy",
             "planted_late", "planted_crash"]
    ARGS.update(zip(names, sys.argv[1:]))
    unittest.main(argv=sys.argv[:1])
