#!/usr/bin/env python3
"""Instructions a frame from two callgrind runs of the simulator.

usage: frame_instructions.py SHORT.out LONG.out FRAMES SYMBOLS

SHORT.out and LONG.out are callgrind outputs of the same run cut at two
lengths; FRAMES is how many frames LONG ran beyond SHORT. Start-up and the
outputs written at the end cost the same in both, so the difference over
FRAMES is what one frame costs. SYMBOLS is a file of the product's function
names, one a line (as nm -C prints them): the plugin's own share is their self
cost, the host's answers to their calls left out.

Prints one line: total, plugin and the rest, each an integer a frame.
"""
import re
import subprocess
import sys

LINE = re.compile(r"^\s*([\d,]+)\s+(\S[^:]*):(.*?)(?: \[[^\]]*\])?$")


def self_costs(path):
    """Self cost by function name, from callgrind_annotate."""
    out = subprocess.run(
        ["callgrind_annotate", "--inclusive=no", "--threshold=100", "--auto=no", "--show-percs=no", path],
        capture_output=True, text=True, check=True).stdout
    costs = {}
    for line in out.splitlines():
        m = LINE.match(line)
        if m and "PROGRAM TOTALS" not in line:
            name = m.group(3).strip()
            costs[name] = costs.get(name, 0) + int(m.group(1).replace(",", ""))
    return costs


def total(path):
    with open(path) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    sys.exit(f"frame_instructions: {path}: no summary line; not a callgrind output")


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__.strip().splitlines()[2])
    short, long_, frames, symbols = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    if frames <= 0:
        sys.exit("frame_instructions: FRAMES must be positive")
    with open(symbols) as f:
        product = {line.strip() for line in f if line.strip()}
    if not product:
        sys.exit(f"frame_instructions: {symbols}: no symbols")
    a, b = self_costs(short), self_costs(long_)
    plugin = sum(b.get(n, 0) - a.get(n, 0) for n in product)
    whole = total(long_) - total(short)
    print(round(whole / frames), round(plugin / frames), round((whole - plugin) / frames))


if __name__ == "__main__":
    main()
