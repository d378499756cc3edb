// trafficsurge-check: judges a trace written by the simulator (--trace) by
// the rules: every call the plugin made must be the one they prescribe,
// given what the host answered before it.
//
//   trafficsurge-check [--partial] TRACE.jsonl     (- reads standard input)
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

#include "check.h"

int main(int argc, char** argv) {
    const bool partial = argc == 3 && std::string(argv[1]) == "--partial";
    if (argc != 2 + partial) {
        std::fprintf(stderr, "usage: trafficsurge-check [--partial] TRACE.jsonl\n");
        return check::unreadable;
    }
    const std::string path = argv[1 + partial];
    check::Report report;
    if (path == "-") {
        report = check::checkTrace(std::cin, "stdin", partial);
    } else {
        std::ifstream in(path);
        if (!in) {
            std::fprintf(stderr, "trafficsurge-check: %s: cannot be opened\n", path.c_str());
            return check::unreadable;
        }
        report = check::checkTrace(in, path, partial);
    }
    if (report.status != check::passed) {
        std::fprintf(stderr, "trafficsurge-check: %s\n", report.message.c_str());
        return report.status;
    }
    std::printf("trafficsurge-check: %s\n", report.message.c_str());
    // The edges and odd answers the run reached, as --check gives them.
    std::printf("%s\n", rules::reachedText(report.verdict.coverage).c_str());
    return check::passed;
}
