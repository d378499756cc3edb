#!/usr/bin/python3
"""./surge release --tag: a release from a tag is refused unless the tag is
vX.Y.Z of project(TrafficSurge VERSION ...), before anything is built. Run on
a copy of ./surge beside a CMakeLists.txt of a version of its own, outside
any git checkout: a tag that passes goes on to the release, which then stops
at once (no checkout), so nothing is built here.

Usage: release_tag_test.py SOURCE_DIR"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = None
GIT_REFUSAL = "a release is made from a git checkout"


class ReleaseTag(unittest.TestCase):
    def release(self, project_line, *args):
        with tempfile.TemporaryDirectory() as work:
            shutil.copy(os.path.join(SOURCE, "surge"), work)
            with open(os.path.join(work, "CMakeLists.txt"), "w") as f:
                f.write("cmake_minimum_required(VERSION 3.20)\n%s\n" % project_line)
            # GIT_CEILING_DIRECTORIES: no checkout around the copy is found.
            env = dict(os.environ, GIT_CEILING_DIRECTORIES=os.path.dirname(work))
            return subprocess.run([os.path.join(work, "surge"), "release"] + list(args), capture_output=True,
                                  text=True, timeout=120, env=env, stdin=subprocess.DEVNULL)

    def test_tags(self):
        project = "project(TrafficSurge VERSION 2.3.4 LANGUAGES CXX)"
        cases = [
            # tag, what it says
            ("v2.3.4", "surge: tag v2.3.4 matches the project's version 2.3.4"),
            ("v2.3.5", "surge: tag v2.3.5 does not match the project's version 2.3.4"),
            ("v2.4.4", "surge: tag v2.4.4 does not match the project's version 2.3.4"),
            ("v12.3.4", "surge: tag v12.3.4 does not match the project's version 2.3.4"),
            ("2.3.4", "surge: tag 2.3.4: a release tag is vX.Y.Z, the project's version v2.3.4"),
            ("v2.3", "surge: tag v2.3: a release tag is vX.Y.Z"),
            ("v2.3.4-rc1", "surge: tag v2.3.4-rc1: a release tag is vX.Y.Z"),
            ("refs/tags/v2.3.4", "surge: tag refs/tags/v2.3.4: a release tag is vX.Y.Z"),
        ]
        for tag, message in cases:
            with self.subTest(tag=tag):
                r = self.release(project, "--tag", tag)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(message, r.stdout + r.stderr)
                # Only the matching tag goes on to the release itself.
                self.assertEqual(GIT_REFUSAL in r.stderr, tag == "v2.3.4", r.stderr)

    def test_the_version_is_read_from_the_project_line(self):
        r = self.release("project(TrafficSurge VERSION 10.0.1)", "--tag", "v10.0.1")
        self.assertIn("matches the project's version 10.0.1", r.stdout + r.stderr)
        r = self.release("project(Other VERSION 1.0.0)", "--tag", "v1.0.0")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("no project(TrafficSurge VERSION ...) in CMakeLists.txt", r.stderr)
        self.assertNotIn(GIT_REFUSAL, r.stderr)

    def test_usage(self):
        for args in (["--tag"], ["--tag", "v1.0.0", "extra"], ["--tagg", "v1.0.0"]):
            with self.subTest(args=args):
                r = self.release("project(TrafficSurge VERSION 1.0.0)", *args)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn("usage: ./surge release [--tag vX.Y.Z]", r.stderr)
                self.assertNotIn(GIT_REFUSAL, r.stderr)


if __name__ == "__main__":
    SOURCE = sys.argv.pop(1)
    unittest.main()
