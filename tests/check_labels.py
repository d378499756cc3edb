#!/usr/bin/python3
"""Checks that every ctest test of a build tree carries exactly one layer
label, so that `ctest -L LAYER` runs that layer and nothing is left out.

Usage: check_labels.py CTEST BUILD_DIR"""
import json
import subprocess
import sys

LAYERS = {"unit", "binary", "e2e", "sim", "fuzz", "bench", "browser"}


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    ctest, tree = sys.argv[1:]
    listing = subprocess.run([ctest, "--show-only=json-v1", "--test-dir", tree], check=True, capture_output=True)
    tests = json.loads(listing.stdout)["tests"]
    failures = []
    checked = 0
    for test in tests:
        # What gtest_discover_tests lists for an executable a tree leaves
        # unbuilt (the sanitized tree builds only some) is no test.
        if test["name"].endswith("_NOT_BUILT"):
            continue
        checked += 1
        labels = set()
        for prop in test.get("properties", []):
            if prop["name"] == "LABELS":
                labels.update(prop["value"])
        layers = labels & LAYERS
        if len(layers) != 1:
            failures.append(f"{test['name']}: labels {sorted(labels)}, needs exactly one of {sorted(LAYERS)}")
    for failure in failures:
        print("FAIL: " + failure)
    if failures or not checked:
        return 1
    print(f"ok: {checked} tests, each in one layer")
    return 0


if __name__ == "__main__":
    sys.exit(main())
