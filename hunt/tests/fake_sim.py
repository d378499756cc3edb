#!/usr/bin/env python3
"""A stand-in for the simulator in the hunt's tests of how runs are started
and fed: it speaks the simulator's command line and --serve, judges every
seed "as the rules prescribe" in no time, and fails the seeds it is told to
the ways a plugin makes a run fail. Told through FAKE_SIM, a JSON object:
  crash: seeds in which the process dies of a signal
  exit: seeds in which it ends with status 1 and a message on its standard error
  last: seeds that fail with an answer that ends the process (as under Wine)
  hang: seeds that never end
  memory_kb: the resident memory it reports
  log: a file that gets "PID SEED" for each judged run (--check) it starts
  gate: a file that each judged run waits for (60 s at most) before it answers
"""
import json
import os
import signal
import sys
import time

TOLD = json.loads(os.environ.get("FAKE_SIM", "{}"))


def run(args, out, err):
    """One run; its exit status, or None when the process is to end after
    answering it."""
    seed = int(args[args.index("--random") + 1]) if "--random" in args else 0
    frames = int(args[args.index("--frames") + 1]) if "--frames" in args else 300
    if "--check" in args and TOLD.get("log"):
        with open(TOLD["log"], "a") as f:
            f.write("%d %d\n" % (os.getpid(), seed))
    if "--check" in args and TOLD.get("gate"):
        waited = time.monotonic()
        while not os.path.exists(TOLD["gate"]) and time.monotonic() - waited < 60:
            time.sleep(0.05)
    if seed in TOLD.get("crash", []):
        os.kill(os.getpid(), signal.SIGSEGV)
    if seed in TOLD.get("exit", []):
        sys.stderr.write("surge sim: the plugin did not return to the host within 10 s (frame 5)\n")
        sys.stderr.flush()
        os._exit(1)
    if seed in TOLD.get("hang", []):
        time.sleep(3600)
    if seed in TOLD.get("last", []):
        err.write("surge sim: access violation reading 0x0 at TrafficSurge.asi+0x1234 (frame 3)\n")
        return None
    if "--export" in args:
        err.write("surge sim: the fake simulator exports nothing\n")
        return 1
    out.write("judged %d frames, %d calls: every call as the rules prescribe\n" % (frames, 3 * frames))
    return 0


def serve(folder):
    for line in sys.stdin:
        args = line.rstrip("\n").split("\t")
        with open(os.path.join(folder, "out"), "w+") as out, open(os.path.join(folder, "err"), "w+") as err:
            status = run(args, out, err)
            out.seek(0)
            err.seek(0)
            said, complained = out.read().encode(), err.read().encode()
        head = "surge-serve 0 %d %d %d %d %s\n" % (1 if status is None else status, len(said), len(complained),
                                                  TOLD.get("memory_kb", 1000), "last" if status is None else "next")
        sys.stdout.buffer.write(head.encode() + said + complained)
        sys.stdout.buffer.flush()
        if status is None:
            return 1
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["--serve"]:
        sys.exit(serve(sys.argv[2]))
    status = run(sys.argv[1:], sys.stdout, sys.stderr)
    sys.exit(1 if status is None else status)
