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


def run(*args, here=ROOT):
    # A simulator that must never start: every case here stops before a run.
    cmd = [sys.executable, os.path.join(ROOT, "hunt", "hunt.py"), "--tool-root", ROOT, "--tool-native-sim",
           "/nonexistent/simulator", "--tool-here", here] + list(args)
    return subprocess.run(cmd, capture_output=True, text=True, timeout=60)


def write_summaries(work, summaries):
    """Each summary in a shard folder of its own under work: the folders."""
    dirs = []
    for i, s in enumerate(summaries):
        d = os.path.join(work, "hunt-%d" % (i + 1))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "summary.json"), "w") as f:
            json.dump(s, f)
        dirs.append(d)
    return dirs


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
            (["--native", "--markdown", "page.md"], "--markdown goes with --merge"),
            (["--matrix", "0"], "--matrix: expected a whole number from 1 to 256"),
            (["--matrix", "257"], "--matrix: expected a whole number from 1 to 256"),
            (["--matrix", "two"], "--matrix: expected a whole number from 1 to 256"),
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
                       "--shard K/N", "--merge DIR", "--markdown FILE", "--matrix N"):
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
        # Every run failed: no reach is claimed, reached or not.
        failed = "\n".join(hunt.coverage_text(total, every_run_failed=True))
        self.assertIn("every run failed", failed)
        self.assertNotIn("reached 2 of 3", failed)
        self.assertNotIn("no run reached", failed)

    def test_the_summary_gives_the_hunts_wall_time_beside_the_judging(self):
        s = {"runs": 2, "seeds": "1-2", "shard": "1/1", "frames": 10, "path": "native", "plugin": "ab" * 8,
             "judgedFrames": 20, "judgedCalls": 40, "huntSeconds": 0.4, "seconds": 40.25, "coverage": {"a.x": 1},
             "findings": [{"seed": 1, "message": "m", "folder": "seed-1"}]}
        text = hunt.summary_text(s, "out")
        self.assertIn("in 0.4 s (50 frames/s)", text)
        self.assertEqual(text.splitlines()[2], "surge hunt: 40.2 s in all (wall time): 0.4 s judging, 39.9 s on the findings")
        self.assertIn("reached 1 of 1 classes", text)
        every = hunt.summary_text(dict(s, findings=s["findings"] * 2), "out")
        self.assertIn("every run failed", every)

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


    def test_matrix(self):
        for n, line in ((1, "shards=[1]"), (3, "shards=[1,2,3]"), (256, "shards=[%s]" % ",".join(map(str, range(1, 257))))):
            with self.subTest(n=n):
                r = run("--matrix", str(n))
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, line + "\n", ""))


class MergedPage(unittest.TestCase):
    """--merge --markdown: the campaign as a page, the findings as a table."""
    BASE = {"plugin": "ab" * 32, "path": "wine", "commit": "c0ffee", "frames": 300, "seeds": "1-8", "runs": 4,
            "judgedFrames": 1000, "judgedCalls": 50000, "huntSeconds": 3.0, "seconds": 9.0}

    def merge(self, summaries, *extra):
        with tempfile.TemporaryDirectory() as work:
            dirs = write_summaries(work, summaries)
            page = os.path.join(work, "page.md")
            r = run("--merge", *[os.path.relpath(d, work) for d in dirs], "--markdown", "page.md", *extra, here=work)
            if not os.path.exists(page):
                return r, None
            with open(page) as f:
                return r, f.read()

    def test_findings_as_a_table(self):
        shrunk = {"seed": 7, "message": "frame 12, call 3: expected setEntityVelocity(5, ...), got a | b", "folder": "seed-7",
                  "frames": [300, 13], "entities": [40, 2], "bytes": [90000, 812]}
        same = dict(shrunk, seed=9, folder="seed-9", sameAs=7, frames=[300, 13], entities=[40, 40],
                    bytes=[90000, 40000])
        hang = {"seed": 2, "message": "the run did not end within 30 s", "folder": "seed-2"}
        unexported = {"seed": 4, "message": "frame 1, call 2: expected x, got y", "folder": "seed-4"}
        r, page = self.merge([dict(self.BASE, shard="1/2", findings=[hang, shrunk, same]),
                              dict(self.BASE, shard="2/2", runs=4, findings=[unexported])])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIsNotNone(page)
        lines = page.splitlines()
        self.assertEqual(lines[0], "## Hunt: 4 findings")
        self.assertIn("8 seeds of 1-8 (shard all 2), 300 frames each, under Wine; plugin `%s`, commit `c0ffee`."
                      % ("ab" * 32), lines)
        self.assertIn("Judged 2000 frames and 100000 calls (of the runs that passed) in 3.0 s (the slowest shard).",
                      lines)
        table = lines[lines.index("| seed | first line | size | replay |"):]
        self.assertEqual(table[1], "|---:|---|---|---|")
        # By seed, whichever shard found it; each replays from where the merge ran.
        self.assertEqual(table[2:6], [
            "| 2 | the run did not end within 30 s | the seed alone (300 frames) | "
            "`./surge sim --random 2 --frames 300` |",
            "| 4 | frame 1, call 2: expected x, got y | the seed alone (300 frames) | "
            "`./surge sim --random 4 --frames 300 --check` |",
            "| 7 | frame 12, call 3: expected setEntityVelocity(5, ...), got a \\| b | "
            "13 frames, 2 entities, 812 bytes (from 300, 40, 90000) | `./surge sim hunt-1/seed-7/scenario.json --check` |",
            "| 9 | frame 12, call 3: expected setEntityVelocity(5, ...), got a \\| b | "
            "13 frames, 40 entities, 40000 bytes (from 300, 40, 90000); fails as seed 7 does | "
            "`./surge sim hunt-1/seed-9/scenario.json --check` |"])

    def test_native_replays_natively(self):
        found = {"seed": 3, "message": "m", "folder": "seed-3", "frames": [10, 2], "entities": [3, 1], "bytes": [99, 9]}
        r, page = self.merge([dict(self.BASE, path="native", shard="1/1", findings=[found])])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("`./surge sim --native hunt-1/seed-3/scenario.json --check` |", page)
        self.assertIn(", native build;", page)

    def test_nothing_found(self):
        r, page = self.merge([dict(self.BASE, shard="1/2", findings=[]), dict(self.BASE, shard="2/2", findings=[])])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(page.splitlines()[0], "## Hunt: nothing found")
        self.assertNotIn("| seed |", page)
        self.assertIn("The runs said nothing of the edges and odd answers they reached.", page.splitlines())

    def test_the_classes_no_run_reached(self):
        cases = [
            ({"a.x": 1, "b.y": 0, "c.z": 0}, {"a.x": 2, "b.y": 0, "c.z": 1},
             "Reached 2 of 3 classes of edges and odd answers; no run reached `b.y`."),
            ({"a.x": 1}, {"a.x": 0}, "Reached 1 of 1 classes of edges and odd answers; every class was reached by "
                                     "some run."),
        ]
        for first, second, line in cases:
            with self.subTest(line=line):
                r, page = self.merge([dict(self.BASE, shard="1/2", findings=[], coverage=first),
                                      dict(self.BASE, shard="2/2", findings=[], coverage=second)])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(line, page.splitlines())

    def test_refusals_on_the_page_too(self):
        cases = [
            ([dict(self.BASE, shard="1/2", findings=[]), dict(self.BASE, shard="2/2", frames=301, findings=[])],
             "another campaign (frames 301, not 300)"),
            ([dict(self.BASE, shard="1/3", findings=[]), dict(self.BASE, shard="3/3", findings=[])],
             "the campaign has 3 shards; missing: 2/3"),
            ([dict(self.BASE, shard="1/2", findings=[]), dict(self.BASE, shard="1/2", findings=[]),
              dict(self.BASE, shard="2/2", findings=[])], "shard 1/2 given more than once"),
            ([dict(self.BASE, shard="1/2", findings=[]), dict(self.BASE, shard="1/1", findings=[])],
             "one campaign is shared among one number of shards"),
        ]
        for summaries, message in cases:
            with self.subTest(message=message):
                r, page = self.merge(summaries)
                self.assertEqual(r.returncode, 2, r.stdout)
                self.assertIn(message, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertIn("The shards could not be merged: ", page)
                self.assertIn(message, page)

    def test_an_unwritable_page_is_an_error(self):
        r, _ = self.merge([dict(self.BASE, shard="1/1", findings=[])], "--markdown", "no-such-folder/page.md")
        self.assertEqual(r.returncode, 2)
        self.assertIn("no-such-folder", r.stderr)


class Paths(unittest.TestCase):
    """--wine, --native, --sanitize: one path each; none given, Wine with
    one seed in eight on the sanitized native build; a sanitizer's kind read
    as the simulator hands it over."""

    def parse(self, *args):
        return hunt.parse(["--tool-root", ROOT, "--tool-plugin", os.path.join(HERE, "cli_test.py"),
                           "--tool-parse-only"] + list(args))

    def test_the_path_each_option_picks(self):
        plugin = os.path.join(HERE, "cli_test.py")  # any file serves the parser
        cases = [([], "mixed", False), (["--wine"], "wine", False), (["--native"], "native", True),
                 (["--sanitize"], "sanitized", True), (["--plugin", plugin], "wine", False),
                 (["--wine", "--plugin", plugin], "wine", False)]
        for args, path, native in cases:
            with self.subTest(args=args):
                o = self.parse(*args)
                self.assertEqual((hunt.path_of(o), o.native), (path, native))

    def test_the_builds_each_path_needs(self):
        # What ./surge builds before it starts the hunt: nothing for what
        # only reads (the help, a merge, a matrix).
        plugin = os.path.join(HERE, "cli_test.py")
        cases = [([], ["sanitized", "wine"]), (["--wine"], ["wine"]), (["--native"], ["native"]),
                 (["--sanitize"], ["sanitized"]), (["--plugin", plugin], ["wine"]), (["--help"], []),
                 (["--seeds", "1-5", "-h"], []), (["--merge", HERE], []), (["--matrix", "4"], [])]
        for args, builds in cases:
            with self.subTest(args=args):
                self.assertEqual(hunt.builds_needed(self.parse(*args)), builds)

    def test_refused_together(self):
        plugin = os.path.join(HERE, "cli_test.py")
        for args, message in ((["--native", "--sanitize"], "each pick one path"),
                              (["--wine", "--native"], "each pick one path"),
                              (["--wine", "--sanitize"], "each pick one path"),
                              (["--sanitize", "--plugin", plugin], "--sanitize runs the sanitized native build")):
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)

    def test_one_seed_in_eight_sanitized_by_default(self):
        o = self.parse("--seeds", "1-32")
        sanitized = [seed for seed in hunt.shard_seeds(o) if hunt.seed_path(o, seed) == "sanitized"]
        self.assertEqual(sanitized, [8, 16, 24, 32])
        for args in (["--wine"], ["--sanitize"], ["--native"]):
            one = self.parse("--seeds", "1-32", *args)
            self.assertEqual({hunt.seed_path(one, seed) for seed in hunt.shard_seeds(one)}, {hunt.path_of(one)})
        self.assertEqual(hunt.paths_text({"path": "wine+sanitized", "paths": {"wine": 28, "sanitized": 4}}),
                         "28 under Wine, 4 on the sanitized native build (ASan, UBSan; one seed in 8)")

    def test_sanitizer_kind_and_way(self):
        kind = {"tool": "AddressSanitizer", "kind": "heap-use-after-free", "function": "refreshTrackedVehicles()",
                "file": "effects/vehicles.cpp", "line": 50}

        def err(k, frame):
            return ("surge sim: AddressSanitizer: ... (frame %d)\nsanitizer: %s\n  ==1==ERROR: AddressSanitizer: "
                    "heap-use-after-free on address 0x6020\n" % (frame, json.dumps(k)))
        self.assertEqual(hunt.sanitizer_kind(err(kind, 3)), kind)
        for text in ("", "surge sim: access violation reading 0x10 at m.so+0x1 (frame 3)\n",
                     "sanitizer: {not json\n", "sanitizer: [1, 2]\n"):
            self.assertIsNone(hunt.sanitizer_kind(text), text)
        first = hunt.sanitizer_message(kind, "AddressSanitizer: ... (frame 23)")
        self.assertEqual(first, "AddressSanitizer: heap-use-after-free in refreshTrackedVehicles() at "
                                "effects/vehicles.cpp:50 (frame 23)")
        later = hunt.sanitizer_message(kind, "x (frame 4)")
        # The same kind in another frame is the same way of failing; another
        # error type, function, file or line is not.
        self.assertEqual(hunt.way_of(first), hunt.way_of(later))
        self.assertEqual(hunt.run_way(err(kind, 9), 1), hunt.way_of(first))
        for field, value in (("kind", "heap-buffer-overflow"), ("function", "addNearbyVehicles(int)"),
                             ("file", "effects/effects.cpp"), ("line", 51), ("tool", "UndefinedBehaviorSanitizer")):
            other = hunt.sanitizer_message(dict(kind, **{field: value}), "x (frame 23)")
            self.assertNotEqual(hunt.way_of(other), hunt.way_of(first), field)
        nowhere = hunt.sanitizer_message(dict(kind, function="", file="", line=0), "x (frame 2)")
        self.assertEqual(nowhere, "AddressSanitizer: heap-use-after-free in no frame of the plugin's (frame 2)")

    def test_merged_paths_and_replays(self):
        base = {"plugin": "ab", "path": "wine+sanitized", "commit": "c", "frames": 100, "seeds": "1-16", "runs": 8,
                "judgedFrames": 800, "judgedCalls": 1000, "huntSeconds": 1.0, "seconds": 2.0}
        found = {"seed": 8, "message": "AddressSanitizer: heap-use-after-free in f() at e.cpp:5 (frame 3)",
                 "folder": "seed-8", "path": "sanitized", "frames": [100, 4], "entities": [9, 2], "bytes": [900, 90]}
        with tempfile.TemporaryDirectory() as work:
            dirs = write_summaries(work, [dict(base, shard="1/2", paths={"wine": 7, "sanitized": 1}, findings=[]),
                                          dict(base, shard="2/2", paths={"wine": 7, "sanitized": 1}, findings=[found])])
            merged = hunt.merged_summary(dirs, work)
            self.assertEqual(merged["paths"], {"sanitized": 2, "wine": 14})
            self.assertEqual(hunt.replay_command(merged, merged["findings"][0], work),
                             "./surge sim --sanitize hunt-2/seed-8/scenario.json --check")
            self.assertIn("14 under Wine, 2 on the sanitized native build", hunt.summary_text(merged, ""))


if __name__ == "__main__":
    unittest.main()
