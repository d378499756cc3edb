// libFuzzer target: the simulator's command line, run whole as
// trafficsurge-sim runs it (sim::runSimulator), the plugin's native build
// linked in. The input is the arguments, each ended by a zero byte. What the
// simulator promises: exit status 0, 1 or 2; 2 (a bad command line, scenario
// or output path) with a message and nothing written; 1 with a message; 0
// without one; and no temporary file left behind. The first difference
// traps.
//
// Every file it reads or writes lies in a directory of its own, made under
// $TMPDIR (or /tmp) at start and removed at exit: each run starts there (and
// the fuzzer's own paths are read where it started), and an argument with a
// '/' in it is not run. The directory holds a scenario
// file (demo.json, the demo), a bad one (bad.json) and a directory
// (dir.json), put back as they were after every input, and nothing else.
// A run is cut after its first frames: the simulator then reports the
// script stopped, status 1.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "native_plugin.h"
#include "plugin/platform.h"
#include "simhost/native/native_host.h"
#include "simhost/run/sim_cli.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);

namespace {

namespace fs = std::filesystem;

constexpr int framesRun = 4;
constexpr std::size_t maxArguments = 16;

[[noreturn]] void violation(const std::string& what) {
    std::fprintf(stderr, "fuzz_cli: %s\n", what.c_str());
    __builtin_trap();
}
void expect(bool ok, const std::string& what) {
    if (!ok) violation(what);
}

struct Seed {
    const char* name;
    std::string text;
};
std::vector<Seed> seeds;
fs::path workDir;
int startDir = -1;  // where the fuzzer started, returned to after each run

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeSeeds() {
    for (const Seed& seed : seeds) std::ofstream(seed.name, std::ios::binary | std::ios::trunc) << seed.text;
}

// The names in the work directory.
std::set<std::string> entries() {
    std::set<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(workDir)) names.insert(e.path().filename().string());
    return names;
}

const std::set<std::string>& seedNames() {
    static const std::set<std::string> names = {"demo.json", "bad.json", "dir.json"};
    return names;
}

void removeWorkDir() {
    std::error_code error;
    if (!workDir.empty()) fs::remove_all(workDir, error);
}

std::string contents(std::FILE* stream) {
    std::fflush(stream);
    std::rewind(stream);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, stream)) > 0;) text.append(buffer, n);
    return text;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    seeds = {{"demo.json", readFile(FUZZ_SOURCE_DIR "/examples/demo.json")},
             {"bad.json", readFile(FUZZ_SOURCE_DIR "/simulator/tests/bad_event.json")}};
    for (const Seed& seed : seeds) expect(!seed.text.empty(), std::string("no seed file for ") + seed.name);
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_cli.XXXXXX";
    expect(mkdtemp(pattern.data()) != nullptr, "cannot make a directory in " + pattern);
    workDir = pattern;
    std::atexit(removeWorkDir);
    startDir = open(".", O_RDONLY | O_DIRECTORY);
    expect(startDir >= 0, "cannot open the directory the fuzzer started in");
    fs::current_path(workDir);
    fs::create_directory("dir.json");
    writeSeeds();
    expect(fchdir(startDir) == 0, "cannot return to the directory the fuzzer started in");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args;
    std::string arg;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] != 0) {
            arg += static_cast<char>(data[i]);
            continue;
        }
        args.push_back(arg);
        arg.clear();
    }
    if (!arg.empty()) args.push_back(arg);
    if (args.size() > maxArguments) return 0;
    for (const std::string& a : args)
        if (a.find('/') != std::string::npos) return 0;  // it could name a place outside the work directory

    fs::current_path(workDir);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    expect(out && err, "no temporary file for the output");
    auto run = [](sim::Host& host, const sim::Scenario& scenario, const sim::SimOptions&, int& ran) {
        sim::Scenario first = scenario;
        first.frames = std::min(scenario.frames, framesRun);
        ran = sim::runScenario(host, first, DllMain);
        return sim::RunFailure{};
    };
    resetPlugin();
    int status = -1;
    try {
        status = sim::runSimulator(args, run, sim::CarriedTuning{builtTuning, ""}, false, out, err);
    } catch (const std::exception& e) {
        violation(std::string("the simulator threw: ") + e.what());
    }
    resetPlugin();
    const std::string printed = contents(out), said = contents(err);
    std::fclose(out);
    std::fclose(err);

    // An output's temporary file is its name, the process id and ".tmp"; a
    // file the arguments name is none.
    const std::set<std::string> left = entries();
    const std::string temporary = "." + std::to_string(getpid()) + ".tmp";
    for (const std::string& name : left)
        expect(std::find(args.begin(), args.end(), name) != args.end() || name.size() <= temporary.size() ||
                   name.compare(name.size() - temporary.size(), temporary.size(), temporary) != 0,
               "a temporary file left: " + name);
    switch (status) {
        case 0:
            expect(said.empty(), "status 0 with a message: " + said);
            expect(!printed.empty(), "status 0 and nothing printed");
            break;
        case 1: expect(startsWith(said, "surge sim: "), "status 1 without a message: " + said); break;
        case 2:
            expect(startsWith(said, "surge sim: "), "status 2 without a message: " + said);
            expect(left == seedNames(), "status 2, yet a file was written");
            for (const Seed& seed : seeds)
                expect(readFile(seed.name) == seed.text, std::string("status 2, yet ") + seed.name + " was written");
            break;
        default: violation("exit status " + std::to_string(status));
    }

    for (const std::string& name : left)
        if (!seedNames().count(name)) fs::remove(workDir / name);
    writeSeeds();
    expect(fchdir(startDir) == 0, "cannot return to the directory the fuzzer started in");
    return 0;
}
