#!/usr/bin/python3
"""A command that rebuilds before it runs says so, on standard error only:
./surge sim --native in a scratch copy of the checkout (tests/scratch_tree.py)
builds its simulator first, naming it and its tree, a line for each of
cmake's steps, then how long it took; standard output is the simulator's own,
byte for byte. With nothing to build it says nothing. On a terminal the steps
share one line, rewritten in place. A build that fails shows its errors,
says what failed, and runs nothing (no stale program).

Usage: build_progress_test.py SOURCE_DIR WORK_DIR"""
import fcntl
import os
import pty
import re
import select
import shutil
import struct
import subprocess
import sys
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scratch_tree  # noqa: E402

SOURCE = WORK = None
RUN = ["sim", "--native", "examples/demo.json", "--frames", "3"]
WHAT = r"the native simulator \((?:.*/)?build/native\)"
HEADER = re.compile(r"^surge: building %s \.\.\.$" % WHAT)
STEP = re.compile(r"^  \[ *\d+%\] \S")
FOOTER = re.compile(r"^surge: built %s: \d+ steps in \d+ s$" % WHAT)


def with_terminal_stderr(copy, args, timeout):
    """./surge ARGS with standard error a terminal: (status, stdout, what the
    terminal showed)."""
    master, slave = pty.openpty()
    # Wide enough for a step's whole line.
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 200, 0, 0))
    env = dict(os.environ, SURGE_BUILD_DIR=os.path.join(copy, "build"))
    p = subprocess.Popen([os.path.join(copy, "surge")] + args, cwd=copy, env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    shown = b""
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 1)
            if not ready:
                if p.poll() is not None:
                    break
                continue
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal's last writer has gone
                break
            if not chunk:
                break
            shown += chunk
        out = p.communicate(timeout=max(1, deadline - time.monotonic()))[0]
    finally:
        os.close(master)
        if p.poll() is None:
            p.kill()
            p.wait()
    return p.returncode, out.decode(), shown.decode()


class BuildProgress(unittest.TestCase):
    def test_the_rebuild_says_what_it_builds(self):
        copy = scratch_tree.make(SOURCE, WORK)
        self.addCleanup(shutil.rmtree, WORK, True)
        effects = os.path.join(copy, "effects", "effects.cpp")

        first = scratch_tree.surge(copy, RUN, 900)
        self.assertEqual(first.returncode, 0, first.stderr[-3000:])
        simulator = os.path.join(copy, "build", "native", "simulator", "trafficsurge-sim")
        own = subprocess.run([simulator] + RUN[2:], cwd=copy, capture_output=True, text=True, timeout=120)
        self.assertEqual(first.stdout, own.stdout, "standard output is the simulator's own")
        lines = first.stderr.splitlines()
        self.assertRegex(lines[0], HEADER)
        self.assertRegex(lines[-1], FOOTER)
        self.assertGreater(len(lines), 3, first.stderr)
        for line in lines[1:-1]:
            self.assertRegex(line, STEP)
        steps = int(re.search(r": (\d+) steps in", lines[-1]).group(1))
        self.assertEqual(steps, len(lines) - 2, "the count is of the steps shown")

        again = scratch_tree.surge(copy, RUN, 300)
        self.assertEqual(again.returncode, 0, again.stderr[-3000:])
        self.assertEqual(again.stderr, "", "nothing to build, nothing said")
        self.assertEqual(again.stdout, own.stdout)

        # On a terminal: one line, each step written over the one before.
        os.utime(effects)
        status, out, shown = with_terminal_stderr(copy, RUN, 300)
        self.assertEqual(status, 0, shown[-3000:])
        self.assertEqual(out, own.stdout)
        self.assertRegex(shown, r"^surge: building %s \.\.\.\r?\n" % WHAT)
        self.assertRegex(shown, r"\r\x1b\[K  \[ *\d+%\] Building CXX object .*effects\.cpp\.o")
        self.assertRegex(shown, r"\r\x1b\[Ksurge: built %s: \d+ steps in \d+ s\r?\n$" % WHAT)

        # A build that fails: its errors, what failed, and no run.
        with open(effects, "a") as f:
            f.write("\nint broken = ;\n")
        broken = scratch_tree.surge(copy, RUN, 300)
        self.assertEqual(broken.returncode, 1, broken.stderr[-3000:])
        self.assertEqual(broken.stdout, "", "a stale simulator ran")
        self.assertIn("error:", broken.stderr)
        self.assertRegex(broken.stderr.splitlines()[-1], r"^surge: failed to build %s$" % WHAT)


if __name__ == "__main__":
    SOURCE, WORK = sys.argv.pop(1), sys.argv.pop(1)
    unittest.main()
