#!/usr/bin/env python3
"""./surge hunt's command line: what it refuses (status 2, before any run),
which seeds a shard takes, how shards' summaries merge, and how the classes
of edges and odd answers that the runs reached are read and summed."""
import argparse
import json
import os
import shutil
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


def kind(rule, site, seeds, seed, frames=None, entities=None, path=None):
    """A kind of summary.json, its finding seed's; shrunk when frames are given."""
    finding = {"seed": seed, "folder": "seed-%d" % seed, "message": "m%d" % seed, "page": None}
    if path:
        finding["path"] = path
    if frames:
        finding.update(page="seed-%d/page.html" % seed, frames=frames, entities=entities,
                       bytes=[frames[0] * 100, frames[1] * 100])
    return {"rule": rule, "site": site, "count": len(seeds), "seeds": seeds, "finding": finding,
            "shrunk": [{"seed": seed, "frames": frames[1], "entities": entities[1]}] if frames else [],
            "notExported": []}


def findings_of(kinds):
    """summary.json's seeds of those kinds."""
    out = []
    for i, k in enumerate(kinds):
        for seed in k["seeds"]:
            one = {"seed": seed, "kind": i, "rule": k["rule"], "site": k["site"], "frame": 3, "message": "m%d" % seed,
                   "path": k["finding"].get("path", "native")}
            if seed == k["finding"]["seed"]:
                one["folder"] = k["finding"]["folder"]
            out.append(one)
    return sorted(out, key=lambda f: f["seed"])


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

    def test_the_run_record_read_from_a_run(self):
        passed = {"record": "run", "verdict": "pass", "frames": 5, "judgedFrames": 5, "calls": 10,
                  "coverage": {"a.x": 3, "b.y": 0}, "failure": None}
        failure = {"rule": "tap.window", "requires": "r", "frame": 4, "call": 2, "expected": None, "got": None,
                   "entities": [], "why": "w", "message": "(frame 4, call 2) m", "site": "TrafficSurge.asi+0x10"}
        failed = dict(passed, verdict="fail", judgedFrames=4, calls=7, failure=failure)
        cases = [
            # name, standard output, (verdict, frames, calls, coverage, kind, frame)
            ("passed", "frame table\njudged 5 frames\n" + json.dumps(passed) + "\n",
             ("pass", 5, 10, {"a.x": 3, "b.y": 0}, None, None)),
            ("failed", json.dumps(failed) + "\n", ("fail", 4, 7, {"a.x": 3, "b.y": 0},
                                                   ("tap.window", "TrafficSurge.asi+0x10"), 4)),
            ("unjudgeable", json.dumps(dict(failed, verdict="unjudgeable")),
             ("fail", 4, 7, {"a.x": 3, "b.y": 0}, ("tap.window", "TrafficSurge.asi+0x10"), 4)),
            ("no coverage without --check", json.dumps(dict(passed, coverage=None)), ("pass", 5, 10, {}, None, None)),
            ("the checker's", json.dumps(dict(passed, record="check")), ("pass", 5, 10, {"a.x": 3, "b.y": 0}, None,
                                                                         None)),
        ]
        for name, out, want in cases:
            with self.subTest(name):
                v = hunt.Verdict.of(hunt.run_record(out))
                self.assertEqual((v.verdict, v.frames, v.calls, v.coverage, v.kind, v.frame), want)
        # Only the last line, and only a run's or a checker's record.
        for out in ("", "judged 5 frames, 10 calls: every call as the rules prescribe\n",
                    json.dumps(passed) + "\nsomething after\n", "{not json\n", "[1, 2]\n",
                    json.dumps(dict(passed, record="diff")) + "\n"):
            with self.subTest(out=out):
                self.assertIsNone(hunt.run_record(out))

    def test_what_a_run_that_died_wrote(self):
        # The output file of a serving process: each run writes it from its
        # start, none cuts it.
        cases = [
            # before, now, what the last run wrote
            (b"", b"", b""),
            (b"", b"abc\n", b"abc\n"),
            (b"earlier run's longer output\n", b"earlier run's longer output\n", b""),
            (b"aaaaaaaaaaaaaaaa\n", b"bbbbaaaaaaaaaaaa\n", b"bbbb"),
            (b"short\n", b"a longer one\n", b"a longer one\n"),
            # A byte written alike is lost: the line left is no record.
            (b"zzzzzz}\nqq}\n", b'{"r":1}\nqq}\n', b'{"r":1'),
        ]
        for before, now, wrote in cases:
            with self.subTest(now=now):
                self.assertEqual(hunt.written(now, before), wrote)

    def test_the_hunts_own_failure_records(self):
        cases = [
            # status, standard error, rule, message
            (None, "", "run.time", "the run did not end within 12 s"),
            (-9, "", "run.signal", "killed by SIGKILL (out of memory?)"),
            (139, "", "run.signal", "killed by SIGSEGV"),
            (1, "wine: something\nthe last word\n\n", "run.no-record",
             "the run ended with status 1 and no run record: the last word"),
            (3, "", "run.no-record", "the run ended with status 3 and no run record"),
        ]
        for status, err, rule, message in cases:
            with self.subTest(status=status):
                f = hunt.own_failure(status, 12.0, err)
                self.assertEqual((f["rule"], f["message"], f["site"], f["frame"]), (rule, message, None, None))
                self.assertEqual(f["requires"], hunt.HUNT_RULES[rule] % hunt.RUN_SECONDS if rule == "run.time"
                                 else hunt.HUNT_RULES[rule])
                self.assertEqual(sorted(f), sorted(["rule", "requires", "frame", "call", "expected", "got",
                                                    "entities", "why", "message", "site"]))
        self.assertIsNone(hunt.own_failure(0, 12.0, "anything"))

    def test_a_kind_is_the_rule_and_the_site(self):
        sanitizer = {"tool": "AddressSanitizer", "kind": "heap-use-after-free", "function": "refreshTrackedVehicles()",
                     "file": "effects/vehicles.cpp", "line": 50}
        cases = [
            ({"rule": "tap.window", "site": "TrafficSurge.asi+0x10"}, ("tap.window", "TrafficSurge.asi+0x10")),
            ({"rule": "tap.window", "site": None}, ("tap.window", None)),
            ({"rule": "tap.window"}, ("tap.window", None)),
            # Before the model names its rules, the site alone tells.
            ({"rule": "", "site": "TrafficSurge.asi+0x10"}, ("", "TrafficSurge.asi+0x10")),
            # A sanitizer's report without a site: placed by the plugin's frame it names.
            ({"rule": "run.sanitizer", "site": None, "sanitizer": sanitizer},
             ("run.sanitizer", "heap-use-after-free in refreshTrackedVehicles() effects/vehicles.cpp:50")),
            ({"rule": "run.sanitizer", "site": "TrafficSurge.asi+0x10", "sanitizer": sanitizer},
             ("run.sanitizer", "TrafficSurge.asi+0x10")),
        ]
        for failure, kind in cases:
            with self.subTest(failure=failure):
                self.assertEqual(hunt.kind_of(dict(failure, frame=3, message="m")), kind)
        # The same report in another frame is the same kind; another error
        # type, function, file or line is not.
        first = hunt.kind_of({"rule": "run.sanitizer", "frame": 3, "sanitizer": sanitizer})
        self.assertEqual(hunt.kind_of({"rule": "run.sanitizer", "frame": 9, "sanitizer": sanitizer}), first)
        for field, value in (("kind", "heap-buffer-overflow"), ("function", "addNearbyVehicles(int)"),
                             ("file", "effects/effects.cpp"), ("line", 51)):
            other = hunt.kind_of({"rule": "run.sanitizer", "frame": 3, "sanitizer": dict(sanitizer, **{field: value})})
            self.assertNotEqual(other, first, field)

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

    def test_the_summary_begins_with_the_kinds(self):
        shrunk = kind("tap.window", "TrafficSurge.asi+0x10", [1, 3, 4, 5, 6, 9], 1, [400, 2], [30, 1])
        lost = kind("run.time", None, [2], 2)
        s = {"runs": 9, "seeds": "1-9", "shard": "1/1", "frames": 10, "path": "native", "plugin": "ab" * 8,
             "judgedFrames": 20, "judgedCalls": 40, "huntSeconds": 0.4, "seconds": 40.25, "coverage": {"a.x": 1},
             "kinds": [shrunk, lost], "findings": findings_of([shrunk, lost])}
        lines = hunt.summary_text(s, "out").splitlines()
        self.assertEqual(lines[:3], [
            "surge hunt: 2 kinds of failure in 9 seeds",
            "surge hunt:   tap.window at TrafficSurge.asi+0x10: 6 seeds (1, 3, 4, 5, 6, ...), shrunk to 2 frames, "
            "1 entity: out/seed-1/page.html",
            "surge hunt:   run.time: 1 seed (2), not exported, the seed alone: out/seed-2/finding.txt"])
        self.assertIn("in 0.4 s (50 frames/s); 7 runs failed", lines[4])
        self.assertEqual(lines[5], "surge hunt: 40.2 s in all (wall time): 0.4 s judging, 39.9 s on the findings")
        # With its set-up (the plugin's check, the Wine server) counted apart.
        set_up = hunt.summary_text(dict(s, setupSeconds=3.0), "out").splitlines()
        self.assertEqual(set_up[5], "surge hunt: 40.2 s in all (wall time): 3.0 s setting up, 0.4 s judging, "
                                    "36.9 s on the findings")
        self.assertIn("reached 1 of 1 classes", "\n".join(lines))
        self.assertIn("surge hunt: kind 1, tap.window at TrafficSurge.asi+0x10: seed 1: m1", lines)
        self.assertIn("surge hunt:   out/seed-1/ (frames 400 -> 2, entities 30 -> 1; the smallest of seeds 1 shrunk)",
                      lines)
        every = hunt.summary_text(dict(s, runs=7), "out")
        self.assertIn("every run failed", every)
        clean = hunt.summary_text(dict(s, kinds=[], findings=[]), "out").splitlines()
        self.assertEqual(clean[0], "surge hunt: no failure in 9 seeds")
        self.assertIn("; 0 runs failed", clean[2])

    def test_merge(self):
        base = {"plugin": "ab", "path": "native", "commit": "c", "frames": 100, "seeds": "1-6", "runs": 3,
                "judgedFrames": 200, "judgedCalls": 1000, "huntSeconds": 1.0, "seconds": 2.0}
        # One kind met in both shards, the second's finding the smaller;
        # another in the first alone.
        one = [kind("tap.window", "s1", [1, 3], 3, [100, 9], [5, 2]), kind("cut.range", None, [1], 1, [100, 4], [5, 1])]
        one[1]["seeds"] = [1]
        one[0]["seeds"], one[0]["count"] = [3], 1
        two = [kind("tap.window", "s1", [2, 4], 4, [100, 3], [5, 2])]
        shards = [dict(base, shard="1/2", kinds=one, findings=findings_of(one),
                       coverage={"a.x": 2, "b.y": 0, "c.z": 0}),
                  dict(base, shard="2/2", judgedFrames=150, kinds=two, findings=findings_of(two),
                       coverage={"a.x": 1, "b.y": 0, "c.z": 2}),
                  dict(base, shard="2/2", frames=200, kinds=[], findings=[])]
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
            self.assertEqual(lines[0], "surge hunt: 2 kinds of failure in 6 seeds")
            self.assertEqual(lines[1], "surge hunt:   cut.range: 1 seed (1), shrunk to 4 frames, 1 entity: %s" %
                             os.path.join(dirs[0], "seed-1", "page.html"))
            self.assertEqual(lines[2], "surge hunt:   tap.window at s1: 3 seeds (2, 3, 4), shrunk to 3 frames, "
                             "2 entities: %s" % os.path.join(dirs[1], "seed-4", "page.html"))
            self.assertIn("6 seeds of 1-6 (shard all 2)", lines[3])
            self.assertIn("judged 350 frames, 2000 calls", lines[4])
            merged = hunt.merged_summary(dirs[:2], work)
            self.assertEqual([(f["seed"], f["kind"]) for f in merged["findings"]], [(1, 0), (2, 1), (3, 1), (4, 1)])
            # The classes summed over the shards; b.y reached by none.
            self.assertIn("reached 2 of 3 classes", r.stdout)
            self.assertIn("a.x 3, b.y 0, c.z 2", r.stdout)
            self.assertIn("surge hunt: no run reached b.y", lines)
            other = run("--merge", dirs[0], dirs[2])
            self.assertEqual(other.returncode, 2)
            self.assertIn("another campaign (frames 200, not 100)", other.stderr)
            clean = dict(base, shard="1/1", kinds=[], findings=[])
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

    def test_kinds_as_a_table(self):
        shrunk = kind("tap.window", "TrafficSurge.asi+0x10", [7, 8], 7, [300, 13], [40, 2])
        shrunk["finding"]["message"] = "frame 12, call 3: expected setEntityVelocity(5, ...), got a | b"
        smaller = kind("tap.window", "TrafficSurge.asi+0x10", [1, 5], 5, [300, 4], [40, 1])
        hang = kind("run.time", None, [2], 2)
        hang["finding"]["message"] = "the run did not end within 30 s"
        unexported = kind("cut.range", None, [4], 4)
        first = [hang, shrunk]
        second = [unexported, smaller]
        r, page = self.merge([dict(self.BASE, shard="1/2", kinds=first, findings=findings_of(first)),
                              dict(self.BASE, shard="2/2", runs=4, kinds=second, findings=findings_of(second))])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIsNotNone(page)
        lines = page.splitlines()
        self.assertEqual(lines[0], "## Hunt: 3 kinds of failure in 8 seeds")
        self.assertIn("8 seeds of 1-8 (shard all 2), 300 frames each, under Wine; plugin `%s`, commit `c0ffee`."
                      % ("ab" * 32), lines)
        self.assertIn("Judged 2000 frames and 100000 calls (of the runs that passed) in 3.0 s (the slowest shard).",
                      lines)
        table = lines[lines.index("| kind | seeds | first line | size | replay |"):]
        self.assertEqual(table[1], "|---|---|---|---|---|")
        # By first seed, whichever shards met it; the smallest finding of a
        # kind met in two shards; each replays from where the merge ran.
        self.assertEqual(table[2:5], [
            "| `tap.window at TrafficSurge.asi+0x10` | 4 (1, 5, 7, 8) | seed 5: m5 | "
            "4 frames, 1 entities, 400 bytes (from 300, 40, 30000) | "
            "`./surge sim hunt-2/seed-5/scenario.json --check` |",
            "| `run.time` | 1 (2) | seed 2: the run did not end within 30 s | the seed alone (300 frames) | "
            "`./surge sim --random 2 --frames 300` |",
            "| `cut.range` | 1 (4) | seed 4: m4 | the seed alone (300 frames) | "
            "`./surge sim --random 4 --frames 300 --check` |"])
        self.assertEqual(len(table), 7)

    def test_native_replays_natively(self):
        found = [kind("tap.window", None, [3], 3, [10, 2], [3, 1])]
        r, page = self.merge([dict(self.BASE, path="native", shard="1/1", kinds=found, findings=findings_of(found))])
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

    def test_merged_paths_and_replays(self):
        base = {"plugin": "ab", "path": "wine+sanitized", "commit": "c", "frames": 100, "seeds": "1-16", "runs": 8,
                "judgedFrames": 800, "judgedCalls": 1000, "huntSeconds": 1.0, "seconds": 2.0}
        found = [kind("run.sanitizer", "AddressSanitizer heap-use-after-free in f() at e.cpp:5", [8], 8, [100, 4],
                      [9, 2], path="sanitized")]
        with tempfile.TemporaryDirectory() as work:
            dirs = write_summaries(work, [dict(base, shard="1/2", paths={"wine": 7, "sanitized": 1}, kinds=[],
                                               findings=[]),
                                          dict(base, shard="2/2", paths={"wine": 7, "sanitized": 1}, kinds=found,
                                               findings=findings_of(found))])
            merged = hunt.merged_summary(dirs, work)
            self.assertEqual(merged["paths"], {"sanitized": 2, "wine": 14})
            self.assertEqual(hunt.replay_command(merged, merged["kinds"][0], work),
                             "./surge sim --sanitize hunt-2/seed-8/scenario.json --check")
            self.assertIn("14 under Wine, 2 on the sanitized native build", hunt.summary_text(merged, ""))


class OneFindingAKind(unittest.TestCase):
    """Of a kind's first seeds, each exported and shrunk, the smallest is its
    finding; a seed that cannot be exported is left out and said."""

    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.saved = hunt.shrink_seed, hunt.paged

    def tearDown(self):
        hunt.shrink_seed, hunt.paged = self.saved
        self.work.cleanup()

    def hand_over(self, sizes, rule="tap.window"):
        """sizes: seed -> frames its scenario shrinks to, or None when its
        export fails. Returns the kind's entry and the seeds shrunk."""
        o = argparse.Namespace(out=self.work.name, jobs=2, path="native", native=True, frames=100, plugin_shown="",
                               ini="")
        tried = []

        def shrink_seed(sim, options, seed, verdict, jobs, folder):
            tried.append(seed)
            os.makedirs(folder)
            if sizes[seed] is None:
                raise hunt.NotExported("seed %d fails otherwise" % seed)
            doc = {"frames": sizes[seed], "world": {"entities": [{"handle": 1}]}}
            return hunt.Shrunk(seed, folder, dict(doc, frames=100), "{}", doc, [])

        hunt.shrink_seed = shrink_seed
        hunt.paged = lambda sim, o, best, verdict, plugin_sum, commit, entry: {"seed": best.seed}
        failure = {"rule": rule, "site": None, "frame": 3, "message": "m"}
        results = {seed: hunt.Verdict("fail", failure=failure) for seed in sizes}
        seeds = sorted(sizes)
        entry = hunt.hand_over({"native": None}, o, (rule, None), seeds, results, "ab", "c")
        return entry, tried

    def test_the_smallest_of_the_first_three(self):
        cases = [
            # name, seed -> shrunk frames (None: not exported), seeds tried, the finding's seed
            ("the first is not the smallest", {1: 9, 2: 4, 3: 6, 4: 1}, [1, 2, 3], 2),
            ("the earliest of equals", {1: 5, 2: 5, 3: 5}, [1, 2, 3], 1),
            ("one seed", {7: 8}, [7], 7),
            ("a seed not exported is passed over", {1: None, 2: 9, 3: 7, 4: 3, 5: 1}, [1, 2, 3, 4], 4),
        ]
        for name, sizes, tried_want, chosen in cases:
            with self.subTest(name):
                entry, tried = self.hand_over(sizes)
                self.assertEqual(tried, tried_want)
                self.assertEqual(entry["finding"], {"seed": chosen})
                self.assertEqual([s["seed"] for s in entry["shrunk"]], [s for s in tried_want if sizes[s]])
                self.assertEqual([m["seed"] for m in entry["notExported"]], [s for s in tried_want if not sizes[s]])
                self.assertEqual((entry["count"], entry["seeds"]), (len(sizes), sorted(sizes)))
                # Only the finding's folder is left.
                self.assertEqual(sorted(os.listdir(self.work.name)), ["seed-%d" % chosen])
                shutil.rmtree(os.path.join(self.work.name, "seed-%d" % chosen))

    def test_none_exported_is_the_first_seed_alone(self):
        entry, tried = self.hand_over({seed: None for seed in range(1, 12)})
        self.assertEqual(tried, list(range(1, 1 + hunt.TRIED_A_KIND)))
        self.assertEqual((entry["finding"]["seed"], entry["finding"]["page"]), (1, None))
        with open(os.path.join(self.work.name, "seed-1", "finding.txt")) as f:
            text = f.read()
        self.assertIn("not exported: seed 1: seed 1 fails otherwise\n", text)
        self.assertIn("replay: ./surge sim --native --random 1 --frames 100 --check\n", text)

    def test_a_run_that_hung_is_its_seed(self):
        entry, tried = self.hand_over({3: 1, 4: 1}, rule="run.time")
        self.assertEqual(tried, [])
        self.assertEqual(entry["finding"]["seed"], 3)
        with open(os.path.join(self.work.name, "seed-3", "finding.json")) as f:
            self.assertEqual(json.load(f)["scenario"], None)


if __name__ == "__main__":
    unittest.main()
