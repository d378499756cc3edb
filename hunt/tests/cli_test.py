#!/usr/bin/env python3
"""./surge hunt's command line: what it refuses (status 2, before any run),
which seeds a shard takes, how shards' summaries merge, and how the classes
of edges and odd answers that the runs reached are read and summed."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(HERE, ".."))
import hunt  # noqa: E402


def run(*args):
    # A simulator that must never start: every case here stops before a run.
    cmd = [sys.executable, os.path.join(ROOT, "hunt", "hunt.py"), "--tool-root", ROOT, "--tool-native-sim",
           "/nonexistent/simulator", "--tool-here", ROOT] + list(args)
    return subprocess.run(cmd, capture_output=True, text=True, timeout=60)


class CommandLine(unittest.TestCase):
    def test_refusals(self):
        cases = [
            (["--native", "--seeds", "5-1"], "--seeds: expected A-B with A <= B"),
            (["--native", "--seeds", "x"], "--seeds: expected A-B or A"),
            (["--native", "--seeds", "1-18446744073709551616"], "--seeds: expected A-B with A <= B"),
            (["--native", "--seeds", "-3"], "--seeds: expected A-B or A"),
            (["--native", "--frames", "0"], "--frames: expected a whole number from 1 to 1000000"),
            (["--native", "--frames", "1000001"], "--frames: expected a whole number from 1 to 1000000"),
            (["--native", "--jobs", "0"], "--jobs: expected a whole number from 1 to 1024"),
            (["--native", "--shard", "3/2"], "--shard: expected K/N with 1 <= K <= N"),
            (["--native", "--shard", "0/2"], "--shard: expected K/N with 1 <= K <= N"),
            (["--native", "--shard", "1"], "--shard: expected K/N with 1 <= K <= N"),
            (["--native", "--plugin", "x.asi"], "--plugin names a Windows plugin"),
            (["--plugin", "no-such.asi"], "--plugin: "),
            (["--native", "--out", os.path.join(ROOT, "README.md")], "--out: "),
            (["--native", "--what"], "unrecognized arguments: --what"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("surge hunt: " + message, r.stderr)
                self.assertIn("usage: ./surge hunt", r.stderr)
                self.assertEqual(r.stdout, "")

    def test_help(self):
        r = run("--help")
        self.assertEqual(r.returncode, 0)
        for option in ("--seeds A-B", "--frames N", "--jobs J", "--native", "--plugin FILE.asi", "--out DIR",
                       "--shard K/N", "--merge DIR"):
            self.assertIn(option, r.stdout)

    def test_shards_share_the_range(self):
        cases = [
            # first, last, K, N, the seeds
            (1, 10, 1, 3, [1, 4, 7, 10]),
            (1, 10, 3, 3, [3, 6, 9]),
            (5, 5, 1, 1, [5]),
            (5, 6, 4, 4, []),
            (18446744073709551614, 18446744073709551615, 2, 2, [18446744073709551615]),
        ]
        for first, last, k, n, seeds in cases:
            with self.subTest(k=k, n=n):
                o = type("O", (), {"first": first, "last": last, "shard_k": k, "shard_n": n})
                self.assertEqual(list(hunt.shard_seeds(o)), seeds)
                self.assertEqual(hunt.seed_count(o), len(seeds))

    def test_reached_classes_read_from_a_run(self):
        cases = [
            ("both lines", "frame table\nreached 2 of 4 classes: a.x=3 b.y=1\nnot reached: c.z d.w\njudged 5 frames",
             {"a.x": 3, "b.y": 1, "c.z": 0, "d.w": 0}),
            ("every class reached", "reached 1 of 1 classes: a.x=7\nnot reached: none\n", {"a.x": 7}),
            ("none reached", "reached 0 of 2 classes:\nnot reached: a.x b.y\n", {"a.x": 0, "b.y": 0}),
            # A simulator of before the classes: nothing known.
            ("no lines", "judged 5 frames, 10 calls: every call as the rules prescribe\n", {}),
        ]
        for name, text, classes in cases:
            with self.subTest(name):
                self.assertEqual(hunt.reached_classes(text), classes)

    def test_coverage_counts_runs_not_times(self):
        total = {}
        for run_classes in ({"a.x": 3, "b.y": 0}, {"a.x": 1, "b.y": 0, "c.z": 9}, {}, {"a.x": 0, "b.y": 0}):
            hunt.add_coverage(total, run_classes)
        self.assertEqual(total, {"a.x": 2, "b.y": 0, "c.z": 1})
        text = "\n".join(hunt.coverage_text(total))
        self.assertIn("reached 2 of 3 classes", text)
        self.assertIn("a.x 2, b.y 0, c.z 1", text)
        self.assertIn("no run reached b.y", text)
        self.assertIn("every class was reached", "\n".join(hunt.coverage_text({"a.x": 1})))
        self.assertIn("said nothing", "\n".join(hunt.coverage_text({})))

    def test_merge(self):
        base = {"plugin": "ab", "path": "native", "commit": "c", "frames": 100, "seeds": "1-4", "runs": 2,
                "judgedFrames": 200, "judgedCalls": 1000, "huntSeconds": 1.0, "seconds": 2.0}
        shards = [dict(base, shard="1/2", findings=[{"seed": 3, "message": "m3", "folder": "seed-3"}],
                       coverage={"a.x": 2, "b.y": 0, "c.z": 0}),
                  dict(base, shard="2/2", judgedFrames=150, findings=[{"seed": 2, "message": "m2", "folder": "seed-2"}],
                       coverage={"a.x": 1, "b.y": 0, "c.z": 2}),
                  dict(base, shard="2/2", frames=200, findings=[])]
        with tempfile.TemporaryDirectory() as work:
            dirs = []
            for i, s in enumerate(shards):
                d = os.path.join(work, "shard-%d" % i)
                os.makedirs(d)
                with open(os.path.join(d, "summary.json"), "w") as f:
                    json.dump(s, f)
                dirs.append(d)
            r = run("--merge", dirs[0], dirs[1])
            self.assertEqual(r.returncode, 1, r.stderr)
            lines = r.stdout.splitlines()
            self.assertIn("4 seeds of 1-4 (shard all 2)", lines[0])
            self.assertIn("judged 350 frames, 2000 calls", lines[1])
            self.assertEqual([l for l in lines if ": seed " in l], ["surge hunt: seed 2: m2", "surge hunt: seed 3: m3"])
            # The classes summed over the shards; b.y reached by none.
            self.assertIn("reached 2 of 3 classes", r.stdout)
            self.assertIn("a.x 3, b.y 0, c.z 2", r.stdout)
            self.assertIn("surge hunt: no run reached b.y", lines)
            other = run("--merge", dirs[0], dirs[2])
            self.assertEqual(other.returncode, 2)
            self.assertIn("another campaign (frames 200, not 100)", other.stderr)
            clean = dict(base, shard="1/1", findings=[])
            with open(os.path.join(dirs[2], "summary.json"), "w") as f:
                json.dump(clean, f)
            self.assertEqual(run("--merge", dirs[2]).returncode, 0)
            self.assertEqual(run("--merge", os.path.join(work, "missing")).returncode, 2)


if __name__ == "__main__":
    unittest.main()
