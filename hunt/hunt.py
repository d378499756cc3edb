#!/usr/bin/env python3
"""./surge hunt: seeded worlds through the plugin, every call judged by the
rules' model (sim --check); each failure exported as a scenario file, shrunk
and handed over in a folder of its own. docs/hunting.md tells the rest.

./surge builds what a hunt needs and starts this with the tools' paths first
(--tool-*), then the user's options. Exit status: 0 nothing found, 1 a
finding, 2 a bad command line or a hunt that could not run.
"""
import argparse
import collections
import copy
import ctypes
import dataclasses
import fcntl
import hashlib
import json
import os
import queue
import select
import socket
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shrink  # noqa: E402

NAME = "surge hunt"
MAX_SEED = (1 << 64) - 1
MAX_FRAMES = 1000000

# The bounds of the hunt's runs, all here. Time: a judged run goes at
# thousands of frames a second; a run that has not ended after this (plus a
# second per thousand frames) hangs. Memory (the simulator's --memory, in
# MB): the memory available when the hunt starts, shared among its jobs, and
# never more than a single run's own default; below RUN_MEMORY_FLOOR a job
# would not fit, and the hunt runs fewer at a time. A frame's calls are
# bounded by the simulator itself (10^6).
RUN_SECONDS = 30.0
RUN_MEMORY_DEFAULT = 2048
RUN_MEMORY_FLOOR = 256
SHRINK_BUDGET = 2000  # candidates tried per finding, whatever the speed
SHRINK_SECONDS = 60.0
# How long a stopped hunt waits for its Wine server to end.
STOP_SECONDS = 3.0
MAX_SHARDS = 256  # the jobs a CI matrix holds


class Usage(Exception):
    pass


class Failure(Exception):
    """The hunt cannot go on: a tool refused or failed."""


# ---------------------------------------------------------------- processes

_live = set()
_live_lock = threading.Lock()
_stopping = threading.Event()
# When the hunt began: its wall time in all counts from here, the plugin's
# check and the Wine server's start included.
_STARTED = time.monotonic()


def run(cmd, timeout, cwd=None):
    """Runs cmd in a process group of its own; (status, stdout, stderr), status
    None when it outlived timeout (the group is then killed). The outputs go
    through unnamed files, not pipes: the services Wine starts with its first
    program inherit them and outlive it, and a pipe would stay open."""
    if _stopping.is_set():
        raise Failure("stopped")
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.Popen(cmd, cwd=cwd, stdout=out, stderr=err, stdin=subprocess.DEVNULL, start_new_session=True,
                             preexec_fn=_die_with_parent)
        with _live_lock:
            _live.add(p)
        try:
            status = p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            _kill(p)
            p.wait(timeout=10)
            status = None
        finally:
            with _live_lock:
                _live.discard(p)
        out.seek(0)
        err.seek(0)
        return status, out.read().decode(errors="replace"), err.read().decode(errors="replace")


_libc = ctypes.CDLL(None, use_errno=True) if sys.platform.startswith("linux") else None


def _die_with_parent():
    """In the child: killed with the hunt, even when the hunt is killed
    outright (SIGKILL leaves it no time to kill its runs)."""
    if _libc is not None:
        _libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def _kill(p):
    try:
        os.killpg(p.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def kill_all():
    _stopping.set()
    with _live_lock:
        for p in list(_live):
            _kill(p)


# ---------------------------------------------------------------- many runs a process

# A process serves this many runs at most (those queued to it counted), and
# is given no more once its resident memory passes this share of the bound:
# what a plugin leaks from run to run (and Wine's loader with it) stays far
# below the bound, which is never met in the middle of a run. The run already
# queued to it then still runs there: the other half of the bound is room
# for one more run, and taking the run back would cost a process.
RUNS_A_PROCESS = 2000
MEMORY_SHARE = 0.5
# The runs a process is sent before it answers: the one running and the
# next, so that it never waits for the hunt between two runs.
QUEUED = 2
ANSWER = b"surge-serve "


class Server:
    """One simulator process (--serve) that runs command lines one after
    another, the plugin loaded afresh for each. A run in which the process
    dies, or that outlives its bound, is answered as a run of a process of
    its own would have been; the process is replaced for the next. Runs may
    be sent ahead (queue): each is answered as (item, result) with the item
    it was sent with, in the order sent."""

    def __init__(self, command, memory_mb):
        self.memory_mb = memory_mb
        self.folder = tempfile.mkdtemp(prefix="surge-serve-")
        self.stderr = tempfile.TemporaryFile()
        self.p = subprocess.Popen(command(["--serve", self.folder]), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=self.stderr, start_new_session=True, preexec_fn=_die_with_parent)
        with _live_lock:
            _live.add(self.p)
        self.fd = self.p.stdout.fileno()
        self.buffer = b""
        self.runs = 0
        self.memory_kb = 0
        self.last = False  # the process said its last run is over
        self.ended = False  # its output ended
        self.closed = False
        self.queue = collections.deque()  # (item, timeout) of each run sent and not answered, the first running
        self.deadline = None  # of the first of them, if any
        # The process's output file as its runs left it: each run writes it
        # from its start and none cuts it, so what a run that died wrote is
        # told apart from what earlier runs left beyond it.
        self.mirror = b""

    def fit(self):
        return (not self.last and not self.ended and self.runs < RUNS_A_PROCESS
                and self.memory_kb < self.memory_mb * 1024 * MEMORY_SHARE)

    def send(self, args, timeout, item=None):
        if _stopping.is_set():
            raise Failure("stopped")
        if any("\t" in a or "\n" in a for a in args):
            raise Failure("an argument holds a tab or a line end: %r" % (args,))
        self.runs += 1
        self.queue.append((item, timeout))
        if len(self.queue) == 1:
            self.deadline = time.monotonic() + timeout
        try:
            self.p.stdin.write(("\t".join(args) + "\n").encode())
            self.p.stdin.flush()
        except OSError:
            pass  # it died: told as a death in this run

    def read(self):
        """Takes what the process has written (call when its output is
        ready); False at its end."""
        chunk = os.read(self.fd, 1 << 20)
        if not chunk:
            self.ended = True
            return False
        self.buffer += chunk
        return True

    def answer(self):
        """The first run's (item, (status, stdout, stderr)) once the process
        has answered it whole, else None. The next run's bound starts here,
        as the process starts it."""
        at = self.buffer.find(ANSWER)
        end = self.buffer.find(b"\n", at) if at >= 0 else -1
        if end < 0:
            return None
        fields = self.buffer[at + len(ANSWER):end].split()
        if len(fields) != 6 or not all(f.isdigit() for f in fields[:5]):
            raise Failure("the simulator's answer is not one: %r" % self.buffer[at:end])
        _, status, out_bytes, err_bytes, memory = (int(f) for f in fields[:5])
        start = end + 1
        if len(self.buffer) < start + out_bytes + err_bytes:
            return None
        out = self.buffer[start:start + out_bytes]
        err = self.buffer[start + out_bytes:start + out_bytes + err_bytes]
        self.buffer = self.buffer[start + out_bytes + err_bytes:]
        self.mirror = out + self.mirror[len(out):]
        self.memory_kb = memory
        self.last = fields[5] != b"next"
        return self._answered((status, out.decode(errors="replace"), err.decode(errors="replace")))

    def _answered(self, result):
        item, _ = self.queue.popleft()
        self.deadline = time.monotonic() + self.queue[0][1] if self.queue else None
        return item, result

    def unrun(self):
        """The items of the runs sent that the process will not run (it said
        its last, died or was killed), taken back."""
        items = [item for item, _ in self.queue]
        self.queue.clear()
        self.deadline = None
        return items

    def timed_out(self):
        """The first run has outlived its bound: the process is killed."""
        _kill(self.p)
        self.close()
        return self._answered((None, "", ""))

    def died(self):
        """The process ended in the run: what it said there is in its error
        file, and what it said outside the run (Wine, a watchdog) on its own
        standard error."""
        self._wait()
        said = []
        for name in ("out", "err"):
            try:
                with open(os.path.join(self.folder, name), "rb") as f:
                    said.append(f.read())
            except FileNotFoundError:  # it died before its first run began
                said.append(b"")
        out, err = said
        self.stderr.seek(0)
        err += self.stderr.read()
        self.close()
        # A process that ended itself after its run record (a bound it
        # enforces) is told by that record.
        return self._answered((self.p.returncode, written(out, self.mirror).decode(errors="replace"),
                               err.decode(errors="replace")))

    def run(self, args, timeout):
        """(status, stdout, stderr) of one run, status None when it outlived
        timeout."""
        self.send(args, timeout)
        while True:
            answer = self.answer()
            if answer is not None:
                return answer[1]
            left = self.deadline - time.monotonic()
            if left <= 0:
                return self.timed_out()[1]
            ready, _, _ = select.select([self.fd], [], [], min(left, 0.5))
            if ready and not self.read() or not ready and self.p.poll() is not None:
                return self.died()[1]

    def _wait(self):
        """Waits for the process to end after its input: killed when it has
        not within 10 s."""
        try:
            self.p.stdin.close()
        except OSError:
            pass
        try:
            self.p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            _kill(self.p)
            self.p.wait(timeout=10)

    def close(self):
        if self.closed:
            return
        self.closed = True
        self._wait()
        with _live_lock:
            _live.discard(self.p)
        self.p.stdout.close()
        self.stderr.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def written(now, before):
    """What the last run wrote into an output file that held before and is
    now now: up to the last byte that differs from what was there (a byte
    written alike is lost, which at worst leaves a line that is no record)."""
    end = len(now)
    while end > 0 and end <= len(before) and now[end - 1] == before[end - 1]:
        end -= 1
    return now[:end]


def serve_all(servers, jobs, runs, record):
    """Runs every (key, args, timeout) of runs, jobs at a time, each job's
    runs through one process, on this thread alone: the answers are taken as
    they come, with one wait for all, so that the hunt's own work for a run
    is a few system calls, and each process has its next run queued (QUEUED)
    so that it does not wait for that work. A run queued to a process that
    will not run it (it said its last, or died or was killed in the run
    before) goes to another. record(key, (status, stdout, stderr)) is called
    for each, in the order they end."""
    slots = [None] * jobs  # the process of each job
    again = collections.deque()  # runs taken back from a process: sent first
    runs = iter(runs)

    def take():
        return again.popleft() if again else next(runs, None)

    while True:
        for job in range(jobs):
            while True:
                server = slots[job]
                if server is not None and not server.queue and not server.fit():
                    servers.retire(server)
                    slots[job] = server = None
                if server is not None and (len(server.queue) >= QUEUED or not server.fit()):
                    break
                item = take()
                if item is None:
                    break
                if server is None:
                    slots[job] = server = servers.start()
                server.send(item[1], item[2], item)
        running = [server for server in slots if server is not None and server.queue]
        if not running:
            break
        soonest = min(server.deadline for server in running)
        ready, _, _ = select.select([server.fd for server in running], [], [],
                                    max(0.0, min(soonest - time.monotonic(), 0.5)))
        now = time.monotonic()
        for job, server in enumerate(slots):
            if server is None or not server.queue:
                continue
            if server.fd in ready:
                going = server.read()
                while server.queue:
                    answer = server.answer()
                    if answer is None:
                        break
                    record(answer[0][0], answer[1])
                if server.last:
                    again.extend(server.unrun())
                if going or not server.queue:
                    continue
                answer = server.died()
            elif now >= server.deadline:
                answer = server.timed_out()
            elif not ready and server.p.poll() is not None:
                answer = server.died()
            else:
                continue
            again.extend(server.unrun())
            slots[job] = None
            record(answer[0][0], answer[1])
    for server in slots:
        if server is not None:
            servers.give_back(server)


class Servers:
    """The idle simulator processes of a hunt: each run takes one (or starts
    one) and gives it back, so that a job's runs go to one process."""

    def __init__(self, command, memory_mb):
        self.command = command
        self.memory_mb = memory_mb
        self.idle = []
        self.lock = threading.Lock()
        self.started = 0
        self.ending = []
        # Every process is started by one thread that lasts as long as the
        # hunt: a process dies with the thread that started it
        # (PR_SET_PDEATHSIG), and the shrinker's threads end batch by batch.
        self.requests = queue.Queue()
        threading.Thread(target=self._spawn, daemon=True).start()

    def _spawn(self):
        while True:
            reply = self.requests.get()
            try:
                reply.put(Server(self.command, self.memory_mb))
            except BaseException as e:  # noqa: B902 - handed to the thread that asked
                reply.put(e)

    def run(self, args, timeout):
        with self.lock:
            server = self.idle.pop() if self.idle else None
        if server is None:
            server = self.start()
        try:
            result = server.run(args, timeout)
        except BaseException:
            server.close()
            raise
        self.give_back(server)
        return result

    def start(self):
        if _stopping.is_set():
            raise Failure("stopped")
        with self.lock:
            self.started += 1
        reply = queue.Queue(1)
        self.requests.put(reply)
        server = reply.get()
        if isinstance(server, BaseException):
            raise server
        return server

    def give_back(self, server):
        if server.fit():
            with self.lock:
                self.idle.append(server)
        else:
            self.retire(server)

    def retire(self, server):
        """Ends a process that has served its runs, on a thread of its own:
        the runs of the other jobs do not wait for its end."""
        ending = threading.Thread(target=server.close, daemon=True)
        ending.start()
        with self.lock:
            self.ending.append(ending)

    def close(self):
        with self.lock:
            idle, self.idle = self.idle, []
            ending, self.ending = self.ending, []
        for server in idle:
            server.close()
        for thread in ending:
            thread.join()


class Sim:
    """The simulator of one path: the native program, or the runner under
    Wine with a plugin."""

    def __init__(self, tools, native, plugin, memory=RUN_MEMORY_DEFAULT, fresh_process=False):
        self.native = native
        self.plugin = plugin
        self.tools = tools
        self.memory = memory
        # One process a run, as a plugin that leaves something behind needs;
        # else a process serves many runs (Servers), each with the bound.
        self.servers = None if fresh_process else Servers(self.program, memory)
        self.fresh = 0
        self.lock = threading.Lock()

    def program(self, args):
        """The simulator with args, as they are."""
        if self.native:
            return [self.tools.native_sim] + args
        return ["sh", self.tools.wine_run, self.tools.prefix, self.tools.runner, windows_path(self.plugin), "--"] + args

    def command(self, args):
        """A run's command, its memory bound given."""
        return self.program(self.bounded(args))

    def bounded(self, args):
        return args + ["--memory", str(self.memory)]

    def execute(self, args, timeout):
        if self.servers is None:
            with self.lock:
                self.fresh += 1
            return run(self.command(args), timeout)
        return self.servers.run(self.bounded(args), timeout)

    def processes(self):
        """The simulator processes started so far."""
        return self.servers.started if self.servers else self.fresh

    def close(self):
        if self.servers:
            self.servers.close()

    def judge(self, args, frames, refusal_ok=False):
        """Runs with --check: a Verdict (passed, failed, or "refused" for a
        scenario the simulator refuses, when refusal_ok: a shrinker's
        candidate may be no valid file)."""
        timeout = RUN_SECONDS + frames / 1000.0
        return self.verdict(args, timeout, self.execute(args + ["--check", "--json"], timeout), refusal_ok)

    def judge_all(self, runs, jobs, record):
        """Judges every (key, args, frames) of runs, jobs at a time;
        record(key, verdict) as each ends, on this thread."""
        if self.servers is not None:
            def timed():
                for key, args, frames in runs:
                    timeout = RUN_SECONDS + frames / 1000.0
                    yield (key, args, timeout), self.bounded(args + ["--check", "--json"]), timeout
            serve_all(self.servers, jobs, timed(),
                      lambda run, result: record(run[0], self.verdict(run[1], run[2], result)))
            return
        lock = threading.Lock()
        work = iter(runs)
        errors = []

        def job():
            try:
                while not errors:
                    with lock:
                        item = next(work, None)
                    if item is None:
                        return
                    key, args, frames = item
                    verdict = self.judge(args, frames)
                    with lock:
                        record(key, verdict)
            except BaseException as e:  # noqa: B902 - handed to the calling thread
                errors.append(e)
        threads = [threading.Thread(target=job, daemon=True) for _ in range(jobs)]
        for t in threads:
            t.start()
        for t in threads:
            while t.is_alive():
                t.join(0.25)
        if errors:
            raise errors[0]

    def verdict(self, args, timeout, result, refusal_ok=False):
        """A judged run's Verdict, from its run record; a run that left none
        (it outlived its bound, a signal ended it) gets one the hunt makes."""
        status, out, err = result
        if status == 2 and refusal_ok:
            return Verdict("refused", said=err.strip())
        if status == 2:
            raise Failure("%s refused:\n%s" % (" ".join(self.command(args + ["--check"])), err.strip()))
        record = run_record(out)
        if record is None:
            failure = own_failure(status, timeout, err)
            if failure is None:
                raise Failure("%s: a judged run ended without its run record:\n%s" %
                              (" ".join(self.command(args + ["--check", "--json"])), (out + err)[-2000:]))
            return Verdict("fail", failure=failure)
        return Verdict.of(record)

    def fold(self, folder):
        """The shrinker's fold: a scenario's run from frame k on, its world as
        the run left it there (motion and the plugin's writes included), as
        the simulator exports it (--export-from); None when it cannot."""
        def fold(doc, k):
            if not 0 < k < doc["frames"]:
                return None
            given, folded = os.path.join(folder, ".fold.json"), os.path.join(folder, ".folded.json")
            with open(given, "w") as f:
                f.write(shrink.key_of(doc))
            try:
                status, _, _ = run(self.command([given, "--export", folded, "--export-from", str(k)]),
                                   RUN_SECONDS + doc["frames"] / 1000.0)
                # Status 1: the plugin failed after frame k (a crash, say); the
                # world at k was still exported. The judge decides whether the
                # fold fails the same way.
                if status not in (0, 1) or not os.path.isfile(folded):
                    return None
                with open(folded) as f:
                    out = json.load(f)
            except (OSError, ValueError):
                return None
            finally:
                for path in (given, folded):
                    if os.path.exists(path):
                        os.remove(path)
            # The file's own description, not the export's.
            out.pop("description", None)
            if "description" in doc:
                out = dict([("description", doc["description"])] + list(out.items()))
            return out
        return fold

    def scenarios(self, folder):
        """The simulator's edits of scenario files, its files in folder: the
        native build's where there is one, as no plugin runs in them."""
        return shrink.Scenarios([self.tools.native_sim] if self.tools.native_sim else self.program([]), folder)

    def outputs(self, args):
        """A run that is not judged (an export, a page): its status and its
        run record, the hunt's own when it left none."""
        args = args + ["--json"]
        status, out, err = self.execute(args, RUN_SECONDS * 4)
        if status == 2:
            raise Failure("%s: %s" % (" ".join(self.command(args)), err.strip() or "refused"))
        record = run_record(out)
        if record is None:
            failure = own_failure(status, RUN_SECONDS * 4, err)
            record = {"record": "run", "verdict": "fail" if failure else "ran", "failure": failure}
        return status, record


def available_mb():
    """The memory the kernel reckons available now, in MB; None unknown."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) // 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def run_bounds(jobs, cap, available):
    """(jobs, MB a run): the available memory shared among the jobs, at most
    cap each; fewer jobs when a share would fall below the floor."""
    if available is None:
        return jobs, cap
    floor = min(RUN_MEMORY_FLOOR, cap)
    if available // jobs >= floor:
        return jobs, min(cap, available // jobs)
    fewer = max(1, min(jobs, available // floor))
    return fewer, min(cap, max(floor, available // fewer))


def windows_path(path):
    return "Z:" + os.path.abspath(path)


# ---------------------------------------------------------------- the run record

# The rules of the runs that the hunt bounds itself, whose failure records it
# makes since the run could not: the one place they are worded.
HUNT_RULES = {
    "run.time": "a run ends within its bound of time (%.0f s and a second per thousand frames)",
    "run.signal": "no signal ends a run",
    "run.no-record": "a run that ends says how, in its run record",
}


def run_record(out):
    """The run record a run printed as the last line of its standard output
    (--json), or None when it printed none."""
    lines = out.rstrip("\n").rsplit("\n", 1)
    try:
        record = json.loads(lines[-1])
    except ValueError:
        return None
    return record if isinstance(record, dict) and record.get("record") in ("run", "check") else None


def hunt_failure(rule, message, why=""):
    """A failure record of the hunt's own, in the simulator's shape: the
    frame (null) and the call are not known."""
    requires = HUNT_RULES[rule] % RUN_SECONDS if "%" in HUNT_RULES[rule] else HUNT_RULES[rule]
    return {"rule": rule, "requires": requires, "frame": None, "call": 0, "expected": None, "got": None,
            "entities": [], "why": why or message, "message": message, "site": None}


def own_failure(status, timeout, err):
    """The failure record of a run that left none: it outlived its bound
    (status None), a signal ended it, or it ended without one (its last
    line of complaint quoted); None for a run that ended well."""
    if status is None:
        return hunt_failure("run.time", "the run did not end within %.0f s" % timeout)
    killed = signal_death(status)
    if killed:
        return hunt_failure("run.signal", killed)
    if status == 0:
        return None
    said = [line.strip() for line in err.splitlines() if line.strip()]
    return hunt_failure("run.no-record", "the run ended with status %d and no run record%s" % (
        status, ": " + said[-1] if said else ""))


def kind_of(failure):
    """A failure's kind: its rule and the plugin's call site (None when the
    run does not know it), as the shrinker tells failures apart."""
    return shrink.kind(failure)


def kind_words(kind):
    rule, site = kind
    return "%s at %s" % (rule or "(no rule)", site) if site else rule or "(no rule)"


@dataclasses.dataclass
class Verdict:
    """What a judged run says: "pass", "fail" (failure: its failure record)
    or "refused" (said: why; a candidate that is no valid scenario)."""
    verdict: str
    frames: int = 0  # the frames judged: up to the failing one
    calls: int = 0
    coverage: dict = dataclasses.field(default_factory=dict)  # class -> times reached, 0 for none
    failure: dict = None
    said: str = ""

    @classmethod
    def of(cls, record):
        failure = record.get("failure")
        return cls("fail" if failure else "pass", frames=record.get("judgedFrames") or 0,
                   calls=record.get("calls") or 0, coverage=dict(record.get("coverage") or {}), failure=failure)

    @property
    def kind(self):
        return kind_of(self.failure) if self.failure else None

    @property
    def message(self):
        return self.failure["message"] if self.failure else ""

    @property
    def headline(self):
        """The message's first line (a sanitizer's report follows it)."""
        return self.message.split("\n", 1)[0]

    @property
    def frame(self):
        """The failing frame, or None when it is not known."""
        return self.failure.get("frame") if self.failure else None


def add_coverage(total, classes):
    """Counts a run in total for each class it reached; a class it names but
    did not reach is known with no run."""
    for name, times in classes.items():
        total[name] = total.get(name, 0) + (1 if times else 0)


def signal_death(status):
    """What a status says of a run that a signal ended, or None: a negative
    one is Python's, 128 + N the shell's (a run under Wine goes through sh,
    and nothing it runs exits with more than 125 itself)."""
    if status is None:
        return None
    number = -status if status < 0 else status - 128 if 128 < status < 128 + 65 else None
    if number is None:
        return None
    try:
        name = signal.Signals(number).name
    except ValueError:
        name = "signal %d" % number
    # The kernel's out-of-memory killer sends SIGKILL, and nothing else of ours does.
    return "killed by %s%s" % (name, " (out of memory?)" if number == signal.SIGKILL else "")


# ---------------------------------------------------------------- findings

def entities_of(doc):
    return len(shrink.entity_handles(doc))


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def commit_of(root):
    try:
        head = subprocess.run(["git", "-C", root, "rev-parse", "HEAD"], capture_output=True, text=True, timeout=10)
        if head.returncode != 0:
            return "unknown (not a git checkout)"
        dirty = subprocess.run(["git", "-C", root, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True, timeout=10)
        return head.stdout.strip() + (" with uncommitted changes" if dirty.stdout.strip() else "")
    except (OSError, subprocess.TimeoutExpired):
        return "unknown (git did not answer)"


def page_at(html, frame):
    """The page, opened at frame unless the address names another: a line of
    script ahead of the viewer's, which reads the frame from the address."""
    opener = "<script>if (!location.hash) history.replaceState(null, '', '#frame=%d');</script>\n" % frame
    head = html.find("<head>")
    if head < 0:
        raise Failure("the page has no <head>")
    cut = head + len("<head>") + 1
    return html[:cut] + opener + html[cut:]


# Of each kind of failure, this many seeds are exported and shrunk and the
# smallest is its finding (the first seed's world need not be the one that
# shrinks best); the export of at most TRIED_A_KIND of its seeds is tried.
SHRUNK_A_KIND = 3
TRIED_A_KIND = 8
SEEDS_SHOWN = 5  # the seeds of a kind named in its line


class NotExported(Exception):
    """A seed's run could not be exported as its failure: why."""


def judge_docs(sim, folder, docs, jobs):
    """The failure record of each scenario's judged run, or None where it
    passed (or was refused), run jobs at a time: the shrinker's judge."""
    def one(i_doc):
        i, doc = i_doc
        path = os.path.join(folder, ".try-%d.json" % i)
        with open(path, "w") as f:
            f.write(shrink.key_of(doc))
        try:
            verdict = sim.judge([path], doc["frames"], refusal_ok=True)
        finally:
            os.remove(path)
        return verdict.failure if verdict.verdict == "fail" else None
    with ThreadPoolExecutor(max(1, min(jobs, len(docs)))) as pool:
        return list(pool.map(one, enumerate(docs)))


@dataclasses.dataclass
class Shrunk:
    """A seed of a kind, exported up to its failing frame and shrunk."""
    seed: int
    folder: str
    original: dict
    original_text: str
    doc: dict
    notes: list


def group_kinds(seeds, results):
    """[(kind, [seeds])] of the failed seeds, kinds in the order of their first seed."""
    kinds = {}
    for seed in sorted(seeds):
        kinds.setdefault(results[seed].kind, []).append(seed)
    return list(kinds.items())


def export_seed(sim, options, seed, verdict, exported):
    """Exports the seed's run up to its failing frame and no further (a
    world whose later frames blow up does not lose it); returns the
    scenario's text. Raises NotExported when the run fails otherwise."""
    # A failure at the load (frame -1) or the unload (-2) needs the whole run.
    at = verdict.frame
    frames = options.frames if at is None or at < 0 else min(options.frames, at + 1)
    status, record = sim.outputs(seed_args(options, seed, frames) + ["--export", exported])
    failure = record.get("failure")
    # A run that ends in the finding's own failure (a crash, the stack guard,
    # a bound) still exports the frames it ran, the failing one included.
    if failure is not None and (status == 0 or kind_of(failure) != verdict.kind):
        raise NotExported(Verdict("fail", failure=failure).headline)
    if status not in (0, 1) or not os.path.isfile(exported):
        raise NotExported("%s; it wrote no scenario" % (Verdict("fail", failure=failure).headline if failure else
                                                         "the run ended with status %s" % status))
    with open(exported) as f:
        return f.read()


def shrink_seed(sim, options, seed, verdict, jobs, folder):
    """The seed's run exported into folder/scenario.json and shrunk there."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    exported = os.path.join(folder, "scenario.json")
    text = export_seed(sim, options, seed, verdict, exported)
    original = json.loads(text)
    doc, notes = original, []
    replay = judge_docs(sim, folder, [original], 1)[0]
    if replay is None or kind_of(replay) != verdict.kind:
        notes.append("not shrunk: the exported scenario does not fail the same way")
    else:
        started = time.monotonic()
        doc, _, attempts, stopped = shrink.shrink(
            original, lambda docs: judge_docs(sim, folder, docs, jobs), verdict.kind, replay["frame"], SHRINK_BUDGET,
            batch=jobs, seconds=SHRINK_SECONDS, fold=sim.fold(folder), scenarios=sim.scenarios(folder))
        notes.append("shrunk in %d tries, %.1f s%s" % (attempts, time.monotonic() - started, {
            "": "", "budget": ", stopped at the budget of %d tries" % SHRINK_BUDGET,
            "time": ", stopped at the minute's bound"}[stopped]))
    with open(exported, "w") as f:
        f.write(shrink.dump(doc))
    return Shrunk(seed, folder, original, text, doc, notes)


def hand_over(sims, o, kind, seeds, results, plugin_sum, commit, progress=None):
    """One finding for a kind: of its first seeds, each exported up to its
    failing frame and shrunk, the smallest (the earliest of equals) handed
    over in DIR/seed-S/, the others' folders removed. A run of a seed that
    fails otherwise on the way (the plugin failing differently, a bound
    passed) leaves that seed out; the plugin's failure is the finding's,
    never the hunt's. Returns the kind's entry of summary.json."""
    entry = {"rule": kind[0], "site": kind[1], "count": len(seeds), "seeds": seeds}
    first = results[seeds[0]]
    # A run that hangs is handed over as its seed: every run of it would wait
    # for the bound again.
    if first.failure["rule"] == "run.time":
        return dict(entry, finding=handed_as_seed(o, seeds[0], first, plugin_sum, commit, entry, []),
                    shrunk=[], notExported=[])
    best, shrunk, missed = None, [], []
    for seed in seeds[:TRIED_A_KIND]:
        if len(shrunk) == SHRUNK_A_KIND:
            break
        if progress:
            progress(seed)
        path = seed_path(o, seed)
        folder = os.path.join(o.out, "seed-%d" % seed)
        try:
            one = shrink_seed(sims[path], path_options(o, path), seed, results[seed], o.jobs, folder)
        except NotExported as e:
            missed.append({"seed": seed, "why": str(e)})
            shutil.rmtree(folder, ignore_errors=True)
            continue
        except (Failure, OSError, ValueError) as e:
            if _stopping.is_set():
                raise
            missed.append({"seed": seed, "why": "not finished: %s" % e})
            shutil.rmtree(folder, ignore_errors=True)
            continue
        size = finding_size_of(one.doc)
        shrunk.append(dict(zip(("seed", "frames", "entities", "bytes"), (seed,) + size)))
        if best is None or size < finding_size_of(best.doc):
            if best is not None:
                shutil.rmtree(best.folder, ignore_errors=True)
            best = one
        else:
            shutil.rmtree(one.folder, ignore_errors=True)
    entry.update(shrunk=shrunk, notExported=missed)
    if best is None:
        return dict(entry, finding=handed_as_seed(o, seeds[0], first, plugin_sum, commit, entry, missed))
    path = seed_path(o, best.seed)
    options = path_options(o, path)
    try:
        return dict(entry, finding=paged(sims[path], options, best, results[best.seed], plugin_sum, commit, entry))
    except (Failure, OSError, ValueError) as e:
        if _stopping.is_set():
            raise
        lines, fields = finding_head(options, best.seed, results[best.seed], plugin_sum, commit, entry)
        write_finding(best.folder, lines + ["not finished: %s" % e, "replay: ./surge sim%s %s --check" % (
            replay_path(options), os.path.join(best.folder, "scenario.json"))], dict(fields, scenario="scenario.json"))
        return dict(entry, finding={"seed": best.seed, "folder": "seed-%d" % best.seed, "path": path,
                                    "frame": results[best.seed].frame, "message": results[best.seed].headline,
                                    "page": None, "notFinished": str(e)})


def finding_size_of(doc):
    """What makes one shrunk scenario smaller than another: frames, then
    entities, then bytes as the file is written (summary.json's "shrunk")."""
    return doc["frames"], entities_of(doc), len(shrink.dump(doc).encode())


def finding_head(o, seed, verdict, plugin_sum, commit, entry):
    """The first lines of finding.txt, and finding.json's fields."""
    shown = seed_list(entry["seeds"])
    lines = [
        "seed: %d (%d frames, %s)" % (seed, o.frames, PATH_WORDS[path_of(o)]),
        "plugin: %s%s" % (plugin_sum, " (the simulator program)" if o.native else " " + o.plugin_shown),
        "commit: %s" % commit,
        "kind: %s, met by %d seed%s (%s)" % (kind_words(verdict.kind), entry["count"],
                                              "" if entry["count"] == 1 else "s", shown),
        "message: %s" % verdict.headline,
    ]
    fields = {"seed": seed, "path": path_of(o), "frames": o.frames, "plugin": plugin_sum,
              "pluginFile": None if o.native else os.path.basename(o.plugin_shown), "commit": commit,
              "rule": verdict.kind[0], "site": verdict.kind[1], "seeds": entry["seeds"], "failure": verdict.failure}
    return lines, fields


def write_finding(folder, lines, fields):
    with open(os.path.join(folder, "finding.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    write_whole(os.path.join(folder, "finding.json"), json.dumps(fields, indent=1) + "\n")


def handed_as_seed(o, seed, verdict, plugin_sum, commit, entry, missed):
    """A kind's finding with no scenario: a run that hung, or none of whose
    seeds could be exported; its replay is the seed's."""
    folder = os.path.join(o.out, "seed-%d" % seed)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    lines, fields = finding_head(o, seed, verdict, plugin_sum, commit, entry)
    check = "" if verdict.failure["rule"] == "run.time" else " --check"
    lines += ["not exported: seed %d: %s" % (m["seed"], m["why"]) for m in missed]
    lines.append("replay: ./surge sim%s --random %d --frames %d%s" % (replay_path(o), seed, o.frames, check))
    write_finding(folder, lines, dict(fields, scenario=None))
    return {"seed": seed, "folder": "seed-%d" % seed, "path": path_of(o), "frame": verdict.frame,
            "message": verdict.headline, "page": None}


def paged(sim, o, best, verdict, plugin_sum, commit, entry):
    """The kind's chosen finding: the small scenario's own run, its message,
    its trace, its page; finding.txt and finding.json."""
    folder, exported = best.folder, os.path.join(best.folder, "scenario.json")
    text = shrink.dump(best.doc)
    final = sim.judge([exported], best.doc["frames"], refusal_ok=True)
    shown = max(0, final.frame or 0)
    trace, page = os.path.join(folder, "trace.jsonl"), os.path.join(folder, "page.html")
    # Judged, so that the page shows the failure where it happened; a run
    # that cannot be judged to its end (status 2) is written unjudged.
    status, _, err = run(sim.command([exported, "--check", "--trace", trace, "--html", page]), RUN_SECONDS * 4)
    if status is None or status == 2:
        sim.outputs([exported, "--trace", trace, "--html", page])
    if not os.path.isfile(page):
        raise Failure("the page of scenario.json was not written: %s" % (err.strip() or "status %s" % status))
    with open(page) as f:
        html = f.read()
    with open(page, "w") as f:
        f.write(page_at(html, shown))
    sizes = {"frames": [best.original["frames"], best.doc["frames"]],
             "entities": [entities_of(best.original), entities_of(best.doc)],
             "bytes": [len(best.original_text.encode()), len(text.encode())]}
    lines, fields = finding_head(o, best.seed, verdict, plugin_sum, commit, entry)
    lines += ["message of scenario.json: %s" % (final.headline or "(passes: %s)" % final.verdict),
              "frames: %d -> %d (exported up to its failing frame, of %d)" % (
                  sizes["frames"][0], sizes["frames"][1], o.frames),
              "entities: %d -> %d" % tuple(sizes["entities"]),
              "bytes: %d -> %d" % tuple(sizes["bytes"])] + best.notes + [
        "shrunk: %s; this one the smallest" % ", ".join(
            "seed %d to %d frames" % (s["seed"], s["frames"]) for s in entry["shrunk"]),
        "replay: ./surge sim%s %s --check" % (replay_path(o), exported),
        "page: page.html opens at frame %d" % shown]
    write_finding(folder, lines, dict(fields, scenario="scenario.json", scenarioFailure=final.failure, **sizes))
    return dict({"seed": best.seed, "folder": "seed-%d" % best.seed, "path": path_of(o), "frame": final.frame,
                 "message": final.headline or verdict.headline,
                 "page": "seed-%d/page.html" % best.seed}, **sizes)


def seed_list(seeds):
    """A few of a kind's seeds, by name."""
    shown = ", ".join(str(s) for s in seeds[:SEEDS_SHOWN])
    return shown + (", ..." if len(seeds) > SEEDS_SHOWN else "")


def replay_path(options):
    ini = " --ini " + options.ini if options.ini else ""
    if path_of(options) != "wine":
        return " --" + PATH_OPTION[path_of(options)] + ini
    return (" --plugin " + options.plugin if options.plugin_shown != "dist/TrafficSurge.asi" else "") + ini


# ---------------------------------------------------------------- the sanitized path

# A default hunt runs one seed in this many on the sanitized native build
# (ASan and UBSan), beside the Wine ones: a memory fault that lands where no
# host looks (padding, a freed block still holding its bytes) is loud there.
SANITIZED_SHARE = 8
PATH_WORDS = {"wine": "under Wine", "native": "native build", "sanitized": "sanitized native build (ASan, UBSan)"}
PATH_OPTION = {"native": "native", "sanitized": "sanitize", "wine": "wine"}


def path_of(o):
    """The path a hunt's options (or a seed's, path_options) run on: wine,
    native, sanitized, or mixed (the default: Wine and a sanitized share)."""
    return getattr(o, "path", "native" if o.native else "wine")


def seed_path(o, seed):
    """The path that runs a seed of the hunt."""
    if path_of(o) != "mixed":
        return path_of(o)
    return "sanitized" if seed % SANITIZED_SHARE == 0 else "wine"


def path_options(o, path):
    """The hunt's options for the seeds of one path."""
    one = argparse.Namespace(**vars(o))
    one.path = path
    one.native = path != "wine"
    return one


def path_tools(tools, path):
    """The tools of one path: the sanitized one's simulator is its own."""
    if path != "sanitized":
        return tools
    one = copy.copy(tools)
    one.native_sim = tools.sanitized_sim
    return one


def builds_needed(o):
    """What ./surge builds before it starts a hunt (--tool-parse-only prints
    it), in this order: native, sanitized, wine (the plugin and its runner);
    nothing for the help, a merge, a matrix or a shrink."""
    if o.help or o.merge is not None or o.matrix is not None or o.tool_shrink:
        return []
    return {"native": ["native"], "sanitized": ["sanitized"], "wine": ["wine"],
            "mixed": ["sanitized", "wine"]}[path_of(o)]


def choose_path(o):
    """o.path from --wine, --native and --sanitize, at most one of them; a
    hunt of a plugin file runs under Wine alone (the sanitized build is this
    tree's, not the file's)."""
    chosen = [name for name, given in (("wine", o.wine), ("native", o.native), ("sanitized", o.sanitize)) if given]
    if len(chosen) > 1:
        raise Usage("--wine, --native and --sanitize each pick one path; give one of them")
    if chosen:
        o.path = chosen[0]
    else:
        o.path = "wine" if o.plugin else "mixed"
    if o.path == "sanitized" and o.plugin:
        raise Usage("--plugin names a Windows plugin, run under Wine; --sanitize runs the sanitized native build")
    o.native = o.path in ("native", "sanitized")


def judge_paths(o, sims, jobs, record):
    """Judges every seed of the hunt on its path, one path after another."""
    for path, sim in sims.items():
        seeds = (seed for seed in shard_seeds(o) if seed_path(o, seed) == path)
        sim.judge_all(((seed, seed_args(o, seed), o.frames) for seed in seeds), jobs, record)


def paths_summary(o, counts):
    """The summary's fields of the paths the seeds ran on."""
    return {"path": {"mixed": "wine+sanitized"}.get(path_of(o), path_of(o)),
            "paths": dict(sorted(counts.items()))}


def paths_text(s):
    """How the summary's seeds were shared among the paths."""
    paths = s.get("paths") or {}
    if s["path"] != "wine+sanitized" or not paths:
        return PATH_WORDS.get(s["path"], s["path"])
    return "%d under Wine, %d on the sanitized native build (ASan, UBSan; one seed in %d)" % (
        paths.get("wine", 0), paths.get("sanitized", 0), SANITIZED_SHARE)


# ---------------------------------------------------------------- the command line

class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise Usage(message)


def seed_range(text):
    parts = text.split("-")
    try:
        if len(parts) == 1:
            a = b = int(parts[0])
        elif len(parts) == 2:
            a, b = int(parts[0]), int(parts[1])
        else:
            raise ValueError
        if not all(p.isdigit() for p in parts):
            raise ValueError
    except ValueError:
        raise Usage("--seeds: expected A-B or A, whole numbers from 0 to %d, got \"%s\"" % (MAX_SEED, text))
    if a > b or b > MAX_SEED:
        raise Usage("--seeds: expected A-B with A <= B <= %d, got \"%s\"" % (MAX_SEED, text))
    return a, b


def shard(text):
    parts = text.split("/")
    if len(parts) != 2 or not all(p.isdigit() for p in parts) or not 1 <= int(parts[0]) <= int(parts[1]):
        raise Usage("--shard: expected K/N with 1 <= K <= N, got \"%s\"" % text)
    return int(parts[0]), int(parts[1])


def whole(name, lo, hi):
    def read(text):
        if not text.isdigit() or not lo <= int(text) <= hi:
            raise Usage("%s: expected a whole number from %d to %d, got \"%s\"" % (name, lo, hi, text))
        return int(text)
    return read


def parse(argv):
    p = Parser(prog="./surge hunt", add_help=False)
    p.add_argument("--tool-root", required=True)
    p.add_argument("--tool-native-sim", default="")
    p.add_argument("--tool-runner", default="")
    p.add_argument("--tool-wine-run", default="")
    p.add_argument("--tool-prefix", default="")
    p.add_argument("--tool-plugin", default="")
    p.add_argument("--tool-here", default=".")
    p.add_argument("--tool-build", default="")  # the build trees' folder: build/hunt/ is the default --out
    p.add_argument("--tool-parse-only", action="store_true")
    p.add_argument("--tool-shrink", default="")
    # The tests' own bounds: a run's, and the runs of a process.
    p.add_argument("--tool-run-seconds", type=float, default=None)
    p.add_argument("--tool-runs-a-process", type=int, default=None)
    # A Wine server that someone else keeps (a test run's): neither started nor stopped.
    p.add_argument("--tool-server-kept", action="store_true")
    p.add_argument("--seeds", default="1-100")
    p.add_argument("--frames", default="1000")
    p.add_argument("--jobs", default=str(os.cpu_count() or 1))
    p.add_argument("--memory", default=str(RUN_MEMORY_DEFAULT))
    p.add_argument("--native", action="store_true")
    p.add_argument("--wine", action="store_true")
    p.add_argument("--sanitize", action="store_true")
    p.add_argument("--tool-sanitized-sim", default="")
    p.add_argument("--fresh-process", action="store_true")
    p.add_argument("--plugin", default="")
    p.add_argument("--ini", default="")
    p.add_argument("--out", default="")
    p.add_argument("--shard", default="1/1")
    p.add_argument("--merge", nargs="+", default=None)
    p.add_argument("--markdown", default="")
    p.add_argument("--matrix", default=None)
    p.add_argument("-h", "--help", action="store_true")
    o = p.parse_args(argv)
    global RUN_SECONDS, RUNS_A_PROCESS
    if o.tool_run_seconds is not None:
        RUN_SECONDS = o.tool_run_seconds
    if o.tool_runs_a_process is not None:
        RUNS_A_PROCESS = o.tool_runs_a_process
    if o.markdown and o.merge is None:
        raise Usage("--markdown goes with --merge")
    if o.matrix is not None:
        o.matrix = whole("--matrix", 1, MAX_SHARDS)(o.matrix)
        return o
    if o.help or o.merge is not None or o.tool_shrink:
        return o
    o.first, o.last = seed_range(o.seeds)
    o.frames = whole("--frames", 1, MAX_FRAMES)(o.frames)
    o.jobs = whole("--jobs", 1, 1024)(o.jobs)
    o.memory = whole("--memory", 16, RUN_MEMORY_DEFAULT)(o.memory)
    o.shard_k, o.shard_n = shard(o.shard)
    if o.native and o.plugin:
        raise Usage("--plugin names a Windows plugin, run under Wine; --native runs the native build")
    choose_path(o)
    here = o.tool_here

    def local(path):
        return path if os.path.isabs(path) else os.path.normpath(os.path.join(here, path))
    o.out = local(o.out) if o.out else os.path.join(o.tool_build or os.path.join(o.tool_root, "build"), "hunt")
    o.plugin_shown = o.plugin or "dist/TrafficSurge.asi"
    o.plugin = local(o.plugin) if o.plugin else o.tool_plugin
    if o.path in ("wine", "mixed") and (o.plugin_shown != "dist/TrafficSurge.asi" or not o.tool_parse_only) \
            and not os.path.isfile(o.plugin):
        raise Usage("--plugin: %s: no such file" % o.plugin)
    if os.path.exists(o.out) and not os.path.isdir(o.out):
        raise Usage("--out: %s: not a directory" % o.out)
    o.ini = local(o.ini) if o.ini else ""
    if o.ini and not os.path.isfile(o.ini):
        raise Usage("--ini: %s: no such file" % o.ini)
    return o


def seed_args(o, seed, frames=None):
    """A seed's run: its world, its frames (the hunt's, or the first frames
    of them), and the hunt's TrafficSurge.ini in place of the one the seed
    may draw."""
    return ["--random", str(seed), "--frames", str(frames or o.frames)] + (["--ini", o.ini] if o.ini else [])


HELP = """usage: ./surge hunt [--seeds A-B] [--frames N] [--jobs J] [--memory MB] [--wine | --native | --sanitize]
                   [--plugin FILE.asi] [--out DIR] [--shard K/N]
                   [--fresh-process] [--ini FILE]
       ./surge hunt --merge DIR... (or SUMMARY.json...) [--markdown FILE]
       ./surge hunt --matrix N
  --seeds A-B        the seeded worlds to run (sim --random), default 1-100
  --frames N         frames of each, 1 to 1000000, default 1000
  --jobs J           runs at a time, default one per core
  --memory MB        the most memory a run may take, 16 to 2048, default 2048; each
                     gets at most the memory available over the jobs
  (no path given)    under Wine, and one seed in 8 on the sanitized native build (ASan, UBSan);
                     with --plugin, under Wine alone
  --wine             every seed under Wine
  --native           every seed on the native build
  --sanitize         every seed on the native build with AddressSanitizer and UndefinedBehaviorSanitizer
  --plugin FILE.asi  this plugin under Wine instead of dist/TrafficSurge.asi
  --out DIR          the findings and summary.json, default build/hunt/
  --shard K/N        every N-th seed of the range from the K-th (1 <= K <= N)
  --fresh-process    a process of its own for each run, not one a job with the plugin loaded afresh for each
  --ini FILE         every run's TrafficSurge.ini, in place of the one that about one seed in eight draws
  --merge DIR...     one summary of the shards' summary.json files
  --markdown FILE    with --merge: the summary as a page (a CI run's summary page)
  --matrix N         print shards=[1,...,N], a CI matrix of N shards (N <= 256)
Exit status: 0 nothing found, 1 a finding, 2 a bad command line or a hunt that could not run.
"""


class Tools:
    def __init__(self, o):
        self.native_sim = o.tool_native_sim
        self.runner = o.tool_runner
        self.wine_run = o.tool_wine_run
        self.prefix = o.tool_prefix
        self.sanitized_sim = o.tool_sanitized_sim


# ---------------------------------------------------------------- the folder

LOCK_NAME = "hunt.lock"
EARLIER = "earlier-"
HELD = []  # the folders' locks this process holds, let go however it ends


def user_command(argv):
    """The command as its user gave it: ./surge's own --tool-* options left out."""
    words, skip = [], False
    flags = {"--tool-parse-only", "--tool-server-kept"}
    for word in argv:
        if skip:
            skip = False
        elif word.startswith("--tool-"):
            skip = word not in flags and "=" not in word
        else:
            words.append(word)
    return " ".join(["./surge", "hunt"] + words)


def holder_text(held):
    """A lock's holder as a person reads it."""
    return "pid %s on %s since %s (%s)" % (held.get("pid", "?"), held.get("host", "?"), held.get("started", "?"),
                                           held.get("command", "?"))


def read_holder(fd):
    os.lseek(fd, 0, os.SEEK_SET)
    data = b""
    while True:
        block = os.read(fd, 65536)
        if not block:
            break
        data += block
    try:
        held = json.loads(data.decode(errors="replace"))
        return held if isinstance(held, dict) else {}
    except ValueError:
        return {} if not data.strip() else {"command": "an unreadable lock file"}


class FolderLock:
    """A hunt's hold on its --out folder: DIR/hunt.lock, locked (flock) for as
    long as the hunt runs and naming it. The kernel lets the lock go when the
    process ends however it ends, so a lock file whose lock nobody holds is a
    stale one, of a hunt that is gone, and is taken over."""

    def __init__(self, folder, fd, path):
        self.folder, self.fd, self.path = folder, fd, path
        HELD.append(self)

    def release(self):
        if self.fd is None:
            return
        # Removed while still locked: a hunt that opens it now finds it gone.
        try:
            os.remove(self.path)
        except OSError:
            pass
        os.close(self.fd)
        self.fd = None
        HELD.remove(self)


def release_folders():
    for lock in list(HELD):
        lock.release()


def take_folder(folder, what, argv):
    """Takes folder for this hunt, or raises Usage naming the hunt that has it.
    what: the hunt in a few words, for the lock file."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, LOCK_NAME)
    for _ in range(10):
        fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            held = read_holder(fd)
            os.close(fd)
            raise Usage("--out: %s: in use by another hunt, %s; a folder holds one hunt at a time" % (
                folder, holder_text(held)))
        # Locked; but the file may have been removed (its hunt ending) between
        # the open and the lock: then the lock is of no file, and it goes again.
        try:
            same = os.path.samestat(os.fstat(fd), os.stat(path))
        except OSError:
            same = False
        if not same:
            os.close(fd)
            continue
        held = read_holder(fd)
        if held:
            sys.stderr.write("%s: %s: taking over the lock of a hunt that is gone: %s\n" % (
                NAME, folder, holder_text(held)))
        mine = {"hunt": what, "pid": os.getpid(), "host": socket.gethostname(),
                "started": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), "command": user_command(argv)}
        os.ftruncate(fd, 0)
        os.lseek(fd, 0, os.SEEK_SET)
        os.write(fd, (json.dumps(mine, indent=1) + "\n").encode())
        return FolderLock(folder, fd, path)
    raise Usage("--out: %s: its lock file kept changing; another hunt starts there at once?" % folder)


def folder_holder(folder):
    """The hunt that holds folder now (its lock file's record), or None."""
    path = os.path.join(folder, LOCK_NAME)
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return None
    except BlockingIOError:
        return read_holder(fd) or {}
    finally:
        os.close(fd)


def keep_earlier_apart(folder):
    """Moves an earlier hunt's results (its summary.json and seed folders) into
    folder/earlier-N/, the next N, saying so: the summary this hunt writes
    then describes its own seeds alone, and nothing of the earlier one is
    lost. Returns that folder, or None when there was nothing earlier."""
    names = sorted(n for n in os.listdir(folder) if n == "summary.json" or n.startswith("seed-"))
    if not names:
        return None
    taken = [int(n[len(EARLIER):]) for n in os.listdir(folder)
             if n.startswith(EARLIER) and n[len(EARLIER):].isdigit()]
    kept = os.path.join(folder, "%s%d" % (EARLIER, max(taken, default=0) + 1))
    os.makedirs(kept)
    for name in names:
        os.rename(os.path.join(folder, name), os.path.join(kept, name))
    seeds = sum(1 for n in names if n.startswith("seed-"))
    what = " and ".join(x for x in ("its summary.json" if "summary.json" in names else "",
                                     "%d seed folder%s" % (seeds, "" if seeds == 1 else "s") if seeds else "") if x)
    sys.stderr.write("%s: %s held an earlier hunt's results (%s): moved into %s/, so that this hunt's summary "
                     "describes its own seeds alone\n" % (NAME, folder, what, kept))
    return kept


def check_merge_folders(paths, here, markdown):
    """--merge reads shards' folders and writes only its page: refused (Usage)
    when a hunt is running in one of them (its summary is not that hunt's
    yet), or when the page would go into one of them (a shard's folder holds
    that shard's results alone)."""
    for path in paths:
        path = path if os.path.isabs(path) else os.path.join(here, path)
        folder = path if os.path.isdir(path) else os.path.dirname(path) or "."
        held = folder_holder(folder)
        if held is not None:
            raise Usage("--merge: %s: in use by a hunt that is running, %s; merge it once it is over" % (
                folder, holder_text(held)))
        if markdown:
            inside = os.path.relpath(os.path.realpath(markdown), os.path.realpath(folder))
            if inside != ".." and not inside.startswith(".." + os.sep):
                raise Usage("--markdown: %s: inside %s, which --merge reads; a shard's folder holds that shard's "
                            "results alone, so the page goes elsewhere" % (markdown, folder))


def shard_seeds(o):
    seed = o.first + o.shard_k - 1
    while seed <= o.last:
        yield seed
        seed += o.shard_n


def seed_count(o):
    start = o.first + o.shard_k - 1
    return 0 if start > o.last else (o.last - start) // o.shard_n + 1


class Progress:
    """The progress line, on a terminal only."""

    def __init__(self, total):
        self.total = total
        self.shown = sys.stderr.isatty()
        self.started = time.monotonic()
        self.last = 0.0

    def show(self, done, frames, findings, force=False, note=""):
        if not self.shown:
            return
        now = time.monotonic()
        if not force and now - self.last < 0.25:
            return
        self.last = now
        rate = frames / max(now - self.started, 1e-9)
        sys.stderr.write("\r%s: seeds %d of %d, %d frames judged, %.0f frames/s, %d failed%s\033[K" % (
            NAME, done, self.total, frames, rate, findings, note))
        sys.stderr.flush()

    def clear(self):
        if self.shown:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()


def plugin_check(tools, plugin):
    """The plugin's file as the runner's check reads it, before any seed runs
    (runner PLUGIN --check-plugin): its one line of JSON, with "problem"
    (null, or what is wrong) and "tuning" (the values the file carries, or
    null)."""
    status, out, err = run(["sh", tools.wine_run, tools.prefix, tools.runner, windows_path(plugin), "--check-plugin"],
                           RUN_SECONDS)
    lines = out.strip().splitlines()
    try:
        report = json.loads(lines[-1]) if lines else None
    except ValueError:
        report = None
    if status not in (0, 2) or not isinstance(report, dict) or "problem" not in report:
        raise Failure("the runner's check of %s gave no verdict (%s):\n%s" % (
            plugin, "timed out" if status is None else "status %s" % status, err.strip() or out.strip()))
    return report


def refused_plugin(o):
    """A plugin that cannot be loaded is no finding of every seed: refused
    before any seed runs or the folder is taken, saying what is wrong with
    its file (status 2); None for one that can be. Keeps the values the file
    carries in o.plugin_tuning."""
    o.plugin_tuning = None
    if o.native:
        return None
    report = plugin_check(Tools(o), o.plugin)
    if report["problem"]:
        sys.stderr.write("%s: %s: %s\n" % (NAME, o.plugin_shown, report["problem"]))
        return 2
    o.plugin_tuning = report["tuning"]
    return None


def hunt(o):
    tools = Tools(o)
    available = available_mb()
    jobs, memory = run_bounds(o.jobs, o.memory, available)
    if jobs < o.jobs:
        sys.stderr.write("%s: %d runs at a time, not %d: %d MB available, %d MB a run\n" % (
            NAME, jobs, o.jobs, available, memory))
    o.jobs = jobs
    sims = hunt_sims(o, tools, memory)
    try:
        return hunt_with(o, sims)
    finally:
        for sim in sims.values():
            sim.close()


def hunt_sims(o, tools, memory):
    """The simulator of each path the hunt's seeds run on."""
    paths = ["wine", "sanitized"] if path_of(o) == "mixed" else [path_of(o)]
    return {path: Sim(path_tools(tools, path), path != "wine", o.plugin, memory, o.fresh_process) for path in paths}


def hunt_with(o, sims):
    sim = next(iter(sims.values()))
    tools = sim.tools
    plugin_sum = sha256(o.native and tools.native_sim or o.plugin)
    commit = commit_of(o.tool_root)
    os.makedirs(o.out, exist_ok=True)
    keep_earlier_apart(o.out)
    total = seed_count(o)
    progress = Progress(total)
    started = time.monotonic()
    setup = started - _STARTED
    results = {}
    frames_judged = calls_judged = 0
    coverage = {}  # runs that reached each class
    failed = []
    done = 0
    path_counts = {}

    def record(seed, verdict):
        nonlocal done, frames_judged, calls_judged
        done += 1
        path_counts[seed_path(o, seed)] = path_counts.get(seed_path(o, seed), 0) + 1
        results[seed] = verdict
        add_coverage(coverage, verdict.coverage)
        # A failed run's frames before the failing one were judged too.
        frames_judged += verdict.frames
        if verdict.verdict == "pass":
            calls_judged += verdict.calls
        else:
            failed.append(seed)
        progress.show(done, frames_judged, len(failed))

    judge_paths(o, sims, o.jobs, record)
    progress.show(total, frames_judged, len(failed), force=True)
    hunted = time.monotonic() - started
    kinds = []
    for i, (kind, seeds) in enumerate(group_kinds(failed, results)):
        def shown(seed, i=i):
            progress.show(total, frames_judged, len(failed), force=True,
                          note="; kind %d: shrinking seed %d" % (i + 1, seed))
        kinds.append(hand_over(sims, o, kind, seeds, results, plugin_sum, commit, shown))
    findings = [seed_finding(o, seed, results[seed], kinds) for seed in sorted(failed)]
    progress.clear()
    seconds = time.monotonic() - _STARTED
    summary = {
        "plugin": plugin_sum,
        # The values the plugin's file carries, that its runs were judged by
        # (null: none could be read, the shipped ones); of the native build,
        # its runs' own traces say.
        "tuning": getattr(o, "plugin_tuning", None),
        **paths_summary(o, path_counts),
        "commit": commit,
        "frames": o.frames,
        "seeds": "%d-%d" % (o.first, o.last),
        "shard": "%d/%d" % (o.shard_k, o.shard_n),
        "runs": total,
        "judgedFrames": frames_judged,
        "judgedCalls": calls_judged,
        "jobs": o.jobs,
        "runMemoryMB": sim.memory,
        "huntSeconds": round(hunted, 3),
        "setupSeconds": round(setup, 3),
        "seconds": round(seconds, 3),
        "processes": sum(one.processes() for one in sims.values()),
        "coverage": dict(sorted(coverage.items())),
        "unreached": sorted(name for name, runs in coverage.items() if runs == 0),
        "kinds": kinds,
        "findings": findings,
    }
    # Whole or not at all: a merge reads it.
    write_whole(os.path.join(o.out, "summary.json"), json.dumps(summary, indent=1) + "\n")
    print(summary_text(summary, o.out))
    return 1 if findings else 0


def seed_finding(o, seed, verdict, kinds):
    """A failed seed's line of summary.json: its failure, and its kind's
    place in "kinds"."""
    kind = next(i for i, k in enumerate(kinds) if (k["rule"], k["site"]) == verdict.kind)
    one = {"seed": seed, "kind": kind, "rule": verdict.kind[0], "site": verdict.kind[1], "frame": verdict.frame,
           "message": verdict.headline, "path": seed_path(o, seed)}
    if verdict.failure.get("sanitizer"):
        one["sanitizer"] = verdict.failure["sanitizer"]
    if kinds[kind]["finding"]["seed"] == seed:
        one["folder"] = kinds[kind]["finding"]["folder"]
    return one


def kinds_text(s, out):
    """The summary's first lines: how many kinds of failure, then one line a
    kind: its rule (and site), its seeds, its shrunk size, its page."""
    kinds = s.get("kinds", [])
    if not kinds:
        return ["%s: no failure in %d seed%s" % (NAME, s["runs"], "" if s["runs"] == 1 else "s")]
    lines = ["%s: %d kind%s of failure in %d seed%s" % (NAME, len(kinds), "" if len(kinds) == 1 else "s", s["runs"],
                                                     "" if s["runs"] == 1 else "s")]
    for k in kinds:
        f = k["finding"]
        if f.get("page"):
            where = "shrunk to %d frame%s, %d entit%s: %s" % (
                f["frames"][1], "" if f["frames"][1] == 1 else "s", f["entities"][1],
                "y" if f["entities"][1] == 1 else "ies", os.path.join(out, f["page"]))
        elif f.get("notFinished"):
            where = "exported, not finished: %s" % os.path.join(out, f["folder"], "finding.txt")
        else:
            where = "not exported, the seed alone: %s" % os.path.join(out, f["folder"], "finding.txt")
        lines.append("%s:   %s: %d seed%s (%s), %s" % (NAME, kind_words((k["rule"], k["site"])), k["count"],
                                                    "" if k["count"] == 1 else "s", seed_list(k["seeds"]), where))
    return lines


def summary_text(s, out):
    failed = len(s["findings"])
    lines = kinds_text(s, out) + ["%s: %d seed%s of %s (shard %s), %d frames each, %s; plugin %s" % (
        NAME, s["runs"], "" if s["runs"] == 1 else "s", s["seeds"], s["shard"], s["frames"],
        paths_text(s), s["plugin"][:16]),
        "%s: judged %d frames, %d calls%s in %.1f s (%.0f frames/s); %d run%s failed" % (
            NAME, s["judgedFrames"], s["judgedCalls"], " (of the runs that passed)" if failed else "",
            s["huntSeconds"], s["judgedFrames"] / max(s["huntSeconds"], 1e-9), failed, "" if failed == 1 else "s")]
    # The judging's seconds above are not the hunt's: shrinking and paging
    # the findings take the rest, which a person waited for too.
    # The set-up (the plugin's check, the Wine server's start) before them.
    if "seconds" in s:
        setup = s.get("setupSeconds", 0.0)
        lines.append("%s: %.1f s in all (wall time%s): %s%.1f s judging, %.1f s on the findings" % (
            NAME, s["seconds"], ", the slowest shard" if str(s["shard"]).startswith("all") else "",
            "%.1f s setting up, " % setup if "setupSeconds" in s else "", s["huntSeconds"],
            max(0.0, s["seconds"] - s["huntSeconds"] - setup)))
    lines += coverage_text(s.get("coverage", {}), every_run_failed=s["runs"] > 0 and failed >= s["runs"])
    for i, k in enumerate(s.get("kinds", [])):
        f = k["finding"]
        at = " (frame %d)" % f["frame"] if f.get("frame") is not None else ""
        lines.append("%s: kind %d, %s: seed %d%s: %s" % (NAME, i + 1, kind_words((k["rule"], k["site"])), f["seed"],
                                                        at, f["message"]))
        size = " (frames %d -> %d, entities %d -> %d; the smallest of seeds %s shrunk)" % (
            f["frames"][0], f["frames"][1], f["entities"][0], f["entities"][1],
            ", ".join(str(x["seed"]) for x in k["shrunk"])) if f.get("frames") else ""
        lines.append("%s:   %s/%s" % (NAME, os.path.join(out, f["folder"]), size))
    return "\n".join(lines)


def coverage_text(coverage, every_run_failed=False):
    """The runs that reached each class of edges and odd answers, and those
    that no run reached. When every run failed, each was judged only up to
    its failure: what no run reached cannot be told."""
    if not coverage:
        return ["%s: the runs said nothing of the edges and odd answers they reached" % NAME]
    if every_run_failed:
        return ["%s: every run failed, each judged only up to its failure: which classes of edges and odd answers "
                "a whole run reaches cannot be told" % NAME]
    reached = sum(1 for runs in coverage.values() if runs)
    lines = ["%s: reached %d of %d classes of edges and odd answers; runs that reached each:" % (
        NAME, reached, len(coverage))]
    line = ""
    for name, runs in sorted(coverage.items()):
        word = "%s %d" % (name, runs)
        if line and len(line) + len(word) > 100:
            lines.append("%s:   %s" % (NAME, line.rstrip(", ")))
            line = ""
        line += word + ", "
    lines.append("%s:   %s" % (NAME, line.rstrip(", ")))
    unreached = sorted(name for name, runs in coverage.items() if runs == 0)
    lines.append("%s: no run reached %s" % (NAME, ", ".join(unreached)) if unreached else
                 "%s: every class was reached by some run" % NAME)
    return lines


def merge(paths, here, markdown=""):
    """One summary of several shards' (the same plugin and frames); with
    markdown, also written as a page there, a refusal included."""
    try:
        merged = merged_summary(paths, here)
    except Usage as e:
        if markdown:
            write_whole(markdown, "## Hunt\n\nThe shards could not be merged: %s\n" % md_cell(str(e)))
        raise
    print(summary_text(merged, ""))
    if markdown:
        write_whole(markdown, summary_markdown(merged, here))
    return 1 if merged["findings"] else 0


def merged_summary(paths, here):
    summaries = []
    for path in paths:
        path = path if os.path.isabs(path) else os.path.join(here, path)
        if os.path.isdir(path):
            path = os.path.join(path, "summary.json")
        if not os.path.exists(path):
            raise Usage("--merge: %s: no such folder or summary (give a hunt's --out folder or its summary.json)" % path)
        try:
            with open(path) as f:
                summaries.append((path, json.load(f)))
        except (OSError, ValueError) as e:
            raise Usage("--merge: %s: %s" % (path, e))
    first = summaries[0][1]
    for path, s in summaries[1:]:
        for key in ("plugin", "frames", "seeds", "path"):
            if s.get(key) != first.get(key):
                raise Usage("--merge: %s: another campaign (%s %s, not %s)" % (path, key, s.get(key), first.get(key)))
    given = [s["shard"] for _, s in summaries]
    shards = sorted(set(given), key=lambda x: int(x.split("/")[0]))
    n = {int(x.split("/")[1]) for x in shards}
    # Every seed once: each shard of one N, none twice, none left out.
    if len(n) != 1:
        raise Usage("--merge: shards of %s: one campaign is shared among one number of shards" % ", ".join(shards))
    twice = sorted({x for x in given if given.count(x) > 1})
    if twice:
        raise Usage("--merge: shard %s given more than once" % ", ".join(twice))
    total = next(iter(n))
    missing = ["%d/%d" % (k, total) for k in range(1, total + 1) if "%d/%d" % (k, total) not in shards]
    if missing:
        raise Usage("--merge: the campaign has %d shards; missing: %s" % (total, ", ".join(missing)))
    merged = dict(first)
    merged["shard"] = ",".join(shards)
    for key in ("runs", "judgedFrames", "judgedCalls"):
        merged[key] = sum(s[key] for _, s in summaries)
    for key in ("huntSeconds", "seconds"):
        merged[key] = round(max(s[key] for _, s in summaries), 3)
    if all("setupSeconds" in s for _, s in summaries):
        merged["setupSeconds"] = round(max(s["setupSeconds"] for _, s in summaries), 3)
    coverage = {}
    for _, s in summaries:
        for name, runs in s.get("coverage", {}).items():
            coverage[name] = coverage.get(name, 0) + runs
    merged["coverage"] = dict(sorted(coverage.items()))
    if any("paths" in s for _, s in summaries):
        merged["paths"] = merged_paths(s.get("paths", {}) for _, s in summaries)
    merged["unreached"] = sorted(name for name, runs in coverage.items() if runs == 0)
    merged["kinds"] = merged_kinds(summaries)
    index = {(k["rule"], k["site"]): i for i, k in enumerate(merged["kinds"])}
    merged["findings"] = sorted((merged_finding(os.path.dirname(p), f, index) for p, s in summaries
                                 for f in s["findings"]), key=lambda f: f["seed"])
    merged["shard"] = "all %d" % total
    return merged


def in_shard(folder, f):
    """A shard's finding, its folder and page as seen from the merge."""
    moved = dict(f, folder=os.path.join(folder, f["folder"]))
    if f.get("page"):
        moved["page"] = os.path.join(folder, f["page"])
    return moved


def merged_finding(folder, f, index):
    moved = dict(f, kind=index[(f["rule"], f["site"])])
    if "folder" in f:
        moved["folder"] = os.path.join(folder, f["folder"])
    return moved


def merged_kinds(summaries):
    """The shards' kinds grouped the same way (rule and site): their seeds
    together, and the smallest of the shards' findings as the kind's (one
    with a page before one without, then frames, entities, bytes, seed)."""
    kinds = {}
    for path, s in summaries:
        folder = os.path.dirname(path)
        for k in s.get("kinds", []):
            key = (k["rule"], k["site"])
            finding = in_shard(folder, k["finding"])
            if key not in kinds:
                kinds[key] = dict(k, seeds=list(k["seeds"]), shrunk=list(k.get("shrunk", [])),
                                  notExported=list(k.get("notExported", [])), finding=finding)
                continue
            one = kinds[key]
            one["count"] += k["count"]
            one["seeds"] = sorted(one["seeds"] + k["seeds"])
            one["shrunk"] = sorted(one["shrunk"] + k.get("shrunk", []), key=lambda x: x["seed"])
            one["notExported"] = sorted(one["notExported"] + k.get("notExported", []), key=lambda x: x["seed"])
            if finding_size(finding) < finding_size(one["finding"]):
                one["finding"] = finding
    return sorted(kinds.values(), key=lambda k: k["seeds"][0])


def finding_size(f):
    if not f.get("frames"):
        return (1, 0, 0, 0, f["seed"])
    return (0, f["frames"][1], f["entities"][1], f["bytes"][1], f["seed"])


def merged_paths(counts):
    """The seeds of each path, summed over the shards."""
    total = {}
    for one in counts:
        for path, runs in one.items():
            total[path] = total.get(path, 0) + runs
    return dict(sorted(total.items()))


def replay_command(s, k, here):
    """The command that replays kind k's finding of summary s, from where the merge ran."""
    f = k["finding"]
    shown_path = f.get("path", s["path"])
    path = " --" + PATH_OPTION[shown_path] if shown_path in ("native", "sanitized") else ""
    if f.get("frames"):
        scenario = os.path.join(f["folder"], "scenario.json")
        shown = os.path.relpath(scenario, here)
        return "./surge sim%s %s --check" % (path, scenario if shown.startswith("..") else shown)
    # Handed over as its seed: a run that hung (judging it would wait for the
    # bound again) or one that could not be exported.
    check = "" if k["rule"] == "run.time" else " --check"
    return "./surge sim%s --random %d --frames %d%s" % (path, f["seed"], s["frames"], check)


def md_cell(text):
    """Text for a cell of a Markdown table: one line, its bars escaped."""
    return " ".join(text.split()).replace("\\", "\\\\").replace("|", "\\|")


def coverage_markdown(coverage):
    """The classes of edges and odd answers on the page: how many were
    reached, and those no run reached."""
    if not coverage:
        return "The runs said nothing of the edges and odd answers they reached."
    unreached = sorted(name for name, runs in coverage.items() if runs == 0)
    return "Reached %d of %d classes of edges and odd answers; %s." % (
        len(coverage) - len(unreached), len(coverage),
        "no run reached " + ", ".join("`%s`" % name for name in unreached) if unreached else
        "every class was reached by some run")


def summary_markdown(s, here):
    """The campaign as a page: what ran, what was judged, and the findings as a
    table, each with its first line, its size and the command that replays it."""
    found, kinds = s["findings"], s.get("kinds", [])
    lines = ["## Hunt: %s" % ("%d kind%s of failure in %d seed%s" % (
        len(kinds), "" if len(kinds) == 1 else "s", s["runs"], "" if s["runs"] == 1 else "s") if kinds
        else "nothing found"),
             "",
             "%d seed%s of %s (shard %s), %d frames each, %s; plugin `%s`, commit `%s`." % (
                 s["runs"], "" if s["runs"] == 1 else "s", s["seeds"], md_cell(s["shard"]), s["frames"],
                 paths_text(s), s["plugin"], md_cell(s["commit"])),
             "Judged %d frames and %d calls%s in %.1f s (the slowest shard)." % (
                 s["judgedFrames"], s["judgedCalls"], " (of the runs that passed)" if found else "", s["huntSeconds"]),
             coverage_markdown(s.get("coverage", {})),
             ""]
    if kinds:
        lines += ["| kind | seeds | first line | size | replay |", "|---|---|---|---|---|"]
        for k in kinds:
            f = k["finding"]
            if f.get("frames"):
                size = "%d frames, %d entities, %d bytes (from %d, %d, %d)" % (
                    f["frames"][1], f["entities"][1], f["bytes"][1], f["frames"][0], f["entities"][0], f["bytes"][0])
            else:
                size = "the seed alone (%d frames)" % s["frames"]
            first = f["message"].splitlines()[0] if f["message"] else ""
            lines.append("| `%s` | %d (%s) | seed %d: %s | %s | `%s` |" % (
                md_cell(kind_words((k["rule"], k["site"]))), k["count"], md_cell(seed_list(k["seeds"])), f["seed"],
                md_cell(first), md_cell(size), md_cell(replay_command(s, k, here))))
        lines += ["", "Each folder is a shard's artifact; the replay runs from where they were merged."]
    return "\n".join(lines) + "\n"


def write_whole(path, text):
    """Writes the file whole or not at all."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(dir=folder, prefix=".hunt-")
    try:
        with os.fdopen(fd, "w") as f:
            f.write(text)
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.remove(temporary)
        raise


def shrink_file(o):
    """Shrinks a scenario file in place when the native build fails it by the
    rules (./surge fuzz, for the scenario beside each failing input)."""
    sim = Sim(Tools(o), True, None)
    try:
        return shrink_file_with(o, sim)
    finally:
        sim.close()


def shrink_file_with(o, sim):
    path = o.tool_shrink
    with open(path) as f:
        text = f.read()
    doc = json.loads(text)
    verdict = sim.judge([path], doc["frames"], refusal_ok=True)
    # A run's own failures (rule "run.*": a crash, a bound) are not the rules'.
    if verdict.verdict != "fail" or verdict.kind[0].startswith("run."):
        print("%s: %s: %s; left as it is" % (NAME, path, "passes --check" if verdict.verdict == "pass" else
                                             "fails, but not by the rules" if verdict.verdict == "fail" else
                                             "refused by the simulator: " + verdict.said))
        return 0
    folder = os.path.dirname(os.path.abspath(path))
    small, frame, attempts, stopped = shrink.shrink(
        doc, lambda docs: judge_docs(sim, folder, docs, os.cpu_count() or 1), verdict.kind, verdict.frame,
        SHRINK_BUDGET, batch=os.cpu_count() or 1, seconds=SHRINK_SECONDS, fold=sim.fold(folder),
        scenarios=sim.scenarios(folder))
    out = shrink.dump(small)
    with open(path, "w") as f:
        f.write(out)
    final = sim.judge([path], small["frames"], refusal_ok=True)
    print("%s: %s: shrunk in %d tries%s: frames %d -> %d, entities %d -> %d, bytes %d -> %d; %s" % (
        NAME, path, attempts, {"": "", "budget": " (the budget)", "time": " (the minute's bound)"}[stopped],
        doc["frames"], small["frames"], entities_of(doc), entities_of(small), len(text.encode()), len(out.encode()),
        final.headline or "passes"))
    return 0


def main(argv):
    try:
        o = parse(argv)
    except Usage as e:
        sys.stderr.write("%s: %s\n%s" % (NAME, e, HELP.splitlines()[0] + "\n"))
        return 2
    if o.tool_parse_only:
        print(" ".join(builds_needed(o)))
        return 0
    if o.help:
        sys.stdout.write(HELP)
        return 0
    if o.tool_shrink:
        try:
            return shrink_file(o)
        except (Failure, OSError, ValueError) as e:
            sys.stderr.write("%s: %s: %s\n" % (NAME, o.tool_shrink, e))
            return 2
    if o.matrix is not None:
        print("shards=%s" % json.dumps(list(range(1, o.matrix + 1)), separators=(",", ":")))
        return 0
    if o.merge is not None:
        try:
            markdown = o.markdown and (o.markdown if os.path.isabs(o.markdown) else os.path.join(o.tool_here,
                                                                                                  o.markdown))
            check_merge_folders(o.merge, o.tool_here, markdown)
            return merge(o.merge, o.tool_here, markdown)
        except (Usage, OSError) as e:
            sys.stderr.write("%s: %s\n" % (NAME, e))
            return 2

    try:
        refused = refused_plugin(o)
    except Failure as e:
        sys.stderr.write("%s: %s\n" % (NAME, e))
        return 2
    if refused:
        return refused
    try:
        lock = take_folder(o.out, hunt_words(o), argv)
    except Usage as e:
        sys.stderr.write("%s: %s\n" % (NAME, e))
        return 2
    except OSError as e:
        sys.stderr.write("%s: --out: %s: %s\n" % (NAME, o.out, e))
        return 2
    try:
        return hunt_in_folder(o)
    finally:
        lock.release()


def hunt_words(o):
    """The hunt in a few words, for its folder's lock file."""
    return "seeds %d-%d, shard %d/%d, %d frames, %s" % (o.first, o.last, o.shard_k, o.shard_n, o.frames,
                                                        "native build" if o.native else o.plugin_shown)


def stopped_words(signum):
    """What a hunt stopped by a signal says: Ctrl-C's is an interruption."""
    if signum == signal.SIGINT:
        return "interrupted (SIGINT), every run of it ended"
    return "stopped by %s, every run of it ended" % signal.Signals(signum).name


def hunt_in_folder(o):
    manage_server = not o.native and not o.tool_server_kept

    # Stopped: every run's process group is killed at once, and the Wine
    # server is given a few seconds to end (it ends by itself later if not).
    stopped_by = []

    def stop(signum, _frame):
        # The first signal tells: Ctrl-C reaches the hunt itself (SIGINT) and
        # ./surge, which then sends SIGINT and SIGTERM; the later ones wait.
        # One that came before they were ignored runs its handler inside the
        # first's, and returns at once.
        if stopped_by:
            return
        stopped_by.append(signum)
        for one in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(one, signal.SIG_IGN)
        kill_all()
        release_folders()
        if manage_server:
            try:
                subprocess.run(["sh", o.tool_wine_run, o.tool_prefix, "--stop-server"], timeout=STOP_SECONDS,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            except subprocess.TimeoutExpired:
                pass
        sys.stderr.write("\n%s: %s\n" % (NAME, stopped_words(signum)))
        os._exit(128 + signum)
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, stop)
    if manage_server:
        s = subprocess.run(["sh", o.tool_wine_run, o.tool_prefix, "--start-server"], timeout=120,
                           capture_output=True, text=True)
        if s.returncode != 0:
            sys.stderr.write("%s: the Wine server did not start:\n%s" % (NAME, s.stderr))
            return 2
    try:
        return hunt(o)
    except Failure as e:
        kill_all()
        sys.stderr.write("%s: %s\n" % (NAME, e))
        return 2
    finally:
        if manage_server:
            subprocess.run(["sh", o.tool_wine_run, o.tool_prefix, "--stop-server"], timeout=60,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
