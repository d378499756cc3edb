#!/usr/bin/env python3
"""Deliberate faults against the test layers: which layer catches which.

Applies each fault of the table below to the product, one at a time, rebuilds
the three trees (Windows, native, sanitized), runs every layer, records which
fail, and restores the product's sources afterwards, whatever happens. Not part
of ./surge test: it takes about a minute and a half per fault.

    tools/fault_table.py [--fuzz-seconds N] [--only NAME ...]

Run from a tree that `./surge test` has built once. Prints a Markdown table;
a layer that fails under a fault has caught it ("caught"), one that stays green
has not ("-").
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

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
     "if (key == VK_ADD) effectEnabled = !effectEnabled;", "effectEnabled = !effectEnabled;"),
    ("hold rounded to whole milliseconds", "input/input.cpp",
     "if (hold <= tapWindow * ticksPerMillisecond)", "if (hold / ticksPerMillisecond <= tapWindow)"),
    ("module handle passed through 32 bits", "plugin/main.cpp",
     "scriptRegister(module, scriptMain);",
     "scriptRegister(reinterpret_cast<HINSTANCE>(static_cast<std::uintptr_t>("
     "static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(module)))), scriptMain);"),
    ("query buffer on the heap", "effects/vehicles.cpp",
     "    std::int32_t buffer[2 + 2 * queryCapacity];",
     "    std::vector<std::int32_t> storage(2 + 2 * queryCapacity);\n    std::int32_t* buffer = storage.data();"),
    ("tap window 3000 ms, not 1500", "input/input.cpp",
     ": keyCount(count > 0 ? count : 0), tapWindow(1500) {", ": keyCount(count > 0 ? count : 0), tapWindow(3000) {"),
    ("engine-cut range 1050, not 1000", "effects/effects.cpp",
     "constexpr float engineCutRangeSquared = 1000000.0f;", "constexpr float engineCutRangeSquared = 1102500.0f;"),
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
    ("query buffer capacity left unwritten", "effects/vehicles.cpp",
     "    buffer[0] = queryCapacity;\n", ""),
    ("result's upper half taken into it", "plugin/native_call.h",
     "    std::uint32_t value;\n    std::memcpy(&value, nativeCall(), sizeof value);\n    return value;",
     "    const std::uint64_t whole = *nativeCall();\n"
     "    return static_cast<std::uint32_t>(whole) | static_cast<std::uint32_t>(whole >> 32 != 0);"),
]

LAYERS = ["unit", "e2e compare", "e2e rules", "sim", "fuzz"]


def run(cmd, cwd=ROOT, timeout=900):
    try:
        p = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
        return p.returncode, p.stdout.decode(errors="replace")
    except subprocess.TimeoutExpired:
        return 124, "timeout"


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
    ctest = ["ctest", "-j", "4", "--timeout", "300"]
    return {
        "unit": (ctest + ["-L", "^unit$"], native),
        "e2e compare": (ctest + ["-R", "^e2e\\.", "-E", "^e2e\\.Rules"], native),
        "e2e rules": (ctest + ["-R", "^e2e\\.Rules"], native),
        "sim": (ctest + ["-R", "^simulator\\."], native),
        "fuzz": ([os.path.join(ROOT, "fuzz", "run_fuzz.sh"), "frames",
                  os.path.join(BUILD, "asan", "fuzz", "fuzz_frames"), str(fuzz_seconds),
                  os.path.join(work, "corpus"), os.path.join(work, "findings"), "fresh"], ROOT),
    }


def run_layers(fuzz_seconds):
    with tempfile.TemporaryDirectory() as work:
        commands = layer_commands(fuzz_seconds, work)
        with ThreadPoolExecutor(len(LAYERS)) as pool:
            futures = {name: pool.submit(run, cmd, cwd) for name, (cmd, cwd) in commands.items()}
            return {name: futures[name].result() for name in LAYERS}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fuzz-seconds", type=int, default=60)
    parser.add_argument("--only", nargs="*", default=None)
    parser.add_argument("--log", default=None, help="a directory for each layer's output")
    args = parser.parse_args()

    rows = []
    # The layers must all pass without a fault, or a failure says nothing.
    faults = [("(none)", None, None, None)] + FAULTS
    for name, path, before, after in faults:
        if args.only and name not in args.only:
            continue
        if path is None:
            build()
            results = run_layers(args.fuzz_seconds)
            rows.append([name] + ["FAILS" if results[l][0] != 0 else "passes" for l in LAYERS])
            print(" ".join(rows[-1]), file=sys.stderr, flush=True)
            continue
        source = os.path.join(ROOT, path)
        with open(source) as f:
            original = f.read()
        if original.count(before) != 1:
            sys.exit("fault %r: %s no longer holds its text once" % (name, path))
        started = time.time()
        try:
            with open(source, "w") as f:
                f.write(original.replace(before, after))
            build()
            results = run_layers(args.fuzz_seconds)
        finally:
            with open(source, "w") as f:
                f.write(original)
        row = [name] + ["caught" if results[l][0] != 0 else "-" for l in LAYERS]
        rows.append(row)
        print("%-50s %s  (%.0f s)" % (name, "  ".join("%s:%s" % (l, r) for l, r in zip(LAYERS, row[1:])),
                                      time.time() - started), file=sys.stderr, flush=True)
        if args.log:
            os.makedirs(args.log, exist_ok=True)
            for l in LAYERS:
                with open(os.path.join(args.log, "%s -- %s.log" % (name.replace("/", "_"), l)), "w") as f:
                    f.write(results[l][1])

    # The product as it was, built again, so that dist/ holds the real plugin.
    if subprocess.run(["git", "diff", "--quiet", "--", "plugin", "input", "effects"], cwd=ROOT).returncode != 0:
        sys.exit("the product's sources differ from the commit after the run")
    build()

    print("| fault | " + " | ".join(LAYERS) + " |")
    print("|---|" + "---|" * len(LAYERS))
    for row in rows:
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
