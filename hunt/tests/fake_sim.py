#!/usr/bin/env python3
"""A stand-in for the simulator in the hunt's tests of how runs are started
and fed: it speaks the simulator's command line and --serve, judges every
seed "as the rules prescribe" in no time, and fails the seeds it is told to
the ways a plugin makes a run fail. With --json its last line of standard
output is the run record (docs/hunting.md). Told through FAKE_SIM, a JSON
object:
  crash: seeds in which the process dies of a signal
  exit: seeds in which it ends with status 1 after its run record (a watchdog's)
  silent: seeds in which it ends with status 1 and no run record
  last: seeds that fail with an answer that ends the process (as under Wine)
  hang: seeds that never end
  rules: {seed: [rule, site, frame]}: seeds that fail by a rule of the model
  memory_kb: the resident memory it reports
  log: a file that gets "PID SEED" for each judged run (--check) it starts
  gate: a file that each judged run waits for (60 s at most) before it answers
  queued: seeds whose judged run, served, waits (5 s at most) until the next
    command line is in the process's input before it goes on, and fails
    with status 3 and no run record when none comes
  sleep: {seed: seconds}: seeds whose run takes that long
"""
import json
import os
import select
import signal
import sys
import time

TOLD = json.loads(os.environ.get("FAKE_SIM", "{}"))
QUEUED_SECONDS = 5.0


class Input:
    """The command lines of --serve, read from the descriptor itself so that
    a run can tell whether the next one is already there."""

    def __init__(self):
        self.pending = b""

    def more(self, seconds=None):
        """Reads what has come, waiting seconds at most (None: as long as it
        takes); False at the input's end or when nothing came."""
        if seconds is not None and not select.select([0], [], [], seconds)[0]:
            return False
        chunk = os.read(0, 1 << 16)
        self.pending += chunk
        return bool(chunk)

    def line(self):
        while b"\n" not in self.pending:
            if not self.more():
                return None
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode()

    def queued(self, seconds):
        deadline = time.monotonic() + seconds
        while b"\n" not in self.pending:
            if not self.more(max(0.0, deadline - time.monotonic())):
                return False
        return True


INPUT = None  # served: the process's input
COVERAGE = {"speed.standing": 4, "hold.atWindow": 0}


def failure(rule, frame, message, site=None):
    return {"rule": rule, "requires": "what %s requires" % rule, "frame": frame, "call": 1, "expected": None,
            "got": None, "entities": [], "why": message, "message": message, "site": site}


def record(args, frames, judged, fail=None):
    """The run's record, as the simulator prints it with --json."""
    checked = "--check" in args
    return json.dumps({"record": "run", "verdict": ("fail" if fail else "pass") if checked else "ran",
                       "frames": frames, "judgedFrames": judged if checked else 0, "calls": 3 * judged,
                       "coverage": dict(COVERAGE) if checked else None, "failure": fail}) + "\n"


def tell(args, out, text):
    if "--json" in args:
        out.write(text)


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
    awaits = "--check" in args and INPUT is not None and seed in TOLD.get("queued", [])
    if awaits and not INPUT.queued(QUEUED_SECONDS):
        err.write("surge sim: no run was queued behind seed %d\n" % seed)
        return 3
    time.sleep(TOLD.get("sleep", {}).get(str(seed), 0))
    if seed in TOLD.get("crash", []):
        os.kill(os.getpid(), signal.SIGSEGV)
    if seed in TOLD.get("exit", []):
        message = "the plugin did not return to the host within 10 s (frame 5)"
        tell(args, out, record(args, frames, 5, failure("run.host-wait", 5, message)))
        out.flush()
        sys.stderr.write("surge sim: %s\n" % message)
        sys.stderr.flush()
        os._exit(1)
    if seed in TOLD.get("silent", []):
        sys.stderr.write("something went wrong\n")
        sys.stderr.flush()
        os._exit(1)
    if seed in TOLD.get("hang", []):
        time.sleep(3600)
    if seed in TOLD.get("last", []):
        message = "access violation reading 0x0 at TrafficSurge.asi+0x1234 (frame 3)"
        err.write("surge sim: %s\n" % message)
        tell(args, out, record(args, frames, 3, failure("run.crash", 3, message, "TrafficSurge.asi+0x1234")))
        return None
    if "--export" in args:
        message = "the fake simulator exports nothing"
        err.write("surge sim: %s\n" % message)
        tell(args, out, record(args, frames, 0, failure("run.export", 0, message)))
        return 1
    ruled = TOLD.get("rules", {}).get(str(seed))
    if ruled and "--check" in args:
        rule, site, frame = ruled
        message = "(frame %d, call 1) %s broken" % (frame, rule)
        err.write("surge sim: --check: %s\n" % message)
        tell(args, out, record(args, frames, frame, failure(rule, frame, message, site)))
        return 1
    out.write("judged %d frames, %d calls: every call as the rules prescribe\n" % (frames, 3 * frames))
    tell(args, out, record(args, frames, frames))
    return 0


def serve(folder):
    # As the simulator does: the output file written from its start for each
    # run and never cut (what a run that dies wrote is read back from it),
    # the error file cut for each.
    global INPUT
    INPUT = Input()
    out = open(os.path.join(folder, "out"), "w+")
    while True:
        line = INPUT.line()
        if line is None:
            break
        args = line.split("\t")
        out.seek(0)
        with open(os.path.join(folder, "err"), "w+") as err:
            status = run(args, out, err)
            written = out.tell()
            out.seek(0)
            err.seek(0)
            said, complained = out.read(written).encode(), err.read().encode()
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
