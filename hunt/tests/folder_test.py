#!/usr/bin/env python3
"""A folder belongs to one hunt: a hunt holds its --out folder (hunt.lock,
naming it) while it runs; a second hunt given the same folder is refused at
once, naming the first, and the first's summary is whole; a lock whose hunt
is gone is taken over, saying so; an earlier hunt's results are moved into
earlier-N/ so that the summary describes the seeds of its own hunt alone;
and --merge neither reads a folder a hunt is running in nor writes into one
it reads. The simulator is a stand-in (fake_sim.py)."""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FAKE = os.path.join(HERE, "fake_sim.py")
sys.path.insert(0, os.path.join(HERE, ".."))
import hunt  # noqa: E402


def hunt_command(out, seeds, *extra):
    return [sys.executable, os.path.join(ROOT, "hunt", "hunt.py"), "--tool-root", ROOT, "--tool-native-sim", FAKE,
            "--native", "--seeds", seeds, "--frames", "50", "--jobs", "1", "--out", out,
            "--tool-run-seconds", "90"] + list(extra)


def env(**told):
    return dict(os.environ, FAKE_SIM=json.dumps(told))


def summary_of(folder):
    with open(os.path.join(folder, "summary.json")) as f:
        return json.load(f)


def dead_pid():
    """The pid of a process that has ended."""
    p = subprocess.Popen([sys.executable, "-c", "pass"])
    p.wait(timeout=30)
    return p.pid


class OneHuntAFolder(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.out = os.path.join(self.work.name, "out")

    def tearDown(self):
        self.work.cleanup()

    def hunt(self, seeds, out=None, **told):
        return subprocess.run(hunt_command(out or self.out, seeds), capture_output=True, text=True, env=env(**told),
                              timeout=120)

    def test_a_second_hunt_into_a_folder_in_use_is_refused(self):
        gate = os.path.join(self.work.name, "gate")
        first = subprocess.Popen(hunt_command(self.out, "1-3"), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True, env=env(gate=gate))
        try:
            lock = os.path.join(self.out, "hunt.lock")
            waited = time.monotonic()
            held = {}
            while held.get("pid") != first.pid and time.monotonic() - waited < 60:
                time.sleep(0.05)
                try:
                    with open(lock) as f:
                        held = json.load(f)
                except (OSError, ValueError):
                    pass
            self.assertEqual(held.get("pid"), first.pid, "the first hunt's lock names it")
            self.assertEqual(held["command"], "./surge hunt --native --seeds 1-3 --frames 50 --jobs 1 --out " + self.out)
            self.assertEqual(held["hunt"], "seeds 1-3, shard 1/1, 50 frames, native build")
            for key in ("host", "started"):
                self.assertTrue(held[key], key)

            started = time.monotonic()
            second = self.hunt("7-9")
            self.assertEqual(second.returncode, 2, second.stderr)
            self.assertIn("surge hunt: --out: %s: in use by another hunt, pid %d on " % (self.out, first.pid),
                          second.stderr)
            self.assertIn("(./surge hunt --native --seeds 1-3", second.stderr)
            self.assertEqual(second.stdout, "")
            self.assertLess(time.monotonic() - started, 30, "refused at once, not after the first hunt")
            self.assertEqual(sorted(os.listdir(self.out)), ["hunt.lock"], "the second hunt touched nothing")
        finally:
            open(gate, "w").close()
            out, err = first.communicate(timeout=120)
        self.assertEqual(first.returncode, 0, err)
        s = summary_of(self.out)
        self.assertEqual((s["seeds"], s["runs"], s["judgedFrames"]), ("1-3", 3, 150))
        self.assertEqual(sorted(os.listdir(self.out)), ["summary.json"], "the lock goes with its hunt")

    def test_a_stale_lock_is_taken_over_with_a_note(self):
        os.makedirs(self.out)
        pid = dead_pid()
        with open(os.path.join(self.out, "hunt.lock"), "w") as f:
            json.dump({"hunt": "seeds 1-100", "pid": pid, "host": "gone-host", "started": "2026-12-31T23:00:00Z",
                       "command": "./surge hunt --seeds 1-100"}, f)
        r = self.hunt("1-2")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("surge hunt: %s: taking over the lock of a hunt that is gone: pid %d on gone-host since "
                      "2026-12-31T23:00:00Z (./surge hunt --seeds 1-100)" % (self.out, pid), r.stderr)
        self.assertEqual(summary_of(self.out)["runs"], 2)
        self.assertFalse(os.path.exists(os.path.join(self.out, "hunt.lock")))

    def test_a_lock_held_by_a_live_process_is_not_taken(self):
        # Held from this process as a hunt holds it: whatever pid it names,
        # the lock is what counts.
        lock = hunt.take_folder(self.out, "a test's", ["--seeds", "1-2"])
        try:
            r = self.hunt("1-2")
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertIn("in use by another hunt, pid %d on " % os.getpid(), r.stderr)
            self.assertIn("(./surge hunt --seeds 1-2)", r.stderr)
        finally:
            lock.release()
        self.assertEqual(self.hunt("1-2").returncode, 0)

    def test_earlier_results_are_kept_apart(self):
        self.assertEqual(self.hunt("1-2").returncode, 0)
        os.makedirs(os.path.join(self.out, "seed-2"))  # as a finding's folder
        r = self.hunt("5-7")
        self.assertEqual(r.returncode, 0, r.stderr)
        kept = os.path.join(self.out, "earlier-1")
        self.assertIn("surge hunt: %s held an earlier hunt's results (its summary.json and 1 seed folder): moved "
                      "into %s/, so that this hunt's summary describes its own seeds alone" % (self.out, kept),
                      r.stderr)
        self.assertEqual(summary_of(self.out)["seeds"], "5-7")
        self.assertEqual(summary_of(kept)["seeds"], "1-2")
        self.assertEqual(sorted(os.listdir(kept)), ["seed-2", "summary.json"])
        # Again: the next number, the earlier ones left as they are.
        r = self.hunt("9")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("(its summary.json): moved into %s/" % os.path.join(self.out, "earlier-2"), r.stderr)
        self.assertEqual([summary_of(os.path.join(self.out, d))["seeds"] for d in ("earlier-1", "earlier-2", ".")],
                         ["1-2", "5-7", "9-9"])
        self.assertEqual(sorted(os.listdir(self.out)), ["earlier-1", "earlier-2", "summary.json"])

    def test_a_fresh_folder_says_nothing_of_earlier_results(self):
        r = self.hunt("1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("earlier", r.stderr)

    def merge(self, *args):
        cmd = [sys.executable, os.path.join(ROOT, "hunt", "hunt.py"), "--tool-root", ROOT, "--tool-here",
               self.work.name, "--merge"] + list(args)
        return subprocess.run(cmd, capture_output=True, text=True, timeout=60)

    def shards(self):
        dirs = []
        for k in (1, 2):
            d = os.path.join(self.work.name, "hunt-%d" % k)
            r = subprocess.run(hunt_command(d, "1-4", "--shard", "%d/2" % k), capture_output=True, text=True,
                               env=env(), timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            dirs.append(d)
        return dirs

    def test_merge_writes_into_no_folder_it_reads(self):
        dirs = self.shards()
        before = [sorted(os.listdir(d)) for d in dirs]
        with open(os.path.join(dirs[0], "summary.json")) as f:
            first = f.read()
        for page in (os.path.join(dirs[0], "page.md"), os.path.join(dirs[1], "summary.json"),
                     os.path.join("hunt-1", "sub", "page.md")):
            with self.subTest(page=page):
                r = self.merge(*dirs, "--markdown", page)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("surge hunt: --markdown: ", r.stderr)
                self.assertIn("which --merge reads; a shard's folder holds that shard's results alone", r.stderr)
                self.assertEqual([sorted(os.listdir(d)) for d in dirs], before)
        with open(os.path.join(dirs[0], "summary.json")) as f:
            self.assertEqual(f.read(), first)
        # Beside them, it is written.
        r = self.merge(*dirs, "--markdown", "page.md")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.isfile(os.path.join(self.work.name, "page.md")))

    def test_merge_refuses_a_folder_a_hunt_is_running_in(self):
        dirs = self.shards()
        lock = hunt.take_folder(dirs[1], "a test's", ["--seeds", "1-4", "--shard", "2/2"])
        try:
            r = self.merge(dirs[0], os.path.join(dirs[1], "summary.json"))
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertIn("surge hunt: --merge: %s: in use by a hunt that is running, pid %d on " % (
                dirs[1], os.getpid()), r.stderr)
        finally:
            lock.release()
        r = self.merge(*dirs)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("4 seeds of 1-4 (shard all 2)", r.stdout)

    def test_user_command_leaves_the_tool_options_out(self):
        self.assertEqual(hunt.user_command(["--tool-root", "/r", "--tool-server-kept", "--seeds", "1-3",
                                            "--tool-parse-only", "--out", "d", "--tool-here=/h"]),
                         "./surge hunt --seeds 1-3 --out d")


if __name__ == "__main__":
    unittest.main()
