#!/usr/bin/env python3
"""No change to the product breaks ./surge build, nor the build of the test
fixtures: each planted fault's own change is made to the product of a copy
of the checkout, and then ./surge build still passes there (the plugin, the
runner and the demo under Wine), the planted plugin still builds, and the
only fault that its copy no longer holds is that one, whose test fails
naming the fault and the file.

    stale_fault_test.py ROOT WINE-PREFIX FAULT...

The copy's Wine prefix is WINE-PREFIX (a link to it), with the test run's
server: no second prefix is made.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "faults"))
import plant  # noqa: E402

from table import FAULTS  # noqa: E402

ROOT = PREFIX = None
NAMES = []
# Not the checkout's own: its build trees, its plugin, its history.
LEFT_OUT = {"build", "dist", ".git", ".cache"}


def copy_checkout(to):
    shutil.copytree(ROOT, to, symlinks=True, ignore=lambda d, names: [
        n for n in names if os.path.samefile(d, ROOT) and (n in LEFT_OUT or n.startswith("build"))])


def restore_product(copy):
    for d in plant.PRODUCT:
        shutil.rmtree(os.path.join(copy, d))
        shutil.copytree(os.path.join(ROOT, d), os.path.join(copy, d))


def make_change(copy, name):
    """The fault's change, made to the copy's product as a modder would."""
    path, before, after = {f[0]: f for f in FAULTS}[name][1:4]
    target = os.path.join(copy, path)
    with open(target) as f:
        text = f.read()
    assert text.count(before) == 1, "the checkout itself no longer holds %r's text" % name
    with open(target, "w") as f:
        f.write(text.replace(before, after))
    return path


class StaleFault(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.copy = os.path.join(cls.work.name, "checkout")
        copy_checkout(cls.copy)
        os.makedirs(os.path.join(cls.copy, "build"))
        os.symlink(PREFIX, os.path.join(cls.copy, "build", "wine-prefix"))

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def run_in_copy(self, cmd, timeout):
        env = dict(os.environ, SURGE_BUILD_DIR=os.path.join(self.copy, "build"))
        return subprocess.run(cmd, cwd=self.copy, env=env, capture_output=True, text=True, timeout=timeout)

    def test_each_fault_changed_in_the_product(self):
        for name in NAMES:
            with self.subTest(fault=name):
                restore_product(self.copy)
                path = make_change(self.copy, name)
                built = self.run_in_copy(["./surge", "build"], 900)
                self.assertEqual(built.returncode, 0, built.stdout[-3000:] + built.stderr[-3000:])
                self.assertIn("total: ", built.stdout, "the demo ran no frame")
                # The planted plugin of the Windows tree builds all the same.
                fixture = self.run_in_copy(["cmake", "--build", os.path.join(self.copy, "build", "windows"),
                                            "--target", "TrafficSurge-planted"], 600)
                self.assertEqual(fixture.returncode, 0, fixture.stdout[-3000:] + fixture.stderr[-3000:])
                # Of every fault the tests plant, only this one is not in its copy.
                for other in NAMES:
                    out = os.path.join(self.work.name, "planted", other.replace(" ", "-"))
                    why = plant.plant(self.copy, out, other)
                    if other == name:
                        self.assertEqual(plant.stale(out), why)
                        self.assertIsNotNone(why, "the changed product still holds %r's text" % name)
                        self.assertIn(repr(name), why)
                        self.assertIn(path, why)
                    else:
                        self.assertIsNone(why, other)
                        self.assertIsNone(plant.stale(out), other)
                # And that fault's own test fails, saying so.
                out = os.path.join(self.work.name, "planted", name.replace(" ", "-"))
                own = subprocess.run([sys.executable, os.path.join(HERE, "planted_test.py"), self.copy, "unused",
                                      name, "%s=unused=%s" % (name, out)], capture_output=True, text=True,
                                     timeout=120)
                self.assertNotEqual(own.returncode, 0, own.stderr)
                self.assertIn("not planted: fault %r: %s no longer holds its text once" % (name, path), own.stderr)


if __name__ == "__main__":
    ROOT, PREFIX = sys.argv[1], sys.argv[2]
    NAMES.extend(sys.argv[3:])
    unittest.main(argv=sys.argv[:1])
