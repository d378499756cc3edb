"""Shrinks a failing scenario file to a small one that fails the same way.

A scenario is the JSON of docs/scenarios.md, as a dict. What its events,
clock and motion mean the simulator alone knows: every step that moves state
across frames or names an entity is asked of it (Scenarios, trafficsurge-sim
--edit; and the caller's fold, which the hunt has the simulator make with
--export-from, the plugin's writes included): cutting the frames after the
failure or before it, stretching time, a tap of the toggle first, dropping
entities. Every other step is generic over the JSON tree (drop a list
element, drop a field, zero or shorten a number), so that fields the
shrinker does not know are shrunk too.

shrink() tries candidates one at a time, in a fixed order, and keeps one only
while the failure stays; "the same way" is the same kind (kind(): the rule
and the plugin's call site of the run record's failure). The caller's judge
returns each run's failure record, or None when the run passes. The order of
the candidates and the budget of attempts are fixed, so the result depends
on nothing but the scenario and the plugin; the judge may test a batch of
candidates at once, and the first that still fails is kept, as if they had
been tried in turn.
"""
import copy
import functools
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import tuning  # noqa: E402

DEFAULT_CLOCK_STEP = 166667
# Fields that name things rather than state: never dropped nor zeroed.
# Notes and the description are for people: kept while their entity is.
NAMES = {"handle", "character", "vk", "state", "frame", "every", "until", "frames", "note", "description"}


def kind(failure):
    """What makes two failures the same: the rule and the plugin's call site
    of a failure record (the run record's "failure"); a sanitizer's report,
    which has no call site, by its error and the plugin's frame."""
    site = failure.get("site")
    report = failure.get("sanitizer")
    if site is None and isinstance(report, dict):
        site = "%s in %s %s:%s" % tuple(report.get(k) for k in ("kind", "function", "file", "line"))
    return failure.get("rule"), site


# ---------------------------------------------------------------- values

def as_int(v):
    """A whole number as the format writes it: a number or "0x" hex."""
    if isinstance(v, bool):
        raise ValueError("not a number: %r" % v)
    if isinstance(v, int):
        return v
    if isinstance(v, str) and v.lower().startswith("0x"):
        return int(v, 16)
    if isinstance(v, float) and v.is_integer():
        return int(v)
    raise ValueError("not a whole number: %r" % v)


def handle_of(v):
    """A handle as a signed 32-bit number, however it was written."""
    n = as_int(v) & 0xFFFFFFFF
    return n - (1 << 32) if n >= 1 << 31 else n


def entity_handles(doc):
    """Every entity handle the world or an event describes."""
    seen = set()
    for change in [doc.get("world", {})] + list(doc.get("events", [])):
        for e in change.get("entities", []) if isinstance(change, dict) else []:
            if isinstance(e, dict) and "handle" in e:
                seen.add(handle_of(e["handle"]))
    return seen


def size_of(doc):
    return len(dump(doc).encode())


def key_of(doc):
    """A cheap identity of a scenario, for the tries already made."""
    return json.dumps(doc, separators=(",", ":"))


def dump(doc):
    """The scenario as a person reads it: what fits in a line on one line."""
    return _layout(doc, 0) + "\n"


def _layout(v, depth):
    flat = json.dumps(v, separators=(", ", ": "))
    if len(flat) + 2 * depth <= 100 or not isinstance(v, (dict, list)) or not v:
        return flat
    inner = "  " * (depth + 1)
    if isinstance(v, dict):
        items = ["%s%s: %s" % (inner, json.dumps(k), _layout(x, depth + 1)) for k, x in v.items()]
        return "{\n" + ",\n".join(items) + "\n" + "  " * depth + "}"
    if all(not isinstance(x, (dict, list)) for x in v):
        # A long list of numbers: as many to a line as fit.
        lines, line = [], ""
        for x in v:
            item = json.dumps(x)
            if line and len(inner) + len(line) + len(item) + 2 > 100:
                lines.append(line + ",")
                line = ""
            line += (", " if line else "") + item
        lines.append(line)
        return "[\n" + "\n".join(inner + l for l in lines) + "\n" + "  " * depth + "]"
    items = [inner + _layout(x, depth + 1) for x in v]
    return "[\n" + ",\n".join(items) + "\n" + "  " * depth + "]"


# ---------------------------------------------------------------- the simulator's edits

class EditError(ValueError):
    """The simulator refused to edit a scenario (which ran), or did not answer."""


class Scenarios:
    """The scenario files the simulator makes of others (trafficsurge-sim
    --edit): what a scenario's events, clock and motion mean is known there
    alone. program: the simulator's command (a list), any build (no plugin
    runs); folder: where the files handed over are written (the system's
    temporary folder when None). Each returns the new scenario, or None
    when the simulator makes none of it."""

    def __init__(self, program, folder=None, timeout=60.0):
        self.program = list(program)
        self.folder = folder
        self.timeout = timeout

    def edit(self, doc, operation, value):
        with tempfile.TemporaryDirectory(prefix=".edit-", dir=self.folder) as work:
            given, made = os.path.join(work, "given.json"), os.path.join(work, "made.json")
            with open(given, "w") as f:
                f.write(key_of(doc))
            command = self.program + ["--edit", given, made, operation, str(value)]
            try:
                r = subprocess.run(command, capture_output=True, text=True, timeout=self.timeout)
            except subprocess.TimeoutExpired:
                raise EditError("%s: no answer within %.0f s" % (" ".join(command), self.timeout))
            if r.returncode == 1:
                return None
            if r.returncode != 0:
                # The scenario given ran (or was given): a refusal is no candidate's, but the edit's fault.
                raise EditError("%s: status %d: %s" % (" ".join(command), r.returncode, r.stderr.strip()))
            with open(made) as f:
                return json.load(f)

    def cut_after(self, doc, last):
        """The run up to frame last and no further."""
        return self.edit(doc, "--cut-after", last)

    def fold(self, doc, k):
        """The run from frame k on, its world as the scenario's own changes
        left it (the plugin's writes and state not carried)."""
        return self.edit(doc, "--fold", k)

    def stretch(self, doc, m):
        """The run in about one m-th of its frames, each m times as long."""
        return self.edit(doc, "--stretch", m)

    def without_entities(self, doc, handles, listed_too=True):
        """The run without those entities; with listed_too, the nearby
        answers no longer list them either (else they answer as absent)."""
        return self.edit(doc, "--drop-entities" if listed_too else "--forget-entities",
                         ",".join(str(h) for h in sorted(handles)))

    def with_tap(self, doc, key=None):
        """The run with a tap of the toggle key (the tuning table's, unless
        given) in frames 0 and 1, everything else two frames later: the
        effect's toggle is the one piece of the plugin's state that a cut
        before the failure loses."""
        return self.edit(doc, "--tap-first", tuning.built()["ToggleKey"] if key is None else key)


# ---------------------------------------------------------------- the tree

def _paths(node, path=()):
    """Every place in the tree, parents before children."""
    yield path, node
    if isinstance(node, dict):
        for key in list(node):
            yield from _paths(node[key], path + (key,))
    elif isinstance(node, list):
        for i, item in enumerate(node):
            yield from _paths(item, path + (i,))


def _get(doc, path):
    for p in path:
        doc = doc[p]
    return doc


def _replaced(doc, path, value=None, delete=False):
    out = copy.deepcopy(doc)
    parent = _get(out, path[:-1])
    if delete:
        del parent[path[-1]]
    else:
        parent[path[-1]] = value
    return out


def _without(doc, path, start, stop):
    out = copy.deepcopy(doc)
    del _get(out, path)[start:stop]
    return out


def _chunks(n):
    """Slices of a list of n, halves first, then quarters, down to single
    elements, each level from the end (later elements matter less)."""
    size = n
    while size >= 1:
        for start in range(((n - 1) // size) * size, -1, -size):
            yield start, min(start + size, n)
        if size == 1:
            break
        size = max(1, size // 2)


def _shorter_numbers(v):
    """Simpler values for a number, simplest first."""
    out = []
    if isinstance(v, bool):
        return out
    if isinstance(v, (int, float)) and v != 0:
        out.append(0)
    if isinstance(v, int) and abs(v) > 1:
        out.append(1 if v > 0 else -1)
    if isinstance(v, float) and v == v and abs(v) != float("inf"):
        for digits in (0, 1, 2):
            r = round(v, digits)
            r = int(r) if digits == 0 and abs(r) < 1e15 else r
            if r != v and r not in out:
                out.append(r)
    if isinstance(v, str) and v.lower().startswith("0x") and len(v) > 3:
        out.append(0)
    return out


# ---------------------------------------------------------------- candidates

def _frames(doc, frame, edits):
    if frame is not None and frame + 1 < doc["frames"]:
        yield edits.scenarios.cut_after(doc, frame)
    if frame is not None and frame > 0:
        # The longest cut first; halving it each time.
        cut = frame
        while cut >= 1:
            shorter = edits.fold(doc, cut)
            if shorter is not None:
                yield shorter
                yield edits.scenarios.with_tap(shorter)
            cut //= 2


def _time(doc, frame, edits):
    # The longest stretch first, down to two frames in one; the step is
    # tried again on what it kept, so that time shrinks as far as frames do.
    m = 1
    while m * 2 < doc["frames"]:
        m *= 2
    while m >= 2:
        yield edits.scenarios.stretch(doc, m)
        m //= 2


def _events(doc, frame, edits):
    for start, stop in _chunks(len(doc.get("events", []))):
        yield _without(doc, ("events",), start, stop)


def _entities(doc, frame, edits):
    handles = sorted(entity_handles(doc))
    for listed_too in (True, False):
        for start, stop in _chunks(len(handles)):
            yield edits.scenarios.without_entities(doc, handles[start:stop], listed_too)


def _lists(doc, frame, edits):
    # Lists anywhere: nearby answers and their handles, answer lists, models.
    for path, node in list(_paths(doc)):
        if isinstance(node, list) and node and path != ("events",) and path[-1] not in ("position", "velocity"):
            for start, stop in _chunks(len(node)):
                yield _without(doc, path, start, stop)


def _fields(doc, frame, edits):
    # Fields that are not names, dropped: the entity or the world takes its default.
    for path, node in list(_paths(doc)):
        if path and isinstance(path[-1], str) and path[-1] not in NAMES and path != ("world",):
            yield _replaced(doc, path, delete=True)


def _values(doc, frame, edits):
    for path, node in list(_paths(doc)):
        # Handles in lists stay handles: a person reads them as entities.
        if path and not (isinstance(path[-1], str) and path[-1] in NAMES) and "handles" not in path \
                and "remove" not in path:
            for value in _shorter_numbers(node):
                yield _replaced(doc, path, value)


# The steps, most promising first. Each is tried until none of its
# candidates is kept, then the next; the round is made again while any kept.
STEPS = [_frames, _time, _events, _entities, _lists, _fields, _values]


class _Edits:
    """The steps' simulator: its edits, and the fold (the caller's, falling
    back on the simulator's own where it makes none)."""

    def __init__(self, scenarios, fold):
        self.scenarios = scenarios
        self.given_fold = fold

    def fold(self, doc, k):
        folded = self.given_fold(doc, k) if self.given_fold is not None else None
        return folded if folded is not None else self.scenarios.fold(doc, k)


def smaller(a, b):
    """Whether a is smaller than b: frames, then entities, then bytes."""
    return (a["frames"], len(entity_handles(a)), len(key_of(a))) < (b["frames"], len(entity_handles(b)), len(key_of(b)))


def _batches(step, doc, frame, tried, size):
    """The untried candidates of a step smaller than doc, size at a time."""
    pending, texts = [], set()
    for candidate in step(doc, frame):
        if candidate is None:
            continue
        text = key_of(candidate)
        if text in tried or text in texts or not smaller(candidate, doc):
            continue
        texts.add(text)
        pending.append((text, candidate))
        if len(pending) == size:
            yield pending
            pending = []
    if pending:
        yield pending


def shrink(doc, judge, want, frame, budget, batch=1, seconds=60.0, clock=time.monotonic, fold=None, *, scenarios):
    """The smallest scenario found that fails with the kind want.

    judge(list of docs) -> a list of failure records (dicts with at least
    "rule", "site" and "frame"), or None for a run that passed, one per doc;
    the docs may be run at the same time. budget: the most candidates tried,
    counted as if one at a time, so that batch changes the speed and never
    the result; seconds: a bound on the whole (reached, the result is the
    smallest so far); scenarios: the simulator's edits (Scenarios); fold(doc,
    k): the run from frame k on, its world as frames 0 to k - 1 left it, or
    None where it cannot be made (the simulator's own fold of the events,
    --edit --fold, then). Returns (doc, frame, attempts, stopped), stopped
    naming the bound that ended it ("budget", "time") or "" when no
    candidate was left."""
    started = clock()
    attempts = 0
    tried = {key_of(doc)}
    edits = _Edits(scenarios, fold)
    changed = True
    while changed:
        changed = False
        for step in STEPS:
            made = functools.partial(step, edits=edits)
            kept = True
            while kept:
                kept = False
                for pending in _batches(made, doc, frame, tried, batch):
                    pending = pending[:budget - attempts]
                    verdicts = judge([c for _, c in pending])
                    for i, verdict in enumerate(verdicts):
                        if verdict is not None and kind(verdict) == want:
                            doc, frame = pending[i][1], verdict.get("frame")
                            pending = pending[:i + 1]
                            kept = changed = True
                            break
                    attempts += len(pending)
                    tried.update(text for text, _ in pending)
                    if attempts >= budget:
                        return doc, frame, attempts, "budget"
                    if clock() - started > seconds:
                        return doc, frame, attempts, "time"
                    if kept:
                        break
    return doc, frame, attempts, ""
