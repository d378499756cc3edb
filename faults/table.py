"""The product's planted faults: each a small mistake in the product's text,
planted in a copy of the product (plant.py) for the hunt's tests and for
tools/fault_table.py's table of which layer catches which.
One entry each: its name (which says what it plants), the file, the text as
it stands and the text with the fault. Faults that no host can see are in
UNSEEN, with the reason.
"""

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
