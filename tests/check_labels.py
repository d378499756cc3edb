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
    for test in tests:
        labels = set()
        for prop in test.get("properties", []):
            if prop["name"] == "LABELS":
                labels.update(prop["value"])
        layers = labels & LAYERS
        if len(layers) != 1:
            failures.append(f"{test['name']}: labels {sorted(labels)}, needs exactly one of {sorted(LAYERS)}")
    for failure in failures:
        print("FAIL: " + failure)
    if failures or not tests:
        return 1
    print(f"ok: {len(tests)} tests, each in one layer")
    return 0


if __name__ == "__main__":
    sys.exit(main())
