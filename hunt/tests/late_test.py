#!/usr/bin/env python3
"""A failure that shows only after the world has moved for hundreds of
frames is shrunk small: the planted engine-cut range of 1050 fails only once
a drifting plane is past 1000 (frame 850 of fixtures/late_plane.json, a
hunt's finding). Cutting the frames before it must start from where the
motion had brought the plane, or stretch the run's time; the events alone
do not hold that.

    late_test.py ROOT SHIPPED-SIM PLANTED-SIM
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

ROOT = SHIPPED = PLANTED = None
FIXTURE = os.path.join(HERE, "fixtures", "late_plane.json")
MOST_FRAMES = 20
MOST_ENTITIES = 8


def check(program, scenario):
    r = subprocess.run([program, scenario, "--check"], capture_output=True, text=True, timeout=60)
    return r.returncode, r.stderr.strip().split("surge sim: --check: ")[-1]


class Late(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.original = check(PLANTED, FIXTURE)

    def tearDown(self):
        self.work.cleanup()

    def test_the_fixture_fails_late(self):
        status, message = self.original
        self.assertEqual(status, 1, message)
        self.assertEqual(shrink.failing_frame(message), 850)
        self.assertEqual(check(SHIPPED, FIXTURE)[0], 0)

    def test_shrunk_small_by_the_simulators_fold(self):
        path = os.path.join(self.work.name, "late.json")
        shutil.copy(FIXTURE, path)
        r = subprocess.run([sys.executable, os.path.join(ROOT, "hunt", "hunt.py"), "--tool-root", ROOT,
                            "--tool-native-sim", PLANTED, "--tool-shrink", path], capture_output=True, text=True,
                           timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("frames 1000 -> ", r.stdout)
        self.assert_small_and_same(path)

    def test_each_way_alone_shrinks_it(self):
        # The simulator's fold without stretching, and stretching with only
        # the events folded: either brings the run under the bound.
        with open(FIXTURE) as f:
            doc = json.load(f)
        o = hunt.parse(["--tool-root", ROOT, "--tool-native-sim", PLANTED, "--tool-shrink", FIXTURE])
        sim = hunt.Sim(hunt.Tools(o), True, None)
        want = shrink.signature(self.original[1])
        judge = lambda docs: hunt.judge_docs(sim, self.work.name, docs, 4)
        steps = shrink.STEPS
        for name, fold, without in (("fold", sim.fold(self.work.name), shrink._time), ("stretch", None, None)):
            with self.subTest(way=name):
                try:
                    shrink.STEPS = [s for s in steps if s is not without]
                    out, _, _, stopped = shrink.shrink(doc, judge, want, 850, 2000, batch=4, fold=fold)
                finally:
                    shrink.STEPS = steps
                self.assertEqual(stopped, "")
                path = os.path.join(self.work.name, name + ".json")
                with open(path, "w") as f:
                    f.write(shrink.dump(out))
                self.assert_small_and_same(path)
                if name == "stretch":
                    # Fewer frames, each longer: the plane still gets as far.
                    self.assertGreater(out["motion"]["frameSeconds"], 0.02)

    def assert_small_and_same(self, path):
        with open(path) as f:
            doc = json.load(f)
        self.assertLessEqual(doc["frames"], MOST_FRAMES)
        self.assertLessEqual(len(shrink.entity_handles(doc)), MOST_ENTITIES)
        status, message = check(PLANTED, path)
        self.assertEqual(status, 1, message)
        self.assertEqual(shrink.signature(message), shrink.signature(self.original[1]))
        self.assertEqual(check(SHIPPED, path), (0, ""))


if __name__ == "__main__":
    ROOT, SHIPPED, PLANTED = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1])
