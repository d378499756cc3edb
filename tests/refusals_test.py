#!/usr/bin/python3
"""What a command cannot use it refuses with one line that names it, and
exit 2: an unknown command, a merge of a folder that is not there, a
scenario file given to the checker as a trace.

Usage: refusals_test.py SOURCE_DIR CHECKER"""
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = CHECKER = None


class Refusals(unittest.TestCase):
    def test_each_refusal_is_one_line_with_status_2(self):
        missing = os.path.join(tempfile.gettempdir(), "refusals-test-no-such-folder-%d" % os.getpid())
        demo = os.path.join(SOURCE, "examples", "demo.json")
        cases = [
            # what, command, what the line says
            ("an unknown command", [os.path.join(SOURCE, "surge"), "frobnicate"],
             'surge: no command "frobnicate" (./surge help lists the commands)'),
            ("a merge of a folder that is not there",
             [os.path.join(SOURCE, "surge"), "hunt", "--merge", missing],
             "surge hunt: --merge: %s: no such folder or summary (give a hunt's --out folder or its summary.json)"
             % missing),
            ("a scenario given to the checker", [CHECKER, demo],
             "trafficsurge-check: %s: a scenario file, not a trace: run it with ./surge sim %s --check, or write "
             "its trace with --trace FILE.jsonl and check that" % (demo, demo)),
        ]
        for what, command, says in cases:
            with self.subTest(what):
                r = subprocess.run(command, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr, says + "\n")


if __name__ == "__main__":
    SOURCE, CHECKER = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
