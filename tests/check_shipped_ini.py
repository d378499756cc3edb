#!/usr/bin/python3
"""Checks the release's TrafficSurge.ini (release/ini.py) against the plugin's
own reader, through the native simulator: as shipped it changes nothing, and
with every key's ';' taken off each value it writes reads back as the built
one (a value written wrong would show in the plugin's log as in force).

Usage: check_shipped_ini.py SOURCE_DIR SIMULATOR WORK_DIR"""
import os
import re
import subprocess
import sys


def log_of(sim, ini):
    run = subprocess.run([sim, "--case", "idle", "--frames", "1", "--ini", ini], capture_output=True, text=True,
                         timeout=60)
    if run.returncode != 0:
        sys.exit(f"FAIL: the simulator with {ini}: status {run.returncode}: {run.stderr}")
    return run.stdout.split("the plugin's log (TrafficSurge.log):\n", 1)[-1]


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    source, sim, work = sys.argv[1:]
    os.makedirs(work, exist_ok=True)
    shipped = os.path.join(work, "TrafficSurge.ini")
    subprocess.run([sys.executable, os.path.join(source, "release", "ini.py"),
                    os.path.join(source, "plugin", "tuning.h"), shipped], check=True)
    with open(os.path.join(source, "plugin", "tuning.h")) as f:
        names = re.findall(r"^\s*X\((\w+),", f.read(), re.M)
    with open(shipped, newline="") as f:
        text = f.read()
    failures = []
    for name in names:
        if f"\r\n;{name}=" not in text:
            failures.append(f"no line for {name}")
    every = os.path.join(work, "every-key.ini")
    with open(every, "w", newline="") as f:
        f.write(re.sub(r"^;(\w+=)", r"\1", text, flags=re.M))
    for path in (shipped, every):
        log = log_of(sim, path)
        if log != "  TrafficSurge.ini: every value as built\n":
            failures.append(f"{os.path.basename(path)}: the plugin's log says {log!r}")
    for failure in failures:
        print("FAIL: " + failure)
    if failures:
        return 1
    print(f"ok: {len(names)} keys, each read back as built")
    return 0


if __name__ == "__main__":
    sys.exit(main())
