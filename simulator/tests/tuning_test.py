#!/usr/bin/env python3
"""Each build judged by the tuning it carries, through every tool: a plugin
retuned as a modder would (RETUNED.asi under Wine, RETUNED-SIM natively)
passes --check, its trace's tuning record holds its values, the checker
passes its trace and names the difference, the differ lists the tunings'
differences before the first differing call; a plugin without a tuning
record is judged by the shipped values and the run says so; and a file
that is no plugin is refused, by the simulator, the differ and the hunt,
before any seed runs. The Wine server is the test run's (FIXTURES_REQUIRED
wine_server).

    tuning_test.py ROOT RUNNER WINE-RUN PREFIX SHIPPED.asi RETUNED.asi WINDOWS-HOST-DIR SIM RETUNED-SIM CHECKER
                   RETUNED-CHECKER DIFFER NAME=VALUE

RETUNED-CHECKER is the checker of a tree retuned so: the reverse, a trace of
the shipped plugin judged there.

NAME=VALUE is the retune the fixtures were built with (ThrowLift=x2, twice
the built value; tools/retune.py). The shipped values are the shipped
plugin's own, as its file's check reads them, and the retuned value is
computed from them as tools/tuning.py computes it: no value of the table is
written here.
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "tools"))
import tuning  # noqa: E402  the one reader of the table in Python

ARGS = {}
DEMO = None


def wine(plugin, *args, timeout=120):
    cmd = ["sh", ARGS["wine_run"], ARGS["prefix"], ARGS["runner"], "Z:" + os.path.abspath(plugin)] + list(args)
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)


def native(program, *args):
    return subprocess.run([program] + list(args), capture_output=True, text=True, timeout=120)


def checked(plugin):
    """The runner's check of a plugin's file, as the JSON it prints."""
    r = wine(plugin, "--check-plugin")
    return r.returncode, json.loads(r.stdout.strip().splitlines()[-1])


def number_text(value):
    """A value as the tools print it: a whole float without its point."""
    return str(int(value)) if float(value).is_integer() else repr(value)


def first_record(trace):
    with open(trace) as f:
        return json.loads(f.readline())


class Tuning(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        status, cls.shipped = checked(ARGS["shipped"])
        assert status == 0 and cls.shipped["tuning"], cls.shipped
        name, _, value = ARGS["change"].partition("=")
        kinds = {row["name"]: row["type"] for row in tuning.rows(tuning.read())}
        cls.name, cls.value = name, tuning.retuned_value(value, kinds[name], cls.shipped["tuning"][name])
        assert cls.shipped["tuning"][name] != cls.value, "the retune changes nothing"
        cls.difference = "%s %s (shipped %s)" % (name, number_text(cls.value),
                                                  number_text(cls.shipped["tuning"][name]))

    def setUp(self):
        self.work = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.work.cleanup()

    def path(self, name):
        return os.path.join(self.work.name, name)

    def test_the_retuned_plugin_carries_its_values(self):
        status, report = checked(ARGS["retuned"])
        self.assertEqual(status, 0)
        self.assertIsNone(report["problem"])
        want = dict(self.shipped["tuning"], **{self.name: self.value})
        self.assertEqual(report["tuning"], want)

    def test_a_retuned_run_is_judged_by_its_own_values_on_both_paths(self):
        for path, run in (("wine", lambda *a: wine(ARGS["retuned"], "--", *a)),
                          ("native", lambda *a: native(ARGS["retuned_sim"], *a))):
            with self.subTest(path=path):
                trace, page = self.path(path + ".jsonl"), self.path(path + ".html")
                r = run(DEMO, "--check", "--trace", trace, "--html", page)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("every call as the rules prescribe", r.stdout)
                lines = r.stdout.splitlines()
                total = next(i for i, line in enumerate(lines) if line.startswith("total: "))
                self.assertEqual(lines[total - 1], "tuning: judged by the plugin's own: " + self.difference)
                record = first_record(trace)
                self.assertEqual((record["fn"], record["from"], record[self.name]), ("tuning", "plugin", self.value))
                with open(page) as f:
                    self.assertIn(json.dumps("tuning: judged by the plugin's own: " + self.difference), f.read())
                # The checker judges the trace by its record, and says so.
                c = native(ARGS["checker"], trace)
                self.assertEqual(c.returncode, 0, c.stderr)
                self.assertIn("every call as the rules prescribe (tuning: judged by the plugin's own: %s)" %
                              self.difference, c.stdout)
                # Without its record the same calls are judged by the shipped
                # values, and a throw of the retuned lift is not theirs.
                with open(trace) as f:
                    calls = f.readlines()[1:]
                bare = self.path(path + "-bare.jsonl")
                with open(bare, "w") as f:
                    f.writelines(calls)
                c = native(ARGS["checker"], bare)
                self.assertEqual(c.returncode, 1, c.stdout)
                self.assertIn("(tuning: judged by the shipped values (the trace: no tuning record))", c.stderr)

    def test_a_tree_retuned_judges_the_shipped_plugin_by_the_shipped_values(self):
        shipped, retuned = self.path("shipped.jsonl"), self.path("retuned.jsonl")
        for plugin, trace in ((ARGS["shipped"], shipped), (ARGS["retuned"], retuned)):
            r = wine(plugin, "--", DEMO, "--trace", trace)
            self.assertEqual(r.returncode, 0, r.stderr)
        # There the retuned values are the tree's own, and the shipped the plugin's.
        c = native(ARGS["checker_retuned"], shipped)
        self.assertEqual(c.returncode, 0, c.stderr)
        self.assertIn("every call as the rules prescribe (tuning: judged by the plugin's own: %s %s (shipped %s))" % (
            self.name, number_text(self.shipped["tuning"][self.name]), number_text(self.value)), c.stdout)
        c = native(ARGS["checker_retuned"], retuned)
        self.assertEqual(c.returncode, 0, c.stderr)
        self.assertNotIn("tuning", c.stdout.splitlines()[0])
        # And this tree's checker the same traces, the other way round.
        c = native(ARGS["checker"], shipped)
        self.assertEqual(c.returncode, 0, c.stderr)
        self.assertNotIn("tuning", c.stdout.splitlines()[0])

    def test_the_shipped_plugin_says_nothing_of_its_tuning(self):
        trace = self.path("shipped.jsonl")
        r = wine(ARGS["shipped"], "--", DEMO, "--check", "--trace", trace)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("tuning", r.stdout)
        record = first_record(trace)
        self.assertEqual(record["from"], "plugin")
        self.assertEqual({k: v for k, v in record.items() if k not in ("frame", "fn", "from")}, self.shipped["tuning"])

    def test_a_plugin_without_a_record_is_judged_by_the_shipped_values_and_says_so(self):
        trace = self.path("foreign.jsonl")
        plugin = os.path.join(ARGS["windows_host"], "TrafficSurge-script-returns.asi")
        self.assertIsNone(checked(plugin)[1]["tuning"])
        r = wine(plugin, "--", "--case", "idle", "--frames", "3", "--trace", trace)
        self.assertIn("tuning: judged by the shipped values (the plugin: no tuning record)\n", r.stdout)
        record = first_record(trace)
        self.assertEqual(record["from"], "shipped")
        self.assertEqual(record[self.name], self.shipped["tuning"][self.name])

    def test_the_differ_lists_the_tunings_differences_before_the_first_call(self):
        side = ["sh", ARGS["wine_run"], ARGS["prefix"], ARGS["runner"]]
        names = [ARGS["shipped"], ARGS["retuned"]]
        cmd = [ARGS["differ"]] + names + [DEMO, "--a"] + side + ["Z:" + names[0], "--", "--b"] + side + [
            "Z:" + names[1], "--"]
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 1, r.stderr)
        lines = r.stdout.splitlines()
        shipped = number_text(self.shipped["tuning"][self.name])
        self.assertEqual(lines[0], "the tunings differ: %s has %s %s (%s %s)" % (
            names[1], self.name, number_text(self.value), names[0], shipped))
        self.assertTrue(lines[1].startswith("first difference: frame "), lines[1])

    def test_a_file_that_is_no_plugin_is_refused_by_every_tool_before_any_seed_runs(self):
        text = self.path("notes.asi")
        with open(text, "w") as f:
            f.write("not a plugin\n")
        with open(ARGS["shipped"], "rb") as f:
            image = bytearray(f.read())
        pe = int.from_bytes(image[0x3C:0x40], "little")
        image[pe + 4:pe + 6] = (0x14C).to_bytes(2, "little")
        thirty_two = self.path("thirty-two.asi")
        with open(thirty_two, "wb") as f:
            f.write(image)
        cases = [
            (text, "not a PE image"),
            (thirty_two, "a 32-bit image"),
            (ARGS["runner"], "not a DLL"),
            (os.path.join(ARGS["windows_host"], "ScriptHookV.dll"), "imports nothing from ScriptHookV.dll"),
        ]
        for plugin, problem in cases:
            with self.subTest(plugin=plugin):
                out = self.path("hunt-" + os.path.basename(plugin))
                cmd = [sys.executable, os.path.join(ARGS["root"], "hunt", "hunt.py"), "--tool-root", ARGS["root"],
                       "--tool-runner", ARGS["runner"], "--tool-wine-run", ARGS["wine_run"], "--tool-prefix",
                       ARGS["prefix"], "--tool-plugin", ARGS["shipped"], "--tool-server-kept", "--seeds", "1-4",
                       "--frames", "20", "--out", out, "--plugin", plugin]
                h = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
                self.assertEqual(h.returncode, 2, h.stdout + h.stderr)
                self.assertEqual(h.stderr, "surge hunt: %s: %s\n" % (plugin, problem))
                self.assertFalse(os.path.exists(out), "the hunt made its folder")
                d = native(ARGS["differ"], "--check", ARGS["shipped"], plugin, DEMO)
                self.assertEqual(d.returncode, 2)
                self.assertEqual(d.stderr, "surge diff: B (%s): %s\n" % (plugin, problem))


def main():
    global DEMO
    keys = ["root", "runner", "wine_run", "prefix", "shipped", "retuned", "windows_host", "sim", "retuned_sim",
            "checker", "checker_retuned", "differ", "change"]
    if len(sys.argv) != len(keys) + 1:
        sys.exit(__doc__)
    ARGS.update(zip(keys, sys.argv[1:]))
    DEMO = os.path.join(ARGS["root"], "examples", "demo.json")
    unittest.main(argv=sys.argv[:1], verbosity=2)


if __name__ == "__main__":
    main()
