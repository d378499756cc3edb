#!/usr/bin/env python3
"""Failures that show only after hundreds of frames are shrunk small:

- fixtures/late_plane.json (a hunt's finding, seed 65): the planted
  engine-cut range of 1050 fails only once a drifting plane is past 1000, at
  frame 850. A cut of the frames before it must start from where the motion
  had brought the plane: the run's export there, or the simulator's fold of
  the scenario, which moves the world as the run does.
- fixtures/long_hold.json: the planted tap window of twice the tuned one
  fails at the release of a hold of 4/3 of the tuned window (the fixture's
  own release for the shipped window; moved to follow the table). No cut can
  shorten the hold; fewer frames of a longer step can.
- the same with a hold of exactly the tuned window (the release and the
  clock's jump moved to make it so): the planted window that takes < for <=
  fails at its release. Only a stretch that keeps the hold to the tick
  (each key event at the clock it had) shortens it.

    late_test.py ROOT SHIPPED-SIM RANGE-PLANTED-SIM TAP-WINDOW-PLANTED-SIM WINDOW-EDGE-PLANTED-SIM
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
        # "fold": the run's world at the cut (its export), time left alone;
        # "stretch": time stretched, the scenario folded at a cut;
        # "scenario": the scenario folded at a cut (its events and motion,
        # not the plugin's writes), time left alone. A way not listed for a
        # fixture leaves it long.
        for name, fixture, planted, frame, ways in CASES:
            with open(fixture) as f:
                doc = json.load(f)
            o = hunt.parse(["--tool-root", ROOT, "--tool-native-sim", planted, "--tool-shrink", fixture])
            sim = hunt.Sim(hunt.Tools(o), True, None)
            want = check(planted, fixture)[1]
            judge = lambda docs: hunt.judge_docs(sim, self.work.name, docs, 4)
            for way, fold, stretched in (("fold", sim.fold(self.work.name), False), ("stretch", None, True),
                                         ("scenario", None, False)):
                with self.subTest(name, way=way):
                    steps = shrink.STEPS
                    try:
                        shrink.STEPS = [s for s in steps if stretched or s is not shrink._time]
                        out, _, _, stopped = shrink.shrink(doc, judge, want, frame, 2000, batch=4, fold=fold,
                                                           scenarios=sim.scenarios(self.work.name))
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


def long_hold(folder, at_window=False):
    """fixtures/long_hold.json with its release 4/3 of the tuned window after
    the press (a tap for no window, a hold for the planted twice the window),
    or with at_window a hold of exactly the window, its clock jump (within
    the hold) making up the ticks the frames do not; the release frame, where
    it fails."""
    with open(os.path.join(HERE, "fixtures", "long_hold.json")) as f:
        doc = json.load(f)
    down = next(e for e in doc["events"] if "keyDown" in e)
    up = next(e for e in doc["events"] if "keyUp" in e)
    step = doc.get("clockStep", shrink.DEFAULT_CLOCK_STEP)
    window = tuning.tap_window_ticks()
    if at_window:
        jump = next(e for e in doc["events"] if "clockJump" in e)
        up["frame"] = down["frame"] + window // step
        jump["clockJump"] = window - (window // step) * step
        assert down["frame"] < jump["frame"] <= up["frame"]
    else:
        up["frame"] = down["frame"] + round(4 * window / (3 * step))
    doc["events"].sort(key=lambda e: e["frame"])
    path = os.path.join(folder, "at_window.json" if at_window else "long_hold.json")
    with open(path, "w") as f:
        f.write(shrink.dump(doc))
    return path, up["frame"]


if __name__ == "__main__":
    ROOT, SHIPPED, range_sim, tap_sim, edge_sim = sys.argv[1:6]
    fixtures = os.path.join(HERE, "fixtures")
    made = tempfile.TemporaryDirectory()
    hold, released = long_hold(made.name)
    at_window, released_at_window = long_hold(made.name, at_window=True)
    CASES.extend([
        ("late plane", os.path.join(fixtures, "late_plane.json"), range_sim, 850, ("fold", "stretch", "scenario")),
        ("long hold", hold, tap_sim, released, ("stretch",)),
        ("hold of the window", at_window, edge_sim, released_at_window, ("stretch",)),
    ])
    try:
        unittest.main(argv=sys.argv[:1])
    finally:
        made.cleanup()
