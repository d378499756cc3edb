#!/usr/bin/env python3
"""A scenario file that makes the host answer as a trace says it did.

    trace_scenario.py TRACE.jsonl SCENARIO.json [DESCRIPTION]

Every answer of the trace is given back call by call: an entity's answers as
its answer lists, frame by frame; localCharacter's as the world's list; a
nearby answer by character, its counts as a list; the models' tests by
model; the clock as a jump before each frame; the keys by their state; the
upper halves by native; the host's ways that each frame's scriptWait record
names (one result buffer, a filled stack), as world settings and events
where they change. Run through the same plugin, the scenario makes the
same calls. Exit status 1, with the reason, for a trace that no scenario
file can give back: a host that answered one question two ways in a frame
where the format keeps one answer a frame (a model's test, the handles of a
nearby answer, the clock), or upper halves that change.
"""
import json
import sys

# Natives whose first argument is the entity their answer list is kept by.
ENTITY_LISTED = {"entityExists", "entityHealth", "entityMaxHealth", "isCharacterInAnyVehicle", "vehicleOfCharacter",
                 "entityPosition", "entityModel", "entityVelocity", "isOnAllWheels", "seatCheck", "seatOccupant"}
VECTORS = {"entityPosition", "entityVelocity"}
MODELS = {"isHelicopterModel": "helicopterModels", "isPlaneModel": "planeModels"}
NO_ANSWER = {"setEntityVelocity", "setEngineHealth"}
MASK64 = (1 << 64) - 1


class Inexpressible(Exception):
    pass


def signed32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v >= 1 << 31 else v


def slot(text):
    return int(text, 16)


def hex32(v):
    return "0x%08X" % (v & 0xFFFFFFFF)


def frames_of(records):
    frames = []
    for r in records:
        while len(frames) <= r["frame"]:
            frames.append([])
        frames[r["frame"]].append(r)
    return frames


def convert(records, description):
    # The tuning record, the load's registration and the end record are no
    # frame's calls.
    frames = frames_of([r for r in records if r["fn"] not in ("scriptRegister", "tuning", "end")])
    if not frames:
        raise Inexpressible("no frames")
    doc = {"description": description, "frames": len(frames), "clockStep": 0, "world": {}, "events": []}
    world = doc["world"]
    upper = {}
    lists_now = {}  # (name, handle) -> the list in force
    local_now = None
    nearby_now = {}
    models_now = {m: None for m in MODELS.values()}
    keys_now = {}
    ways_now = {"sharedResult": False, "stackPattern": 0}
    clock = None
    for f, calls in enumerate(frames):
        change = {}
        # A frame cut short before its scriptWait keeps the ways in force.
        for wait in (c for c in calls if c["fn"] == "scriptWait"):
            ways = {"sharedResult": wait.get("sharedResult", False), "stackPattern": slot(wait.get("stackPattern", "0"))}
            for name, value in ways.items():
                if value != ways_now[name]:
                    change[name] = hex32(value) if name == "stackPattern" and value else value
                    ways_now[name] = value
        lists = {}
        local = []
        nearby = {}
        models = {m: {} for m in MODELS.values()}
        readings = [c["filetime"] for c in calls if c["fn"] == "GetSystemTimeAsFileTime"]
        if len(set(readings)) > 1:
            raise Inexpressible("frame %d: the clock read two ways in one frame" % f)
        if readings:
            if clock is None:
                world["fileTime"] = readings[0]
            elif readings[0] != clock:
                jump = (readings[0] - clock) & MASK64
                change["clockJump"] = jump - (1 << 64) if jump >= 1 << 63 else jump
            clock = readings[0]
        for c in calls:
            if c["fn"] == "GetAsyncKeyState":
                if keys_now.get(c["vk"], 0) != c["result"]:
                    if any(k["vk"] == c["vk"] for k in change.get("keys", [])):
                        raise Inexpressible("frame %d: key %d read two ways in one frame" % (f, c["vk"]))
                    change.setdefault("keys", []).append({"vk": c["vk"], "state": c["result"]})
                    keys_now[c["vk"]] = c["result"]
                continue
            if c["fn"] != "native" or c["name"] in NO_ANSWER:
                continue
            name = c["name"]
            result = [slot(x) for x in c.get("result", [])]
            for i, s in enumerate(result):
                high = s >> 32
                if upper.setdefault(name, {}).setdefault(i, high) != high:
                    raise Inexpressible("frame %d: %s: the upper half of its result changes" % (f, name))
            if name in ENTITY_LISTED:
                answer = [hex32(s) for s in result[:3]] if name in VECTORS else signed32(result[0])
                lists.setdefault((name, signed32(slot(c["args"][0]))), []).append(answer)
            elif name == "localCharacter":
                local.append(signed32(result[0]))
            elif name in MODELS:
                model = slot(c["args"][0]) & 0xFFFFFFFF
                answers = models[MODELS[name]]
                if answers.setdefault(model, result[0] & 0xFFFFFFFF) != result[0] & 0xFFFFFFFF:
                    raise Inexpressible("frame %d: %s(%d) answered two ways in one frame" % (f, name, model))
            elif name == "nearbyVehicles":
                character = signed32(slot(c["args"][0]))
                entries = c.get("entries", [])
                n = nearby.setdefault(character, {"handles": entries, "counts": []})
                if n["handles"] != entries:
                    raise Inexpressible("frame %d: nearbyVehicles(%d) wrote other handles in one frame" %
                                        (f, character))
                n["counts"].append(signed32(result[0]))
            else:
                raise Inexpressible("frame %d: %s has no place in a scenario file" % (f, name))
        entities = {}
        for (name, handle), answers in sorted(lists.items(), key=lambda x: (x[0][1], x[0][0])):
            if lists_now.get((name, handle)) != answers:
                entities.setdefault(handle, {})[name] = answers
                lists_now[(name, handle)] = answers
        if entities:
            change["entities"] = [{"handle": h, "answers": a} for h, a in entities.items()]
        if local and local != local_now:
            # One answer a frame is the world's field; more, its answer list.
            if len(set(local)) == 1 and not isinstance(local_now, list):
                if local_now != local[0]:
                    change["localCharacter"] = local[0]
                local_now = local[0]
            else:
                change["answers"] = {"localCharacter": local}
                local_now = local
        for character, n in sorted(nearby.items()):
            counts = n["counts"]
            answer = {"character": character, "handles": n["handles"]}
            if len(set(counts)) == 1:
                if counts[0] != len(n["handles"]):
                    answer["count"] = counts[0]
            else:
                answer["counts"] = counts
            if nearby_now.get(character) != answer:
                change.setdefault("nearby", []).append(answer)
                nearby_now[character] = answer
        for key, answers in models.items():
            listed = [{"model": m, "answer": a} for m, a in sorted(answers.items())]
            if listed and listed != models_now[key]:
                change[key] = listed
                models_now[key] = listed
        if f == 0:
            world.update(change)
        elif change:
            doc["events"].append(dict({"frame": f}, **change))
    halves = {}
    for name, slots in sorted(upper.items()):
        if any(slots.values()):
            halves[name] = [hex32(slots.get(i, 0)) for i in range(3)]
    if halves:
        world["upperHalves"] = halves
    if not doc["events"]:
        del doc["events"]
    return doc


def main(argv):
    if len(argv) not in (3, 4):
        sys.stderr.write("usage: trace_scenario.py TRACE.jsonl SCENARIO.json [DESCRIPTION]\n")
        return 2
    with open(argv[1]) as f:
        records = [json.loads(line) for line in f if line.strip()]
    try:
        doc = convert(records, argv[3] if len(argv) == 4 else "the host's answers of " + argv[1])
    except Inexpressible as e:
        sys.stderr.write("trace_scenario.py: %s: %s\n" % (argv[1], e))
        return 1
    sys.path.insert(0, __file__.rsplit("/", 1)[0])
    import shrink
    with open(argv[2], "w") as f:
        f.write(shrink.dump(doc))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
