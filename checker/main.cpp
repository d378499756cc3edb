// trafficsurge-check: judges a trace written by the simulator (--trace) by
// the rules: every call the plugin made must be the one they prescribe,
// given what the host answered before it.
//
//   trafficsurge-check [--partial] [--json] TRACE.jsonl     (- reads standard input)
//
// With --json the last line of standard output is the verdict as one JSON
// object, the checker's record (check.h), whatever the verdict.
//
// Exit status: 0 every call as prescribed, in a whole trace; 1 a call the
// rules do not prescribe (the message names its line and what was
// expected), or a run that failed or stopped early (its end record says
// how); 2 a bad command line, or a trace that cannot be read or judged: one
// without its end record (cut short) among them, unless --partial, which
// judges what the trace holds and says that it is partial.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "check.h"

int main(int argc, char** argv) {
    bool partial = false, json = false;
    std::vector<std::string> paths;
    bool usage = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        bool& flag = a == "--partial" ? partial : json;
        if ((a == "--partial" || a == "--json") && !flag) flag = true;
        else if (a == "-" || a.rfind("--", 0) != 0) paths.push_back(a);
        else usage = true;
    }
    if (usage || paths.size() != 1) {
        std::fprintf(stderr, "usage: trafficsurge-check [--partial] [--json] TRACE.jsonl\n");
        return check::unreadable;
    }
    const std::string& path = paths[0];
    check::Report report;
    if (path == "-") {
        report = check::checkTrace(std::cin, "stdin", partial);
    } else {
        std::ifstream in(path);
        if (in) {
            report = check::checkTrace(in, path, partial);
        } else {
            report = check::cannotOpen(path);
        }
    }
    if (report.status != check::passed) {
        std::fprintf(stderr, "trafficsurge-check: %s\n", report.message.c_str());
    } else {
        std::printf("trafficsurge-check: %s\n", report.message.c_str());
        // The edges and odd answers the run reached, as --check gives them.
        std::printf("%s\n", rules::reachedText(report.verdict.coverage).c_str());
    }
    if (json) std::printf("%s\n", check::reportJson(report).c_str());
    return report.status;
}
