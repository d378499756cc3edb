#!/usr/bin/env python3
"""Runs in one process (--serve) are isolated: a batch of runs through one
simulator process, the plugin loaded afresh for each, gives every run the
same trace (byte for byte), output, error and status as the same run in a
process of its own. On the native path (the plugin's shared object), and
under Wine (the .asi through the runner) when given.

    serve_test.py SOURCE-DIR NATIVE-SIM [WINE-RUN RUNNER PLUGIN.asi] [Native | UnderWine]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = {}

# The batch, in this order: seeds that end with the effect on and vehicles
# tracked, so that a plugin's state carried into the next run would change
# its trace; a seed repeated after others; a built-in case and a scenario
# file; a run refused before it starts; a run cut short (--frames 1).
RUNS = [
    ["--random", "7", "--frames", "400", "--check"],
    ["--random", "3", "--frames", "400"],
    ["--random", "9", "--frames", "400", "--check"],
    ["--case", "street"],
    ["--random", "7", "--frames", "400", "--check"],
    ["examples/demo.json", "--check"],
    ["--random", "nonsense"],
    ["--random", "1", "--frames", "1"],
    ["--random", "2", "--frames", "1000", "--check"],
]


def answers(data):
    """The runs' (status, stdout, stderr) from a --serve process's output."""
    found = []
    while data:
        head, _, data = data.partition(b"\n")
        fields = head.split()
        assert fields[0] == b"surge-serve" and len(fields) == 7, head
        n, status, out, err = (int(f) for f in fields[1:5])
        assert n == len(found) + 1, head
        found.append((status, data[:out], data[out:out + err], fields[6]))
        data = data[out + err:]
    return found


class Isolation:
    """The test of one path: command(args) runs the simulator with args;
    path(p) is how that simulator names a file."""

    def setUp(self):
        self.work = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.work.cleanup()

    def traced(self, runs, tag):
        return [run + ["--trace", self.path(os.path.join(self.work.name, "%s-%d.jsonl" % (tag, i)))]
                for i, run in enumerate(runs)]

    def trace(self, tag, i):
        try:
            with open(os.path.join(self.work.name, "%s-%d.jsonl" % (tag, i)), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def test_a_batch_gives_each_run_what_it_gives_alone(self):
        batch = self.traced(RUNS, "batch")
        request = "".join("\t".join(run) + "\n" for run in batch).encode()
        served = subprocess.run(self.command(["--serve", self.path(self.work.name)]), input=request,
                                capture_output=True, cwd=ARGS["source"], timeout=300)
        self.assertEqual(served.returncode, 0, served.stderr.decode())
        got = answers(served.stdout)
        self.assertEqual(len(got), len(RUNS))
        on_at_end = 0
        for i, run in enumerate(self.traced(RUNS, "alone")):
            with self.subTest(run=" ".join(RUNS[i])):
                alone = subprocess.run(self.command(run), capture_output=True, cwd=ARGS["source"], timeout=300)
                status, out, err, goes_on = got[i]
                self.assertEqual(goes_on, b"next")
                self.assertEqual(status, alone.returncode)
                self.assertEqual(out.decode().replace(self.name_of("batch", i), "T"),
                                 alone.stdout.decode().replace(self.name_of("alone", i), "T"))
                self.assertEqual(err.decode().replace(self.name_of("batch", i), "T"),
                                 alone.stderr.decode().replace(self.name_of("alone", i), "T"))
                self.assertEqual(self.trace("batch", i), self.trace("alone", i))
                if status == 0:
                    self.assertIsNotNone(self.trace("batch", i))
                    rows = [line for line in out.decode().splitlines() if line[:1].isdigit()]
                    on_at_end += " on " in rows[-1]
        # The batch does carry state that a leak would show.
        self.assertGreaterEqual(on_at_end, 3)

    def name_of(self, tag, i):
        return self.path(os.path.join(self.work.name, "%s-%d.jsonl" % (tag, i)))

    def test_a_folder_that_cannot_be_written_is_refused(self):
        served = subprocess.run(self.command(["--serve", self.path(os.path.join(self.work.name, "none", "here"))]),
                                input=b"--random\t1\n", capture_output=True, timeout=120)
        self.assertEqual(served.returncode, 2)
        self.assertIn(b"cannot be written", served.stderr)
        self.assertEqual(served.stdout, b"")


class Native(Isolation, unittest.TestCase):
    def command(self, args):
        return [ARGS["sim"]] + args

    def path(self, p):
        return p


class UnderWine(Isolation, unittest.TestCase):
    def setUp(self):
        if "runner" not in ARGS:
            self.skipTest("no Wine set-up given")
        super().setUp()

    def command(self, args, plugin=None):
        return ["sh", ARGS["wine_run"], ARGS["runner"], "Z:" + (plugin or ARGS["plugin"]), "--"] + args

    def path(self, p):
        return "Z:" + p

    def test_a_plugin_that_failed_ends_its_process_with_its_run(self):
        # A fault, and a plugin refused after its load (never unloaded):
        # neither is loaded again in the same process.
        faulty = os.path.dirname(ARGS["runner"])
        for name in ("access-violation", "no-register"):
            with self.subTest(plugin=name):
                # A copy of its own: the end-to-end tests look for what is
                # left of their runs by the plugin's path.
                plugin = os.path.join(self.work.name, "TrafficSurge-%s.asi" % name)
                shutil.copyfile(os.path.join(faulty, os.path.basename(plugin)), plugin)
                run = ["--random", "1", "--frames", "20"]
                request = ("\t".join(run) + "\n") * 2
                served = subprocess.run(self.command(["--serve", self.path(self.work.name)], plugin),
                                        input=request.encode(), capture_output=True, timeout=120)
                alone = subprocess.run(self.command(run, plugin), capture_output=True, timeout=120)
                got = answers(served.stdout)
                self.assertEqual(len(got), 1, served.stdout)
                status, out, err, goes_on = got[0]
                self.assertEqual(goes_on, b"last")
                self.assertEqual(served.returncode, 1)
                self.assertEqual((status, out, err), (alone.returncode, alone.stdout, alone.stderr))
                self.assertEqual(status, 1)


if __name__ == "__main__":
    argv = sys.argv[1:]
    which = [argv.pop()] if argv and argv[-1] in ("Native", "UnderWine") else []
    ARGS["source"], ARGS["sim"] = argv[:2]
    if len(argv) == 5:
        ARGS["wine_run"], ARGS["runner"], ARGS["plugin"] = argv[2:5]
    unittest.main(argv=sys.argv[:1] + which, verbosity=2)
