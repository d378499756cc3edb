#!/usr/bin/env python3
"""Deliberate faults against the test layers and the hunt: which catch which.

Each fault of faults/table.py is a small mistake in the product's text. The
test layers (unit, e2e, sim, fuzz) run against each fault planted in a
scratch copy of the checkout (a git worktree in a temporary folder, with
build trees of its own), one at a time: the copy's three trees (Windows,
native, sanitized) are rebuilt and every layer runs (about a minute and a
half a fault, after the copy's first build). The checkout itself is only
read, and the copy is removed at the end, on a failure or a signal. The
hunt layer plants each fault in a copy of the checkout too
(faults/plant.py), builds that plugin in a Windows tree of the copy's own and
runs the default hunt against it (./surge hunt: seeds 1-100, 1000 frames,
under Wine), recording whether it found the fault, in how long, and how
small it shrank the first finding. The sanitized hunt layer does the same
with every seed on the copy's sanitized native build (ASan, UBSan; a
sanitized tree of the copy's own). Not part of ./surge test.

    tools/fault_table.py [--layers unit,e2e compare,e2e rules,sim,fuzz,hunt,sanitized hunt]
                         [--jobs N] [--hunt-jobs J] [--fuzz-seconds N]
                         [--only NAME ...] [--log DIR] [--json FILE]
    tools/fault_table.py --table FILE.json ... [--before FILE.json ...]

Run from a tree that `./surge test` has built once. Prints a Markdown table;
a layer that fails under a fault has caught it ("caught"), one that stays
green has not ("-"). The hunt's columns: "found" or "-", the seeds of 100
that failed, the seconds of judging the seeds plus those of shrinking the
first finding ("(bound)" when the shrink's minute stopped it), and the
first finding's size after the shrink. `--jobs` hunts that many faults at
a time, each with `--hunt-jobs` runs at a time (one per core by default, as
./surge hunt has it). Faults that no host can see are marked "(unseen)" and
listed under the table with the reason. `--table` prints one table from
the `--json` files of earlier runs (the test layers of one run beside the
hunt of a later one, say); `--before` adds an earlier hunt's column.
"""
import argparse
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor, as_completed

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, os.environ.get("SURGE_BUILD_DIR", "build"))
sys.path.insert(0, os.path.join(ROOT, "faults"))
from table import FAULTS, UNSEEN  # noqa: E402

TEST_LAYERS = ["unit", "e2e compare", "e2e rules", "sim", "fuzz"]
LAYERS = TEST_LAYERS + ["hunt", "sanitized hunt"]
PRODUCT = ("plugin", "input", "effects")
HUNT_SECONDS = 1200  # a hunt whose every finding is shrunk for its minute ends well within this


# The processes the run started, each in a group of its own: ended with the
# run, whatever ends it, so that nothing goes on writing into a scratch copy
# being removed.
PROCESSES = set()
PROCESSES_LOCK = threading.Lock()


def end_group(p):
    try:
        os.killpg(p.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def end_all():
    with PROCESSES_LOCK:
        live = list(PROCESSES)
    for p in live:
        end_group(p)


def run(cmd, cwd=ROOT, timeout=900):
    p = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    with PROCESSES_LOCK:
        PROCESSES.add(p)
    try:
        out, _ = p.communicate(timeout=timeout)
        return p.returncode, out.decode(errors="replace")
    except subprocess.TimeoutExpired:
        end_group(p)
        p.communicate()
        return 124, "timeout after %d s: %s" % (timeout, " ".join(cmd))
    except BaseException:
        end_group(p)
        raise
    finally:
        with PROCESSES_LOCK:
            PROCESSES.discard(p)


def on_signal(number, frame):
    """SIGINT, SIGTERM, SIGHUP: the children ended first (the threads that
    wait for them then return), then the run unwinds and removes its copy."""
    end_all()
    raise SystemExit(128 + number)


# ---------------------------------------------------------------- the scratch copy
#
# The test layers plant each fault in a scratch copy, never in the checkout:
# a git worktree of HEAD in a temporary folder, the checkout's files as they
# stand (committed or not) written over it, with build trees of its own
# (its presets' build/windows, build/native, build/asan). The copy is removed
# at the end, on a failure and on SIGINT, SIGTERM or SIGHUP; a run killed
# outright (SIGKILL) leaves the checkout as it was and only the temporary
# folder behind, whose worktree the next run prunes.

class Scratch:
    def __init__(self):
        git("worktree", "prune")
        self.folder = tempfile.mkdtemp(prefix="trafficsurge-faults-")
        self.root = os.path.join(self.folder, "checkout")
        self.build = os.path.join(self.root, "build")
        self.configured = False
        try:
            git("worktree", "add", "--detach", "--quiet", self.root, "HEAD")
            copy_checkout(self.root)
            # The tests' Node packages, as ./surge test installed them: read only.
            if os.path.isdir(os.path.join(ROOT, "node_modules")):
                os.symlink(os.path.join(ROOT, "node_modules"), os.path.join(self.root, "node_modules"))
        except BaseException:
            self.remove()
            raise

    def remove(self):
        end_all()
        subprocess.run(["git", "worktree", "remove", "--force", "--force", self.root], cwd=ROOT,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
        shutil.rmtree(self.folder, ignore_errors=True)
        git("worktree", "prune")

    def plant(self, path, before, after):
        """The fault in the copy's file; returns the file's text before it."""
        source = os.path.join(self.root, path)
        with open(source) as f:
            original = f.read()
        if original.count(before) != 1:
            raise RuntimeError("%s no longer holds its text once" % path)
        with open(source, "w") as f:
            f.write(original.replace(before, after))
        return original

    def restore(self, path, original):
        with open(os.path.join(self.root, path), "w") as f:
            f.write(original)

    def build_trees(self):
        """The three trees of the copy: everything the layers need at first,
        then what a change of the product rebuilds."""
        jobs = ["-j", "6"]
        if not self.configured:
            for preset in ("windows", "native", "sanitized"):
                status, out = run(["cmake", "--preset", preset], cwd=self.root, timeout=900)
                if status != 0:
                    raise RuntimeError("configuring the copy's %s tree failed:\n%s" % (preset, out[-3000:]))
            steps = [["cmake", "--build", "--preset", p, *jobs] for p in ("windows", "native", "sanitized")]
        else:
            steps = [
                ["cmake", "--build", os.path.join(self.build, "windows"), *jobs, "--target", "TrafficSurge"],
                ["cmake", "--build", os.path.join(self.build, "native"), *jobs],
                ["cmake", "--build", os.path.join(self.build, "asan"), *jobs, "--target", "fuzz_frames"],
            ]
        with ThreadPoolExecutor(3) as pool:
            results = list(pool.map(lambda step: run(step, cwd=self.root, timeout=3600), steps))
        for (status, out), step in zip(results, steps):
            if status != 0:
                raise RuntimeError("build failed: %s\n%s" % (" ".join(step), out[-3000:]))
        self.configured = True
        os.makedirs(os.path.join(self.root, "dist"), exist_ok=True)
        shutil.copyfile(os.path.join(self.build, "windows", "TrafficSurge.asi"),
                        os.path.join(self.root, "dist", "TrafficSurge.asi"))


def git(*args):
    subprocess.run(["git", *args], cwd=ROOT, check=True, stdout=subprocess.DEVNULL, timeout=300)


def layer_commands(scratch, fuzz_seconds, work):
    native = os.path.join(scratch.build, "native")
    # A test that fails once and passes when run again failed by the load of
    # a shared machine (a timing test), not by the fault.
    ctest = ["ctest", "-j", "4", "--timeout", "300", "--repeat", "until-pass:2"]
    return {
        "unit": (ctest + ["-L", "^unit$"], native),
        "e2e compare": (ctest + ["-R", "^e2e\\.", "-E", "^e2e\\.Rules"], native),
        "e2e rules": (ctest + ["-R", "^e2e\\.Rules"], native),
        "sim": (ctest + ["-R", "^simulator\\."], native),
        "fuzz": ([os.path.join(scratch.root, "fuzz", "run_fuzz.sh"), "frames",
                  os.path.join(scratch.build, "asan", "fuzz", "fuzz_frames"), str(fuzz_seconds),
                  os.path.join(work, "corpus"), os.path.join(work, "findings"), "fresh"], scratch.root),
    }


def run_layers(scratch, fuzz_seconds, layers):
    with tempfile.TemporaryDirectory() as work:
        commands = layer_commands(scratch, fuzz_seconds, work)
        with ThreadPoolExecutor(len(layers)) as pool:
            futures = {name: pool.submit(run, *commands[name]) for name in layers}
            return {name: futures[name].result() for name in layers}


def test_layers(faults, layers, fuzz_seconds, log):
    """The test layers against each fault, planted in a scratch copy of the
    checkout and taken out again: {name: {layer: status}}."""
    results = {}
    scratch = Scratch()
    try:
        for name, path, before, after in faults:
            started = time.time()
            if path is None:
                scratch.build_trees()
                results[name] = {l: s for l, (s, _) in run_layers(scratch, fuzz_seconds, layers).items()}
                print("%-50s %s" % (name, "  ".join("%s:%s" % (l, "passes" if s == 0 else "FAILS")
                                                    for l, s in results[name].items())), file=sys.stderr, flush=True)
                continue
            try:
                original = scratch.plant(path, before, after)
            except RuntimeError as e:
                sys.exit("fault %r: %s" % (name, e))
            try:
                scratch.build_trees()
                outputs = run_layers(scratch, fuzz_seconds, layers)
            finally:
                scratch.restore(path, original)
            results[name] = {l: s for l, (s, _) in outputs.items()}
            print("%-50s %s  (%.0f s)" % (name, "  ".join("%s:%s" % (l, "caught" if s != 0 else "-")
                                                          for l, s in results[name].items()), time.time() - started),
                  file=sys.stderr, flush=True)
            if log:
                os.makedirs(log, exist_ok=True)
                for l, (_, out) in outputs.items():
                    with open(os.path.join(log, "%s -- %s.log" % (name.replace("/", "_"), l)), "w") as f:
                        f.write(out)
    finally:
        scratch.remove()
    return results


# ---------------------------------------------------------------- the hunt layer
#
# Each fault is planted in a copy of the checkout (faults/plant.py), whose own
# Windows tree builds the plugin as ./surge build does, stack guard and all;
# the default hunt (./surge hunt: seeds 1-100, 1000 frames, under Wine) then
# runs that plugin. The product itself is only read, so a hunt layer may run
# beside any other work in the checkout, several faults at a time.

def slug(name):
    return re.sub(r"[^a-zA-Z0-9]+", "-", name).strip("-")


def copy_checkout(out):
    """The checkout's files as they stand (committed or not, but not ignored)
    in out; a copy from an earlier run is brought up to date in place."""
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"], cwd=ROOT,
                            stdout=subprocess.PIPE, check=True).stdout.decode().split("\0")
    files = [f for f in listed if f and os.path.isfile(os.path.join(ROOT, f))]
    sync_files(ROOT, out, files)


def sync_files(source, out, files):
    """Writes each file whose bytes differ, so that a build sees exactly the
    files that changed (a copy that kept the old time could leave an object
    built from the fault in place); removes files no longer listed."""
    wanted = set(files)
    for f in files:
        with open(os.path.join(source, f), "rb") as src:
            data = src.read()
        target = os.path.join(out, f)
        try:
            with open(target, "rb") as dst:
                if dst.read() == data:
                    continue
        except FileNotFoundError:
            os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as dst:
            dst.write(data)
        shutil.copymode(os.path.join(source, f), target)
    for d in PRODUCT:
        for top, _, names in os.walk(os.path.join(out, d)):
            for n in names:
                rel = os.path.relpath(os.path.join(top, n), out)
                if rel not in wanted:
                    os.remove(os.path.join(out, rel))


def product_files(root):
    return [os.path.relpath(os.path.join(top, n), root)
            for d in PRODUCT for top, _, names in os.walk(os.path.join(root, d)) for n in names]


class Slot:
    """A copy of the checkout with a Windows tree of its own: one fault's
    plugin is built in it at a time."""

    def __init__(self, work, k, pristine):
        self.root = os.path.join(work, "slot-%d" % k)
        self.source = os.path.join(self.root, "source")
        self.tree = os.path.join(self.root, "windows")
        self.planted = os.path.join(self.root, "planted")
        self.pristine = pristine
        sync_files(pristine, self.source, [os.path.relpath(os.path.join(top, n), pristine)
                                            for top, _, names in os.walk(pristine) for n in names])
        if not os.path.isfile(os.path.join(self.tree, "CMakeCache.txt")):
            status, out = run(["cmake", "--preset", "windows", "-B", self.tree], cwd=self.source, timeout=600)
            if status != 0:
                raise RuntimeError("configuring %s failed:\n%s" % (self.tree, out[-3000:]))

    def plugin(self, name, out):
        """Builds the plugin with the fault named (None: none) into out."""
        self.plant(name)
        status, text = run(["cmake", "--build", self.tree, "-j", "4", "--target", "TrafficSurge"], timeout=600)
        if status != 0:
            raise RuntimeError("building the plugin with %r failed:\n%s" % (name, text[-3000:]))
        shutil.copyfile(os.path.join(self.tree, "TrafficSurge.asi"), out)

    def sanitized(self, name, out):
        """Builds the sanitized native simulator with the fault named (None:
        none) in a sanitized tree of the copy's own; its program and the
        plugin's shared object beside it go into the folder out."""
        self.plant(name)
        tree = os.path.join(self.root, "asan")
        if not os.path.isfile(os.path.join(tree, "CMakeCache.txt")):
            status, text = run(["cmake", "--preset", "sanitized", "-B", tree], cwd=self.source, timeout=600)
            if status != 0:
                raise RuntimeError("configuring %s failed:\n%s" % (tree, text[-3000:]))
        status, text = run(["cmake", "--build", tree, "-j", "4", "--target", "trafficsurge-sim"], timeout=1200)
        if status != 0:
            raise RuntimeError("building the sanitized simulator with %r failed:\n%s" % (name, text[-3000:]))
        os.makedirs(out, exist_ok=True)
        for f in ("trafficsurge-sim", "trafficsurge-module.so"):
            shutil.copy2(os.path.join(tree, "simulator", f), os.path.join(out, f))
        return os.path.join(out, "trafficsurge-sim")

    def plant(self, name):
        if name is None:
            sync_files(self.pristine, self.source, product_files(self.pristine))
            return
        import plant  # faults/, on the path with the table
        why = plant.plant(self.pristine, self.planted, name)
        if why:
            raise RuntimeError("not planted: %s" % why)
        sync_files(self.planted, self.source, product_files(self.planted))


def hunt_one(slots, work, name, hunt_jobs, log, sanitized=False):
    """The default hunt against the plugin with the fault (under Wine; or,
    sanitized, every seed on the sanitized native build): a dict of what it
    found, in how long, and how small."""
    fault = None if name == "(none)" else name
    slot = slots.get()
    try:
        if sanitized:
            program = slot.sanitized(fault, os.path.join(work, "sanitized", slug(name)))
        else:
            plugin = os.path.join(work, "plugins", slug(name) + ".asi")
            os.makedirs(os.path.dirname(plugin), exist_ok=True)
            slot.plugin(fault, plugin)
    finally:
        slots.put(slot)
    out = os.path.join(work, "sanitized hunts" if sanitized else "hunts", slug(name))
    command = [os.path.join(ROOT, "surge"), "hunt", "--plugin", plugin, "--jobs", str(hunt_jobs), "--out", out] \
        if not sanitized else [sys.executable, os.path.join(ROOT, "hunt", "hunt.py"), "--tool-root", ROOT,
                               "--sanitize", "--tool-sanitized-sim", program, "--jobs", str(hunt_jobs), "--out", out]
    # A hunt that could not run (status 2: a tool failed) is run once more,
    # and the table says so.
    failed = None
    for attempt in range(2):
        started = time.time()
        status, text = run(command, timeout=HUNT_SECONDS)
        elapsed = time.time() - started
        if log:
            os.makedirs(log, exist_ok=True)
            with open(os.path.join(log, "%s -- %shunt%s.log" % (name.replace("/", "_"), "sanitized " * sanitized,
                                                               " again" * attempt)), "w") as f:
                f.write(text)
        if status in (0, 1):
            break
        failed = text.strip().splitlines()[-1] if text.strip() else "status %s and no output" % status
    if status not in (0, 1):
        return {"status": "error", "message": failed, "seconds": round(elapsed, 1)}
    result = hunt_result(out, status)
    if failed:
        result["failedOnce"] = failed
    return result


def hunt_result(out, status):
    """What a hunt's summary.json and its first finding say."""
    with open(os.path.join(out, "summary.json")) as f:
        summary = json.load(f)
    findings = summary["findings"]
    if (status == 1) != bool(findings):
        return {"status": "error", "message": "exit status %d with %d findings" % (status, len(findings))}
    kinds = summary.get("kinds", [])
    result = {"status": "found" if findings else "missed", "seeds": len(findings), "kinds": len(kinds),
              "huntSeconds": summary["huntSeconds"], "seconds": summary["seconds"]}
    if findings:
        first = kinds[0]["finding"]  # the finding of the lowest seed's kind
        result["message"] = first["message"]
        if "frames" in first:
            result["frames"], result["entities"] = first["frames"][1], first["entities"][1]
        with open(os.path.join(out, first["folder"], "finding.txt")) as f:
            note = re.search(r"shrunk in \d+ tries, ([\d.]+) s(, stopped at [^\n]*)?", f.read())
        if note:
            result["shrinkSeconds"] = float(note.group(1))
            result["shrinkStopped"] = bool(note.group(2))
    return result


def hunt_layer(faults, jobs, hunt_jobs, log, sanitized=False):
    """{name: hunt result} for each fault, jobs faults at a time."""
    work = os.path.join(BUILD, "faults")
    pristine = os.path.join(work, "checkout")
    copy_checkout(pristine)
    slots = queue.Queue()
    for k in range(jobs):
        slots.put(Slot(work, k, pristine))
    results = {}
    with ThreadPoolExecutor(jobs) as pool:
        futures = {pool.submit(hunt_one, slots, work, name, hunt_jobs, log, sanitized): name for name, *_ in faults}
        for future in as_completed(futures):
            name = futures[future]
            results[name] = r = future.result()
            print("%-50s %shunt: %s" % (name, "sanitized " * sanitized, hunt_cell(r) + ("  " + r["message"] if "message" in r else "")),
                  file=sys.stderr, flush=True)
    return results


def hunt_cell(r):
    if r["status"] == "error":
        return "error: " + r["message"][:120]
    return r["status"] + (" (the hunt failed once)" if r.get("failedOnce") else "")


def hunt_cell_of(r, none):
    """Found or not; for the plugin without a fault, whether it found nothing."""
    if none and r and r["status"] != "error":
        return "finds nothing" if r["status"] == "missed" else "FINDS SOMETHING"
    return hunt_cells(r)[0]


def hunt_cells(r):
    """found, seeds, seconds judging + shrinking the first, its size."""
    if r is None:
        return ["", "", "", ""]
    if r["status"] != "found":
        return [hunt_cell(r).replace("missed", "-", 1), "0", "%.0f" % r.get("huntSeconds", 0), ""]
    shrink = r.get("shrinkSeconds")
    time_cell = "%.0f + %.0f" % (r["huntSeconds"], shrink) if shrink is not None else "%.0f" % r["huntSeconds"]
    if r.get("shrinkStopped"):
        time_cell += " (bound)"
    size = "%d, %d" % (r["frames"], r["entities"]) if "frames" in r else "not shrunk"
    return [hunt_cell(r), str(r["seeds"]), time_cell, size]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--layers", default=",".join(LAYERS),
                        help="the layers to run, comma-separated, of: " + ", ".join(LAYERS))
    parser.add_argument("--fuzz-seconds", type=int, default=60)
    parser.add_argument("--jobs", type=int, default=1, help="faults hunted at a time (the hunt layer)")
    parser.add_argument("--hunt-jobs", type=int, default=os.cpu_count() or 1,
                        help="runs at a time of each hunt (./surge hunt --jobs); default one per core, as the hunt's")
    parser.add_argument("--only", nargs="*", default=None)
    parser.add_argument("--log", default=None, help="a directory for each layer's output")
    parser.add_argument("--json", default=None, help="a file for the results, as JSON")
    parser.add_argument("--table", nargs="+", default=None, metavar="JSON",
                        help="print the table of earlier runs' --json files instead of running anything")
    parser.add_argument("--before", nargs="+", default=None, metavar="JSON",
                        help="with --table: an earlier hunt's --json files, for a column of its own")
    args = parser.parse_args()
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, on_signal)
    if args.table:
        print(table_of(args.table, args.before))
        return
    layers = [l.strip() for l in args.layers.split(",") if l.strip()]
    unknown = [l for l in layers if l not in LAYERS]
    if unknown or not layers:
        sys.exit("--layers: expected some of %s, got %s" % (", ".join(LAYERS), args.layers))
    if args.jobs < 1 or args.hunt_jobs < 1:
        sys.exit("--jobs and --hunt-jobs: expected a whole number above 0")
    if args.only:
        missing = [n for n in args.only if n not in {f[0] for f in FAULTS}]
        if missing:
            sys.exit("--only: no fault named %s" % ", ".join(repr(n) for n in missing))

    # Without a fault every layer must pass, or a failure says nothing.
    faults = [("(none)", None, None, None)] + [f for f in FAULTS if not args.only or f[0] in args.only]
    chosen = [l for l in TEST_LAYERS if l in layers]
    tests = test_layers(faults, chosen, args.fuzz_seconds, args.log) if chosen else {}
    hunts = hunt_layer(faults, args.jobs, args.hunt_jobs, args.log) if "hunt" in layers else {}
    sanitized = hunt_layer(faults, args.jobs, args.hunt_jobs, args.log, True) if "sanitized hunt" in layers else {}

    if args.json:
        with open(args.json, "w") as f:
            json.dump([{"fault": name, "seen": name not in UNSEEN, "layers": tests.get(name, {}),
                        "hunt": hunts.get(name), "sanitizedHunt": sanitized.get(name)} for name, *_ in faults], f,
                      indent=1)
            f.write("\n")
    print(table([name for name, *_ in faults], tests, hunts, sanitized=sanitized))


def table(names, tests, hunts, before=None, sanitized=None):
    """The Markdown table of the layers' and the hunt's results (beside the
    hunt of an earlier run, when given), and the reasons of the unseen faults
    under it."""
    chosen = [l for l in TEST_LAYERS if any(l in tests.get(n, {}) for n in names)]
    hunted = any(hunts.get(n) for n in names)
    sanitized = sanitized or {}
    sanitized_hunted = any(sanitized.get(n) for n in names)
    columns = chosen + (["hunt before"] if before else []) + (
        ["hunt", "seeds", "seconds", "shrunk to (frames, entities)"] if hunted else []) + (
        ["sanitized hunt", "its seeds", "its seconds", "its shrink"] if sanitized_hunted else [])
    lines = ["| fault | " + " | ".join(columns) + " |", "|---|" + "---|" * len(columns)]
    for name in names:
        none = name == "(none)"
        row = tests.get(name, {})
        cells = [("" if l not in row else ("FAILS" if row[l] != 0 else "passes") if none else
                  ("caught" if row[l] != 0 else "-")) for l in chosen]
        if before:
            cells.append(hunt_cell_of(before.get(name), none))
        if hunted:
            cells += [hunt_cell_of(hunts.get(name), none)] + hunt_cells(hunts.get(name))[1:]
        if sanitized_hunted:
            cells += [hunt_cell_of(sanitized.get(name), none)] + hunt_cells(sanitized.get(name))[1:]
        shown = name + (" (unseen)" if name in UNSEEN else "")
        lines.append("| " + " | ".join([shown] + cells) + " |")
    unseen = ["- %s: %s" % (n, UNSEEN[n]) for n in names if n in UNSEEN]
    if unseen:
        lines += ["", "Unseen:"] + unseen
    return "\n".join(lines)


def read_runs(paths):
    """The results of several runs (--json): a later file's results of a
    layer, or of the hunt, take the place of an earlier one's."""
    tests, hunts, sanitized, seen = {}, {}, {}, set()
    for path in paths:
        with open(path) as f:
            for row in json.load(f):
                seen.add(row["fault"])
                tests.setdefault(row["fault"], {}).update(row["layers"])
                if row["hunt"]:
                    hunts[row["fault"]] = row["hunt"]
                if row.get("sanitizedHunt"):
                    sanitized[row["fault"]] = row["sanitizedHunt"]
    return tests, hunts, seen, sanitized


def table_of(paths, before_paths=None):
    tests, hunts, seen, sanitized = read_runs(paths)
    before = read_runs(before_paths)[1] if before_paths else None
    return table([n for n in ["(none)"] + [f[0] for f in FAULTS] if n in seen], tests, hunts, before, sanitized)


if __name__ == "__main__":
    main()
