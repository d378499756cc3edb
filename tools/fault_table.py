#!/usr/bin/env python3
"""Deliberate faults against the test layers and the hunt: which catch which.

Each fault of the table below is a small mistake in the product's text. The
test layers (unit, e2e, sim, fuzz) run against each fault applied to the
product in place, one at a time: the three trees (Windows, native,
sanitized) are rebuilt, every layer runs, and the product's sources are
restored afterwards, whatever happens (about a minute and a half a fault).
The hunt layer plants each fault in a copy of the checkout instead
(hunt/plant.py), builds that plugin in a Windows tree of the copy's own and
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
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor, as_completed

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, os.environ.get("SURGE_BUILD_DIR", "build"))

# name, file, text as it stands, text with the fault
FAULTS = [
    ("tap window < instead of <=", "input/input.cpp",
     "if (hold <= tapWindow * ticksPerMillisecond)", "if (hold < tapWindow * ticksPerMillisecond)"),
    ("key down only with the top bit set", "input/input.cpp",
     "const bool downNow = GetAsyncKeyState(keyCodes[i]) != 0;",
     "const bool downNow = (GetAsyncKeyState(keyCodes[i]) & 0x8000) != 0;"),
    ("32-bit argument sign-extended", "plugin/native_call.h",
     "inline void pushArg(std::int32_t value) { nativePush64(static_cast<std::uint32_t>(value)); }",
     "inline void pushArg(std::int32_t value) { nativePush64(static_cast<std::uint64_t>(static_cast<std::int64_t>(value))); }"),
    ("isPlaneModel called for a helicopter", "effects/effects.cpp",
     "    if (callNative(natives::isHelicopterModel, model) != 0) return true;\n"
     "    return callNative(natives::isPlaneModel, model) != 0;",
     "    const bool helicopter = callNative(natives::isHelicopterModel, model) != 0;\n"
     "    return (callNative(natives::isPlaneModel, model) != 0) || helicopter;"),
    ("entityPosition skipped on foot", "effects/effects.cpp",
     "const Vector3 reference = callNativeVector(natives::entityPosition, ownVehicle, 1);",
     "const Vector3 reference = ownVehicle != 0 ? callNativeVector(natives::entityPosition, ownVehicle, 1) : Vector3{0.0f, 0.0f, 0.0f};"),
    ("raw localCharacter used when it does not exist", "effects/effects.cpp",
     "const EntityHandle character = callNative(natives::entityExists, reported) != 0 ? reported : 0;",
     "const EntityHandle character = (callNative(natives::entityExists, reported), reported);"),
    ("health compared signed", "effects/effects.cpp",
     "return health < maxHealth;",
     "return static_cast<std::int32_t>(health) < static_cast<std::int32_t>(maxHealth);"),
    ("answer cap at 99", "effects/vehicles.cpp",
     "if (count > queryCapacity) count = queryCapacity;",
     "if (count > queryCapacity - 1) count = queryCapacity - 1;"),
    ("new nodes appended at the tail", "effects/vehicles.cpp",
     "        node->next = trackedVehicles->next;\n        trackedVehicles->next = node;",
     "        VehicleNode* tail = trackedVehicles;\n        while (tail->next) tail = tail->next;\n        tail->next = node;"),
    ("list kept when the character is gone", "effects/vehicles.cpp",
     "        while (VehicleNode* first = trackedVehicles->next) {\n"
     "            trackedVehicles->next = first->next;\n"
     "            delete first;\n"
     "        }\n"
     "        return;",
     "        return;"),
    ("search starting at the sentinel", "effects/vehicles.cpp",
     "    for (const VehicleNode* node = trackedVehicles->next; node; node = node->next)\n        if (node->vehicle == vehicle)",
     "    for (const VehicleNode* node = trackedVehicles; node; node = node->next)\n        if (node->vehicle == vehicle)"),
    ("toggle flipped by any tapped key", "input/input.cpp",
     "if (key == tuning.toggleKey) effectEnabled = !effectEnabled;", "effectEnabled = !effectEnabled;"),
    ("hold rounded to whole milliseconds", "input/input.cpp",
     "if (hold <= tapWindow * ticksPerMillisecond)", "if (hold / ticksPerMillisecond <= tapWindow)"),
    ("module handle passed through 32 bits", "plugin/main.cpp",
     "scriptRegister(module, scriptMain);",
     "scriptRegister(reinterpret_cast<HINSTANCE>(static_cast<std::uintptr_t>("
     "static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(module)))), scriptMain);"),
    ("query buffer on the heap", "effects/vehicles.cpp",
     "    std::int32_t buffer[2 + 2 * builtTuning.queryCapacity];",
     "    std::vector<std::int32_t> storage(2 + 2 * builtTuning.queryCapacity);\n    std::int32_t* buffer = storage.data();"),
    # The holds of a tap: the window's edge, the remainder below a
    # millisecond, clocks that jump.
    ("hold under 1501 ms taken as a tap", "input/input.cpp",
     "if (hold <= tapWindow * ticksPerMillisecond)", "if (hold < (tapWindow + 1) * ticksPerMillisecond)"),
    ("hold rounded to the nearest millisecond", "input/input.cpp",
     "if (hold <= tapWindow * ticksPerMillisecond)",
     "if ((hold + ticksPerMillisecond / 2) / ticksPerMillisecond <= tapWindow)"),
    ("tap window counted in microseconds", "input/input.cpp",
     "if (hold <= tapWindow * ticksPerMillisecond)", "if (hold <= tapWindow * 1000)"),
    ("negative hold no tap", "input/input.cpp",
     "if (hold <= tapWindow * ticksPerMillisecond)", "if (hold >= 0 && hold <= tapWindow * ticksPerMillisecond)"),
    ("press time taken at every pass the key is down", "input/input.cpp",
     "        if (!keyDown[i] && downNow) {\n            pressTime[i] = now;\n            keyDown[i] = true;",
     "        if (downNow) pressTime[i] = now;\n        if (!keyDown[i] && downNow) {\n            keyDown[i] = true;"),
    ("clock's high half dropped", "input/input.cpp",
     "std::uint64_t ticks = (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;",
     "std::uint64_t ticks = now.dwLowDateTime;"),
    ("epoch in seconds, not ticks", "input/input.cpp",
     "constexpr std::uint64_t unixEpochTicks = 116444736000000000ULL;",
     "constexpr std::uint64_t unixEpochTicks = 11644473600ULL;"),
    ("clock not read without keys", "input/input.cpp",
     "    const std::int64_t now = clockNow();\n    if (keyCount <= 0) return;",
     "    if (keyCount <= 0) return;\n    const std::int64_t now = clockNow();"),
    # The speed floor and the speed-up's arithmetic.
    ("speed at the floor sped up", "effects/effects.cpp",
     "if (s >= tuning.speedFloor) return;", "if (s > tuning.speedFloor) return;"),
    ("speed-up divided by the sum", "effects/effects.cpp",
     "    const float k = 1.0f / sum;\n"
     "    const float nx = (v.x * tuning.speedFloor) * k;\n"
     "    const float ny = (v.y * tuning.speedFloor) * k;",
     "    const float nx = (v.x * tuning.speedFloor) / sum;\n"
     "    const float ny = (v.y * tuning.speedFloor) / sum;"),
    ("non-finite speed-up written", "effects/effects.cpp",
     "    if (!std::isfinite(nx) || !std::isfinite(ny)) return;\n", ""),
    # The engine cut's distance.
    ("aircraft at the cut distance left alone", "effects/effects.cpp",
     "if (d2 > engineCutRangeSquared(tuning)) return;", "if (d2 >= engineCutRangeSquared(tuning)) return;"),
    ("aircraft at a distance that is not a number left alone", "effects/effects.cpp",
     "if (d2 > engineCutRangeSquared(tuning)) return;", "if (!(d2 <= engineCutRangeSquared(tuning))) return;"),
    ("distance summed x first", "effects/effects.cpp",
     "const float d2 = dy * dy + dx * dx;", "const float d2 = dx * dx + dy * dy;"),
    # Health: at and below the maximum, 0, negative, 0x80000000.
    ("damaged at full health", "effects/effects.cpp",
     "return health < maxHealth;", "return health <= maxHealth;"),
    ("health one below the maximum not damaged", "effects/effects.cpp",
     "return health < maxHealth;", "return health + 1 < maxHealth;"),
    ("launch on a negative health", "effects/effects.cpp",
     "if (callNative(natives::entityHealth, character) == 0) {",
     "if (static_cast<std::int32_t>(callNative(natives::entityHealth, character)) <= 0) {"),
    ("launch test without the health's top bit", "effects/effects.cpp",
     "if (callNative(natives::entityHealth, character) == 0) {",
     "if ((callNative(natives::entityHealth, character) & 0x7FFFFFFFu) == 0) {"),
    # Tests whose answer is neither 0 nor 1.
    ("character's existence tested for 1", "effects/effects.cpp",
     "callNative(natives::entityExists, reported) != 0 ? reported : 0;",
     "callNative(natives::entityExists, reported) == 1 ? reported : 0;"),
    ("local character's existence read as one byte", "effects/vehicles.cpp",
     "if (callNative(natives::entityExists, character) == 0) {",
     "if (static_cast<std::uint8_t>(callNative(natives::entityExists, character)) == 0) {"),
    ("seat check tested for 1", "effects/vehicles.cpp",
     "if (callNative(natives::seatCheck, node->vehicle, 0) != 0)",
     "if (callNative(natives::seatCheck, node->vehicle, 0) == 1)"),
    ("helicopter test tested for 1", "effects/effects.cpp",
     "if (callNative(natives::isHelicopterModel, model) != 0) return true;",
     "if (callNative(natives::isHelicopterModel, model) == 1) return true;"),
    ("wheels test taken as a positive number", "effects/effects.cpp",
     "if (callNative(natives::isOnAllWheels, vehicle) == 0) return;",
     "if (static_cast<std::int32_t>(callNative(natives::isOnAllWheels, vehicle)) <= 0) return;"),
    # Handles: 0, negative, the occupant 0.
    ("handle 0 in an answer skipped", "effects/vehicles.cpp",
     "        if (isListed(handle)) continue;", "        if (handle == 0 || isListed(handle)) continue;"),
    ("negative handles in an answer skipped", "effects/vehicles.cpp",
     "        if (isListed(handle)) continue;", "        if (handle < 0 || isListed(handle)) continue;"),
    ("negative local character taken as none", "effects/effects.cpp",
     "callNative(natives::entityExists, reported) != 0 ? reported : 0;",
     "callNative(natives::entityExists, reported) != 0 && reported > 0 ? reported : 0;"),
    ("seat occupant 0 not queried", "effects/vehicles.cpp",
     "            addNearbyVehicles(static_cast<EntityHandle>(callNative(natives::seatOccupant, node->vehicle, 0)));",
     "            if (const EntityHandle occupant =\n"
     "                    static_cast<EntityHandle>(callNative(natives::seatOccupant, node->vehicle, 0)))\n"
     "                addNearbyVehicles(occupant);"),
    # Counts: above the capacity by far; the query buffer and its header.
    ("answer's size in bytes wrapping at 32 bits", "effects/vehicles.cpp",
     "if (count > queryCapacity) count = queryCapacity;",
     "if (static_cast<std::uint32_t>(count) * 8u + 8u > sizeof buffer) count = queryCapacity;"),
    ("query buffer two entries short", "effects/vehicles.cpp",
     "    std::int32_t buffer[2 + 2 * builtTuning.queryCapacity];", "    std::int32_t buffer[2 * builtTuning.queryCapacity - 2];"),
    ("buffer header in bytes", "effects/vehicles.cpp",
     "    buffer[0] = queryCapacity;", "    buffer[0] = sizeof buffer;"),
    # What a real host does: upper halves that are not zero, one result
    # buffer for every call.
    ("count read as 64 bits", "effects/vehicles.cpp",
     "    std::int32_t count =\n"
     "        static_cast<std::int32_t>(callNative(natives::nearbyVehicles, character, static_cast<void*>(buffer)));",
     "    nativeInit(natives::nearbyVehicles);\n"
     "    pushArg(character);\n"
     "    pushArg(static_cast<void*>(buffer));\n"
     "    const std::int64_t answered = static_cast<std::int64_t>(*nativeCall());\n"
     "    if (answered <= 0) return;\n"
     "    std::int32_t count = answered > queryCapacity ? queryCapacity : static_cast<std::int32_t>(answered);"),
    ("vehicle's existence read as 64 bits", "effects/vehicles.cpp",
     "        if (callNative(natives::entityExists, node->vehicle) == 0) {",
     "        nativeInit(natives::entityExists);\n"
     "        pushArg(node->vehicle);\n"
     "        if (*nativeCall() == 0) {"),
    ("health result read after the next call", "effects/effects.cpp",
     "    const std::uint32_t health = callNative(natives::entityHealth, entity);\n"
     "    const std::uint32_t maxHealth = callNative(natives::entityMaxHealth, entity);\n"
     "    return health < maxHealth;",
     "    nativeInit(natives::entityHealth);\n"
     "    pushArg(entity);\n"
     "    const std::uint64_t* health = nativeCall();\n"
     "    const std::uint32_t maxHealth = callNative(natives::entityMaxHealth, entity);\n"
     "    return static_cast<std::uint32_t>(*health) < maxHealth;"),
    ("reference point read through a kept result", "effects/effects.cpp",
     "    const Vector3 reference = callNativeVector(natives::entityPosition, ownVehicle, 1);\n"
     "    const float rx = reference.x;\n"
     "    const float ry = reference.y;\n"
     "\n"
     "    for (const VehicleNode* node = trackedVehicles->next; node; node = node->next) {\n"
     "        const EntityHandle vehicle = node->vehicle;\n"
     "        if (vehicle == ownVehicle) continue;\n"
     "        if (isAircraft(vehicle)) {\n"
     "            cutEngineInRange(vehicle, rx, ry);",
     "    nativeInit(natives::entityPosition);\n"
     "    pushArg(ownVehicle);\n"
     "    pushArg(1);\n"
     "    const float* reference = reinterpret_cast<const float*>(nativeCall());\n"
     "\n"
     "    for (const VehicleNode* node = trackedVehicles->next; node; node = node->next) {\n"
     "        const EntityHandle vehicle = node->vehicle;\n"
     "        if (vehicle == ownVehicle) continue;\n"
     "        if (isAircraft(vehicle)) {\n"
     "            cutEngineInRange(vehicle, reference[0], reference[2]);"),
    # The load: scriptRegister's arguments, the entry point's reasons.
    ("module handle sign-extended from 32 bits", "plugin/main.cpp",
     "scriptRegister(module, scriptMain);",
     "scriptRegister(reinterpret_cast<HINSTANCE>(static_cast<std::intptr_t>("
     "static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(module)))), scriptMain);"),
    ("reserved pointer registered as the module", "plugin/main.cpp",
     "DllMain(HINSTANCE module, DWORD reason, LPVOID) {\n"
     "    if (reason == DLL_PROCESS_ATTACH) scriptRegister(module, scriptMain);",
     "DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {\n"
     "    if (reason == DLL_PROCESS_ATTACH) scriptRegister(static_cast<HINSTANCE>(reserved), scriptMain);"),
    ("registered again at thread attach", "plugin/main.cpp",
     "if (reason == DLL_PROCESS_ATTACH) scriptRegister", "if (reason != DLL_PROCESS_DETACH) scriptRegister"),
    # Plain slips that ordinary traffic shows.
    ("vector result read as packed floats", "plugin/native_call.h",
     "    std::memcpy(&v.x, result + 0, sizeof v.x);\n"
     "    std::memcpy(&v.y, result + 8, sizeof v.y);\n"
     "    std::memcpy(&v.z, result + 16, sizeof v.z);",
     "    std::memcpy(&v, result, sizeof v);"),
    ("prune skips the node after a removed one", "effects/vehicles.cpp",
     "            previous->next = node->next;\n            delete node;\n",
     "            previous->next = node->next;\n            delete node;\n"
     "            if (!previous->next) break;\n            previous = previous->next;\n"),
    ("tap window twice the tuned one", "input/input.cpp",
     ": keyCount(count > 0 ? count : 0), tapWindow(tuning.tapWindow) {",
     ": keyCount(count > 0 ? count : 0), tapWindow(tuning.tapWindow * 2) {"),
    ("engine-cut range 5 % over the tuned one", "effects/effects.cpp",
     "if (d2 > engineCutRangeSquared(tuning)) return;",
     "if (d2 > engineCutRangeSquared(tuning) * 1.1025f) return;"),
    # Faults that only worlds where one entity plays two roles show (the
    # seeded worlds' two-role episodes): the local character an occupant, an
    # occupant that is the vehicle itself, the character gone in the refresh
    # and there again in the pass (elsewhere its launch switches the effect
    # off in the same frame).
    ("occupant query skipped when it is the local character", "effects/vehicles.cpp",
     "            addNearbyVehicles(static_cast<EntityHandle>(callNative(natives::seatOccupant, node->vehicle, 0)));",
     "            if (const EntityHandle occupant =\n"
     "                    static_cast<EntityHandle>(callNative(natives::seatOccupant, node->vehicle, 0));\n"
     "                occupant != character)\n"
     "                addNearbyVehicles(occupant);"),
    ("occupant query skipped when it is the vehicle's own handle", "effects/vehicles.cpp",
     "            addNearbyVehicles(static_cast<EntityHandle>(callNative(natives::seatOccupant, node->vehicle, 0)));",
     "            if (const EntityHandle occupant =\n"
     "                    static_cast<EntityHandle>(callNative(natives::seatOccupant, node->vehicle, 0));\n"
     "                occupant != node->vehicle)\n"
     "                addNearbyVehicles(occupant);"),
    ("effect switched off when the refresh finds the character gone", "effects/vehicles.cpp",
     "            delete first;\n        }\n        return;",
     "            delete first;\n        }\n        effectEnabled = false;\n        return;"),
    # Faults that only a host behaving as a real one does shows (World's
    # sharedResult, stackPattern, upperHalfSeed).
    ("reference point read through a kept result pointer", "effects/effects.cpp",
     "    const Vector3 reference = callNativeVector(natives::entityPosition, ownVehicle, 1);\n"
     "    const float rx = reference.x;\n"
     "    const float ry = reference.y;",
     "    nativeInit(natives::entityPosition);\n"
     "    pushArg(ownVehicle);\n"
     "    pushArg(1);\n"
     "    const float* kept = reinterpret_cast<const float*>(nativeCall());\n"
     "    const float& rx = kept[0];\n"
     "    const float& ry = kept[2];"),
    # Memory faults that land where no host looks: the overrun in padding,
    # the freed node still holding its bytes. Only the sanitizers see them.
    ("query buffer one header short", "effects/vehicles.cpp",
     "    std::int32_t buffer[2 + 2 * builtTuning.queryCapacity];",
     "    std::int32_t buffer[2 * builtTuning.queryCapacity];"),
    ("prune reads a node after freeing it", "effects/vehicles.cpp",
     "            previous->next = node->next;\n            delete node;\n",
     "            delete node;\n            previous->next = node->next;\n"),
    ("query buffer capacity left unwritten", "effects/vehicles.cpp",
     "    buffer[0] = queryCapacity;\n", ""),
    ("result's upper half taken into it", "plugin/native_call.h",
     "    std::uint32_t value;\n    std::memcpy(&value, nativeCall(), sizeof value);\n    return value;",
     "    const std::uint64_t whole = *nativeCall();\n"
     "    return static_cast<std::uint32_t>(whole) | static_cast<std::uint32_t>(whole >> 32 != 0);"),
]


# Faults that no host can see, with the reason: the plugin makes the same
# calls with the same arguments, whatever the host answers.
UNSEEN = {
    "query buffer on the heap":
        "an allocation per query changes no call; only the fuzz target, which counts the heap's traffic, sees it",
    "epoch in seconds, not ticks":
        "the clock is used only for the difference of two readings, in which the epoch cancels out",
    "distance summed x first":
        "float addition is commutative: dy * dy + dx * dx and dx * dx + dy * dy are the same float for every input",
    "clock not read without keys":
        "the plugin's one poller watches one key, VK_ADD, so the clock is read first either way",
    "toggle flipped by any tapped key":
        "the plugin's one poller watches VK_ADD alone, so every tap it raises is one of VK_ADD",
}

TEST_LAYERS = ["unit", "e2e compare", "e2e rules", "sim", "fuzz"]
LAYERS = TEST_LAYERS + ["hunt", "sanitized hunt"]
PRODUCT = ("plugin", "input", "effects")
HUNT_SECONDS = 1200  # a hunt whose every finding is shrunk for its minute ends well within this


def run(cmd, cwd=ROOT, timeout=900):
    try:
        p = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
        return p.returncode, p.stdout.decode(errors="replace")
    except subprocess.TimeoutExpired:
        return 124, "timeout after %d s: %s" % (timeout, " ".join(cmd))


def build():
    jobs = ["-j", "6"]
    steps = [
        ["cmake", "--build", os.path.join(BUILD, "windows"), *jobs, "--target", "TrafficSurge"],
        ["cmake", "--build", os.path.join(BUILD, "native"), *jobs],
        ["cmake", "--build", os.path.join(BUILD, "asan"), *jobs, "--target", "fuzz_frames"],
    ]
    with ThreadPoolExecutor(3) as pool:
        results = list(pool.map(run, steps))
    for (status, out), step in zip(results, steps):
        if status != 0:
            raise RuntimeError("build failed: %s\n%s" % (" ".join(step), out[-3000:]))
    os.makedirs(os.path.join(ROOT, "dist"), exist_ok=True)
    shutil.copyfile(os.path.join(BUILD, "windows", "TrafficSurge.asi"), os.path.join(ROOT, "dist", "TrafficSurge.asi"))


def layer_commands(fuzz_seconds, work):
    native = os.path.join(BUILD, "native")
    # A test that fails once and passes when run again failed by the load of
    # a shared machine (a timing test), not by the fault.
    ctest = ["ctest", "-j", "4", "--timeout", "300", "--repeat", "until-pass:2"]
    return {
        "unit": (ctest + ["-L", "^unit$"], native),
        "e2e compare": (ctest + ["-R", "^e2e\\.", "-E", "^e2e\\.Rules"], native),
        "e2e rules": (ctest + ["-R", "^e2e\\.Rules"], native),
        "sim": (ctest + ["-R", "^simulator\\."], native),
        "fuzz": ([os.path.join(ROOT, "fuzz", "run_fuzz.sh"), "frames",
                  os.path.join(BUILD, "asan", "fuzz", "fuzz_frames"), str(fuzz_seconds),
                  os.path.join(work, "corpus"), os.path.join(work, "findings"), "fresh"], ROOT),
    }


def run_layers(fuzz_seconds, layers):
    with tempfile.TemporaryDirectory() as work:
        commands = layer_commands(fuzz_seconds, work)
        with ThreadPoolExecutor(len(layers)) as pool:
            futures = {name: pool.submit(run, *commands[name]) for name in layers}
            return {name: futures[name].result() for name in layers}


def test_layers(faults, layers, fuzz_seconds, log):
    """The test layers against each fault, applied to the product in place
    and taken out again: {name: {layer: status}}."""
    results = {}
    for name, path, before, after in faults:
        started = time.time()
        if path is None:
            build()
            results[name] = {l: s for l, (s, _) in run_layers(fuzz_seconds, layers).items()}
            print("%-50s %s" % (name, "  ".join("%s:%s" % (l, "passes" if s == 0 else "FAILS")
                                                for l, s in results[name].items())), file=sys.stderr, flush=True)
            continue
        source = os.path.join(ROOT, path)
        with open(source) as f:
            original = f.read()
        if original.count(before) != 1:
            sys.exit("fault %r: %s no longer holds its text once" % (name, path))
        try:
            with open(source, "w") as f:
                f.write(original.replace(before, after))
            build()
            outputs = run_layers(fuzz_seconds, layers)
        finally:
            with open(source, "w") as f:
                f.write(original)
        results[name] = {l: s for l, (s, _) in outputs.items()}
        print("%-50s %s  (%.0f s)" % (name, "  ".join("%s:%s" % (l, "caught" if s != 0 else "-")
                                                      for l, s in results[name].items()), time.time() - started),
              file=sys.stderr, flush=True)
        if log:
            os.makedirs(log, exist_ok=True)
            for l, (_, out) in outputs.items():
                with open(os.path.join(log, "%s -- %s.log" % (name.replace("/", "_"), l)), "w") as f:
                    f.write(out)
    # The product as it was, built again, so that dist/ holds the real plugin.
    if subprocess.run(["git", "diff", "--quiet", "--", *PRODUCT], cwd=ROOT).returncode != 0:
        sys.exit("the product's sources differ from the commit after the run")
    build()
    return results


# ---------------------------------------------------------------- the hunt layer
#
# Each fault is planted in a copy of the checkout (hunt/plant.py), whose own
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
        sys.path.insert(0, os.path.join(ROOT, "hunt"))
        import plant  # it reads this table: imported once the table is there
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
