#!/usr/bin/env python3
"""tools/fault_table.py plants its faults in a scratch copy, never in the
checkout: run on a checkout of its own (the tool, the faults' table and the
product, committed in a temporary git repository) with stand-ins for cmake
and ctest, a fault's run sees the fault in the copy and the checkout's files
stay as they were, whether the run ends, is stopped by a signal (the copy
and its worktree then gone, the layers' processes ended) or is killed
outright.

    fault_table_scratch_test.py
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "faults"))
from table import FAULTS  # noqa: E402

FAULT = "tap window < instead of <="
PATH, BEFORE, AFTER = {f[0]: f for f in FAULTS}[FAULT][1:4]

# cmake: a preset's tree made, a build of the Windows tree leaves a plugin.
CMAKE = r'''#!/usr/bin/env python3
import os, sys
a = sys.argv[1:]
trees = {"windows": "windows", "native": "native", "sanitized": "asan"}
if a[0] == "--preset":
    os.makedirs(os.path.join("build", trees[a[1]]), exist_ok=True)
elif a[0] == "--build":
    tree = os.path.join("build", trees[a[2]]) if a[1] == "--preset" else a[1]
    if os.path.basename(tree) == "windows":
        open(os.path.join(tree, "TrafficSurge.asi"), "w").close()
'''

# ctest: says where it ran and what the fault's file held there, then fails
# when the fault is in it (caught); with FAKE_SLEEP it waits first, so that
# the run can be stopped while a layer runs.
CTEST = r'''#!/usr/bin/env python3
import json, os, time
root = os.path.dirname(os.path.dirname(os.getcwd()))
with open(os.path.join(root, os.environ["FAKE_WATCH"])) as f:
    text = f.read()
planted = os.environ["FAKE_AFTER"] in text
with open(os.environ["FAKE_LOG"], "a") as f:
    f.write(json.dumps({"root": root, "pid": os.getpid(), "planted": planted}) + "\n")
if planted and os.environ.get("FAKE_SLEEP"):
    time.sleep(float(os.environ["FAKE_SLEEP"]))
raise SystemExit(1 if planted else 0)
'''


def snapshot(root):
    """Every file of the checkout but git's own, by path: its bytes."""
    files = {}
    for top, dirs, names in os.walk(root):
        dirs[:] = [d for d in dirs if d != ".git"]
        for n in names:
            path = os.path.join(top, n)
            with open(path, "rb") as f:
                files[os.path.relpath(path, root)] = f.read()
    return files


class Scratch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="fault-table-test-")
        self.repo = os.path.join(self.dir, "repo")
        self.temp = os.path.join(self.dir, "tmp")
        bin_dir = os.path.join(self.dir, "bin")
        for d in (self.temp, bin_dir, os.path.join(self.repo, "tools"), os.path.join(self.repo, "faults")):
            os.makedirs(d)
        shutil.copy(os.path.join(ROOT, "tools", "fault_table.py"), os.path.join(self.repo, "tools"))
        for f in ("table.py", "plant.py"):
            shutil.copy(os.path.join(ROOT, "faults", f), os.path.join(self.repo, "faults"))
        for d in ("plugin", "input", "effects"):
            shutil.copytree(os.path.join(ROOT, d), os.path.join(self.repo, d))
        for name, text in (("cmake", CMAKE), ("ctest", CTEST)):
            with open(os.path.join(bin_dir, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(bin_dir, name), 0o755)
        self.log = os.path.join(self.dir, "ctest.log")
        self.env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"], TMPDIR=self.temp,
                        FAKE_LOG=self.log, FAKE_WATCH=PATH, FAKE_AFTER=AFTER, GIT_AUTHOR_NAME="t",
                        GIT_AUTHOR_EMAIL="t@t", GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@t")
        for cmd in (["init", "-q"], ["add", "-A"], ["commit", "-q", "-m", "the checkout"]):
            subprocess.run(["git", *cmd], cwd=self.repo, env=self.env, check=True, timeout=60)
        # An uncommitted change of the checkout's: the copy takes it, the run leaves it.
        with open(os.path.join(self.repo, "effects", "uncommitted.txt"), "w") as f:
            f.write("not committed\n")
        self.before = snapshot(self.repo)
        self.command = [sys.executable, os.path.join(self.repo, "tools", "fault_table.py"), "--layers", "unit",
                        "--only", FAULT]

    def tearDown(self):
        subprocess.run(["git", "worktree", "prune"], cwd=self.repo, timeout=60)
        shutil.rmtree(self.dir, ignore_errors=True)

    def runs(self):
        try:
            with open(self.log) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def worktrees(self):
        out = subprocess.run(["git", "worktree", "list", "--porcelain"], cwd=self.repo, stdout=subprocess.PIPE,
                             check=True, timeout=60).stdout.decode()
        return [line for line in out.splitlines() if line.startswith("worktree ")]

    def assertCheckoutUntouched(self):
        self.assertEqual(snapshot(self.repo), self.before)
        status = subprocess.run(["git", "status", "--porcelain"], cwd=self.repo, stdout=subprocess.PIPE,
                                check=True, timeout=60).stdout.decode()
        self.assertEqual(status, "?? effects/uncommitted.txt\n")

    def assertScratchGone(self):
        self.assertEqual(os.listdir(self.temp), [])
        self.assertEqual(len(self.worktrees()), 1, self.worktrees())

    def start_and_wait_for_the_fault(self):
        self.env["FAKE_SLEEP"] = "120"
        p = subprocess.Popen(self.command, cwd=self.repo, env=self.env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
        deadline = time.time() + 60
        while not any(r["planted"] for r in self.runs()):
            if p.poll() is not None or time.time() > deadline:
                p.kill()
                self.fail("the fault's layer never ran:\n" + p.communicate()[0].decode())
            time.sleep(0.1)
        return p, [r for r in self.runs() if r["planted"]][0]

    def test_a_run_plants_in_the_copy_and_leaves_the_checkout(self):
        p = subprocess.run(self.command, cwd=self.repo, env=self.env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=120)
        out = p.stdout.decode()
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        self.assertIn("| (none) | passes |", out)
        self.assertIn("| %s | caught |" % FAULT, out)
        runs = self.runs()
        self.assertEqual([r["planted"] for r in runs], [False, True])
        for r in runs:
            self.assertTrue(r["root"].startswith(self.temp + os.sep), r["root"])
        self.assertCheckoutUntouched()
        self.assertScratchGone()

    def test_a_stopped_run_removes_its_copy_and_ends_its_layers(self):
        for number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=number):
                os.remove(self.log) if os.path.exists(self.log) else None
                p, layer = self.start_and_wait_for_the_fault()
                p.send_signal(number)
                try:
                    p.communicate(timeout=60)
                except subprocess.TimeoutExpired:
                    p.kill()
                    self.fail("the run did not end on signal %d" % number)
                self.assertEqual(p.returncode, 128 + number)
                self.assertCheckoutUntouched()
                self.assertScratchGone()
                deadline = time.time() + 10
                while os.path.exists("/proc/%d" % layer["pid"]) and time.time() < deadline:
                    time.sleep(0.1)
                self.assertFalse(os.path.exists("/proc/%d" % layer["pid"]), "the layer's process goes on")

    def test_a_killed_run_leaves_the_checkout_as_it_was(self):
        p, layer = self.start_and_wait_for_the_fault()
        p.kill()
        p.communicate(timeout=60)
        os.kill(layer["pid"], signal.SIGKILL)
        self.assertCheckoutUntouched()
        # Its copy stays behind; the next run forgets its worktree once the folder is gone.
        shutil.rmtree(self.temp)
        os.makedirs(self.temp)
        del self.env["FAKE_SLEEP"]
        os.remove(self.log)
        again = subprocess.run(self.command, cwd=self.repo, env=self.env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(again.returncode, 0, again.stderr.decode())
        self.assertCheckoutUntouched()
        self.assertScratchGone()


if __name__ == "__main__":
    unittest.main()
