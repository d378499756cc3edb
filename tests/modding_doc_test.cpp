// docs/modding.md against the tree: its table of the tunables names every
// entry of plugin/tuning.h, in the table's order, and nothing else; and each
// place it cites as `file`: `function` is a file of the tree that holds that
// function, so that a renamed or moved rule shows here and not in a modder's
// search.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/tuning.h"

namespace {

std::string readSource(const std::string& path) {
    std::ifstream in(std::string(TRAFFICSURGE_SOURCE_DIR) + "/" + path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

// The first cells of the table that follows the heading, one a row: "| `Name` | ..." gives Name.
std::vector<std::string> firstCells(const std::string& doc, const std::string& heading) {
    std::vector<std::string> names;
    const std::size_t at = doc.find("\n" + heading + "\n");
    if (at == std::string::npos) return names;
    std::istringstream lines(doc.substr(at + heading.size() + 2));
    std::string line;
    bool inTable = false;
    const std::regex row(R"(^\| `([A-Za-z]+)` \|)");
    while (std::getline(lines, line)) {
        if (line.rfind("## ", 0) == 0) break;
        if (line.rfind("|", 0) != 0) {
            if (inTable) break;
            continue;
        }
        inTable = true;
        std::smatch m;
        if (std::regex_search(line, m, row)) names.push_back(m[1]);
    }
    return names;
}

const std::string tunablesHeading = "## What a modder can tune";

TEST(ModdingDoc, TheTableNamesEveryTunableInOrder) {
    const std::string doc = readSource("docs/modding.md");
    ASSERT_FALSE(doc.empty()) << "docs/modding.md is missing";
    std::vector<std::string> entries;
#define TRAFFICSURGE_TUNING_NAME(name, field, type, built, lowest, highest, unit, what) entries.push_back(#name);
    TRAFFICSURGE_TUNING(TRAFFICSURGE_TUNING_NAME)
#undef TRAFFICSURGE_TUNING_NAME
    EXPECT_EQ(firstCells(doc, tunablesHeading), entries)
        << "the table under \"" << tunablesHeading << "\" in docs/modding.md must name the entries of "
        << "plugin/tuning.h, one row each, in its order";
}

TEST(ModdingDoc, EveryCitedFunctionIsWhereItSays) {
    const std::string doc = readSource("docs/modding.md");
    ASSERT_FALSE(doc.empty()) << "docs/modding.md is missing";
    // `effects/effects.cpp`: `speedUp`, `Pass::ground`, `GeneralInput::update`.
    const std::regex cited(R"(`([a-z_]+/[a-z_]+\.(?:cpp|h))`: `(?:[A-Za-z_]+::)?([A-Za-z_]+)`)");
    int count = 0;
    for (std::sregex_iterator m(doc.begin(), doc.end(), cited), end; m != end; ++m, ++count) {
        const std::string file = (*m)[1], function = (*m)[2];
        const std::string source = readSource(file);
        EXPECT_FALSE(source.empty()) << "docs/modding.md cites " << file << ", which is not in the tree";
        EXPECT_NE(source.find(function + "("), std::string::npos)
            << "docs/modding.md cites " << function << " in " << file << ", which has no such function";
    }
    EXPECT_GE(count, 10) << "docs/modding.md cites its places as `file`: `function`";
}

}  // namespace
