"""Shrinks a failing scenario file to a small one that fails the same way.

A scenario is the JSON of docs/scenarios.md, as a dict. The shrinker knows
the format only where it must move state across frames: cutting the frames
before the failure starts the run from the world as those frames left it
(the caller's fold, which the hunt has the simulator make with
--export-from, motion and the plugin's writes included; the events of those
frames folded into the world when there is none), and stretching the run's
time makes fewer frames of a longer step. Every other step is generic over
the JSON tree (drop a list element, drop a field, zero or shorten a number),
so that fields the shrinker does not know are shrunk too.

shrink() tries candidates one at a time, in a fixed order, and keeps one only
while the failure stays; "the same way" is decided by the caller's judge,
which returns the failure's signature (signature()) and frame, or None when
the run passes. The order of the candidates and the budget of attempts are
fixed, so the result depends on nothing but the scenario and the plugin; the
judge may test a batch of candidates at once, and the first that still fails
is kept, as if they had been tried in turn.
"""
import copy
import functools
import json
import os
import re
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import tuning  # noqa: E402

DEFAULT_CLOCK_STEP = 166667
DEFAULT_FILE_TIME = 0x01DC000000000000
KEY_DOWN = -32768
MASK64 = (1 << 64) - 1

# What a real host may do, each one value of the world's that a change replaces.
HOST_BEHAVIOURS = {"upperHalfSeed", "sharedResult", "stackPattern"}
# The fields of a change that the fold knows how to carry into the world.
FOLDABLE = {"localCharacter", "fileTime", "resultUpperHalf", "upperHalves", "clockJump", "helicopterModels",
            "planeModels", "remove", "entities", "nearby", "keys", "keyDown", "keyUp", "answers", "note"} | HOST_BEHAVIOURS
# Fields that name things rather than state: never dropped nor zeroed.
# Notes and the description are for people: kept while their entity is.
NAMES = {"handle", "character", "vk", "state", "frame", "every", "until", "frames", "note", "description"}

_NUMBER = re.compile(r"-?(?:\d+(?:\.\d*)?(?:e[+-]?\d+)?|nan|inf)", re.IGNORECASE)
_HEX = re.compile(r"0x[0-9A-Fa-f]+")
_ARGUMENT = re.compile(r"argument (\d+) differs")
_WHERE = re.compile(r"^.*?\(frame \d+[^)]*\)\s*")


def signature(message):
    """What makes two failures the same: the message without its place, its
    numbers and its values, but with the argument that differs. The native
    expected, the rule's phrase and the native that came remain."""
    text = _WHERE.sub("", message.strip(), count=1)
    text = _ARGUMENT.sub(lambda m: "argument %s differs" % "".join("ABCDEFGHIJ"[int(d)] for d in m.group(1)), text)
    text = _HEX.sub("#", text)
    return _NUMBER.sub("#", text)


def sanitizer_signature(kind):
    """What makes two sanitizer reports the same: the sanitizer, its error
    type and the plugin's frame (function, file, line), as the simulator
    hands them over."""
    return "sanitizer " + json.dumps([kind.get(k) for k in ("tool", "kind", "function", "file", "line")])


def failing_frame(message):
    m = re.search(r"\(frame (\d+)", message) or re.search(r"\bframe (\d+)", message)
    return int(m.group(1)) if m else None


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


def one_or_many(v):
    return v if isinstance(v, list) else [v]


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


# ---------------------------------------------------------------- frames

def occurrences(event, frames):
    """The frames an event applies before, in a run of that many frames."""
    first = event["frame"]
    if "every" not in event:
        return [first] if first < frames else []
    last = min(event.get("until", frames - 1), frames - 1)
    return list(range(first, last + 1, event["every"]))


def cut_after(doc, last):
    """The run up to frame last and no further."""
    out = copy.deepcopy(doc)
    out["frames"] = last + 1
    events = []
    for e in out.get("events", []):
        if e["frame"] > last:
            continue
        if "until" in e and e["until"] > last:
            e["until"] = last
        events.append(e)
    if "events" in out:
        out["events"] = events
    return out


def _merge_answers(holder, lists):
    """An event's answer lists replace those they name; [] removes one."""
    merged = dict(holder.get("answers", {}))
    for name, answers in lists.items():
        if answers == []:
            merged.pop(name, None)
        else:
            merged[name] = copy.deepcopy(answers)
    if merged:
        holder["answers"] = merged
    else:
        holder.pop("answers", None)


def _apply(world, change, clock):
    """Carries one change into the world (a dict); clock is [fileTime]. False
    when the change holds a field the fold does not know."""
    if any(k not in FOLDABLE and k not in ("frame", "every", "until") for k in change):
        return False
    if "localCharacter" in change:
        world["localCharacter"] = change["localCharacter"]
    if "fileTime" in change:
        clock[0] = as_int(change["fileTime"]) & MASK64
    if "resultUpperHalf" in change:
        world["resultUpperHalf"] = change["resultUpperHalf"]
    for behaviour in HOST_BEHAVIOURS & change.keys():
        world[behaviour] = change[behaviour]
    if "upperHalves" in change:
        halves = dict(world.get("upperHalves", {}))
        for name, value in change["upperHalves"].items():
            if value is None:
                halves.pop(name, None)
            else:
                halves[name] = value
        world["upperHalves"] = halves
    if "clockJump" in change:
        clock[0] = (clock[0] + as_int(change["clockJump"])) & MASK64
    for models in ("helicopterModels", "planeModels"):
        if models in change:
            world[models] = copy.deepcopy(change[models])
    entities = world.setdefault("entities", [])
    if "remove" in change:
        gone = {handle_of(h) for h in one_or_many(change["remove"])}
        entities[:] = [e for e in entities if handle_of(e["handle"]) not in gone]
    for e in change.get("entities", []):
        h = handle_of(e["handle"])
        mine = next((x for x in entities if handle_of(x["handle"]) == h), None)
        if mine is None:
            mine = {"handle": e["handle"]}
            entities.append(mine)
        for key, value in e.items():
            if key == "handle" or (key == "note" and "note" in mine):
                continue
            if key == "answers":
                _merge_answers(mine, value)
            else:
                mine[key] = copy.deepcopy(value)
    if "answers" in change:
        _merge_answers(world, change["answers"])
    if "nearby" in change:
        nearby = world.setdefault("nearby", [])
        for n in change["nearby"]:
            c = handle_of(n["character"])
            nearby[:] = [x for x in nearby if handle_of(x["character"]) != c]
            nearby.append(copy.deepcopy(n))
    keys = world.setdefault("keys", [])

    def set_key(vk, state):
        keys[:] = [k for k in keys if as_int(k["vk"]) != vk]
        keys.append({"vk": vk, "state": state})

    for k in change.get("keys", []):
        set_key(as_int(k["vk"]), k["state"])
    for vk in one_or_many(change.get("keyDown", [])):
        set_key(as_int(vk), KEY_DOWN)
    for vk in one_or_many(change.get("keyUp", [])):
        set_key(as_int(vk), 0)
    return True


def cut_before(doc, k):
    """The run from frame k on, the world at its start being the world after
    the events of frames 0 to k - 1 (the plugin's own state is not carried:
    it starts afresh). None when an event there cannot be folded."""
    frames = doc["frames"]
    if k <= 0 or k >= frames:
        return None
    world = copy.deepcopy(doc.get("world", {}))
    clock = [as_int(world.get("fileTime", DEFAULT_FILE_TIME)) & MASK64]
    step = as_int(doc.get("clockStep", DEFAULT_CLOCK_STEP))
    # The world's own keyDown list reads as keys held down from the start.
    keys = world.pop("keyDown", None)
    if keys is not None:
        world.setdefault("keys", [])
        for vk in one_or_many(keys):
            world["keys"] = [x for x in world["keys"] if as_int(x["vk"]) != as_int(vk)]
            world["keys"].append({"vk": as_int(vk), "state": KEY_DOWN})
    world.pop("fileTime", None)
    if not _apply(world, {}, clock):
        return None
    events = doc.get("events", [])
    due = {}
    for i, e in enumerate(events):
        for f in occurrences(e, k):
            due.setdefault(f, []).append(i)
    for f in range(k):
        if f > 0:
            clock[0] = (clock[0] + step) & MASK64
        for i in due.get(f, []):
            if not _apply(world, events[i], clock):
                return None
    clock[0] = (clock[0] + step) & MASK64
    world["fileTime"] = clock[0]
    for empty in ("entities", "nearby", "keys"):
        if world.get(empty) == []:
            del world[empty]
    out = copy.deepcopy(doc)
    out["frames"] = frames - k
    out["world"] = world
    kept = []
    for e in events:
        later = [f for f in occurrences(e, frames) if f >= k]
        if not later:
            continue
        e = copy.deepcopy(e)
        e["frame"] = later[0] - k
        if "until" in e:
            e["until"] -= k
        kept.append(e)
    if "events" in out:
        out["events"] = kept
    return out


def _float32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def stretch(doc, m):
    """The run in about one m-th of its frames, each m times as long: the
    clock's step and the motion's seconds a frame m times theirs, the drag
    of m frames in one, and the events of the old frames (j - 1) * m + 1 to
    j * m before the new frame j, so that frame j sees the clock of the old
    run's frame j * m. A failure that needs the clock to move on (a hold, a
    wait) or things to move far shows in fewer frames. None when nothing
    would be shorter or the step would not fit the clock."""
    frames = doc["frames"]
    if m < 2 or frames <= 2:
        return None
    out = copy.deepcopy(doc)
    out["frames"] = -(-(frames - 1) // m) + 1
    step = as_int(doc.get("clockStep", DEFAULT_CLOCK_STEP)) * m
    if step > MASK64:
        return None
    out["clockStep"] = step
    motion = out.get("motion")
    if isinstance(motion, dict):
        if isinstance(motion.get("frameSeconds"), (int, float)):
            motion["frameSeconds"] = _float32(motion["frameSeconds"] * m)
        drag = motion.get("ground", {}).get("drag") if isinstance(motion.get("ground"), dict) else None
        if isinstance(drag, list) and all(isinstance(d, (int, float)) for d in drag):
            # One single-precision product a frame, as the host makes them.
            stretched = []
            for d in drag:
                p = _float32(d)
                for _ in range(m - 1):
                    p = _float32(p * _float32(d))
                stretched.append(p)
            motion["ground"]["drag"] = stretched
    up = lambda f: -(-f // m)
    # Keys pressed and released in frames apart stay frames apart: a tap
    # folded into one frame is no tap.
    key_old = key_new = -1
    for e in out.get("events", []):
        old = e["frame"]
        e["frame"] = up(old)
        if "every" in e:
            e["every"] = max(1, e["every"] // m)
        elif any(k in e for k in ("keys", "keyDown", "keyUp")):
            if old > key_old and e["frame"] <= key_new:
                e["frame"] = key_new + 1
            key_old, key_new = old, e["frame"]
        if "until" in e:
            e["until"] = max(e["frame"], up(e["until"]))
        out["frames"] = max(out["frames"], e["frame"] + 1)
    return out


def with_tap(doc, key=None):
    """The run with a tap of the toggle key (the tuning table's, unless
    given) first: down before frame 0, up before frame 1, every other event
    two frames later. The effect's toggle is the one piece of the plugin's
    state that a cut before the failure loses."""
    if key is None:
        key = tuning.built()["ToggleKey"]
    out = copy.deepcopy(doc)
    out["frames"] = doc["frames"] + 2
    events = []
    for e in out.get("events", []):
        e["frame"] += 2
        if "until" in e:
            e["until"] += 2
        events.append(e)
    out["events"] = [{"frame": 0, "keyDown": key}, {"frame": 1, "keyUp": key}] + events
    return out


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


def drop_handles(doc, handles, listed_too=True):
    """The scenario without the entities of handles: gone from the world and
    the events, and with listed_too from the nearby answers; without, a
    nearby answer still reports them, and they answer as absent."""
    out = copy.deepcopy(doc)
    for change in [out.get("world", {})] + out.get("events", []):
        if "entities" in change:
            change["entities"] = [e for e in change["entities"] if handle_of(e["handle"]) not in handles]
        for n in change.get("nearby", []) if listed_too else []:
            if "handles" in n:
                n["handles"] = [x for x in n["handles"] if handle_of(x) not in handles]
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

def _frames(doc, frame, fold=cut_before):
    if frame is not None and frame + 1 < doc["frames"]:
        yield cut_after(doc, frame)
    if frame is not None and frame > 0:
        # The longest cut first; halving it each time.
        cut = frame
        while cut >= 1:
            shorter = fold(doc, cut)
            if shorter is not None:
                yield shorter
                yield with_tap(shorter)
            cut //= 2


def _time(doc, frame):
    # The longest stretch first, down to two frames in one.
    m = 1
    while m * 2 < doc["frames"]:
        m *= 2
    while m >= 2:
        stretched = stretch(doc, m)
        if stretched is not None:
            yield stretched
        m //= 2


def _events(doc, frame):
    for start, stop in _chunks(len(doc.get("events", []))):
        yield _without(doc, ("events",), start, stop)


def _entities(doc, frame):
    handles = sorted(entity_handles(doc))
    for listed_too in (True, False):
        for start, stop in _chunks(len(handles)):
            yield drop_handles(doc, set(handles[start:stop]), listed_too)


def _lists(doc, frame):
    # Lists anywhere: nearby answers and their handles, answer lists, models.
    for path, node in list(_paths(doc)):
        if isinstance(node, list) and node and path != ("events",) and path[-1] not in ("position", "velocity"):
            for start, stop in _chunks(len(node)):
                yield _without(doc, path, start, stop)


def _fields(doc, frame):
    # Fields that are not names, dropped: the entity or the world takes its default.
    for path, node in list(_paths(doc)):
        if path and isinstance(path[-1], str) and path[-1] not in NAMES and path != ("world",):
            yield _replaced(doc, path, delete=True)


def _values(doc, frame):
    for path, node in list(_paths(doc)):
        # Handles in lists stay handles: a person reads them as entities.
        if path and not (isinstance(path[-1], str) and path[-1] in NAMES) and "handles" not in path \
                and "remove" not in path:
            for value in _shorter_numbers(node):
                yield _replaced(doc, path, value)


# The steps, most promising first. Each is tried until none of its
# candidates is kept, then the next; the round is made again while any kept.
STEPS = [_frames, _time, _events, _entities, _lists, _fields, _values]


def candidates(doc, frame, fold=cut_before):
    """Every smaller scenario to try, in the order of the steps."""
    for step in STEPS:
        yield from (functools.partial(step, fold=fold) if step is _frames else step)(doc, frame)


def smaller(a, b):
    """Whether a is smaller than b: frames, then entities, then bytes."""
    return (a["frames"], len(entity_handles(a)), len(key_of(a))) < (b["frames"], len(entity_handles(b)), len(key_of(b)))


def _batches(step, doc, frame, tried, size):
    """The untried candidates of a step smaller than doc, size at a time."""
    pending, texts = [], set()
    for candidate in step(doc, frame):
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


def shrink(doc, judge, want, frame, budget, batch=1, seconds=60.0, clock=time.monotonic, fold=None):
    """The smallest scenario found that fails with signature want.

    judge(list of docs) -> a list of (signature, frame), or None for a run
    that passed, one per doc; the docs may be run at the same time. budget:
    the most candidates tried, counted as if one at a time, so that batch
    changes the speed and never the result; seconds: a bound on the whole
    (reached, the result is the smallest so far); fold(doc, k): the run
    from frame k on, its world as frames 0 to k - 1 left it, or None where
    it cannot be made (cut_before, which folds the events alone, when not
    given; a fold that fails falls back on it). Returns (doc, frame,
    attempts, stopped), stopped naming the bound that ended it ("budget",
    "time") or "" when no candidate was left."""
    started = clock()
    attempts = 0
    tried = {key_of(doc)}
    if fold is None:
        folding = cut_before
    else:
        def folding(d, k):
            folded = fold(d, k)
            return folded if folded is not None else cut_before(d, k)
    steps = [functools.partial(_frames, fold=folding) if s is _frames else s for s in STEPS]
    changed = True
    while changed:
        changed = False
        for step in steps:
            kept = True
            while kept:
                kept = False
                for pending in _batches(step, doc, frame, tried, batch):
                    pending = pending[:budget - attempts]
                    verdicts = judge([c for _, c in pending])
                    for i, verdict in enumerate(verdicts):
                        if verdict is not None and verdict[0] == want:
                            doc, frame = pending[i][1], verdict[1]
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
