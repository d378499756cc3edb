#!/usr/bin/env python3
"""A signal to ./surge, by its PID, stops the command and everything it
started: ./surge hunt, sim (natively and under Wine) and diff, each stopped
in the middle of a long run. ./surge ends within 5 s with 128 + the
signal's number, and then no process of the command's is left (each is told
by a mark in its environment, which every process it starts inherits).

    surge_stop_test.py SOURCE-DIR BUILD-DIR WORK-DIR
"""
import os
import signal
import subprocess
import sys
import time
import unittest
import uuid

SOURCE = BUILD = WORK = None
MARK = "TRAFFICSURGE_STOP_TEST"
STOP_SECONDS = 5.0
START_SECONDS = 120.0

# name, signal, ./surge's arguments, the program (the end of its first
# word) that shows the command under way
CASES = [
    ("hunt", signal.SIGTERM,
     ["hunt", "--seeds", "1-1000", "--frames", "100000", "--jobs", "4", "--out", "{work}/hunt"], "runner.exe"),
    ("hunt_native", signal.SIGTERM,
     ["hunt", "--native", "--seeds", "1-1000", "--frames", "100000", "--jobs", "4", "--out", "{work}/hunt-native"],
     "trafficsurge-sim"),
    ("hunt_native_interrupted", signal.SIGINT,
     ["hunt", "--native", "--seeds", "1-1000", "--frames", "100000", "--jobs", "4", "--out", "{work}/hunt-int"],
     "trafficsurge-sim"),
    ("sim_native", signal.SIGTERM, ["sim", "--native", "--random", "1", "--frames", "1000000"], "trafficsurge-sim"),
    ("sim_native_interrupted", signal.SIGINT, ["sim", "--native", "--random", "1", "--frames", "1000000"],
     "trafficsurge-sim"),
    ("sim_native_hung_up", signal.SIGHUP, ["sim", "--native", "--random", "1", "--frames", "1000000"],
     "trafficsurge-sim"),
    ("sim_under_wine", signal.SIGTERM, ["sim", "--random", "1", "--frames", "1000000"], "runner.exe"),
    ("diff", signal.SIGTERM,
     ["diff", "dist/TrafficSurge.asi", "dist/TrafficSurge.asi", "--random", "1", "--frames", "1000000"],
     "runner.exe"),
]


def marked(mark):
    """The live processes whose environment holds the mark: pid -> command line."""
    found = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue
            with open("/proc/%s/environ" % pid, "rb") as f:
                if ("%s=%s" % (MARK, mark)).encode() not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                found[int(pid)] = f.read().replace(b"\0", b" ").decode(errors="replace")
        except (OSError, IndexError):
            continue
    return found


def running(mark, program):
    """The command's processes that run program: their first word ends in it
    (a build or a realpath naming it is not one)."""
    return [pid for pid, line in marked(mark).items() if line.split(" ", 1)[0].endswith(program)]


class Stop(unittest.TestCase):
    def test_every_command_stops_whole(self):
        for name, signum, args, program in CASES:
            with self.subTest(command=name):
                self.stop_one(name, signum, [a.format(work=WORK) for a in args], program)

    def stop_one(self, name, signum, args, program):
        mark = uuid.uuid4().hex
        env = dict(os.environ, SURGE_BUILD_DIR=BUILD, **{MARK: mark})
        log = open(os.path.join(WORK, name + ".log"), "w")
        # A session of its own: whatever this test must clean up is found by it.
        surge = subprocess.Popen([os.path.join(SOURCE, "surge")] + args, cwd=SOURCE, env=env, stdout=log,
                                 stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
        try:
            deadline = time.monotonic() + START_SECONDS
            while not running(mark, program):
                self.assertIsNone(surge.poll(), "%s ended before it got going" % name)
                self.assertLess(time.monotonic(), deadline, "no %s after %.0f s" % (program, START_SECONDS))
                time.sleep(0.1)
            time.sleep(1.0)
            self.assertIsNone(surge.poll(), "%s ended by itself" % name)
            before = marked(mark)
            sent = time.monotonic()
            os.kill(surge.pid, signum)
            try:
                status = surge.wait(timeout=STOP_SECONDS)
            except subprocess.TimeoutExpired:
                self.fail("./surge %s was still running %.0f s after %s" % (name, STOP_SECONDS, signum.name))
            left = marked(mark)
            while left and time.monotonic() - sent < STOP_SECONDS:
                time.sleep(0.1)
                left = marked(mark)
            self.assertEqual(left, {}, "left running %.1f s after %s; running before it: %s" % (
                time.monotonic() - sent, signum.name, sorted(before.values())))
            self.assertEqual(status, 128 + signum, "./surge's status")
            log.flush()
            with open(log.name) as f:
                self.assertIn("surge: interrupted (SIGINT)" if signum == signal.SIGINT else
                              "surge: stopped by %s" % signum.name, f.read())
            if args[0] == "hunt":
                # The hunt says how it was stopped: an INT (Ctrl-C), which
                # ./surge passes on before its TERM, is an interruption.
                log.flush()
                with open(log.name) as f:
                    said = f.read()
                self.assertIn("surge hunt: interrupted (SIGINT)" if signum == signal.SIGINT else
                              "surge hunt: stopped by %s" % signum.name, said)
        finally:
            for pid in marked(mark):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            if surge.poll() is None:
                surge.kill()
                surge.wait()
            log.close()

    def test_a_program_that_a_signal_ends_is_named(self):
        # The program under ./surge killed from outside, as the kernel's
        # out-of-memory killer would.
        for signum, named in ((signal.SIGKILL, "killed by SIGKILL (out of memory?)"),
                              (signal.SIGSEGV, "killed by SIGSEGV")):
            with self.subTest(signal=signum.name):
                mark = uuid.uuid4().hex
                env = dict(os.environ, SURGE_BUILD_DIR=BUILD, **{MARK: mark})
                surge = subprocess.Popen([os.path.join(SOURCE, "surge"), "sim", "--native", "--random", "1", "--frames",
                                          "1000000", "--check"], cwd=SOURCE, env=env, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, start_new_session=True)
                try:
                    deadline = time.monotonic() + START_SECONDS
                    while True:
                        sims = running(mark, "trafficsurge-sim")
                        if sims:
                            break
                        self.assertLess(time.monotonic(), deadline)
                        time.sleep(0.1)
                    os.kill(sims[0], signum)
                    _, err = surge.communicate(timeout=STOP_SECONDS)
                    self.assertEqual(surge.returncode, 128 + signum)
                    self.assertEqual(err.decode(), "surge: sim: %s\n" % named)
                finally:
                    if surge.poll() is None:
                        surge.kill()
                        surge.wait()


if __name__ == "__main__":
    SOURCE, BUILD, WORK = sys.argv[1:4]
    os.makedirs(WORK, exist_ok=True)
    unittest.main(argv=sys.argv[:1])
