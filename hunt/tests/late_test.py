#!/usr/bin/env python3
"""Failures that show only after hundreds of frames are shrunk small:

- fixtures/late_plane.json (a hunt's finding, seed 65): the planted
  engine-cut range of 1050 fails only once a drifting plane is past 1000, at
  frame 850. A cut of the frames before it must start from where the motion
  had brought the plane; the events alone do not hold that.
- fixtures/long_hold.json: the planted tap window of twice the tuned one
  fails at the release of a hold of 4/3 of the tuned window (the fixture's
  own release for the shipped window; moved to follow the table). No cut can
  shorten the hold; fewer frames of a longer step can.

    late_test.py ROOT SHIPPED-SIM RANGE-PLANTED-SIM TAP-WINDOW-PLANTED-SIM
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import hunt  # noqa: E402
import shrink  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import tuning  # noqa: E402

ROOT = SHIPPED = None
CASES = []  # (name, fixture, planted simulator, failing frame, the ways that alone shrink it)
MOST_FRAMES = 20
MOST_ENTITIES = 8


def check(program, scenario):
    """(status, kind, failing frame) of the scenario's judged run, from its
    run record; kind and frame None when it passes."""
    r = subprocess.run([program, scenario, "--check", "--json"], capture_output=True, text=True, timeout=60)
    record = hunt.run_record(r.stdout)
    if record is None:
        raise AssertionError("%s: no run record:\n%s" % (program, r.stdout[-2000:] + r.stderr))
    verdict = hunt.Verdict.of(record)
    return r.returncode, verdict.kind, verdict.frame


class Late(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.work.cleanup()

    def test_each_fixture_fails_late(self):
        for name, fixture, planted, frame, _ in CASES:
            with self.subTest(name):
                status, kind, at = check(planted, fixture)
                self.assertEqual((status, at), (1, frame), kind)
                self.assertEqual(check(SHIPPED, fixture), (0, None, None))

    def test_shrunk_small_as_a_hunt_shrinks(self):
        for name, fixture, planted, frame, _ in CASES:
            with self.subTest(name):
                path = os.path.join(self.work.name, name + ".json")
                shutil.copy(fixture, path)
                r = subprocess.run([sys.executable, os.path.join(ROOT, "hunt", "hunt.py"), "--tool-root", ROOT,
                                    "--tool-native-sim", planted, "--tool-shrink", path], capture_output=True,
                                   text=True, timeout=300)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("shrunk in ", r.stdout)
                with open(path) as f:
                    self.assert_small_and_same(json.load(f), fixture, planted)

    def test_the_ways_that_shrink_each(self):
        # "fold": the simulator's world at the cut, time left alone;
        # "stretch": time stretched, the events alone folded at a cut.
        # Neither (the events folded, time as it was) leaves it long.
        for name, fixture, planted, frame, ways in CASES:
            with open(fixture) as f:
                doc = json.load(f)
            o = hunt.parse(["--tool-root", ROOT, "--tool-native-sim", planted, "--tool-shrink", fixture])
            sim = hunt.Sim(hunt.Tools(o), True, None)
            want = check(planted, fixture)[1]
            judge = lambda docs: hunt.judge_docs(sim, self.work.name, docs, 4)
            for way, fold, stretched in (("fold", sim.fold(self.work.name), False), ("stretch", None, True),
                                         ("neither", None, False)):
                with self.subTest(name, way=way):
                    steps = shrink.STEPS
                    try:
                        shrink.STEPS = [s for s in steps if stretched or s is not shrink._time]
                        out, _, _, stopped = shrink.shrink(doc, judge, want, frame, 2000, batch=4, fold=fold)
                    finally:
                        shrink.STEPS = steps
                    self.assertEqual(stopped, "")
                    if way in ways:
                        self.assert_small_and_same(out, fixture, planted)
                    else:
                        self.assertGreater(out["frames"], MOST_FRAMES)

    def assert_small_and_same(self, doc, fixture, planted):
        self.assertLessEqual(doc["frames"], MOST_FRAMES)
        self.assertLessEqual(len(shrink.entity_handles(doc)), MOST_ENTITIES)
        path = os.path.join(self.work.name, "small.json")
        with open(path, "w") as f:
            f.write(shrink.dump(doc))
        status, kind, _ = check(planted, path)
        self.assertEqual(status, 1, kind)
        self.assertEqual(kind, check(planted, fixture)[1])
        self.assertEqual(check(SHIPPED, path), (0, None, None))


def long_hold(folder):
    """fixtures/long_hold.json with its release 4/3 of the tuned window after
    the press (a tap for no window, a hold for the planted twice the window);
    the release frame, where it fails."""
    with open(os.path.join(HERE, "fixtures", "long_hold.json")) as f:
        doc = json.load(f)
    down = next(e for e in doc["events"] if "keyDown" in e)
    up = next(e for e in doc["events"] if "keyUp" in e)
    step = doc.get("clockStep", shrink.DEFAULT_CLOCK_STEP)
    up["frame"] = down["frame"] + round(4 * tuning.tap_window_ticks() / (3 * step))
    doc["events"].sort(key=lambda e: e["frame"])
    path = os.path.join(folder, "long_hold.json")
    with open(path, "w") as f:
        f.write(shrink.dump(doc))
    return path, up["frame"]


if __name__ == "__main__":
    ROOT, SHIPPED, range_sim, tap_sim = sys.argv[1:5]
    fixtures = os.path.join(HERE, "fixtures")
    made = tempfile.TemporaryDirectory()
    hold, released = long_hold(made.name)
    CASES.extend([
        ("late plane", os.path.join(fixtures, "late_plane.json"), range_sim, 850, ("fold", "stretch")),
        ("long hold", hold, tap_sim, released, ("stretch",)),
    ])
    try:
        unittest.main(argv=sys.argv[:1])
    finally:
        made.cleanup()
